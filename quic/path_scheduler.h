// Path schedulers: the choice of the path for the next outgoing packet.
//
// A PathScheduler picks one path from a snapshot of the connection's paths
// that the multipath controller builds for each packet, and counts the
// packets sent per path (its quotas), which its choices balance:
//  - RoundRobinScheduler: the eligible path with the fewest packets;
//  - LowLatencyScheduler: the eligible path with the lowest smoothed RTT,
//    fewest packets at equal RTT; paths without an RTT sample only while no
//    measured path is eligible;
//  - MinRTTScheduler: the best weighted score of RTT (weight 0.8) and share
//    of packets (weight 0.2).
//
// Eligibility: with one path, the path when it may send or a retransmission
// is waiting (a potentially failed path included); with two or more, a path
// that may send (or a retransmission is waiting) and is not potentially
// failed. Ties keep the earlier element of the snapshot.
//
// Thread safety: every operation takes the scheduler's own mutex for its
// whole run, so one scheduler may serve several threads. A controller calls
// it while holding its own lock (controller lock, then scheduler mutex); the
// scheduler never calls back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

// The snapshot of one path. The scheduler only reads it, during the call.
struct SchedulerPathInfo {
  protocol::PathID PathID = protocol::InvalidPathID;
  // Text form of the remote address, empty when absent; the viewed text
  // outlives the call.
  std::string_view RemoteAddr;
  bool SendingAllowed = false;
  bool CongestionLimited = false;
  protocol::ByteCount BytesInFlight = 0;
  protocol::ByteCount CongestionWindow = 0;
  // Zero or less: no RTT sample yet.
  monotime::Duration SmoothedRTT{0};
  monotime::Duration RTTVar{0};
  bool PotentiallyFailed = false;
  uint64_t PacketsSent = 0;
  protocol::ByteCount BytesSent = 0;
  uint64_t PacketsLost = 0;
  uint64_t PacketsRetransmitted = 0;
};

// Per-path counters of a scheduler.
struct SchedulerStats {
  uint64_t PacketsSent = 0;
  protocol::ByteCount BytesSent = 0;
  uint64_t Quota = 0;
};

class PathScheduler {
 public:
  virtual ~PathScheduler() = default;
  // Forgets every counter.
  virtual void Reset() = 0;
  // The chosen element of `paths`, or null when none qualifies. Allocates
  // only when a path is seen for the first time.
  [[nodiscard]] virtual const SchedulerPathInfo* SelectPath(std::span<const SchedulerPathInfo> paths,
                                                            bool hasRetransmission) = 0;
  // Counts one packet of `packetSize` bytes sent on the path.
  virtual void UpdateQuota(protocol::PathID pathID, protocol::ByteCount packetSize) = 0;
};

// Optional capability of a scheduler: its per-path counters.
class schedulerStatisticsProvider {
 public:
  virtual ~schedulerStatisticsProvider() = default;
  // One entry per path with a quota; a fresh map on every call.
  [[nodiscard]] virtual std::unordered_map<protocol::PathID, SchedulerStats> GetStatistics() = 0;
};

class RoundRobinScheduler final : public PathScheduler {
 public:
  void Reset() override;
  [[nodiscard]] const SchedulerPathInfo* SelectPath(std::span<const SchedulerPathInfo> paths,
                                                    bool hasRetransmission) override;
  void UpdateQuota(protocol::PathID pathID, protocol::ByteCount packetSize) override;

 private:
  std::mutex mu_;
  std::unordered_map<protocol::PathID, uint64_t> quotas_;
};

class LowLatencyScheduler final : public PathScheduler {
 public:
  void Reset() override;
  [[nodiscard]] const SchedulerPathInfo* SelectPath(std::span<const SchedulerPathInfo> paths,
                                                    bool hasRetransmission) override;
  void UpdateQuota(protocol::PathID pathID, protocol::ByteCount packetSize) override;

 private:
  std::mutex mu_;
  std::unordered_map<protocol::PathID, uint64_t> quotas_;
};

// Score of an eligible path with quota q, given the smallest positive RTT of
// the snapshot (minRTT, eligible or not) and its largest quota (maxQuota):
//   quotaScore = 1 - q / maxQuota (1 when maxQuota is 0);
//   score = minRTT / SmoothedRTT * rttBias + quotaScore * (1 - rttBias) when
//   the path and the snapshot have an RTT, else quotaScore.
// The highest score wins; the first of equal scores.
class MinRTTScheduler final : public PathScheduler, public schedulerStatisticsProvider {
 public:
  static constexpr double DefaultRTTBias = 0.8;

  void Reset() override;
  [[nodiscard]] const SchedulerPathInfo* SelectPath(std::span<const SchedulerPathInfo> paths,
                                                    bool hasRetransmission) override;
  void UpdateQuota(protocol::PathID pathID, protocol::ByteCount packetSize) override;
  [[nodiscard]] std::unordered_map<protocol::PathID, SchedulerStats> GetStatistics() override;

 private:
  std::mutex mu_;
  std::unordered_map<protocol::PathID, uint64_t> quotas_;
  std::unordered_map<protocol::PathID, protocol::ByteCount> bytesPerPath_;
  std::unordered_map<protocol::PathID, uint64_t> packetsPerPath_;
  double rttBias_ = DefaultRTTBias;
};

std::shared_ptr<RoundRobinScheduler> NewRoundRobinScheduler();
std::shared_ptr<LowLatencyScheduler> NewLowLatencyScheduler();
std::shared_ptr<MinRTTScheduler> NewMinRTTScheduler();

}  // namespace quic
