// Bandwidth in bits per second.
#pragma once

#include <cstdint>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

using Bandwidth = uint64_t;
inline constexpr Bandwidth BitsPerSecond = 1;
inline constexpr Bandwidth BytesPerSecond = 8 * BitsPerSecond;

// The rate of sending `bytes` in `delta`; delta must be positive.
inline constexpr Bandwidth BandwidthFromDelta(protocol::ByteCount bytes, monotime::Duration delta) {
  return static_cast<uint64_t>(bytes) * 1000000000ull / static_cast<uint64_t>(delta.count()) * BytesPerSecond;
}

}  // namespace quic::congestion
