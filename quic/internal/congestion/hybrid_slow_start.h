// Hybrid slow start (HyStart): ends slow start early when the RTT of a
// receive round rises noticeably above the path's minimum RTT.
#pragma once

#include <cstdint>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

using monotime::Duration;
using protocol::PacketNumber;

inline constexpr int64_t hybridStartLowWindow = 16;  // packets
inline constexpr uint32_t hybridStartMinSamples = 8;
inline constexpr int hybridStartDelayFactorExp = 3;  // the threshold is min RTT / 8
inline constexpr int64_t hybridStartDelayMinThresholdUs = 4000;
inline constexpr int64_t hybridStartDelayMaxThresholdUs = 16000;

class HybridSlowStart {
 public:
  void OnPacketSent(PacketNumber pn) { lastSentPacketNumber = pn; }
  // An acknowledgement beyond the current round ends it.
  void OnPacketAcked(PacketNumber ackedPacketNumber) {
    if (IsEndOfRound(ackedPacketNumber)) started = false;
  }
  bool IsEndOfRound(PacketNumber ack) const { return endPacketNumber < ack; }
  void StartReceiveRound(PacketNumber lastSent);
  // Whether slow start should end; congestionWindow in packets.
  bool ShouldExitSlowStart(Duration latestRTT, Duration minRTT, int64_t congestionWindow);
  // The delay over the minimum RTT that ends slow start.
  static Duration DelayThreshold(Duration minRTT);
  void Restart() {
    started = false;
    hystartFound = false;
  }

  PacketNumber endPacketNumber = 0;
  PacketNumber lastSentPacketNumber = 0;
  bool started = false;
  Duration currentMinRTT{0};
  uint32_t rttSampleCount = 0;
  bool hystartFound = false;
};

}  // namespace quic::congestion
