// Reinjection of lost packets onto other paths and duplication of packets
// onto extra paths, while multipath is on.
//
// Loss recovery owns the frames of a lost packet: the sent-packet handler
// hands each of them back to its owner once, when it declares the loss
// (the retransmission queue for control frames, the stream for STREAM
// frames). Handing them back a second time would send control frames twice
// and hand a stream a frame it no longer has in flight. A reinjection
// therefore does not hand frames back; it decides where the retransmitted
// data goes: its target path steers the next packet that carries
// retransmitted data.
#include <algorithm>

#include "quic/connection.h"
#include "quic/internal/wire/frames.h"

namespace quic {

namespace {

// Text for log lines only; InvalidPathID is how the connection's default path is written in path
// fields.
std::string pathText(protocol::PathID id) {
  return id == protocol::InvalidPathID ? std::string("default") : std::to_string(id);
}

}  // namespace

void Conn::multipathReinjectionObserver::OnPacketAcked(const ackhandler::PacketEvent& ev) {
  m_.OnPacketAcked(ev.PacketNumber);
}

// Passes a loss on to the reinjection manager, reduced to the frames that are still there. If none
// remain, no record is made and nothing will be reinjected.
void Conn::multipathReinjectionObserver::OnPacketLost(const ackhandler::PacketEvent& ev) {
  // Only the records that still hold a frame: a placeholder of an earlier
  // loss has none.
  std::vector<ackhandler::Frame> frames;
  std::vector<ackhandler::StreamFrame> streamFrames;
  for (const ackhandler::Frame& f : ev.Frames) {
    if (f.WireFrame != nullptr) frames.push_back(f);
  }
  for (const ackhandler::StreamFrame& f : ev.StreamFrames) {
    if (f.WireFrame != nullptr) streamFrames.push_back(f);
  }
  if (frames.empty() && streamFrames.empty()) return;
  // The manager works in wall-clock time, the connection in monotonic time, so the event time is
  // converted at this border.
  m_.OnPacketLost(ev.PathID, ev.PacketNumber, ev.EncryptionLevel, frames, streamFrames, wallClock(ev.EventTime));
}

// Queues nothing itself: it reports whether the lost packet had anything its owners will send
// again. A packet with only a flow control frame gives any; one with a STREAM frame gives any and
// streamData.
Conn::reinjectedFrames Conn::queueReinjectionFrames(const PacketReinjectionInfo& info) {
  reinjectedFrames r;
  for (const ackhandler::Frame& f : info.Frames) r.any = r.any || (f.WireFrame != nullptr && f.Handler != nullptr);
  for (const ackhandler::StreamFrame& f : info.StreamFrames) {
    // Only the handler is tested, unlike for control frames, because handlePendingReinjections has
    // already cleared the WireFrame of each stream frame.
    if (f.Handler == nullptr) continue;
    r.any = true;
    r.streamData = true;
  }
  return r;
}

// Takes the due records from the manager and chooses a path for each. Every record must end in
// deferReinjection or in MarkReinjected: it was taken out of the manager, and would otherwise be
// forgotten.
void Conn::handlePendingReinjections(monotime::Time now) {
  if (!multipathEnabled_ || !multipathReinjectionManager_) return;
  MultipathReinjectionManager& m = *multipathReinjectionManager_;
  const WallClockTime wnow = wallClock(now);
  std::vector<std::unique_ptr<PacketReinjectionInfo>> pending = m.GetPendingReinjections(wnow);
  if (pending.empty()) return;
  const MultipathReinjectionPolicy& policy = *config_->MultipathReinjectionPolicy;
  for (std::unique_ptr<PacketReinjectionInfo>& info : pending) {
    // The STREAM frames went back to their streams at the loss and may
    // have been sent, acknowledged or released since: the record keeps
    // their handlers only.
    for (ackhandler::StreamFrame& f : info->StreamFrames) f.WireFrame = nullptr;
    const protocol::PathID target = selectReinjectionTarget(*info, now);
    // Without a target neither limit below applies. The record is still marked as reinjected, and
    // the data goes out as an ordinary retransmission with no path steered.
    if (target != protocol::InvalidPathID) {
      const reinjectionPermission perm = m.canReinjectOnPath(target, wnow);
      if (!perm.allowed) {
        m.deferReinjection(std::move(info), perm.next);
        // info has been moved away at this point, so the rest of the loop body must not run.
        continue;
      }
      // A maximum of zero or less means no limit. With a maximum of 2 and two entries waiting for
      // the path, a third record is put off by the policy's reinjection delay.
      const int64_t maxQueue = policy.GetMaxReinjectionQueuePerPath();
      if (auto it = reinjectionQueueCounts_.find(target);
          maxQueue > 0 && it != reinjectionQueueCounts_.end() && it->second >= maxQueue) {
        m.deferReinjection(std::move(info),
                           wnow + std::chrono::duration_cast<WallClockTime::duration>(policy.GetReinjectionDelay()));
        continue;
      }
    }
    info->TargetPathID = target;
    const reinjectedFrames q = queueReinjectionFrames(*info);
    if (q.any && target != protocol::InvalidPathID) {
      // The entry and the count rise together. Whoever takes an entry out has to lower the count
      // as well, or the path would reach its maximum and every later reinjection onto it would be
      // deferred.
      reinjectionPathQueue_.push_back({target, q.streamData});
      reinjectionQueueCounts_[target]++;
    }
    PLEXORA_DEBUGF(*logger_, "Reinjecting packet %lld lost on path %s onto path %s",
                   static_cast<long long>(info->PacketNumber), pathText(info->OriginalPathID).c_str(),
                   pathText(target).c_str());
    m.MarkReinjected(info->PacketNumber, target, wnow);
  }
  // Reached also when every record was deferred; a call with nothing pending returns before this.
  scheduleSending();
}

// Picks the path for lost data: first the controller's own proposal, then the candidate with the
// lowest RTT, then the path of the loss itself. InvalidPathID means that no path is to be steered.
protocol::PathID Conn::selectReinjectionTarget(const PacketReinjectionInfo& info, monotime::Time now) {
  const std::shared_ptr<MultipathReinjectionPolicy>& policy = config_->MultipathReinjectionPolicy;
  if (!multipathController_ || !multipathReinjectionManager_ || !policy) return protocol::InvalidPathID;
  MultipathController* c = multipathController_.get();
  if (pathLister_ == nullptr) return protocol::InvalidPathID;
  const std::vector<PathInfo> paths = pathLister_->GetAvailablePaths();
  if (paths.empty()) return protocol::InvalidPathID;
  std::vector<PathInfo> candidates;
  for (const PathInfo& p : paths) {
    // The path that lost the packet is left out here and comes back only as a last resort or on
    // the controller's explicit wish.
    if (p.ID == protocol::InvalidPathID || !p.RemoteAddr.IsSet() || p.ID == info.OriginalPathID) continue;
    if (policy->IsPreferredPathForReinjection(p.ID)) candidates.push_back(p);
  }
  auto isCandidate = [&](protocol::PathID id) {
    return std::any_of(candidates.begin(), candidates.end(), [id](const PathInfo& p) { return p.ID == id; });
  };

