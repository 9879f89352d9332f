// Path validation (RFC 9000 sections 8.2 and 9): the server's handling of
// a peer that sends from a new address, the answers to PATH_CHALLENGE, and
// the validation of the paths that the peer advertises with ADD_ADDRESS
// before they may carry data.
#include "quic/connection.h"

#include "quic/internal/utils/text.h"

namespace quic {

utils::Error Conn::handlePathsOfPacket(const receivedPacket& p, protocol::PacketNumber pn, protocol::PathID pathID,
                                       const shortHeaderResult& r) {
  if (pathID != protocol::InvalidPathID) lastRcvdPathID_ = pathID;
  // A datagram of one of the controller's paths is multipath traffic, not
  // a migration: validating and moving to it would swing the connection
  // from path to path.
  if (perspective_ == protocol::PerspectiveServer && !(p.remoteAddr == conn_->RemoteAddr()) &&
      !attributedToPath(p, pathID)) {
    return handlePacketFromNewAddress(p, pn, r);
  }
  if (!r.pathChallenge) return {};
  // A client without multipath answered when it dispatched the frame.
  if (perspective_ == protocol::PerspectiveClient && !multipathEnabled_) return {};
  return answerPathChallenge(p, *r.pathChallenge, p.rcvTime);
}

bool Conn::attributedToPath(const receivedPacket& p, protocol::PathID pathID) {
  if (!multipathEnabled_) return false;
  if (pathID != protocol::InvalidPathID) return true;
  // The packet may have carried the ADD_ADDRESS that made its path.
  return notifyMultipathReceived(p) != protocol::InvalidPathID;
}

utils::Error Conn::answerPathChallenge(const receivedPacket& p, const wire::PathChallengeFrame& f,
                                       monotime::Time now) {
  auto* pathQueue = dynamic_cast<pathSenderQueue*>(sendQueue_.get());
  // With a single path every packet takes the path the challenge came on.
  if (!multipathEnabled_ || pathQueue == nullptr || sendQueue_->WouldBlock()) {
    queueControlFrame(std::make_shared<wire::PathResponseFrame>(f.Data));
    return {};
  }
  // Otherwise back where it came from, from the address it arrived on. A
  // lost PATH_RESPONSE is not sent again: the peer challenges again.
  const ackhandler::Frame frames[] = {{std::make_shared<wire::PathResponseFrame>(f.Data), nullptr}};
  utils::Result<packedShortHeaderPacket> r =
      packer_->PackPathProbePacket(connIDManager_->Get(), frames, version_, protocol::InvalidPathID);
  if (!r) return r.error();
  PLEXORA_DEBUGF(*logger_, "sending path probe packet to %s", p.remoteAddr.String().c_str());
  logShortHeaderPacket(r->Packet, protocol::ECNNon, static_cast<protocol::ByteCount>(r->Buffer->Len()));
  registerPackedShortHeaderPacket(r->Packet, protocol::ECNNon, now);
  pathQueue->SendPath(std::move(r->Buffer), 0, protocol::ECNNon, p.remoteAddr, p.info);
  return {};
}

utils::Error Conn::handlePacketFromNewAddress(const receivedPacket& p, protocol::PacketNumber pn,
                                              const shortHeaderResult& r) {
  if (!pathManager_) {
    pathManager_ = std::make_unique<pathManager>(
        [this](pathID id) { return connIDManager_->GetConnIDForPath(id); },
        [this](pathID id) { connIDManager_->RetireConnIDForPath(id); }, config_->MaxPaths, logger_);
  }
  const pathManagerResult res =
      pathManager_->HandlePacket(p.remoteAddr, p.rcvTime, r.pathChallenge.get(), r.isNonProbing);
  if (!res.frames.empty() && res.connID) {
    utils::Result<packedShortHeaderPacket> probe =
        packer_->PackPathProbePacket(*res.connID, res.frames, version_, protocol::InvalidPathID);
    if (!probe) return probe.error();
    PLEXORA_DEBUGF(*logger_, "sending path probe packet to %s", p.remoteAddr.String().c_str());
    logShortHeaderPacket(probe->Packet, protocol::ECNNon, static_cast<protocol::ByteCount>(probe->Buffer->Len()));
    registerPackedShortHeaderPacket(probe->Packet, protocol::ECNNon, p.rcvTime);
    sendQueue_->SendProbe(std::move(probe->Buffer), p.remoteAddr);
  }
  // Only the newest packet moves the connection: a reordered older one
  // from the previous address must not move it back (RFC 9000 section 9.3).
  if (!res.shouldSwitch || pn != largestRcvdAppData_) return {};
  pathManager_->SwitchToPath(p.remoteAddr);
  sentPacketHandler_->MigratedPath(p.rcvTime, protocol::InitialPacketSize);
  if (mtuDiscoverer_) {
    const protocol::ByteCount peerMax = peerParams_ ? peerParams_->MaxUDPPayloadSize : 0;
    const protocol::ByteCount maxPayload =
        peerMax > 0 && peerMax < protocol::MaxPacketBufferSize ? peerMax : protocol::MaxPacketBufferSize;
    mtuDiscoverer_->Reset(p.rcvTime, protocol::InitialPacketSize, maxPayload);
  }
  conn_->ChangeRemoteAddr(p.remoteAddr, p.info);
  return {};
}

utils::Error Conn::handlePathResponseFrame(const wire::PathResponseFrame& frame) {
  bool expected = false;
  if (perspective_ == protocol::PerspectiveServer && pathManager_) {
    pathManager_->HandlePathResponseFrame(frame);
    expected = true;
  }
  if (advertisedPathValidator_) {
    expected = true;
    advertisedPathValidator_->HandlePathResponseFrame(frame);
    for (auto& [id, ap] : advertisedPaths_) {
      if (ap.validated || !advertisedPathValidator_->IsValidated(static_cast<pathID>(id))) continue;
      ap.validated = true;
      std::erase_if(advertisedPathChallenges_, [id = id](const auto& e) { return e.second == id; });
      PLEXORA_DEBUGF(*logger_, "advertised path %llu validated", static_cast<unsigned long long>(id));
      if (auto* up = FindCapability<multipathPathStateUpdater>(multipathController_.get())) {
        PathStateUpdate u;
        u.Validated = true;
        up->UpdatePathState(id, u);
      }
      scheduleSending();
    }
  }
  // Only a path validation that sent a PATH_CHALLENGE expects an answer.
  if (!expected) return qerr::NewTransportError(qerr::ProtocolViolation, "unexpected PATH_RESPONSE frame");
  return {};
}

void Conn::validateAdvertisedPath(const wire::AddAddressFrame& frame) {
  if (!advertisedPathValidator_) return;
  const size_t want = frame.IPVersion == 4 ? 4 : frame.IPVersion == 6 ? 16 : 0;
  if (want == 0 || frame.Address.size() != want) return;
  utils::Result<utils::IPAddr> ip = utils::IPAddr::FromBytes(frame.Address);
  if (!ip) return;
  // The controller made the path towards the advertised address from our
  // own socket address, if it made one: the path a datagram from there
  // would belong to.
  const std::optional<protocol::PathID> found =
      multipathController_->PathIDForPacket(utils::NetAddr::UDP(*ip, frame.Port), conn_->LocalAddr());
  if (!found || *found == protocol::InvalidPathID || *found == 0 || advertisedPaths_.contains(*found)) return;
  const protocol::PathID id = *found;
  advertisedPaths_[id] = advertisedPath{};
  (void)advertisedPathValidator_->AddPath(static_cast<pathID>(id), nullptr, [this, id] { probingAdvertisedPath_ = id; });
  if (advertisedPathValidator_->ProbePath(static_cast<pathID>(id))) scheduleSending();
}

utils::Result<bool> Conn::sendAdvertisedPathProbe(monotime::Time now) {
  if (!advertisedPathValidator_ || advertisedPaths_.empty()) return false;
  auto* pathQueue = dynamic_cast<pathSenderQueue*>(sendQueue_.get());
  if (pathQueue == nullptr) return false;
  probingAdvertisedPath_ = protocol::InvalidPathID;
  std::optional<outgoingPathProbe> probe = advertisedPathValidator_->NextPathToProbe();
  if (!probe) return false;
  const protocol::PathID id = probingAdvertisedPath_;
  auto it = advertisedPaths_.find(id);
  const std::optional<PathInfo> info = pathInfoForID(id);
  // A path that went meanwhile takes its probe with it.
  if (it == advertisedPaths_.end() || it->second.validated || !info || !info->RemoteAddr.IsSet()) return true;
  it->second.probes++;
  probe->frame.Handler = &advertisedPathProbeHandler_;
  if (const auto* ch = wire::FrameAs<wire::PathChallengeFrame>(*probe->frame.WireFrame)) {
    advertisedPathChallenges_[ch->Data] = id;
  }
  utils::Result<packedShortHeaderPacket> r = packer_->PackPathProbePacket(
      probe->connID, std::span<const ackhandler::Frame>(&probe->frame, 1), version_, protocol::InvalidPathID);
  if (!r) return utils::Failure(r.error());
  PLEXORA_DEBUGF(*logger_, "sending path probe packet to %s", info->RemoteAddr.String().c_str());
  logShortHeaderPacket(r->Packet, protocol::ECNNon, static_cast<protocol::ByteCount>(r->Buffer->Len()));
  registerPackedShortHeaderPacket(r->Packet, protocol::ECNNon, now);
  pathQueue->SendPath(std::move(r->Buffer), 0, protocol::ECNNon, info->RemoteAddr, packetInfoFromPathInfo(*info));
  return true;
}

void Conn::advertisedPathProbeHandler::OnLost(const std::shared_ptr<wire::Frame>& f) {
  if (const auto* ch = f ? wire::FrameAs<wire::PathChallengeFrame>(*f) : nullptr) c_.onAdvertisedPathChallengeLost(*ch);
}

void Conn::onAdvertisedPathChallengeLost(const wire::PathChallengeFrame& f) {
  auto it = advertisedPathChallenges_.find(f.Data);
  if (it == advertisedPathChallenges_.end()) return;
  const protocol::PathID id = it->second;
  advertisedPathChallenges_.erase(it);
  auto ap = advertisedPaths_.find(id);
  if (ap == advertisedPaths_.end() || ap->second.validated || ap->second.probes >= maxAdvertisedPathProbes) return;
  if (advertisedPathValidator_->ProbePath(static_cast<pathID>(id))) scheduleSending();
}

}  // namespace quic
