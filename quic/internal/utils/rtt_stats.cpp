#include "quic/internal/utils/rtt_stats.h"

#include <algorithm>
#include <limits>

#include "quic/internal/protocol/protocol.h"

namespace quic::utils {

void RTTStats::copyFrom(const RTTStats& o) {
  hasMeasurement_.store(o.HasMeasurement(), std::memory_order_relaxed);
  store(minRTT_, o.MinRTT());
  store(latestRTT_, o.LatestRTT());
  store(smoothedRTT_, o.SmoothedRTT());
  store(meanDeviation_, o.MeanDeviation());
  store(maxAckDelay_, o.MaxAckDelay());
}

void RTTStats::SetInitialRTT(Duration t) {
  if (HasMeasurement()) return;
  store(smoothedRTT_, t);
  store(latestRTT_, t);
}

void RTTStats::UpdateRTT(Duration sendDelta, Duration ackDelay) {
  if (sendDelta <= Duration::zero()) return;
  const bool first = !HasMeasurement();
  if (first || sendDelta < MinRTT()) store(minRTT_, sendDelta);

  // Subtract the peer's ACK delay only while the sample stays at or above the
  // minimum RTT (RFC 9002, section 5.3).
  Duration sample = sendDelta;
  if (sendDelta - MinRTT() >= ackDelay) sample = sendDelta - ackDelay;
  store(latestRTT_, sample);

  if (first) {
    store(smoothedRTT_, sample);
    store(meanDeviation_, sample / 2);
    hasMeasurement_.store(true, std::memory_order_release);
    return;
  }
  // The estimator works in whole microseconds with 32-bit floats, so results
  // are whole microseconds; the build disables FMA contraction so that the
  // rounding is the same on every compiler.
  const int64_t oldSmoothedUs = SmoothedRTT().count() / 1000;
  const int64_t oldDeviationUs = MeanDeviation().count() / 1000;
  const int64_t sampleUs = sample.count() / 1000;
  int64_t diff = oldSmoothedUs - sampleUs;
  int64_t absDiff = diff >= 0 ? diff : (diff == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -diff);
  const float dev = 0.75f * static_cast<float>(oldDeviationUs) + 0.25f * static_cast<float>(absDiff);
  const float smoothed = 0.875f * static_cast<float>(oldSmoothedUs) + 0.125f * static_cast<float>(sampleUs);
  store(meanDeviation_, Duration(static_cast<int64_t>(dev) * 1000));
  store(smoothedRTT_, Duration(static_cast<int64_t>(smoothed) * 1000));
}

Duration RTTStats::PTO(bool includeMaxAckDelay) const {
  if (!HasMeasurement()) return 2 * DefaultInitialRTT;
  Duration pto = SmoothedRTT() + std::max(4 * MeanDeviation(), protocol::TimerGranularity);
  if (includeMaxAckDelay) pto += MaxAckDelay();
  return pto;
}

void RTTStats::ResetForPathMigration() {
  hasMeasurement_.store(false, std::memory_order_relaxed);
  store(minRTT_, DefaultInitialRTT);
  store(latestRTT_, DefaultInitialRTT);
  store(smoothedRTT_, DefaultInitialRTT);
  store(meanDeviation_, Duration::zero());
}

}  // namespace quic::utils
