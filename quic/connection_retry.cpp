// Retry and version negotiation, which only a client acts on.
#include <algorithm>

#include "quic/connection.h"
#include "quic/internal/handshake/retry.h"
#include "quic/internal/wire/version_negotiation.h"

namespace quic {

// Works as a row of checks that leave the connection untouched, then a block that switches it to
// the server's new connection ID. It returns true just when the Retry was accepted. The integrity
// tag is checked before the first member is written, so a forged packet can't move the connection
// to another ID or token.
bool Conn::handleRetryPacket(const wire::Header& hdr, std::span<const uint8_t> data, monotime::Time rcvTime) {
  auto dropped = [&](qlog::PacketDropReason reason) {
    qlogwriter::Record(qlogger_, [&] {
      qlog::PacketDropped ev;
      ev.Header.PacketType = qlog::PacketTypeRetry;
      ev.Header.SrcConnectionID = hdr.SrcConnectionID;
      ev.Header.DestConnectionID = hdr.DestConnectionID;
      ev.Header.Version = hdr.Version;
      ev.Raw.Length = static_cast<int64_t>(data.size());
      ev.Trigger = reason;
      return ev;
    });
  };
  if (perspective_ == protocol::PerspectiveServer) {
    dropped(qlog::PacketDropUnexpectedPacket);
    PLEXORA_DEBUGF(*logger_, "Ignoring Retry.");
    return false;
  }
  // Once a packet from the server has been taken, a Retry comes too late, because the switch below
  // would reset a handshake already under way.
  if (receivedFirstPacket_) {
    dropped(qlog::PacketDropUnexpectedPacket);
    PLEXORA_DEBUGF(*logger_, "Ignoring Retry, since we already received a packet.");
    return false;
  }
  // Kept as a local value since ChangeInitialConnID below replaces the ID in use. The tag check
  // and the final qlog event both need the ID the client sent to before the Retry.
  const protocol::ConnectionID destConnID = connIDManager_->Get();
  if (hdr.SrcConnectionID == destConnID) {
    dropped(qlog::PacketDropUnexpectedPacket);
    PLEXORA_DEBUGF(*logger_, "Ignoring Retry, since the server didn't change the Source Connection ID.");
    return false;
  }
  // RFC 9000 section 17.2.5.2: a client accepts one Retry at most.
  if (receivedRetry_) {
    PLEXORA_DEBUGF(*logger_, "Ignoring Retry, since a Retry was already received.");
    return false;
  }
  constexpr size_t tagLen = 16;
  if (data.size() < tagLen) return false;  // ParsePacket guarantees the tag; stay safe regardless
  // The tag is the last 16 bytes and covers all that comes before it. For a 100-byte packet the
  // first 84 bytes are hashed with the old destination ID, and bytes 84 to 99 are compared with
  // the result.
  const std::array<uint8_t, 16> tag =
      handshake::GetRetryIntegrityTag(data.first(data.size() - tagLen), destConnID, hdr.Version);
  if (!std::equal(tag.begin(), tag.end(), data.end() - static_cast<std::ptrdiff_t>(tagLen))) {
    dropped(qlog::PacketDropPayloadDecryptError);
    PLEXORA_DEBUGF(*logger_, "Ignoring spoofed Retry. Integrity Tag doesn't match.");
    return false;
  }

  // From here on the Retry is accepted. The new ID, the token and the reset packet state must all
  // be in place before scheduleSending, or the next Initial would go out with the old ones.
  receivedRetry_ = true;
  sentPacketHandler_->ResetForRetry(rcvTime);
  handshakeDestConnID_ = hdr.SrcConnectionID;
  retrySrcConnID_ = hdr.SrcConnectionID;
  // Initial keys are derived from the destination connection ID, so a new ID also means new
  // Initial keys.
  cryptoStreamHandler_->ChangeConnectionID(hdr.SrcConnectionID);
  packer_->SetToken(hdr.Token);
  connIDManager_->ChangeInitialConnID(hdr.SrcConnectionID);
  if (logger_->Debug()) {
    logger_->Debugf("<- Received Retry:");
    wire::ExtendedHeader eh;
    static_cast<wire::Header&>(eh) = hdr;
    eh.Log(*logger_);
    logger_->Debugf("Switching destination connection ID to: %s", hdr.SrcConnectionID.String().c_str());
  }
  qlogwriter::Record(qlogger_, [&] {
    qlog::PacketReceived ev;
    ev.Header.PacketType = qlog::PacketTypeRetry;
    ev.Header.DestConnectionID = destConnID;
    ev.Header.SrcConnectionID = hdr.SrcConnectionID;
    ev.Header.Version = hdr.Version;
    ev.Header.Token = qlog::Token{hdr.Token};
    ev.Raw.Length = static_cast<int64_t>(data.size());
    return ev;
  });
  scheduleSending();
  return true;
}

// Every packet that is dropped yields an empty error, so the connection goes on as if it had not
// come. The one error returned, errCloseForRecreating, is a signal and not a failure: it ends this
// connection so that it can be made again with another version.
utils::Error Conn::handleVersionNegotiationPacket(receivedPacket p) {
  auto dropped = [&](qlog::PacketDropReason reason) {
    qlogwriter::Record(qlogger_, [&] {
      qlog::PacketDropped ev;
      ev.Header.PacketType = qlog::PacketTypeVersionNegotiation;
      ev.Raw.Length = static_cast<int64_t>(p.Size());
      ev.Trigger = reason;
      return ev;
    });
  };
  // RFC 9000 section 6.2: only the first packet may be a version
  // negotiation, and only once per dial.
  if (perspective_ == protocol::PerspectiveServer || receivedFirstPacket_ || versionNegotiated_) {
    dropped(qlog::PacketDropUnexpectedPacket);
    return {};
  }
  utils::Result<wire::VersionNegotiationPacket> vn = wire::ParseVersionNegotiationPacket(p.data);
  if (!vn) {
    dropped(qlog::PacketDropHeaderParseError);
    PLEXORA_DEBUGF(*logger_, "Error parsing Version Negotiation packet: %s", vn.error().Text().c_str());
    return {};
  }
  const std::vector<protocol::Version>& offered = vn->versions;
  if (std::find(offered.begin(), offered.end(), version_) != offered.end()) {
    // RFC 9000 section 6.2: a list with our own version is to be ignored.
    dropped(qlog::PacketDropUnexpectedVersion);
    return {};
  }
  logger_->Infof("Received a Version Negotiation packet. Supported Versions: %s",
                 protocol::ToString(std::span<const protocol::Version>(offered)).c_str());
  qlogwriter::Record(qlogger_, [&] {
    qlog::VersionNegotiationReceived ev;
    ev.Header.DestConnectionID = vn->dest;
    ev.Header.SrcConnectionID = vn->src;
    ev.SupportedVersions = offered;
    return ev;
  });
  // With configured versions 1 and 2, version 1 in use and an offer of just 2, the own-version
  // check above passes and the choice falls on 2.
  const protocol::ChosenVersion chosen = protocol::ChooseSupportedVersion(config_->Versions, offered);
  if (!chosen.found) {
    // The failure is reported through destroyImpl, which records it and wakes the loop. The empty
    // return value therefore doesn't mean that the connection lives on.
    destroyImpl(utils::MakeError<qerr::VersionNegotiationError>(config_->Versions, offered));
    logger_->Infof("No compatible QUIC version found.");
    return {};
  }
  qlogwriter::Record(qlogger_, [&] {
    qlog::VersionInformation ev;
    ev.ClientVersions = config_->Versions;
    ev.ServerVersions = offered;
    ev.ChosenVersion = chosen.version;
    return ev;
  });
  logger_->Infof("Switching to QUIC version %s.", protocol::ToString(chosen.version).c_str());
  // Peeking reads the next Initial packet number without using it up. It travels in the error
  // beside the chosen version, for the connection that takes over.
  const protocol::PacketNumber next =
      sentPacketHandler_->PeekPacketNumber(protocol::InvalidPathID, protocol::EncryptionInitial).first;
  return utils::MakeError<errCloseForRecreating>(next, chosen.version);
}

}  // namespace quic
