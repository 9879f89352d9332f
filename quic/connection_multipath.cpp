// The connection's side of the multipath contract: switching multipath on,
// the path of every 1-RTT packet, the path of every received datagram, the
// packet events that reach the controller, and the automatic extra paths.
#include <algorithm>

#include "quic/connection.h"

#include "quic/internal/utils/text.h"

namespace quic {

namespace {

bool reportable(const PathEvent& ev) {
  return ev.PathID != protocol::InvalidPathID && !ev.IsPathProbe && !ev.IsPathMTUProbe && ev.AckEliciting;
}

}  // namespace

WallClockTime Conn::wallClock(monotime::Time t) { return t.IsZero() ? WallClockTime{} : monotime::ToTime(t); }

// ---------------------------------------------------------------------------
// Observers.

void Conn::packetObserverFanout::OnPacketAcked(const ackhandler::PacketEvent& ev) {
  for (ackhandler::PacketObserver* o : observers_) o->OnPacketAcked(ev);
}

void Conn::packetObserverFanout::OnPacketLost(const ackhandler::PacketEvent& ev) {
  for (ackhandler::PacketObserver* o : observers_) o->OnPacketLost(ev);
}

void Conn::packetObserverFanout::OnPacketSent(const ackhandler::PacketEvent& ev) {
  for (ackhandler::PacketObserver* o : observers_) o->OnPacketSent(ev);
}

void Conn::multipathPacketObserver::OnPacketAcked(const ackhandler::PacketEvent& ev) {
  c_.multipathObserver_->OnPacketAcked(c_.toPathEvent(ev));
}

void Conn::multipathPacketObserver::OnPacketLost(const ackhandler::PacketEvent& ev) {
  c_.multipathObserver_->OnPacketLost(c_.toPathEvent(ev));
}

void Conn::multipathPacketObserver::OnPacketSent(const ackhandler::PacketEvent& ev) {
  c_.multipathObserver_->OnPacketSent(c_.toPathEvent(ev));
}

Conn::multipathControllerObserver::multipathControllerObserver(MultipathController* controller)
    : sent_(FindCapability<multipathSentNotifier>(controller)),
      acked_(FindCapability<multipathAckedNotifier>(controller)),
      lost_(FindCapability<multipathLostNotifier>(controller)),
      stateUpdater_(FindCapability<multipathPathStateUpdater>(controller)),
      failureDetector_(stateUpdater_ != nullptr ? std::make_unique<pathFailureDetector>() : nullptr) {}

void Conn::multipathControllerObserver::OnPacketSent(const PathEvent& ev) {
  if (!reportable(ev)) return;
  if (sent_ != nullptr) sent_->OnPacketSent(ev.PathID, ev.PacketSize);
  if (!failureDetector_) return;
  const pathFailureUpdate u = failureDetector_->onPacketSent(ev);
  if (!u.changed) return;
  reportFailure(ev.PathID, u.potentiallyFailed);
  PathStateUpdate update;
  update.PotentiallyFailed = u.potentiallyFailed;
  stateUpdater_->UpdatePathState(ev.PathID, update);
}

void Conn::multipathControllerObserver::reportFailure(protocol::PathID id, bool failed) {
  auto it = std::lower_bound(suspected_.begin(), suspected_.end(), id);
  const bool present = it != suspected_.end() && *it == id;
  if (failed && !present) suspected_.insert(it, id);
  if (!failed && present) suspected_.erase(it);
}

void Conn::multipathControllerObserver::OnPacketAcked(const PathEvent& ev) {
  if (!reportable(ev)) return;
  if (acked_ != nullptr) acked_->OnPacketAcked(ev.PathID);
  if (stateUpdater_ == nullptr) return;
  PathStateUpdate update;
  if (ev.SmoothedRTT > monotime::Duration::zero()) {
    update.SmoothedRTT = ev.SmoothedRTT;
    update.RTTVar = ev.RTTVar;
  }
  update.Validated = true;
  if (failureDetector_) {
    const pathFailureUpdate u = failureDetector_->onPacketAcked(ev);
    if (u.changed) {
      update.PotentiallyFailed = u.potentiallyFailed;
      reportFailure(ev.PathID, u.potentiallyFailed);
    }
  }
  stateUpdater_->UpdatePathState(ev.PathID, update);
}

void Conn::multipathControllerObserver::OnPacketLost(const PathEvent& ev) {
  // Losses say nothing to the failure detector: a path can lose packets and
  // still work.
  if (!reportable(ev)) return;
  if (lost_ != nullptr) lost_->OnPacketLost(ev.PathID);
}

// ---------------------------------------------------------------------------
// Switching multipath on.

void Conn::maybeEnableMultipath() {
  if (multipathEnabled_ || !multipathController_ || !peerParams_ || !peerParams_->EnableMultipath) return;
  multipathEnabled_ = true;
  frameParser_->EnableMultipath();
  // Packets of a slow path arrive after higher numbers sent on a fast one.
  receivedPacketHandler_.EnableMultipath();
  MultipathController* c = multipathController_.get();
  if (auto* e = FindCapability<multipathEnabler>(c)) e->EnableMultipath();
  if (auto* r = FindCapability<multipathPathRegistrar>(c)) {
    PathInfo zero;
    zero.ID = 0;
    zero.LocalAddr = conn_->LocalAddr();
    zero.RemoteAddr = conn_->RemoteAddr();
    zero.IfIndex = 0;
    r->RegisterPath(zero);
  }

  if (auto* o = FindCapability<MultipathObserver>(c)) {
    multipathObserver_ = o;
  } else if (FindCapability<multipathSentNotifier>(c) || FindCapability<multipathAckedNotifier>(c) ||
             FindCapability<multipathLostNotifier>(c) || FindCapability<multipathPathStateUpdater>(c)) {
    ownedMultipathObserver_ = std::make_unique<multipathControllerObserver>(c);
    multipathObserver_ = ownedMultipathObserver_.get();
  }

  std::vector<ackhandler::PacketObserver*> observers;
  if (multipathObserver_ != nullptr) {
    multipathPacketObserver_ = std::make_unique<multipathPacketObserver>(*this);
    observers.push_back(multipathPacketObserver_.get());
  }
  if (multipathReinjectionManager_) {
    multipathReinjectionObserver_ = std::make_unique<multipathReinjectionObserver>(*multipathReinjectionManager_);
    observers.push_back(multipathReinjectionObserver_.get());
  }
  if (observers.size() == 1) {
    sentPacketHandler_->SetPacketObserver(observers.front());
  } else if (observers.size() > 1) {
    packetObserverFanout_ = std::make_unique<packetObserverFanout>(std::move(observers));
    sentPacketHandler_->SetPacketObserver(packetObserverFanout_.get());
  }

  // Paths the peer advertises get their own PATH_CHALLENGE; the active
  // connection ID goes with it, as with every other packet on the path.
  advertisedPathValidator_ = std::make_unique<pathManagerOutgoing>(
      [this](pathID) -> std::optional<protocol::ConnectionID> { return connIDManager_->Get(); });
  PLEXORA_DEBUGF(*logger_, "Multipath enabled");
}

// ---------------------------------------------------------------------------
// Sending.

std::optional<Conn::pathSelection> Conn::selectPathForSending(monotime::Time now, bool ackOnly,
                                                              bool hasRetransmission) {
  if (!multipathEnabled_ || !multipathController_) return std::nullopt;
  if (!ackOnly && !reinjectionPathQueue_.empty()) {
    if (std::optional<pathSelection> sel = popReinjectionSelection(hasRetransmission)) return sel;
  }
  PathSelectionContext ctx;
  ctx.Now = wallClock(now);
  ctx.AckOnly = ackOnly;
  ctx.HasRetransmission = hasRetransmission;
  ctx.BytesInFlight = sentPacketHandler_->BytesInFlight();
  std::optional<PathInfo> p = multipathController_->SelectPath(ctx);
  if (!p || !p->RemoteAddr.IsSet() || p->ID == protocol::InvalidPathID) return suspectedPathInTurn();
  return pathSelection{p->ID, p->RemoteAddr, packetInfoFromPathInfo(*p)};
}

std::optional<Conn::pathSelection> Conn::selectAckPath(monotime::Time now, bool hasRetransmission) {
  // Nothing an ACK-only packet does moves the scheduler's quotas or the
  // failure detector, so the controller would name the same path for every
  // one of them, a dead path included, and the peer would never hear of its
  // packets again. The path the newest packet came in on works at least
  // towards us.
  if (multipathEnabled_ && lastRcvdPathID_ != protocol::InvalidPathID) {
    if (std::optional<PathInfo> info = pathInfoForID(lastRcvdPathID_); info && info->RemoteAddr.IsSet()) {
      return pathSelection{lastRcvdPathID_, info->RemoteAddr, packetInfoFromPathInfo(*info)};
    }
  }
  return selectPathForSending(now, true, hasRetransmission);
}

std::optional<Conn::pathSelection> Conn::suspectedPathInTurn() {
  // A path is suspected on its first send after a quiet spell without
  // acknowledgements, and only an acknowledgement on the path clears the
  // suspicion. Once every path is suspected the controller offers none,
  // and going silent would keep it so for good (no ACK would leave either
  // side again). Our own suspicion must not silence the connection: take
  // the suspected paths in turn until an acknowledgement clears one.
  if (!ownedMultipathObserver_) return std::nullopt;
  const std::vector<protocol::PathID>& suspected = ownedMultipathObserver_->suspectedPaths();
  for (size_t i = 0; i < suspected.size(); ++i) {
    const protocol::PathID id = suspected[(suspectedPathTurn_ + i) % suspected.size()];
    std::optional<PathInfo> info = pathInfoForID(id);
    if (!info || !info->RemoteAddr.IsSet()) continue;
    suspectedPathTurn_ += i + 1;
    return pathSelection{id, info->RemoteAddr, packetInfoFromPathInfo(*info)};
  }
  return std::nullopt;
}

std::optional<Conn::pathSelection> Conn::popReinjectionSelection(bool hasRetransmission) {
  while (!reinjectionPathQueue_.empty()) {
    const reinjectionEntry e = reinjectionPathQueue_.front();
    reinjectionPathQueue_.pop_front();
    if (auto it = reinjectionQueueCounts_.find(e.id); it != reinjectionQueueCounts_.end()) {
      if (it->second <= 1) {
        reinjectionQueueCounts_.erase(it);
      } else {
        it->second--;
      }
    }
    if (e.id == protocol::InvalidPathID) continue;
    // Lost control frames wait in the retransmission queue; once it is
    // empty they have left already and the entry has nothing to steer.
    if (!hasRetransmission && !e.streamData) continue;
    std::optional<PathInfo> info = pathInfoForID(e.id);
    if (!info || !info->RemoteAddr.IsSet()) continue;
    return pathSelection{e.id, info->RemoteAddr, packetInfoFromPathInfo(*info)};
  }
  return std::nullopt;
}

void Conn::setPacketPathID(protocol::EncryptionLevel level, protocol::PacketNumber pn, protocol::PathID pathID) {
  sentPacketHandler_->SetPacketPathID(level, pn, pathID);
}

std::optional<PathInfo> Conn::pathInfoForID(protocol::PathID pathID) {
  if (pathInfoProvider_ != nullptr) return pathInfoProvider_->PathInfoForID(pathID);
  if (pathLister_ != nullptr) {
    for (const PathInfo& info : pathLister_->GetAvailablePaths()) {
      if (info.ID == pathID) return info;
    }
  }
  return std::nullopt;
}

packetInfo Conn::packetInfoFromPathInfo(const PathInfo& info) {
  packetInfo pi;
  const utils::IPAddr& ip = info.LocalAddr.IP();
  if ((info.LocalAddr.IsUDP() || info.LocalAddr.IsPlainIP()) && (ip.Is4() || ip.Is6())) {
    pi.addr = ip;
    pi.ifIndex = info.IfIndex > 0 ? static_cast<uint32_t>(info.IfIndex) : 0;
  }
  return pi;
}

// ---------------------------------------------------------------------------
// Receiving.

utils::NetAddr Conn::localAddrFromPacketInfo(const packetInfo& info, const utils::NetAddr& fallback) {
  if (!info.addr.IsSet()) return fallback;
  return utils::NetAddr::UDP(info.addr, fallback.IsUDP() ? fallback.Port() : 0);
}

protocol::PathID Conn::notifyMultipathReceived(const receivedPacket& p) {
  if (!multipathEnabled_ || !multipathController_) return protocol::InvalidPathID;
  const utils::NetAddr local = localAddrFromPacketInfo(p.info, conn_->LocalAddr());
  std::optional<protocol::PathID> id = multipathController_->PathIDForPacket(p.remoteAddr, local);
  return id ? *id : protocol::InvalidPathID;
}

// ---------------------------------------------------------------------------
// Packet events.

monotime::Duration Conn::pathSmoothedRTT(protocol::PathID pathID, monotime::Duration* rttVar) {
  const utils::RTTStats* s = sentPacketHandler_->GetPathRTTStats(pathID);
  if (rttVar != nullptr) *rttVar = s != nullptr ? s->MeanDeviation() : monotime::Duration::zero();
  return s != nullptr ? s->SmoothedRTT() : monotime::Duration::zero();
}

PathEvent Conn::toPathEvent(const ackhandler::PacketEvent& ev) {
  PathEvent e;
  e.PathID = ev.PathID;
  e.PacketNumber = ev.PacketNumber;
  e.PacketSize = ev.Length;
  e.EncryptionLevel = ev.EncryptionLevel;
  e.AckEliciting = ev.IsAckEliciting;
  e.IsPathProbe = ev.IsPathProbePacket;
  e.IsPathMTUProbe = ev.IsPathMTUProbePacket;
  e.IsDuplicate = false;
  e.SentAt = wallClock(ev.SendTime);
  e.EventAt = wallClock(ev.EventTime);
  e.SmoothedRTT = pathSmoothedRTT(ev.PathID, &e.RTTVar);
  return e;
}

// ---------------------------------------------------------------------------
// Automatic paths.

localAddrsProvider* Conn::connAutoPaths::socketLocalAddrs() {
  auto* s = dynamic_cast<sconn*>(c_.conn_.get());
  return s != nullptr ? dynamic_cast<localAddrsProvider*>(s->RawConn()) : nullptr;
}

void Conn::maybeStartAutoPaths() {
  if (!autoPaths_) return;
  autoPaths_->maybeStartAutoPaths();
}

}  // namespace quic