  if (auto* selector = FindCapability<MultipathReinjectionTargetSelector>(c)) {
    ReinjectionTargetContext ctx;
    ctx.Now = wallClock(now);
    ctx.OriginalPathID = info.OriginalPathID;
    ctx.Candidates = candidates;
    ctx.Packet = &info;
    if (std::optional<protocol::PathID> chosen = selector->SelectReinjectionTarget(ctx);
        chosen && *chosen != protocol::InvalidPathID) {
      // The proposal is checked against the candidates, so a controller cannot steer data onto a
      // path that is unavailable or that the policy rejects. A refused proposal falls through to
      // the RTT choice.
      if (isCandidate(*chosen)) return *chosen;
      // The original path is never among the candidates, so it needs its own test of policy and
      // existence.
      if (*chosen == info.OriginalPathID && policy->IsPreferredPathForReinjection(*chosen) &&
          pathInfoForID(*chosen)) {
        return *chosen;
      }
    }
  }

  if (candidates.empty()) {
    if (info.OriginalPathID != protocol::InvalidPathID && policy->IsPreferredPathForReinjection(info.OriginalPathID)) {
      return info.OriginalPathID;
    }
    return protocol::InvalidPathID;
  }
  // Sorting by ID makes the result independent of the lister's order: on equal RTTs the lower ID
  // wins, because the comparison below is strict.
  std::sort(candidates.begin(), candidates.end(), [](const PathInfo& a, const PathInfo& b) { return a.ID < b.ID; });
  // The lowest smoothed RTT wins; a path without a sample yet gives way to
  // any later candidate.
  protocol::PathID best = candidates.front().ID;
  monotime::Duration bestRTT = pathSmoothedRTT(best);
  for (size_t i = 1; i < candidates.size(); ++i) {
    const utils::RTTStats* s = sentPacketHandler_->GetPathRTTStats(candidates[i].ID);
    if (s == nullptr) continue;
    const monotime::Duration rtt = s->SmoothedRTT();
    // Zero stands for no sample. If paths 1, 2 and 3 have 0, 40 and 30 ms, path 2 replaces path 1,
    // then path 3 wins with 30 < 40.
    if (bestRTT == monotime::Duration::zero() || (rtt > monotime::Duration::zero() && rtt < bestRTT)) {
      best = candidates[i].ID;
      bestRTT = rtt;
    }
  }
  return best;
}

// One matching frame is enough, and the decision then covers the whole packet, including frames
// the policy would not duplicate by themselves.
bool Conn::shouldDuplicatePacket(const shortHeaderPacket& packet) {
  if (!multipathEnabled_ || !multipathDuplicationPolicy_ || !multipathDuplicationPolicy_->IsEnabled()) return false;
  // Probes test one particular path, so a copy elsewhere would prove nothing, and packets that
  // elicit no acknowledgement are not worth the extra traffic.
  if (packet.IsPathProbePacket || packet.IsPathMTUProbePacket || !packet.IsAckEliciting()) return false;
  const MultipathDuplicationPolicy& policy = *multipathDuplicationPolicy_;
  for (const ackhandler::Frame& f : packet.Frames) {
    if (f.WireFrame == nullptr) continue;
    if (f.WireFrame->Kind() == wire::FrameKind::Crypto && policy.ShouldDuplicateCrypto()) return true;
    if (f.WireFrame->Kind() == wire::FrameKind::ResetStream && policy.ShouldDuplicateReset()) return true;
  }
  for (const ackhandler::StreamFrame& f : packet.StreamFrames) {
    if (f.WireFrame != nullptr && policy.ShouldDuplicateStream(f.WireFrame->StreamID)) return true;
  }
  return false;
}

// Returns the extra paths for a copy of the packet; an empty list means that it is sent once.
std::vector<PathInfo> Conn::selectDuplicatePaths(const shortHeaderPacket& packet, protocol::PathID selectedPath) {
  if (!multipathController_ || !shouldDuplicatePacket(packet)) return {};
  const int64_t targetCount = multipathDuplicationPolicy_->GetDuplicatePathCount();
  // The count includes the regular send on selectedPath. A value of 3 therefore yields at most two
  // extra paths, and 1 or less yields none.
  if (targetCount <= 1) return {};
  if (pathLister_ != nullptr) {
    std::vector<PathInfo> paths = pathLister_->GetAvailablePaths();
    std::erase_if(paths, [selectedPath](const PathInfo& p) {
      return p.ID == selectedPath || p.ID == protocol::InvalidPathID || !p.RemoteAddr.IsSet();
    });
    std::sort(paths.begin(), paths.end(), [](const PathInfo& a, const PathInfo& b) { return a.ID < b.ID; });
    if (paths.size() > static_cast<size_t>(targetCount - 1)) paths.resize(static_cast<size_t>(targetCount - 1));
    // With a path lister present its answer is final, even when empty; the controller's selector
    // is asked only when there is no lister.
    return paths;
  }
  if (auto* selector = FindCapability<multipathDuplicateSelector>(multipathController_.get())) {
    std::optional<protocol::PathID> extra = selector->ShouldDuplicatePacket(selectedPath);
    // A copy on the path already chosen would add no redundancy, so that answer counts as no
    // duplicate.
    if (!extra || *extra == protocol::InvalidPathID || *extra == selectedPath) return {};
    if (pathInfoProvider_ == nullptr) return {};
    std::optional<PathInfo> info = pathInfoProvider_->PathInfoForID(*extra);
    if (!info || !info->RemoteAddr.IsSet()) return {};
    return {*info};
  }
  return {};
}

// Reports a copy to the multipath observer as a sent packet. IsDuplicate lets the observer tell it
// from the regular send; copies on the default path are not reported.
void Conn::notifyMultipathDuplicateSent(const shortHeaderPacket& packet, protocol::PathID pathID,
                                        monotime::Time now) {
  if (!multipathEnabled_ || multipathObserver_ == nullptr || pathID == protocol::InvalidPathID) return;
  PathEvent ev;
  ev.PathID = pathID;
  ev.PacketNumber = packet.PacketNumber;
  ev.PacketSize = packet.Length;
  ev.EncryptionLevel = protocol::Encryption1RTT;
  ev.AckEliciting = packet.IsAckEliciting();
  ev.IsPathProbe = packet.IsPathProbePacket;
  ev.IsPathMTUProbe = packet.IsPathMTUProbePacket;
  ev.IsDuplicate = true;
  ev.SentAt = ev.EventAt = wallClock(now);
  // One call fills both RTT fields: the smoothed value is returned, and the variation is written
  // through the pointer.
  ev.SmoothedRTT = pathSmoothedRTT(pathID, &ev.RTTVar);
  multipathObserver_->OnPacketSent(ev);
}

}  // namespace quic
