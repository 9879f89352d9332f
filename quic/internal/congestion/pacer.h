// Token-bucket pacer: spreads a window's worth of packets over a smoothed
// RTT, allowing short bursts.
//
// The rate comes from a callback (the sender's bandwidth estimate scaled by
// 5/4), read on every use. Not synchronised: the connection's loop only.
#pragma once

#include <cstdint>
#include <functional>

#include "quic/internal/congestion/bandwidth.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

using monotime::Duration;
using monotime::Time;
using protocol::ByteCount;

inline constexpr ByteCount maxBurstSizePackets = 10;
inline constexpr ByteCount initialMaxDatagramSize = 1280;

class pacer {
 public:
  // getBandwidth gives the sender's bandwidth estimate in bits per second.
  explicit pacer(std::function<Bandwidth()> getBandwidth);

  // The budget at `now`, in bytes.
  ByteCount Budget(Time now) const;
  void SentPacket(Time sendTime, ByteCount size);
  void SetMaxDatagramSize(ByteCount size) { maxDatagramSize_ = size; }
  // When a full datagram's budget is there again; zero while it is now.
  Time TimeUntilSend() const;

  // The pacing rate in bytes per second (at least 1).
  uint64_t adjustedBandwidth() const;
  ByteCount maxBurstSize() const;

 private:
  ByteCount timeScaledBandwidth(uint64_t ns) const;

  ByteCount budgetAtLastSent_ = 0;
  ByteCount maxDatagramSize_ = initialMaxDatagramSize;
  Time lastSentTime_;
  std::function<Bandwidth()> getBandwidth_;
};

}  // namespace quic::congestion
