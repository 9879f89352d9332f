// Connection logging and tracing of sent packets, transport parameters and
// the connection's start. Nothing here changes connection state; without
// debug logging and without a recorder every operation stops at its checks.
#include "quic/connection.h"
#include "quic/qlog/types.h"

namespace quic {

namespace {

// ACK first, then the control frames, then the STREAM frames.
template <class Fn>
void forEachFrame(const wire::AckFrame* ack, std::span<const ackhandler::Frame> frames,
                  std::span<const ackhandler::StreamFrame> streamFrames, Fn&& fn) {
  if (ack != nullptr) fn(*ack);
  for (const ackhandler::Frame& f : frames) {
    // Entries without a frame are skipped, so the callback can take a reference.
    if (f.WireFrame) fn(*f.WireFrame);
  }
  for (const ackhandler::StreamFrame& f : streamFrames) {
    if (f.WireFrame != nullptr) fn(*f.WireFrame);
  }
}

// Fills at most one of the two families. An unset address, or one that is neither IPv4 nor IPv6,
// gives an empty result.
qlog::PathEndpointInfo toPathEndpointInfo(const utils::NetAddr& addr) {
  qlog::PathEndpointInfo info;
  if (!addr.IsSet()) return info;
  const utils::IPAddr& ip = addr.IP();
  if (ip.Is4()) {
    wire::IPv4AddrPort a;
    // The family test must come first, as the target array holds 4 bytes here and 16 in the IPv6
    // branch.
    std::copy(ip.Bytes().begin(), ip.Bytes().end(), a.Addr.begin());
    a.Port = addr.Port();
    info.IPv4 = a;
  } else if (ip.Is6()) {
    wire::IPv6AddrPort a;
    std::copy(ip.Bytes().begin(), ip.Bytes().end(), a.Addr.begin());
    a.Port = addr.Port();
    info.IPv6 = a;
  }
  return info;
}

}  // namespace

// For a packet that travels alone and has no datagram ID; 0 stands for none.
void Conn::logShortHeaderPacket(const shortHeaderPacket& packet, protocol::ECN ecn, protocol::ByteCount size) {
  logShortHeaderPacketWithDatagramID(packet, ecn, size, false, 0);
}

void Conn::logShortHeaderPacketWithDatagramID(const shortHeaderPacket& packet, protocol::ECN ecn,
                                              protocol::ByteCount size, bool isCoalesced, uint32_t datagramID) {
  if (logger_->Debug()) {
    // A coalesced packet gets no "Sending packet" line of its own; its header and frames are still
    // printed.
    if (!isCoalesced) {
      logger_->Debugf("-> Sending packet %lld (%lld bytes) for connection %s, 1-RTT (ECN: %s)",
                      static_cast<long long>(packet.PacketNumber), static_cast<long long>(size), logID_.c_str(),
                      protocol::ToString(ecn).c_str());
    }
    wire::LogShortHeader(*logger_, packet.DestConnID, packet.PacketNumber, packet.PacketNumberLen, packet.KeyPhase);
    forEachFrame(packet.Ack, packet.Frames, packet.StreamFrames,
                 [this](const wire::Frame& f) { wire::LogFrame(*logger_, f, true); });
  }
  qlogwriter::Record(qlogger_, [&] {
    qlog::PacketSent ev;
    ev.Header.PacketType = qlog::PacketType1RTT;
    ev.Header.KeyPhaseBit = packet.KeyPhase;
    ev.Header.PacketNumber = packet.PacketNumber;
    ev.Header.Version = version_;
    ev.Header.DestConnectionID = packet.DestConnID;
    ev.Raw.Length = size;
    // Short headers carry no length field, so the payload is what remains after the first byte,
    // the connection ID and the packet number. For 1200 bytes with an 8-byte ID and a 2-byte
    // number that is 1200 - 2 - 8 - 1 = 1189.
    ev.Raw.PayloadLength = size - packet.PacketNumberLen - static_cast<protocol::ByteCount>(packet.DestConnID.Len()) - 1;
    ev.DatagramID = datagramID;
    forEachFrame(packet.Ack, packet.Frames, packet.StreamFrames,
                 [&ev](const wire::Frame& f) { ev.Frames.push_back(qlog::ToQlogFrame(f)); });
    ev.ECN = qlog::ECNOf(ecn);
    return ev;
  });
}

// Prints and records one long header packet. It writes no "Sending packet" line, which
// logCoalescedPacket does for the whole datagram.
void Conn::logLongHeaderPacket(const longHeaderPacket& packet, protocol::ECN ecn, uint32_t datagramID) {
  if (logger_->Debug()) {
    packet.header.Log(*logger_);
    forEachFrame(packet.ack, packet.frames, packet.streamFrames,
                 [this](const wire::Frame& f) { wire::LogFrame(*logger_, f, true); });
  }
  qlogwriter::Record(qlogger_, [&] {
    qlog::PacketSent ev;
    ev.Header.PacketType = qlog::PacketTypeOf(packet.header.Type);
    ev.Header.KeyPhaseBit = packet.header.KeyPhase;
    ev.Header.PacketNumber = packet.header.PacketNumber;
    ev.Header.Version = packet.header.Version;
    ev.Header.SrcConnectionID = packet.header.SrcConnectionID;
    ev.Header.DestConnectionID = packet.header.DestConnectionID;
    ev.Raw.Length = packet.length;
    // Taken from the header's own length field, unlike the computed value for 1-RTT packets.
    ev.Raw.PayloadLength = packet.header.Length;
    ev.DatagramID = datagramID;
    forEachFrame(packet.ack, packet.frames, packet.streamFrames,
                 [&ev](const wire::Frame& f) { ev.Frames.push_back(qlog::ToQlogFrame(f)); });
    ev.ECN = qlog::ECNOf(ecn);
    return ev;
  });
}

// Logs every packet of one datagram, long headers first. All parts receive the same datagram ID,
// which lets a reader of the event log group them again.
void Conn::logCoalescedPacket(const coalescedPacket& packet, protocol::ECN ecn) {
  uint32_t datagramID = 0;
  // Computed over the whole buffer, so the work is done only when there is a recorder; otherwise
  // the ID stays 0.
  if (qlogger_ != nullptr && packet.buffer) datagramID = qlog::CalculateDatagramID(packet.buffer->Data());
  if (logger_->Debug()) {
    const size_t datagramLen = packet.buffer ? packet.buffer->Len() : 0;
    // A lone 1-RTT packet is not coalesced, so it is logged with its own summary line. The return
    // keeps it from being logged a second time at the end.
    if (packet.longHdrPackets.empty() && packet.shortHdrPacket) {
      logShortHeaderPacketWithDatagramID(*packet.shortHdrPacket, ecn, packet.shortHdrPacket->Length, false,
                                         datagramID);
      return;
    }
    if (packet.longHdrPackets.size() > 1) {
      logger_->Debugf("-> Sending coalesced packet (%zu parts, %zu bytes) for connection %s",
                      packet.longHdrPackets.size(), datagramLen, logID_.c_str());
    } else if (packet.longHdrPackets.size() == 1) {
      const longHeaderPacket& p = packet.longHdrPackets.front();
      logger_->Debugf("-> Sending packet %lld (%zu bytes) for connection %s, %s",
                      static_cast<long long>(p.header.PacketNumber), datagramLen, logID_.c_str(),
                      protocol::ToString(p.EncryptionLevel()));
    }
  }
  for (const longHeaderPacket& p : packet.longHdrPackets) logLongHeaderPacket(p, ecn, datagramID);
  if (packet.shortHdrPacket) {
    // With debug logging off, a lone 1-RTT packet arrives here too. The true flag then makes no
    // difference, since it affects debug output only and the recorded event is the same.
    logShortHeaderPacketWithDatagramID(*packet.shortHdrPacket, ecn, packet.shortHdrPacket->Length, true, datagramID);
  }
}

// Copies the parameters into one event. The caller must have checked qlogger_, which is used at
// the end without a test.
void Conn::qlogTransportParameters(const wire::TransportParameters& params, protocol::Perspective sentBy,
                                   bool restore) const {
  auto ev = std::make_unique<qlog::ParametersSet>();
  ev->Restore = restore;
  // The side is relative to us: on a client, parameters sent by the server are marked remote,
  // whether received or restored.
  ev->Initiator = sentBy == perspective_ ? qlog::InitiatorLocal : qlog::InitiatorRemote;
  ev->SentBy = sentBy;
  ev->OriginalDestinationConnectionID = params.OriginalDestinationConnectionID;
  ev->InitialSourceConnectionID = params.InitialSourceConnectionID;
  ev->RetrySourceConnectionID = params.RetrySourceConnectionID;
  ev->StatelessResetToken = params.StatelessResetToken;
  ev->DisableActiveMigration = params.DisableActiveMigration;
  ev->MaxIdleTimeout = params.MaxIdleTimeout;
  ev->MaxUDPPayloadSize = params.MaxUDPPayloadSize;
  ev->AckDelayExponent = params.AckDelayExponent;
  ev->MaxAckDelay = params.MaxAckDelay;
  ev->ActiveConnectionIDLimit = params.ActiveConnectionIDLimit;
  ev->InitialMaxData = params.InitialMaxData;
  ev->InitialMaxStreamDataBidiLocal = params.InitialMaxStreamDataBidiLocal;
  ev->InitialMaxStreamDataBidiRemote = params.InitialMaxStreamDataBidiRemote;
  ev->InitialMaxStreamDataUni = params.InitialMaxStreamDataUni;
  // The stream counts go by other names in the event than in the parameters.
  ev->InitialMaxStreamsBidi = params.MaxBidiStreamNum;
  ev->InitialMaxStreamsUni = params.MaxUniStreamNum;
  // Without a preferred address the event's field is left unset rather than filled with zeros.
  if (params.PreferredAddress) {
    qlog::PreferredAddress pa;
    pa.IPv4 = params.PreferredAddress->IPv4;
    pa.IPv6 = params.PreferredAddress->IPv6;
    pa.ConnectionID = params.PreferredAddress->ConnectionID;
    pa.StatelessResetToken = params.PreferredAddress->StatelessResetToken;
    ev->PreferredAddress = pa;
  }
  ev->MaxDatagramFrameSize = params.MaxDatagramFrameSize;
  ev->EnableResetStreamAt = params.EnableResetStreamAt;
  qlogger_->RecordEvent(std::move(ev));
}

// Builds the start event with both endpoints. The local side depends on the remote one when the
// socket has no specific address, because the family in use is then known only from the peer.
qlog::StartedConnection Conn::startedConnectionEvent(const utils::NetAddr& local, const utils::NetAddr& remote) {
  qlog::StartedConnection ev;
  if (remote.IsSet()) ev.Remote = toPathEndpointInfo(remote);
  if (local.IsSet()) {
    const utils::IPAddr& ip = local.IP();
    // A concrete local address is reported as it is. A socket on the any-address with port 4433
    // and an IPv4 peer gives the all-zero IPv4 address with port 4433; if the remote is unset too,
    // the local side stays empty.
    if ((ip.Is4() || ip.Is6()) && !ip.IsUnspecified()) {
      ev.Local = toPathEndpointInfo(local);
    } else if (remote.IsSet() && remote.IP().Is4()) {
      // A socket bound to the any-address: report the remote side's
      // family with the unspecified address and our port.
      ev.Local.IPv4 = wire::IPv4AddrPort{{}, local.Port()};
    } else if (remote.IsSet() && remote.IP().Is6()) {
      // The empty braces zero the address bytes, which is the unspecified address.
      ev.Local.IPv6 = wire::IPv6AddrPort{{}, local.Port()};
    }
  }
  return ev;
}

void Conn::recordVersionInformation() {
  qlogwriter::Record(qlogger_, [&] {
    qlog::VersionInformation ev;
    ev.ChosenVersion = version_;
    // The configured versions are listed under our own role only; the peer's list stays unset.
    if (perspective_ == protocol::PerspectiveServer) {
      ev.ServerVersions = config_->Versions;
    } else {
      ev.ClientVersions = config_->Versions;
    }
    return ev;
  });
}

}  // namespace quic
