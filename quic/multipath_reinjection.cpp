/*
 * Holds the reinjection settings behind a lock and keeps, for each connection, the lost packets
 * waiting to go out again. OnPacketLost filters a loss through the policy and stores a record with
 * a due time; GetPendingReinjections moves due records out to the caller, who puts them back with
 * deferReinjection or reports them with MarkReinjected. The count and the per-path time written by
 * MarkReinjected feed back into OnPacketLost, as the limit, and into canReinjectOnPath, as the
 * spacing. Policy values are read at each use, so a change by the application affects later
 * decisions but not due times already stored.
 */
#include "quic/multipath_reinjection.h"

#include <mutex>

#include "quic/internal/utils/check.h"
#include "quic/internal/wire/frames.h"

namespace quic {

using protocol::PacketNumber;
using protocol::PathID;

// ---------------------------------------------------------------------------
// MultipathReinjectionPolicy

bool MultipathReinjectionPolicy::IsEnabled() const {
  std::shared_lock lock(mu_);
  return s_.Enabled;
}

monotime::Duration MultipathReinjectionPolicy::GetReinjectionDelay() const {
  std::shared_lock lock(mu_);
  return s_.ReinjectionDelay;
}

int64_t MultipathReinjectionPolicy::GetMaxReinjections() const {
  std::shared_lock lock(mu_);
  return s_.MaxReinjections;
}

int64_t MultipathReinjectionPolicy::GetMaxReinjectionQueuePerPath() const {
  std::shared_lock lock(mu_);
  return s_.MaxQueuePerPath;
}

monotime::Duration MultipathReinjectionPolicy::GetMinReinjectionInterval() const {
  std::shared_lock lock(mu_);
  return s_.MinReinjectionInterval;
}

bool MultipathReinjectionPolicy::IsPreferredPathForReinjection(PathID id) const {
  std::shared_lock lock(mu_);
  if (!s_.PreferredPathsForReinjection) return true;
  // An unlisted path and one listed with false both answer no once a table exists.
  const auto it = s_.PreferredPathsForReinjection->find(id);
  return it != s_.PreferredPathsForReinjection->end() && it->second;
}

bool MultipathReinjectionPolicy::ShouldReinjectFrame(const wire::Frame& frame) const {
  std::shared_lock lock(mu_);
  if (!s_.Enabled) return false;
  // Decides only whether a frame is reason enough to keep the packet. A PING falls to the default
  // and is no reason by itself, but it stays in the record when another frame qualifies.
  switch (frame.Kind()) {
    case wire::FrameKind::Stream:
      return true;
    case wire::FrameKind::Crypto:
      return s_.ReinjectCryptoFrames;
    case wire::FrameKind::MaxData:
    case wire::FrameKind::MaxStreamData:
    case wire::FrameKind::MaxStreams:
    case wire::FrameKind::DataBlocked:
    case wire::FrameKind::StreamDataBlocked:
    case wire::FrameKind::StreamsBlocked:
      return s_.ReinjectControlFrames;
    default:
      return false;
  }
}

void MultipathReinjectionPolicy::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  s_.Enabled = enabled;
}

void MultipathReinjectionPolicy::SetReinjectionDelay(monotime::Duration d) {
  std::lock_guard lock(mu_);
  s_.ReinjectionDelay = d;
}

void MultipathReinjectionPolicy::SetMaxReinjections(int64_t n) {
  std::lock_guard lock(mu_);
  s_.MaxReinjections = n;
}

void MultipathReinjectionPolicy::SetPreferredPathForReinjection(PathID id, bool preferred) {
  std::lock_guard lock(mu_);
  // Making the table changes the answer for every other path, since without one all are preferred.
  // If the first call is for path 3 with false, no path is preferred until one is listed with
  // true.
  if (!s_.PreferredPathsForReinjection) s_.PreferredPathsForReinjection.emplace();
  (*s_.PreferredPathsForReinjection)[id] = preferred;
}

void MultipathReinjectionPolicy::ClearPreferredPaths() {
  std::lock_guard lock(mu_);
  s_.PreferredPathsForReinjection.reset();
}

