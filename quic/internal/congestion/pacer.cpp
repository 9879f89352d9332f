#include "quic/internal/congestion/pacer.h"

#include <algorithm>

namespace quic::congestion {

pacer::pacer(std::function<Bandwidth()> getBandwidth) : getBandwidth_(std::move(getBandwidth)) {
  budgetAtLastSent_ = maxBurstSize();
}

uint64_t pacer::adjustedBandwidth() const {
  // 125 % of window per smoothed RTT, so that pacing never becomes the
  // bottleneck. The floor of 1 byte/s keeps the divisions below defined
  // when the estimate collapses (an RTT sample of more than ~2500 s).
  const uint64_t rate = getBandwidth_() / BytesPerSecond * 5 / 4;
  return std::max<uint64_t>(rate, 1);
}

ByteCount pacer::timeScaledBandwidth(uint64_t ns) const {
  const uint64_t rate = adjustedBandwidth();
  uint64_t product = 0;
  if (__builtin_mul_overflow(rate, ns, &product)) return maxBurstSizePackets * maxDatagramSize_;
  return static_cast<ByteCount>(product / 1000000000ull);
}

ByteCount pacer::maxBurstSize() const {
  return std::max(timeScaledBandwidth(2000000), maxBurstSizePackets * maxDatagramSize_);
}

ByteCount pacer::Budget(Time now) const {
  if (lastSentTime_.IsZero()) return maxBurstSize();
  ByteCount budget = budgetAtLastSent_;
  if (now.After(lastSentTime_)) {
    const ByteCount added = timeScaledBandwidth(static_cast<uint64_t>((now - lastSentTime_).count()));
    if (__builtin_add_overflow(budget, added, &budget)) budget = protocol::MaxByteCount;
  }
  return std::min(maxBurstSize(), budget);
}

void pacer::SentPacket(Time sendTime, ByteCount size) {
  const ByteCount budget = Budget(sendTime);
  budgetAtLastSent_ = size >= budget ? 0 : budget - size;
  lastSentTime_ = sendTime;
}

Time pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return Time();
  const uint64_t missing = static_cast<uint64_t>(maxDatagramSize_ - budgetAtLastSent_);
  const uint64_t rate = adjustedBandwidth();
  // missing < 2^16 and 10^9 < 2^30: the product fits.
  const uint64_t ns = (missing * 1000000000ull + rate - 1) / rate;
  const Duration wait = std::max<Duration>(Duration(static_cast<int64_t>(ns)), protocol::MinPacingDelay);
  return lastSentTime_ + wait;
}

}  // namespace quic::congestion
