/*
 * Drives a MultipathController by looking up each optional capability at the moment it is needed.
 * Before EnableMultipath has run, SendPacket still numbers and records packets, but the controller
 * hears nothing of them, and received frames and datagrams are ignored. Afterwards the SentPacket
 * that SendPacket returns is what a test hands back to AckPacket or LosePacket. A
 * MultipathObserver takes precedence over the narrower notifiers, so no event is reported through
 * both. The path lookup and target methods work whether or not multipath is on.
 */
#include "testing/fake_multipath_conn.h"

namespace quic::testing {

using protocol::InvalidPathID;
using protocol::PathID;

namespace {

bool usable(const PathInfo& p) { return p.ID != InvalidPathID && p.RemoteAddr.IsSet(); }

}  // namespace

FakeMultipathConn::FakeMultipathConn(MultipathController* controller, utils::NetAddr local, utils::NetAddr remote)
    : c_(controller), local_(local), remote_(remote) {}

void FakeMultipathConn::EnableMultipath() {
  // A second call must not register path 0 again.
  if (enabled_) return;
  enabled_ = true;
  // The controller is switched on before it is given its first path.
  if (auto* e = FindCapability<multipathEnabler>(c_)) e->EnableMultipath();
  if (auto* r = FindCapability<multipathPathRegistrar>(c_)) {
    PathInfo zero;
    zero.ID = 0;
    zero.LocalAddr = local_;
    zero.RemoteAddr = remote_;
    r->RegisterPath(zero);
  }
}

PathID FakeMultipathConn::ReceiveDatagram(const utils::NetAddr& remote, const utils::NetAddr& local) {
  if (!enabled_) return InvalidPathID;
  return c_->PathIDForPacket(remote, local.IsSet() ? local : local_).value_or(InvalidPathID);
}

std::optional<FakeMultipathConn::SentPacket> FakeMultipathConn::SendPacket(protocol::ByteCount size, bool ackEliciting,
                                                                           const PathSelectionContext& ctx) {
  SentPacket p;
  p.Size = size;
  p.AckEliciting = ackEliciting;
  if (!enabled_) {
    p.Path.ID = InvalidPathID;
    p.Path.LocalAddr = local_;
    p.Path.RemoteAddr = remote_;
  } else {
    auto chosen = c_->SelectPath(ctx);
    // Returning before nextPN_ moves means a refused send uses up no number: after packet 0 and a
    // refusal, the next packet is 1.
    if (!chosen || !usable(*chosen)) return std::nullopt;
    p.Path = *chosen;
  }
  // One number sequence spans all paths and the switch to multipath: two packets sent before it
  // take 0 and 1, the first one after it takes 2.
  p.PacketNumber = nextPN_++;
  sent_.push_back(p);
  if (!enabled_) return p;
  // An observer sees every packet, including those that are not ack-eliciting; only the notifier
  // branch filters with reportable.
  if (auto* o = FindCapability<MultipathObserver>(c_)) {
    o->OnPacketSent(event(p, {}, {}));
  } else if (reportable(p)) {
    if (auto* n = FindCapability<multipathSentNotifier>(c_)) n->OnPacketSent(p.Path.ID, p.Size);
  }
  return p;
}

// The packet is not looked up in sent_, so acknowledging it twice reports it twice. A packet sent
// before multipath was on still carries InvalidPathID: an observer gets it as such, the notifiers
// do not.
void FakeMultipathConn::AckPacket(const SentPacket& p, monotime::Duration smoothedRTT, monotime::Duration rttVar) {
  if (!enabled_) return;
  if (auto* o = FindCapability<MultipathObserver>(c_)) {
    o->OnPacketAcked(event(p, smoothedRTT, rttVar));
    return;
  }
  if (!reportable(p)) return;
  if (auto* n = FindCapability<multipathAckedNotifier>(c_)) n->OnPacketAcked(p.Path.ID);
  if (auto* u = FindCapability<multipathPathStateUpdater>(c_)) {
    PathStateUpdate update;
    // A zero RTT, the default argument, means no estimate. Both RTT fields then keep their
    // defaults, even if rttVar was given, while the path is still marked validated.
    if (smoothedRTT > monotime::Duration::zero()) {
      update.SmoothedRTT = smoothedRTT;
      update.RTTVar = rttVar;
    }
    update.Validated = true;
    u->UpdatePathState(p.Path.ID, update);
  }
}

void FakeMultipathConn::LosePacket(const SentPacket& p) {
  if (!enabled_) return;
  if (auto* o = FindCapability<MultipathObserver>(c_)) {
    o->OnPacketLost(event(p, {}, {}));
    return;
  }
  if (!reportable(p)) return;
  if (auto* n = FindCapability<multipathLostNotifier>(c_)) n->OnPacketLost(p.Path.ID);
}

void FakeMultipathConn::ReceiveAddAddress(const wire::AddAddressFrame& f) {
  if (!enabled_) return;
  if (auto* h = FindCapability<multipathAddAddressHandler>(c_)) h->HandleAddAddressFrame(f);
}

void FakeMultipathConn::ReceivePaths(const wire::PathsFrame& f) {
  if (!enabled_) return;
  if (auto* h = FindCapability<multipathPathsFrameHandler>(c_)) h->HandlePathsFrame(f);
}

void FakeMultipathConn::ReceiveClosePath(const wire::ClosePathFrame& f) {
  if (!enabled_) return;
  if (auto* h = FindCapability<multipathClosePathHandler>(c_)) h->HandleClosePathFrame(f);
}

std::optional<PathInfo> FakeMultipathConn::LookupPath(PathID id) {
  // The provider's answer is final: when it finds nothing, the path list is not searched.
  if (auto* p = FindCapability<multipathPathInfoProvider>(c_)) return p->PathInfoForID(id);
  if (auto* l = FindCapability<multipathPathLister>(c_)) {
    for (const auto& info : l->GetAvailablePaths()) {
      if (info.ID == id) return info;
    }
  }
  return std::nullopt;
}

std::optional<PathID> FakeMultipathConn::ReinjectionTarget(const PacketReinjectionInfo& p) {
  // The candidates come from the lister, so without one there is no target even if the controller
  // has a selector.
  auto* l = FindCapability<multipathPathLister>(c_);
  if (l == nullptr) return std::nullopt;
  ReinjectionTargetContext ctx;
  ctx.OriginalPathID = p.OriginalPathID;
  // Points at the caller's packet, so the context must not be kept beyond this call.
  ctx.Packet = &p;
  for (auto& info : l->GetAvailablePaths()) {
    if (usable(info) && info.ID != p.OriginalPathID) ctx.Candidates.push_back(info);
  }
  // The selector is asked even when there are no candidates, and its choice is returned as it
  // stands.
  if (auto* s = FindCapability<MultipathReinjectionTargetSelector>(c_)) return s->SelectReinjectionTarget(ctx);
  if (ctx.Candidates.empty()) return std::nullopt;
  // List order decides: for a packet lost on path 1 with usable paths 1, 2 and 3 listed, the
  // target is 2.
  return ctx.Candidates.front().ID;
}

std::optional<PathID> FakeMultipathConn::DuplicateTarget(PathID sentOn) {
  // A lister settles the matter even when it has no other usable path; ShouldDuplicatePacket is
  // asked only of controllers without one.
  if (auto* l = FindCapability<multipathPathLister>(c_)) {
    for (const auto& info : l->GetAvailablePaths()) {
      if (usable(info) && info.ID != sentOn) return info.ID;
    }
    return std::nullopt;
  }
  if (auto* d = FindCapability<multipathDuplicateSelector>(c_)) return d->ShouldDuplicatePacket(sentOn);
  return std::nullopt;
}

PathEvent FakeMultipathConn::event(const SentPacket& p, monotime::Duration smoothedRTT,
                                   monotime::Duration rttVar) const {
  PathEvent ev;
  ev.PathID = p.Path.ID;
  ev.PacketNumber = p.PacketNumber;
  ev.PacketSize = p.Size;
  ev.EncryptionLevel = protocol::Encryption1RTT;
  ev.AckEliciting = p.AckEliciting;
  ev.SmoothedRTT = smoothedRTT;
  ev.RTTVar = rttVar;
  return ev;
}

// The connection's own wrapper reports only ack-eliciting, non-probe packets
// on real paths.
bool FakeMultipathConn::reportable(const SentPacket& p) const { return p.AckEliciting && p.Path.ID != InvalidPathID; }

}  // namespace quic::testing
