/*
 * Runs the client's probing of extra paths as a queue of path IDs beside a map of path state. A
 * path goes through AddPath, ProbePath, NextPathToProbe and HandlePathResponseFrame before
 * SwitchToPath accepts it, and ShouldSwitchPath then hands its Transport out once. One mutex
 * covers the map, the queue and the switch target.
 */
#include "quic/path_manager_outgoing.h"

#include <algorithm>

namespace quic {

pathManagerOutgoing::pathManagerOutgoing(pathManager::getConnIDFunc getConnID,
                                         pathManager::retireConnIDFunc retireConnID, pathChallengeRandom random)
    : getConnID_(std::move(getConnID)),
      retireConnID_(std::move(retireConnID)),
      random_(random ? std::move(random) : pathChallengeRandom(pathChallengeSecureRandom)) {}

std::shared_ptr<pathOutgoingSignals> pathManagerOutgoing::AddPath(pathID id, std::shared_ptr<Transport> tr,
                                                                  std::function<void()> enablePath) {
  std::lock_guard lock(mx_);
  // A known ID is refused rather than overwritten, which would drop its challenges and signals.
  // After RemovePath the ID can be added again.
  if (id == invalidPathID || paths_.contains(id)) return nullptr;
  pathOutgoing& p = paths_[id];
  p.tr = std::move(tr);
  p.enablePath = std::move(enablePath);
  p.signals = std::make_shared<pathOutgoingSignals>();
  return p.signals;
}

bool pathManagerOutgoing::ProbePath(pathID id) {
  std::lock_guard lock(mx_);
  if (!paths_.contains(id)) return false;
  // Duplicates are kept: queueing a path twice gives two probes, each with its own challenge.
  pathsToProbe_.push_back(id);
  return true;
}

bool pathManagerOutgoing::SwitchToPath(pathID id) {
  std::lock_guard lock(mx_);
  auto it = paths_.find(id);
  if (it == paths_.end() || !it->second.isValidated) return false;
  // A later request replaces one not yet collected.
  pathToSwitchTo_ = id;
  return true;
}

void pathManagerOutgoing::RemovePath(pathID id) {
  std::lock_guard lock(mx_);
  // Queue entries for the path stay behind; NextPathToProbe drops them when they reach the front.
  if (paths_.erase(id) == 0) return;
  if (pathToSwitchTo_ == id) pathToSwitchTo_.reset();
  if (retireConnID_) retireConnID_(id);
}

std::optional<outgoingPathProbe> pathManagerOutgoing::NextPathToProbe() {
  std::lock_guard lock(mx_);
  while (!pathsToProbe_.empty() && !paths_.contains(pathsToProbe_.front())) pathsToProbe_.pop_front();
  if (pathsToProbe_.empty()) return std::nullopt;
  const pathID id = pathsToProbe_.front();
  std::optional<protocol::ConnectionID> connID = getConnID_(id);
  // Nothing has been popped yet, so the path keeps its place and holds back those behind it until
  // an ID is available.
  if (!connID) return std::nullopt;
  pathOutgoing& p = paths_.at(id);
  std::array<uint8_t, 8> data;
  random_(data);
  // Earlier challenges stay valid, so a late answer to a previous probe still validates the path.
  p.pathChallenges.push_back(data);
  pathsToProbe_.pop_front();
  if (p.enablePath) p.enablePath();
  p.signals->probeSent.Notify();
  return outgoingPathProbe{*connID, {std::make_shared<wire::PathChallengeFrame>(data), &ackHandler_}, p.tr};
}

void pathManagerOutgoing::HandlePathResponseFrame(const wire::PathResponseFrame& f) {
  std::lock_guard lock(mx_);
  for (auto& [id, p] : paths_) {
    if (std::find(p.pathChallenges.begin(), p.pathChallenges.end(), f.Data) == p.pathChallenges.end()) continue;
    // A path probed again after validation has new challenges; their answers must not set the
    // latch again.
    if (p.isValidated) return;
    p.isValidated = true;
    p.pathChallenges.clear();
    p.signals->validated.Set();
    return;
  }
}

std::optional<std::shared_ptr<Transport>> pathManagerOutgoing::ShouldSwitchPath() {
  std::lock_guard lock(mx_);
  if (!pathToSwitchTo_) return std::nullopt;
  auto it = paths_.find(*pathToSwitchTo_);
  // Cleared before the lookup result is used, so each request is consumed by one call.
  pathToSwitchTo_.reset();
  if (it == paths_.end()) return std::nullopt;
  return it->second.tr;
}

bool pathManagerOutgoing::IsValidated(pathID id) const {
  std::lock_guard lock(mx_);
  auto it = paths_.find(id);
  return it != paths_.end() && it->second.isValidated;
}

}  // namespace quic
