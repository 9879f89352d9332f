/*
 * Maps protocol values to the fixed texts of trace events and computes the checksum that
 * identifies a datagram. An unknown encryption level ends in Fatalf, while an unknown packet type
 * or ECN mark gives the empty text. The CRC table is built at compile time, so lookups do not
 * depend on start-up order.
 */
#include "quic/qlog/types.h"

#include <array>

#include "quic/internal/utils/check.h"

namespace quic::qlog {

PacketType EncryptionLevelToPacketType(protocol::EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial:
      return PacketTypeInitial;
    case protocol::EncryptionHandshake:
      return PacketTypeHandshake;
    case protocol::Encryption0RTT:
      return PacketType0RTT;
    case protocol::Encryption1RTT:
      return PacketType1RTT;
  }
  utils::Fatalf("unknown encryption level: %d", static_cast<int>(level));
}

namespace {

// Reflected IEEE 802.3 polynomial, one entry per byte value.
constexpr std::array<uint32_t, 256> makeCRC32Table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Shifts out one bit per step, lowest first; a set bit folds in the polynomial.
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> crc32Table = makeCRC32Table();

}  // namespace

DatagramID CalculateDatagramID(std::span<const uint8_t> datagram) {
  uint32_t c = 0xffffffffu;
  // The low byte of the state and the next input byte together pick the table entry. An empty
  // datagram skips the loop and yields 0.
  for (uint8_t b : datagram) c = crc32Table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

PacketType PacketTypeOf(protocol::PacketType t) {
  switch (t) {
    case protocol::PacketTypeInitial:
      return PacketTypeInitial;
    case protocol::PacketTypeRetry:
      return PacketTypeRetry;
    case protocol::PacketTypeHandshake:
      return PacketTypeHandshake;
    case protocol::PacketType0RTT:
      return PacketType0RTT;
  }
  return {};
}

ECN ECNOf(protocol::ECN e) {
  switch (e) {
    case protocol::ECT1:
      return ECT1;
    case protocol::ECT0:
      return ECT0;
    case protocol::ECNCE:
      return ECNCE;
    default:
      return {};
  }
}

}  // namespace quic::qlog
