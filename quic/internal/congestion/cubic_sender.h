// The window-based congestion controller of one path: slow start with
// hybrid slow-start exit, congestion avoidance by Reno or CUBIC growth,
// multiplicative decrease on loss and on ECN congestion signals, and pacing.
//
// Owned by the sent-packet handler and used on the connection's loop thread.
// It reads the path's RTT estimate and counts losses into the connection's
// counters; both are shared with their owners and outlive the sender.
#pragma once

#include <memory>

#include "quic/internal/congestion/cubic.h"
#include "quic/internal/congestion/hybrid_slow_start.h"
#include "quic/internal/congestion/pacer.h"
#include "quic/internal/congestion/send_algorithm_with_debug_infos.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/qlog/types.h"
#include "quic/qlogwriter/qlogwriter.h"

namespace quic::congestion {

inline constexpr ByteCount initialCongestionWindowPackets = 32;
inline constexpr ByteCount minCongestionWindowPackets = 2;
inline constexpr ByteCount maxBurstPackets = 3;
inline constexpr double renoBeta = 0.7;

class cubicSender final : public SendAlgorithmWithDebugInfos {
 public:
  // initialMaxDatagramSize is the current datagram size; the window starts
  // at 32 of them and never exceeds 10000 of them. qlogger may be null.
  cubicSender(const utils::RTTStats* rttStats, utils::ConnectionStats* connStats, ByteCount initialMaxDatagramSize,
              bool reno, qlogwriter::Recorder* qlogger);
  cubicSender(const cubicSender&) = delete;
  cubicSender& operator=(const cubicSender&) = delete;

  bool CanSend(ByteCount bytesInFlight) const override { return bytesInFlight < congestionWindow_; }
  ByteCount GetCongestionWindow() const override { return congestionWindow_; }
  bool HasPacingBudget(Time now) const override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool InRecovery() const override;
  bool InSlowStart() const override { return congestionWindow_ < slowStartThreshold_; }
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) override;
  void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime) override;
  void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                    bool isRetransmittable) override;
  void OnRetransmissionTimeout(bool packetsRetransmitted) override;
  void SetMaxDatagramSize(ByteCount size) override;
  Time TimeUntilSend(ByteCount bytesInFlight) const override;

  // Window divided by smoothed RTT (1 ms when there is none), bits/s.
  Bandwidth BandwidthEstimate() const;
  ByteCount SlowStartThreshold() const { return slowStartThreshold_; }
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
  // The congestion state last reported to the recorder (empty without one).
  qlog::CongestionState LastState() const { return lastState_; }
  const pacer& Pacer() const { return pacer_; }
  const Cubic& CubicState() const { return cubic_; }

 private:
  ByteCount maxCongestionWindow() const { return protocol::MaxCongestionWindowPackets * maxDatagramSize_; }
  ByteCount minCongestionWindow() const { return minCongestionWindowPackets * maxDatagramSize_; }
  bool isCwndLimited(ByteCount bytesInFlight) const;
  void maybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime);
  void maybeTraceStateChange(qlog::CongestionState state);

  HybridSlowStart hybridSlowStart_;
  const utils::RTTStats* rttStats_;
  utils::ConnectionStats* connStats_;
  Cubic cubic_;
  bool reno_;
  PacketNumber largestSentPacketNumber_ = protocol::InvalidPacketNumber;
  PacketNumber largestAckedPacketNumber_ = protocol::InvalidPacketNumber;
  PacketNumber largestSentAtLastCutback_ = protocol::InvalidPacketNumber;
  ByteCount congestionWindow_;
  ByteCount slowStartThreshold_ = protocol::MaxByteCount;
  uint64_t numAckedPackets_ = 0;
  ByteCount initialCongestionWindow_;
  ByteCount maxDatagramSize_;
  qlog::CongestionState lastState_;
  qlogwriter::Recorder* qlogger_;
  pacer pacer_;  // last: its construction reads the window
};

// A sender with an initial window of 32 x initialMaxDatagramSize.
std::unique_ptr<cubicSender> NewCubicSender(const utils::RTTStats* rttStats, utils::ConnectionStats* connStats,
                                            ByteCount initialMaxDatagramSize, bool reno,
                                            qlogwriter::Recorder* qlogger);

}  // namespace quic::congestion
