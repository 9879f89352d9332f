// The connection's side of the multipath contract and of path validation.
//
// These are the seams through which the multipath glue, reinjection and
// duplication, automatic paths and the path validation managers reach the
// connection. For now multipath stays off for every connection: the
// connection announces enable_multipath when a controller is configured,
// but it never switches multipath on, so every packet uses the default
// path and the controller is never called. A packet from a new peer
// address is processed but does not move the connection.
#include "quic/connection.h"

namespace quic {

void Conn::maybeEnableMultipath() {}

std::optional<Conn::pathSelection> Conn::selectPathForSending(monotime::Time /*now*/, bool /*ackOnly*/,
                                                              bool /*hasRetransmission*/) {
  return std::nullopt;
}

protocol::PathID Conn::notifyMultipathReceived(const receivedPacket& /*p*/) { return protocol::InvalidPathID; }

void Conn::setPacketPathID(protocol::EncryptionLevel level, protocol::PacketNumber pn, protocol::PathID pathID) {
  sentPacketHandler_->SetPacketPathID(level, pn, pathID);
}

std::optional<PathInfo> Conn::pathInfoForID(protocol::PathID pathID) {
  if (!multipathController_) return std::nullopt;
  MultipathController* c = multipathController_.get();
  if (auto* p = FindCapability<multipathPathInfoProvider>(c)) return p->PathInfoForID(pathID);
  if (auto* l = FindCapability<multipathPathLister>(c)) {
    for (const PathInfo& info : l->GetAvailablePaths()) {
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

void Conn::handlePendingReinjections(monotime::Time /*now*/) {}

std::vector<PathInfo> Conn::selectDuplicatePaths(const shortHeaderPacket& /*packet*/,
                                                 protocol::PathID /*selectedPath*/) {
  return {};
}

void Conn::notifyMultipathDuplicateSent(const shortHeaderPacket& /*packet*/, protocol::PathID /*pathID*/,
                                        monotime::Time /*now*/) {}

void Conn::maybeStartAutoPaths() {}

utils::Error Conn::handlePacketFromNewAddress(const receivedPacket& p, protocol::PacketNumber /*pn*/,
                                              const shortHeaderResult& /*r*/) {
  PLEXORA_DEBUGF(*logger_, "Ignoring the new peer address %s: path validation is not available",
                 p.remoteAddr.String().c_str());
  return {};
}

utils::Error Conn::handlePathResponseFrame(const wire::PathResponseFrame& /*frame*/) {
  // Only a path validation that sent a PATH_CHALLENGE expects an answer.
  return qerr::NewTransportError(qerr::ProtocolViolation, "unexpected PATH_RESPONSE frame");
}

}  // namespace quic