void MultipathReinjectionPolicy::SetMaxReinjectionQueuePerPath(int64_t n) {
  std::lock_guard lock(mu_);
  s_.MaxQueuePerPath = n;
}

void MultipathReinjectionPolicy::SetMinReinjectionInterval(monotime::Duration d) {
  std::lock_guard lock(mu_);
  s_.MinReinjectionInterval = d;
}

void MultipathReinjectionPolicy::SetReinjectCryptoFrames(bool reinject) {
  std::lock_guard lock(mu_);
  s_.ReinjectCryptoFrames = reinject;
}

void MultipathReinjectionPolicy::SetReinjectControlFrames(bool reinject) {
  std::lock_guard lock(mu_);
  s_.ReinjectControlFrames = reinject;
}

// ---------------------------------------------------------------------------
// MultipathReinjectionManager

MultipathReinjectionManager::MultipathReinjectionManager(std::shared_ptr<const MultipathReinjectionPolicy> policy)
    : policy_(std::move(policy)) {
  // Checked once here, because the other methods dereference the policy without a test.
  PLEXORA_CHECK(policy_ != nullptr, "MultipathReinjectionManager needs a reinjection policy");
}

std::unique_ptr<MultipathReinjectionManager> NewMultipathReinjectionManager(
    std::shared_ptr<const MultipathReinjectionPolicy> policy) {
  return std::make_unique<MultipathReinjectionManager>(std::move(policy));
}

void MultipathReinjectionManager::OnPacketLost(PathID pathID, PacketNumber pn, protocol::EncryptionLevel encLevel,
                                               std::span<const ackhandler::Frame> frames,
                                               std::span<const ackhandler::StreamFrame> streamFrames,
                                               WallClockTime now) {
  // Held from the limit check to the insert, so that a concurrent MarkReinjected or OnPacketAcked
  // can't change the count in between.
  std::unique_lock lock(mu_);
  if (!policy_->IsEnabled()) return;
  int64_t count = 0;
  if (const auto it = reinjectedPackets_.find(pn); it != reinjectedPackets_.end()) {
    // With a maximum of 2, a packet number marked once is recorded again with count 1; marked
    // twice, it is dropped here.
    if (it->second >= policy_->GetMaxReinjections()) return;
    count = it->second;
  }
  bool reinjectable = false;
  for (const ackhandler::Frame& f : frames) {
    if (f.WireFrame != nullptr && policy_->ShouldReinjectFrame(*f.WireFrame)) {
      reinjectable = true;
      break;
    }
  }
  // The condition skips this loop when a frame above already qualified, and ends it at the first
  // STREAM frame that does.
  for (size_t i = 0; !reinjectable && i < streamFrames.size(); i++) {
    const wire::StreamFrame* sf = streamFrames[i].WireFrame;
    reinjectable = sf != nullptr && policy_->ShouldReinjectFrame(*sf);
  }
  if (!reinjectable) return;

  auto info = std::make_unique<PacketReinjectionInfo>();
  info->OriginalPathID = pathID;
  info->PacketNumber = pn;
  info->EncryptionLevel = encLevel;
  info->Frames.assign(frames.begin(), frames.end());
  info->StreamFrames.assign(streamFrames.begin(), streamFrames.end());
  info->LostTime = now;
  info->ReinjectionCount = count;
  info->TargetPathID = protocol::InvalidPathID;
  // A loss at 100ms with a delay of 20ms is due at 120ms. The cast is needed because the policy's
  // duration type may be finer than the wall clock's, and that conversion is not implicit.
  info->NextAttemptAt = now + std::chrono::duration_cast<WallClockTime::duration>(policy_->GetReinjectionDelay());
  // An earlier record under this number is destroyed here, and the wait starts afresh from this
  // loss.
  pendingReinjections_[pn] = std::move(info);
}

void MultipathReinjectionManager::OnPacketAcked(PacketNumber pn) {
  std::unique_lock lock(mu_);
  pendingReinjections_.erase(pn);
  reinjectedPackets_.erase(pn);
}

