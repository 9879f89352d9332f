#include "quic/internal/congestion/hybrid_slow_start.h"

#include <algorithm>

namespace quic::congestion {

void HybridSlowStart::StartReceiveRound(PacketNumber lastSent) {
  endPacketNumber = lastSent;
  currentMinRTT = Duration(0);
  rttSampleCount = 0;
  started = true;
}

Duration HybridSlowStart::DelayThreshold(Duration minRTT) {
  const int64_t us = std::clamp<int64_t>((minRTT.count() / 1000) >> hybridStartDelayFactorExp,
                                         hybridStartDelayMinThresholdUs, hybridStartDelayMaxThresholdUs);
  return Duration(us * 1000);
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latestRTT, Duration minRTT, int64_t congestionWindow) {
  if (!started) StartReceiveRound(lastSentPacketNumber);
  if (hystartFound) return true;
  // The lowest RTT of the first samples of the round stands for the round:
  // a single low sample is enough to show that queues have not built up.
  rttSampleCount++;
  if (rttSampleCount <= hybridStartMinSamples && (currentMinRTT.count() == 0 || currentMinRTT > latestRTT)) {
    currentMinRTT = latestRTT;
  }
  if (rttSampleCount == hybridStartMinSamples && currentMinRTT > minRTT + DelayThreshold(minRTT)) {
    hystartFound = true;
  }
  return congestionWindow >= hybridStartLowWindow && hystartFound;
}

}  // namespace quic::congestion
