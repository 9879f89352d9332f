/*
 * Keeps the congestion window of one path and decides from it how much may be in flight and how
 * fast it is paced. Sends charge the pacer and move the highest sent number; acknowledgements grow
 * the window; losses shrink it and mark the highest number sent so far. That mark ties the paths
 * together: losses at or below it cause no second cut, and growth waits until a higher number is
 * acknowledged. Slow start is not a stored mode but the condition that the window is below the
 * threshold.
 */
#include "quic/internal/congestion/cubic_sender.h"

#include <algorithm>

#include "quic/internal/utils/check.h"
#include "quic/qlog/event.h"

namespace quic::congestion {

namespace {
constexpr qlog::CongestionState stateSlowStart = qlog::CongestionStateSlowStart;
constexpr qlog::CongestionState stateCongestionAvoidance = qlog::CongestionStateCongestionAvoidance;
constexpr qlog::CongestionState stateRecovery = qlog::CongestionStateRecovery;
constexpr qlog::CongestionState stateApplicationLimited = qlog::CongestionStateApplicationLimited;

void recordState(qlogwriter::Recorder* r, qlog::CongestionState state) {
  qlogwriter::Record(r, [&] {
    qlog::CongestionStateUpdated ev;
    ev.State = state;
    return ev;
  });
}
}  // namespace

// With 1280-byte datagrams the window starts at 32 x 1280 = 40960 bytes. The pacer's callback
// captures this object, so it computes the rate from the current window and RTT whenever it is
// called.
cubicSender::cubicSender(const utils::RTTStats* rttStats, utils::ConnectionStats* connStats,
                         ByteCount initialMaxDatagramSize, bool reno, qlogwriter::Recorder* qlogger)
    : rttStats_(rttStats),
      connStats_(connStats),
      reno_(reno),
      congestionWindow_(initialCongestionWindowPackets * initialMaxDatagramSize),
      initialCongestionWindow_(initialCongestionWindowPackets * initialMaxDatagramSize),
      maxDatagramSize_(initialMaxDatagramSize),
      qlogger_(qlogger),
      pacer_([this] { return BandwidthEstimate(); }) {
  if (qlogger_ != nullptr) {
    lastState_ = stateSlowStart;
    recordState(qlogger_, lastState_);
  }
}

std::unique_ptr<cubicSender> NewCubicSender(const utils::RTTStats* rttStats, utils::ConnectionStats* connStats,
                                            ByteCount initialMaxDatagramSize, bool reno,
                                            qlogwriter::Recorder* qlogger) {
  return std::make_unique<cubicSender>(rttStats, connStats, initialMaxDatagramSize, reno, qlogger);
}

void cubicSender::maybeTraceStateChange(qlog::CongestionState state) {
  // Repeated states are dropped, so callers can report the state on each acknowledgement and the
  // recorder sees just the transitions.
  if (qlogger_ == nullptr || state == lastState_) return;
  lastState_ = state;
  recordState(qlogger_, state);
}

bool cubicSender::InRecovery() const {
  // Both numbers start out invalid and therefore equal, so without the first test a new sender
  // would report recovery before any acknowledgement.
  return largestAckedPacketNumber_ != protocol::InvalidPacketNumber &&
         largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

Time cubicSender::TimeUntilSend(ByteCount) const { return pacer_.TimeUntilSend(); }

Bandwidth cubicSender::BandwidthEstimate() const {
  Duration srtt = rttStats_->SmoothedRTT();
  // BandwidthFromDelta divides by the RTT, so it must be positive. A window of 40960 bytes over
  // 100 ms gives 409600 bytes/s, or 3276800 bits/s.
  if (srtt <= Duration::zero()) srtt = std::chrono::milliseconds(1);
  return BandwidthFromDelta(congestionWindow_, srtt);
}

void cubicSender::OnPacketSent(Time sentTime, ByteCount, PacketNumber pn, ByteCount bytes, bool isRetransmittable) {
  // The pacer is charged for all packets, but only retransmittable ones move the highest sent
  // number, which later becomes the recovery mark.
  pacer_.SentPacket(sentTime, bytes);
  if (!isRetransmittable) return;
  largestSentPacketNumber_ = pn;
  hybridSlowStart_.OnPacketSent(pn);
}

void cubicSender::MaybeExitSlowStart() {
  if (InSlowStart() && hybridSlowStart_.ShouldExitSlowStart(rttStats_->LatestRTT(), rttStats_->MinRTT(),
                                                            congestionWindow_ / maxDatagramSize_)) {
    // InSlowStart compares with a strict less-than, so a threshold equal to the window ends slow
    // start without changing the window.
    slowStartThreshold_ = congestionWindow_;
    maybeTraceStateChange(stateCongestionAvoidance);
  }
}

void cubicSender::OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime) {
  // This must come before the recovery test: the acknowledgement that ends recovery then already
  // counts towards growth.
  largestAckedPacketNumber_ = std::max(largestAckedPacketNumber_, pn);
  // No growth while packets sent before the last reduction are still being
  // acknowledged (RFC 9002, section 7.3.2).
  if (InRecovery()) return;
  maybeIncreaseCwnd(ackedBytes, priorInFlight, eventTime);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(pn);
}

void cubicSender::OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount) {
  // Counted before the early return below, so a loss that causes no cut still shows up in the
  // statistics.
  connStats_->PacketsLost.fetch_add(1, std::memory_order_relaxed);
  connStats_->BytesLost.fetch_add(static_cast<uint64_t>(lostBytes), std::memory_order_relaxed);
  // One reduction per round trip: losses of packets sent before the last
  // reduction belong to the same congestion event.
  if (pn <= largestSentAtLastCutback_) return;
  maybeTraceStateChange(stateRecovery);
  if (reno_) {
    congestionWindow_ = static_cast<ByteCount>(static_cast<double>(congestionWindow_) * renoBeta);
  } else {
    congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
  }
  congestionWindow_ = std::max(congestionWindow_, minCongestionWindow());
  slowStartThreshold_ = congestionWindow_;
  // The mark is the highest number sent, not the lost one, so other packets already sent at the
  // time of the cut cannot cause another. The partial Reno count is dropped because it was
  // measured against the old window.
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

bool cubicSender::isCwndLimited(ByteCount bytesInFlight) const {
  if (bytesInFlight >= congestionWindow_) return true;
  const ByteCount availableBytes = congestionWindow_ - bytesInFlight;
  // For a 40960-byte window with 1280-byte datagrams, slow start counts as limited from 20481
  // bytes in flight. Outside it the limit is 37120, where at most three datagrams of room remain.
  const bool slowStartLimited = InSlowStart() && bytesInFlight > congestionWindow_ / 2;
  return slowStartLimited || availableBytes <= maxBurstPackets * maxDatagramSize_;
}

void cubicSender::maybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime) {
  // Growing the window while the application leaves it unused would let it
  // grow without any evidence that the path carries that much.
  if (!isCwndLimited(priorInFlight)) {
    cubic_.OnApplicationLimited();
    maybeTraceStateChange(stateApplicationLimited);
    return;
  }
  if (congestionWindow_ >= maxCongestionWindow()) return;
  if (InSlowStart()) {
    // Growth is per acknowledgement, whatever its byte count, so acknowledging a full window of
    // single packets doubles the window.
    congestionWindow_ += maxDatagramSize_;
    maybeTraceStateChange(stateSlowStart);
    return;
  }
  maybeTraceStateChange(stateCongestionAvoidance);
  if (reno_) {
    // One datagram per window acknowledged.
    numAckedPackets_++;
    // At 40960 bytes and 1280-byte datagrams, the 32nd acknowledgement raises the window to 42240.
    // The division rounds down.
    if (numAckedPackets_ >= static_cast<uint64_t>(congestionWindow_ / maxDatagramSize_)) {
      congestionWindow_ += maxDatagramSize_;
      numAckedPackets_ = 0;
    }
  } else {
    // The CUBIC function knows nothing of this sender's upper bound, so its result is clamped
    // here.
    congestionWindow_ = std::min(
        maxCongestionWindow(),
        cubic_.CongestionWindowAfterAck(ackedBytes, congestionWindow_, rttStats_->MinRTT(), eventTime));
  }
}

void cubicSender::OnRetransmissionTimeout(bool packetsRetransmitted) {
  // Kept for the interface; the loss detection of this stack never calls it.
  largestSentAtLastCutback_ = protocol::InvalidPacketNumber;
  if (!packetsRetransmitted) return;
  hybridSlowStart_.Restart();
  cubic_.Reset();
  // The threshold must be taken before the window collapses. 40960 gives a threshold of 20480 and
  // a window of 2560, so slow start begins again.
  slowStartThreshold_ = congestionWindow_ / 2;
  congestionWindow_ = minCongestionWindow();
}

void cubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) {
    utils::Fatalf("congestion BUG: decreased max datagram size from %lld to %lld",
                  static_cast<long long>(maxDatagramSize_), static_cast<long long>(size));
  }
  // Compared before the size changes, because the minimum is computed from it. A window at the
  // minimum follows the new size, from 2560 to 2800 for 1400-byte datagrams; a larger one keeps
  // its bytes.
  const bool cwndIsMinCwnd = congestionWindow_ == minCongestionWindow();
  maxDatagramSize_ = size;
  if (cwndIsMinCwnd) congestionWindow_ = minCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace quic::congestion