std::vector<std::unique_ptr<PacketReinjectionInfo>> MultipathReinjectionManager::GetPendingReinjections(
    WallClockTime now) {
  std::vector<std::unique_ptr<PacketReinjectionInfo>> due;
  std::unique_lock lock(mu_);
  if (pendingReinjections_.empty()) return due;
  const auto delay = std::chrono::duration_cast<WallClockTime::duration>(policy_->GetReinjectionDelay());
  for (auto it = pendingReinjections_.begin(); it != pendingReinjections_.end();) {
    PacketReinjectionInfo& info = *it->second;
    // The zero instant means no time was set, so the due time is derived from the loss. It is
    // stored, so a later change of the delay does not move it.
    if (info.NextAttemptAt == WallClockTime{}) info.NextAttemptAt = info.LostTime + delay;
    if (now < info.NextAttemptAt) {
      ++it;
      continue;
    }
    // The record must be moved out before erase destroys its entry. erase returns the next entry,
    // so only the branch for records not yet due advances the iterator itself.
    due.push_back(std::move(it->second));
    it = pendingReinjections_.erase(it);
  }
  return due;
}

void MultipathReinjectionManager::MarkReinjected(PacketNumber pn, PathID targetPath, WallClockTime now) {
  std::unique_lock lock(mu_);
  // A missing number starts from 0. The count lives apart from the record, so it survives the
  // record being taken out and limits later losses of the same number.
  reinjectedPackets_[pn]++;
  if (targetPath != protocol::InvalidPathID) lastReinjectionAt_[targetPath] = now;
  // A record taken out by GetPendingReinjections is no longer in the table; this updates one only
  // if it is still, or again, stored under the number.
  if (const auto it = pendingReinjections_.find(pn); it != pendingReinjections_.end()) {
    it->second->LastReinjectedAt = now;
    it->second->TargetPathID = targetPath;
    it->second->ReinjectionCount++;
  }
}

reinjectionPermission MultipathReinjectionManager::canReinjectOnPath(PathID pathID, WallClockTime now) const {
  if (pathID == protocol::InvalidPathID) return {};
  const monotime::Duration interval = policy_->GetMinReinjectionInterval();
  // Without an interval, the table need not be read and the manager's lock is not taken. An empty
  // result means allowed.
  if (interval <= monotime::Duration::zero()) return {};
  std::shared_lock lock(mu_);
  const auto it = lastReinjectionAt_.find(pathID);
  if (it == lastReinjectionAt_.end()) return {};
  const WallClockTime next = it->second + std::chrono::duration_cast<WallClockTime::duration>(interval);
  // With a last reinjection at 100ms and an interval of 50ms, a query at 120ms gives not allowed
  // until 150ms, and one at 150ms is allowed. The returned time can serve as the next attempt for
  // deferReinjection.
  if (now < next) return {false, next};
  return {};
}

void MultipathReinjectionManager::deferReinjection(std::unique_ptr<PacketReinjectionInfo> info,
                                                   WallClockTime nextAttempt) {
  if (info == nullptr) return;
  std::unique_lock lock(mu_);
  info->NextAttemptAt = nextAttempt;
  const PacketNumber pn = info->PacketNumber;
  // Replaces any record stored for the same number since this one was taken out. The reinjection
  // count is left alone, as deferring is not an attempt.
  pendingReinjections_[pn] = std::move(info);
}

void MultipathReinjectionManager::Reset() {
  std::unique_lock lock(mu_);
  // Fresh tables rather than clear(): the buckets of a busy connection go too.
  pendingReinjections_ = decltype(pendingReinjections_)();
  // Dropping the counts and times as well means that reused packet numbers start from 0 and no
  // path has to wait out an old interval.
  reinjectedPackets_ = decltype(reinjectedPackets_)();
  lastReinjectionAt_ = decltype(lastReinjectionAt_)();
}

size_t MultipathReinjectionManager::PendingCount() const {
  // Counts records not yet due as well as due ones; those handed out by GetPendingReinjections are
  // no longer included.
  std::shared_lock lock(mu_);
  return pendingReinjections_.size();
}

}  // namespace quic
