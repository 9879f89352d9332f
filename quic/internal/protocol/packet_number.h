// Packet number encoding (RFC 9000, section 17.1 and appendix A).
#pragma once

#include "quic/internal/protocol/protocol.h"

namespace quic::protocol {

// 2, 3 or 4 bytes, from the distance to the largest acknowledged number.
// The stack never writes a 1-byte packet number.
inline constexpr PacketNumberLen PacketNumberLengthForHeader(PacketNumber pn, PacketNumber largestAcked) {
  const int64_t n = pn - largestAcked;  // pn + 1 before any acknowledgement
  if (n < 0x8000) return PacketNumberLen2;
  if (n < 0x800000) return PacketNumberLen3;
  return PacketNumberLen4;
}

// The full packet number of a truncated one, given the largest received.
inline constexpr PacketNumber DecodePacketNumber(PacketNumberLen length, PacketNumber largest,
                                                 PacketNumber truncated) {
  const int64_t expected = largest + 1;
  const int64_t win = int64_t{1} << (8 * length);
  const int64_t hwin = win / 2;
  const int64_t candidate = (expected & ~(win - 1)) | truncated;
  if (candidate <= expected - hwin && candidate < (int64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace quic::protocol
