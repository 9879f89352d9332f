/*
 * Picks the path for the next packet under three policies that share one shape: take the mutex,
 * settle the empty and single-path cases, then scan the snapshot and keep the best eligible
 * element so far. Feedback runs through the per-path counters: UpdateQuota raises a path's count
 * and the next SelectPath reads it. Selecting raises no count, so without UpdateQuota the same
 * snapshot gives the same answer. The returned pointer refers into the caller's span and lives
 * only as long as its storage.
 */
#include "quic/path_scheduler.h"

#include <algorithm>

namespace quic {

namespace {

using protocol::ByteCount;
using protocol::PathID;

// With a single path there is nothing to balance: it is used whenever it may
// send, even when it is suspected to have failed.
const SchedulerPathInfo* soleChoice(const SchedulerPathInfo& p, bool hasRetransmission) {
  return hasRetransmission || p.SendingAllowed ? &p : nullptr;
}

// A waiting retransmission lifts the SendingAllowed condition but not the failure check, so when
// two or more paths have all potentially failed, SelectPath returns null even with a
// retransmission waiting.
bool eligible(const SchedulerPathInfo& p, bool hasRetransmission) {
  return (hasRetransmission || p.SendingAllowed) && !p.PotentiallyFailed;
}

// Inserts a zero count on first sight, so callers need no separate registration of paths. The
// reference points into the map, so mu_ must be held while it is used.
uint64_t& quotaOf(std::unordered_map<PathID, uint64_t>& quotas, PathID id) {
  return quotas.try_emplace(id, 0).first->second;
}

}  // namespace

void RoundRobinScheduler::Reset() {
  std::lock_guard lock(mu_);
  quotas_ = {};
}

const SchedulerPathInfo* RoundRobinScheduler::SelectPath(std::span<const SchedulerPathInfo> paths,
                                                         bool hasRetransmission) {
  std::lock_guard lock(mu_);
  if (paths.empty()) return nullptr;
  if (paths.size() == 1) return soleChoice(paths[0], hasRetransmission);
  const SchedulerPathInfo* best = nullptr;
  uint64_t lowest = 0;
  for (const auto& p : paths) {
    if (!eligible(p, hasRetransmission)) continue;
    uint64_t q = quotaOf(quotas_, p.PathID);
    // The null test is needed because lowest starts at 0, which no quota can undercut. Quotas 5,
    // 2, 4 select the first path, then the second; the third stays out since 4 is not below 2.
    if (best == nullptr || q < lowest) {
      best = &p;
      lowest = q;
    }
  }
  return best;
}

// The size is ignored: a 50-byte packet weighs as much as a 1200-byte one.
void RoundRobinScheduler::UpdateQuota(PathID pathID, ByteCount) {
  std::lock_guard lock(mu_);
  quotaOf(quotas_, pathID)++;
}

void LowLatencyScheduler::Reset() {
  std::lock_guard lock(mu_);
  quotas_ = {};
}

const SchedulerPathInfo* LowLatencyScheduler::SelectPath(std::span<const SchedulerPathInfo> paths,
                                                         bool hasRetransmission) {
  std::lock_guard lock(mu_);
  if (paths.empty()) return nullptr;
  if (paths.size() == 1) return soleChoice(paths[0], hasRetransmission);
  const SchedulerPathInfo* best = nullptr;
  uint64_t lowestQuota = 0;
  monotime::Duration lowestRTT{0};  // 0: the choice has no RTT
  bool hasRTTMeasurement = false;
  for (const auto& p : paths) {
    if (!eligible(p, hasRetransmission)) continue;
    uint64_t q = quotaOf(quotas_, p.PathID);
    if (p.SmoothedRTT > monotime::Duration::zero()) {
      // A lowestRTT of zero means the choice so far is unmeasured, and a measured path replaces it
      // whatever the quotas. Quota decides only at exactly equal RTTs: 30 ms with quota 5 yields
      // to 30 ms with quota 2, and both yield to 10 ms with quota 100.
      bool choose = best == nullptr || lowestRTT == monotime::Duration::zero() || p.SmoothedRTT < lowestRTT ||
                    (p.SmoothedRTT == lowestRTT && q < lowestQuota);
      if (choose) {
        best = &p;
        lowestRTT = p.SmoothedRTT;
        lowestQuota = q;
      }
      // From here on unmeasured paths are passed over. Ineligible paths were skipped above, so a
      // measured path that may not send does not set this.
      hasRTTMeasurement = true;
    } else if (!hasRTTMeasurement && (best == nullptr || q < lowestQuota)) {
      best = &p;
      lowestQuota = q;
      lowestRTT = monotime::Duration::zero();
    }
  }
  return best;
}

void LowLatencyScheduler::UpdateQuota(PathID pathID, ByteCount) {
  std::lock_guard lock(mu_);
  quotaOf(quotas_, pathID)++;
}

void MinRTTScheduler::Reset() {
  std::lock_guard lock(mu_);
  quotas_ = {};
  bytesPerPath_ = {};
  packetsPerPath_ = {};
}

const SchedulerPathInfo* MinRTTScheduler::SelectPath(std::span<const SchedulerPathInfo> paths,
                                                     bool hasRetransmission) {
  std::lock_guard lock(mu_);
  if (paths.empty()) return nullptr;
  if (paths.size() == 1) return soleChoice(paths[0], hasRetransmission);
  // Looks up without inserting, unlike quotaOf, because GetStatistics walks quotas_ and would
  // otherwise list paths that were only considered.
  auto quota = [this](PathID id) -> uint64_t {
    auto it = quotas_.find(id);
    return it == quotas_.end() ? 0 : it->second;
  };
  // Ineligible paths count here too: a fast path that may not send still
  // sets the yardstick for the others.
  monotime::Duration minRTT{0};
  uint64_t maxQuota = 0;
  for (const auto& p : paths) {
    if (p.SmoothedRTT > monotime::Duration::zero() && (minRTT == monotime::Duration::zero() || p.SmoothedRTT < minRTT)) {
      minRTT = p.SmoothedRTT;
    }
    maxQuota = std::max(maxQuota, quota(p.PathID));
  }
  const SchedulerPathInfo* best = nullptr;
  // Lies below the lowest possible score of 0, so the first eligible path is taken even when it
  // scores 0.
  double bestScore = -1.0;
  for (const auto& p : paths) {
    if (!eligible(p, hasRetransmission)) continue;
    // The path with maxQuota packets gets 0 and an unused one 1. Without the guard, 0 / 0 would
    // give NaN, which wins no comparison, and nothing would be chosen before the first packet.
    double quotaScore = maxQuota > 0 ? 1.0 - static_cast<double>(quota(p.PathID)) / static_cast<double>(maxQuota) : 1.0;
    double score = quotaScore;
    if (p.SmoothedRTT > monotime::Duration::zero() && minRTT > monotime::Duration::zero()) {
      // The casts keep the fraction: 20 ms against 40 ms gives 0.5, where integer division would
      // give 0.
      double rttScore = static_cast<double>(minRTT.count()) / static_cast<double>(p.SmoothedRTT.count());
      score = rttScore * rttBias_ + quotaScore * (1.0 - rttBias_);
    }
    if (score > bestScore) {
      best = &p;
      bestScore = score;
    }
  }
  return best;
}

void MinRTTScheduler::UpdateQuota(PathID pathID, ByteCount packetSize) {
  std::lock_guard lock(mu_);
  // All three counters change under one lock, so GetStatistics cannot see a packet counted in one
  // map and absent from another.
  quotaOf(quotas_, pathID)++;
  packetsPerPath_.try_emplace(pathID, 0).first->second++;
  bytesPerPath_.try_emplace(pathID, 0).first->second += packetSize;
}

std::unordered_map<PathID, SchedulerStats> MinRTTScheduler::GetStatistics() {
  std::lock_guard lock(mu_);
  std::unordered_map<PathID, SchedulerStats> out;
  out.reserve(quotas_.size());
  for (const auto& [id, q] : quotas_) {
    SchedulerStats s;
    s.Quota = q;
    if (auto it = packetsPerPath_.find(id); it != packetsPerPath_.end()) s.PacketsSent = it->second;
    if (auto it = bytesPerPath_.find(id); it != bytesPerPath_.end()) s.BytesSent = it->second;
    out.emplace(id, s);
  }
  return out;
}

std::shared_ptr<RoundRobinScheduler> NewRoundRobinScheduler() { return std::make_shared<RoundRobinScheduler>(); }
std::shared_ptr<LowLatencyScheduler> NewLowLatencyScheduler() { return std::make_shared<LowLatencyScheduler>(); }
std::shared_ptr<MinRTTScheduler> NewMinRTTScheduler() { return std::make_shared<MinRTTScheduler>(); }

}  // namespace quic
