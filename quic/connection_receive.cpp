// Packet reception: the receive queue, coalesced packets, unpacking, the
// queue of packets that arrive before their keys, and the bookkeeping of
// every processed packet.
#include <algorithm>

#include "quic/connection.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"
#include "quic/qlog/types.h"

namespace quic {

namespace {

// Another holder of the same datagram, for one of its coalesced packets.
receivedPacket partOf(const receivedPacket& p, std::span<uint8_t> data) {
  // The shared reference keeps the datagram's memory alive for as long as this part exists, which
  // matters because data is only a view into that memory. A part may outlive the datagram's own
  // holder when it is queued for later decryption.
  receivedPacket part;
  part.buffer = p.buffer.Share();
  part.remoteAddr = p.remoteAddr;
  part.rcvTime = p.rcvTime;
  part.data = data;
  part.ecn = p.ecn;
  part.info = p.info;
  return part;
}

// The hexadecimal digits of a version's text form ("v1" shows as 7631).
std::string versionHex(protocol::Version v) {
  const std::string s = protocol::ToString(v);
  return utils::HexBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

// Records a dropped packet for callers that know at most its type, destination ID and number; an
// unknown number is passed as InvalidPacketNumber. Drop sites that also know the version or the
// source connection ID build their own event instead.
void Conn::traceDropped(qlog::PacketType pt, const protocol::ConnectionID& destConnID, protocol::PacketNumber pn,
                        protocol::ByteCount length, uint32_t datagramID, qlog::PacketDropReason reason) {
  qlogwriter::Record(qlogger_, [&] {
    qlog::PacketDropped ev;
    ev.Header.PacketType = pt;
    ev.Header.PacketNumber = pn;
    ev.Header.DestConnectionID = destConnID;
    ev.Raw.Length = length;
    ev.DatagramID = datagramID;
    ev.Trigger = reason;
    return ev;
  });
}

// Producer side of the receive queue. It only stores the packet and wakes the loop; parsing
// happens in handlePackets. A full queue drops the new packet and keeps the older ones.
void Conn::handlePacket(receivedPacket p) {
  std::unique_lock<std::mutex> lock(receivedPacketMx_);
  if (receiveQueueClosed_) return;  // the loop has ended; p's buffer goes back
  if (receivedPackets_.Len() < static_cast<size_t>(protocol::MaxConnUnprocessedPackets)) {
    receivedPackets_.PushBack(std::move(p));
    // Unlocked before the notification, so that the woken loop does not run straight into a mutex
    // that is still held here.
    lock.unlock();
    notifyReceivedPacket_.Notify();
    return;
  }
  // Traced under the lock: the loop closes the recorder only after it has
  // closed the queue.
  qlogwriter::Record(qlogger_, [&] {
    qlog::PacketDropped ev;
    ev.Raw.Length = static_cast<int64_t>(p.Size());
    // The empty check has to come first because the header form is read from byte 0. Short-header
    // datagrams are traced with identifier 0, the same value handlePackets uses for them.
    ev.DatagramID = !p.data.empty() && wire::IsLongHeaderPacket(p.data[0]) ? qlog::CalculateDatagramID(p.data) : 0;
    ev.Trigger = qlog::PacketDropDOSPrevention;
    return ev;
  });
}

// Consumer side of the receive queue. It takes at most maxPacketsToProcess datagrams per call, so
// a steady stream of arrivals cannot keep the loop from its other work, such as sending.
// wasProcessed becomes true once one datagram had a packet that was processed.
Conn::processResult Conn::handlePackets() {
  processResult res;
  {
    std::lock_guard<std::mutex> lock(receivedPacketMx_);
    if (receivedPackets_.Empty()) return res;
  }
  bool remaining = false;
  for (int i = 0; i < maxPacketsToProcess; ++i) {
    receivedPacket p;
    {
      // The lock covers the removal only. Processing runs without it, so handlePacket can keep
      // adding datagrams in the meantime.
      std::lock_guard<std::mutex> lock(receivedPacketMx_);
      if (receivedPackets_.Empty()) break;
      p = receivedPackets_.PopFront();
    }
    // The identifier costs a CRC over the datagram: only for traces.
    uint32_t datagramID = 0;
    if (qlogger_ != nullptr && !p.data.empty() && wire::IsLongHeaderPacket(p.data[0])) {
      datagramID = qlog::CalculateDatagramID(p.data);
    }
    const processResult r = handleOnePacket(std::move(p), datagramID);
    // An error ends the call at once: what is still queued stays there, and no new notification is
    // sent for it.
    if (r.err) return r;
    res.wasProcessed = res.wasProcessed || r.wasProcessed;
    // This lock lives until the end of the loop body, so either break below releases it before the
    // mutex is taken again after the loop. The mutex is not recursive; holding it across that
    // point would deadlock.
    std::lock_guard<std::mutex> lock(receivedPacketMx_);
    remaining = !receivedPackets_.Empty();
    if (!remaining) break;
    // Handshake data we now owe the peer goes out before more is read.
    if (!handshakeComplete_ && (initialStream_->HasData() || handshakeStream_->HasData())) break;
  }
  {
    // Read again because a datagram may have arrived since the last look inside the loop, and
    // because the break on an empty queue leaves the earlier value in place.
    std::lock_guard<std::mutex> lock(receivedPacketMx_);
    remaining = !receivedPackets_.Empty();
  }
  // Leftover datagrams need a wake-up of their own: the notifications sent when they arrived may
  // already have been used up by this call.
  if (remaining) notifyReceivedPacket_.Notify();
  return res;
}

// Splits one datagram into its QUIC packets and hands each to the long-header or short-header
// handler. For example, 1200 bytes holding an Initial of 300, a Handshake packet of 700 and a
// short-header packet of 200 leave data at 900, then 200, and the last part is handled as
// coalesced. With countBytes false, the bytes are not credited to the sent-packet handler.
Conn::processResult Conn::handleOnePacket(receivedPacket p, uint32_t datagramID, bool countBytes) {
  // Counted before any parsing, so bytes of packets that are dropped further down count as
  // received too. For a server this total feeds the anti-amplification limit of RFC 9000 section
  // 8.1.
  if (countBytes) sentPacketHandler_->ReceivedBytes(static_cast<protocol::ByteCount>(p.Size()), p.rcvTime);
  const protocol::PathID pathID = notifyMultipathReceived(p);
  processResult res;
  // A Version Negotiation packet takes up the whole datagram, so it is handled before the loop and
  // nothing is looked for behind it.
  if (wire::IsVersionNegotiationPacket(p.data)) {
    res.err = handleVersionNegotiationPacket(std::move(p));
    return res;
  }

  // Counts the long-header packets split off so far. Above zero it means that the current packet
  // is not the first, which turns on the connection ID comparison and marks a short-header packet
  // as coalesced.
  int counter = 0;
  protocol::ConnectionID lastConnID;
  std::span<uint8_t> data = p.data;
  while (!data.empty()) {
    if (counter > 0) {
      utils::Result<protocol::ConnectionID> id = wire::ParseConnectionID(data, static_cast<size_t>(srcConnIDLen_));
      if (!id) {
        traceDropped({}, {}, protocol::InvalidPacketNumber, static_cast<protocol::ByteCount>(data.size()), datagramID,
                     qlog::PacketDropHeaderParseError);
        PLEXORA_DEBUGF(*logger_, "error parsing packet, couldn't parse connection ID: %s", id.error().Text().c_str());
        break;
      }
      // RFC 9000 section 12.2 has a sender coalesce only packets with the same destination
      // connection ID, so a mismatch ends the datagram here. Parts already handled keep their
      // effect.
      if (*id != lastConnID) {
        traceDropped({}, *id, protocol::InvalidPacketNumber, static_cast<protocol::ByteCount>(data.size()), datagramID,
                     qlog::PacketDropUnknownConnectionID);
        PLEXORA_DEBUGF(*logger_, "coalesced packet has different destination connection ID: %s, expected %s",
                       id->String().c_str(), lastConnID.String().c_str());
        break;
      }
    }

    if (!wire::IsLongHeaderPacket(data[0])) {
      // A short-header packet runs to the end of the datagram.
      const processResult r = handleShortHeaderPacket(partOf(p, data), counter > 0, datagramID, pathID);
      if (r.err) return r;
      res.wasProcessed = res.wasProcessed || r.wasProcessed;
      break;
    }

    wire::ParsePacketResult pr = wire::ParsePacket(data);
    // Without a parsed header there is no length to skip by, so the start of the next packet is
    // unknown and the rest of the datagram is given up. The version is traced only when it is the
    // reason for the failure.
    if (pr.err) {
      const bool unsupported = utils::Is(pr.err, wire::ErrUnsupportedVersion());
      qlogwriter::Record(qlogger_, [&] {
        qlog::PacketDropped ev;
        if (unsupported) ev.Header.Version = pr.hdr.Version;
        ev.Raw.Length = static_cast<int64_t>(data.size());
        ev.DatagramID = datagramID;
        ev.Trigger = unsupported ? qlog::PacketDropUnsupportedVersion : qlog::PacketDropHeaderParseError;
        return ev;
      });
      PLEXORA_DEBUGF(*logger_, "error parsing packet: %s", pr.err.Text().c_str());
      break;
    }
    lastConnID = pr.hdr.DestConnectionID;
    // The whole remainder of the datagram is left unread here, although the trace gives the length
    // of this one packet.
    if (pr.hdr.Version != version_) {
      qlogwriter::Record(qlogger_, [&] {
        qlog::PacketDropped ev;
        ev.Header.PacketType = qlog::PacketTypeOf(pr.hdr.Type);
        ev.Header.Version = pr.hdr.Version;
        ev.Header.DestConnectionID = pr.hdr.DestConnectionID;
        ev.Header.SrcConnectionID = pr.hdr.SrcConnectionID;
        ev.Raw.Length = static_cast<int64_t>(pr.packet.size());
        ev.DatagramID = datagramID;
        ev.Trigger = qlog::PacketDropUnexpectedVersion;
        return ev;
      });
      PLEXORA_DEBUGF(*logger_, "Dropping packet with version %s. Expected %s.", versionHex(pr.hdr.Version).c_str(),
                     versionHex(version_).c_str());
      break;
    }
    // Cut the current packet out before data moves on. The handler must see this packet alone,
    // since its size is used for tracing and its bytes for decryption.
    const std::span<uint8_t> packetData = data.subspan(0, pr.packet.size());
    data = data.subspan(pr.packet.size());
    ++counter;
    if (counter > 1 || !data.empty()) {
      PLEXORA_DEBUGF(*logger_, "Parsed a coalesced packet. Part %d: %zu bytes. Remaining: %zu bytes.", counter,
                     packetData.size(), data.size());
    }
    const processResult r = handleLongHeaderPacket(pr.hdr, partOf(p, packetData), datagramID, pathID);
    if (r.err) return r;
    res.wasProcessed = res.wasProcessed || r.wasProcessed;
  }
  // Every part that was handed on holds its own reference; this one was the
  // datagram's.
  p.buffer.reset();
  // Cleared even when every part was dropped. The returns above, for errors and for Version
  // Negotiation, leave the blocked state as it was.
  blocked_ = blockModeNone;
  return res;
}

// Compares the last bytes of the datagram with the reset tokens the peer gave for connection IDs
// in use. It needs the complete datagram, because the token sits at its very end.
bool Conn::isStatelessReset(std::span<const uint8_t> datagram) const {
  // This comes before the reads below: the minimum must stay at least as large as the token, or
  // the copy would start before the datagram.
  if (datagram.size() < static_cast<size_t>(protocol::MinReceivedStatelessResetSize)) return false;
  // The two top bits must be 01, a short header with the fixed bit set. A first byte of 0x5a gives
  // 0x40 and passes; 0xc3 gives 0xc0, a long header, and fails.
  if ((datagram[0] & 0xc0) != 0x40) return false;
  protocol::StatelessResetToken token;
  std::copy(datagram.end() - static_cast<std::ptrdiff_t>(token.size()), datagram.end(), token.begin());
  return connIDManager_->IsActiveStatelessResetToken(token);
}

// Takes a 1-RTT packet through decryption, the duplicate check, its frames and finally the path
// handling. Packets that are dropped or queued return without an error and with wasProcessed
// false, so the connection carries on.
Conn::processResult Conn::handleShortHeaderPacket(receivedPacket p, bool isCoalesced, uint32_t datagramID,
                                                  protocol::PathID pathID) {
  processResult res;
  utils::Result<protocol::ConnectionID> destConnID = wire::ParseConnectionID(p.data, static_cast<size_t>(srcConnIDLen_));
  if (!destConnID) {
    traceDropped(qlog::PacketType1RTT, {}, protocol::InvalidPacketNumber, static_cast<protocol::ByteCount>(p.Size()),
                 datagramID, qlog::PacketDropHeaderParseError);
    return res;
  }
  // Decryption comes before the duplicate check because the packet number is hidden by header
  // protection until then.
  utils::Result<unpackedShortHeaderPacket> up = unpacker_->UnpackShortHeader(p.rcvTime, p.data);
  if (!up) {
    // RFC 9000 section 10.3.1: a packet that cannot be processed may be a
    // stateless reset, recognised by its last 16 bytes.
    if (!isCoalesced && isStatelessReset(p.data)) {
      res.err = utils::MakeError<qerr::StatelessResetError>();
      return res;
    }
    // p may have been moved into the queue when this returns, so it must not be used afterwards.
    unpackErrorResult ue = handleUnpackError(up.error(), qlog::PacketType1RTT, p, datagramID);
    res.err = ue.err;
    return res;
  }
  const unpackedShortHeaderPacket& packet = *up;
  // 0-RTT and 1-RTT packets share one packet number space, so both raise this same maximum. It is
  // raised before the duplicate check, which is harmless: a repeated number cannot exceed the
  // maximum it already set.
  largestRcvdAppData_ = std::max(largestRcvdAppData_, packet.pn);
  if (logger_->Debug()) {
    logger_->Debugf("<- Reading packet %lld (%zu bytes) for connection %s, 1-RTT", static_cast<long long>(packet.pn),
                    p.Size(), destConnID->String().c_str());
    wire::LogShortHeader(*logger_, *destConnID, packet.pn, packet.pnLen, packet.kp);
  }
  // Must come before the frames are handled, or a replayed packet would have its frames applied
  // twice. The path is passed along with the number.
  if (receivedPacketHandler_.IsPotentiallyDuplicate(packet.pn, protocol::Encryption1RTT, pathID)) {
    PLEXORA_DEBUGF(*logger_, "Dropping (potentially) duplicate packet.");
    traceDropped(qlog::PacketType1RTT, *destConnID, packet.pn, static_cast<protocol::ByteCount>(p.Size()), datagramID,
                 qlog::PacketDropDuplicate);
    return res;
  }
  const shortHeaderResult r = handleUnpackedShortHeaderPacket(
      *destConnID, packet, p.ecn, p.rcvTime, datagramID, static_cast<protocol::ByteCount>(p.Size()), pathID);
  if (r.err) {
    res.err = r.err;
    return res;
  }
  // Set before the path handling, so an error from there is returned together with wasProcessed
  // true. An error from the frames leaves it false.
  res.wasProcessed = true;
  res.err = handlePathsOfPacket(p, packet.pn, pathID, r);
  return res;
}

// Handles Initial, Handshake, 0-RTT and Retry packets. The cheap checks on type and connection ID
// come first, so that a packet that must be refused anyway is never decrypted.
Conn::processResult Conn::handleLongHeaderPacket(const wire::Header& hdr, receivedPacket p, uint32_t datagramID,
                                                 protocol::PathID /*pathID: long headers use the default path*/) {
  processResult res;
  // A Retry carries no packet number and no frames, so it skips unpacking and the duplicate check.
  if (hdr.Type == protocol::PacketTypeRetry) {
    res.wasProcessed = handleRetryPacket(hdr, p.data, p.rcvTime);
    return res;
  }
  const qlog::PacketType pt = qlog::PacketTypeOf(hdr.Type);
  // The first processed packet fixes the peer's connection ID in handshakeDestConnID_; RFC 9000
  // section 7.2 then requires Initials with any other source ID to be discarded. Before that first
  // packet a different ID is expected and accepted.
  if (receivedFirstPacket_ && hdr.Type == protocol::PacketTypeInitial && hdr.SrcConnectionID != handshakeDestConnID_) {
    qlogwriter::Record(qlogger_, [&] {
      qlog::PacketDropped ev;
      ev.Header.PacketType = qlog::PacketTypeInitial;
      ev.Header.SrcConnectionID = hdr.SrcConnectionID;
      ev.Header.DestConnectionID = hdr.DestConnectionID;
      ev.Header.Version = hdr.Version;
      ev.Raw.Length = static_cast<int64_t>(p.Size());
      ev.DatagramID = datagramID;
      ev.Trigger = qlog::PacketDropUnknownConnectionID;
      return ev;
    });
    PLEXORA_DEBUGF(*logger_, "Dropping Initial packet (%zu bytes) with unexpected source connection ID: %s (expected %s)",
                   p.Size(), hdr.SrcConnectionID.String().c_str(), handshakeDestConnID_.String().c_str());
    return res;
  }
  // A client never accepts 0-RTT (RFC 9000 section 17.2.3).
  if (perspective_ == protocol::PerspectiveClient && hdr.Type == protocol::PacketType0RTT) {
    traceDropped(qlog::PacketType0RTT, hdr.DestConnectionID, protocol::InvalidPacketNumber,
                 static_cast<protocol::ByteCount>(p.Size()), datagramID, qlog::PacketDropUnexpectedPacket);
    return res;
  }

  utils::Result<unpackedPacket> up = unpacker_->UnpackLongHeader(hdr, p.data);
  if (!up) {
    unpackErrorResult ue = handleUnpackError(up.error(), pt, p, datagramID);
    res.err = ue.err;
    return res;
  }
  const unpackedPacket& packet = *up;
  if (logger_->Debug()) {
    logger_->Debugf("<- Reading packet %lld (%zu bytes) for connection %s, %s",
                    static_cast<long long>(packet.hdr.PacketNumber), p.Size(),
                    packet.hdr.DestConnectionID.String().c_str(), protocol::ToString(packet.encryptionLevel));
    packet.hdr.Log(*logger_);
  }
  // InvalidPathID stands for the default path. The same value is used when the packet is recorded
  // as received, so the two calls must change together.
  if (receivedPacketHandler_.IsPotentiallyDuplicate(packet.hdr.PacketNumber, packet.encryptionLevel,
                                                    protocol::InvalidPathID)) {
    PLEXORA_DEBUGF(*logger_, "Dropping (potentially) duplicate packet.");
    qlogwriter::Record(qlogger_, [&] {
      qlog::PacketDropped ev;
      ev.Header.PacketType = pt;
      ev.Header.PacketNumber = packet.hdr.PacketNumber;
      ev.Header.Version = packet.hdr.Version;
      ev.Header.SrcConnectionID = packet.hdr.SrcConnectionID;
      ev.Header.DestConnectionID = packet.hdr.DestConnectionID;
      ev.Raw.Length = static_cast<int64_t>(p.Size());
      ev.DatagramID = datagramID;
      ev.Trigger = qlog::PacketDropDuplicate;
      return ev;
    });
    return res;
  }
  res.err = handleUnpackedLongHeaderPacket(packet, p.ecn, p.rcvTime, datagramID,
                                           static_cast<protocol::ByteCount>(p.Size()));
  res.wasProcessed = !res.err;
  return res;
}

// Decides what a failed unpacking means: drop the packet quietly, keep it until its keys arrive,
// or end the connection through res.err. p is a reference because the queueing case moves the
// packet out; callers must not touch it after this call.
Conn::unpackErrorResult Conn::handleUnpackError(const utils::Error& err, qlog::PacketType pt, receivedPacket& p,
                                                uint32_t datagramID) {
  unpackErrorResult res;
  const std::string ptText(pt.String());
  auto dropped = [&](qlog::PacketDropReason reason) {
    // Return early so that the connection ID is parsed only when there is a trace to write. If
    // parsing fails, the event carries an empty ID.
    if (qlogger_ == nullptr) return;
    utils::Result<protocol::ConnectionID> id = wire::ParseConnectionID(p.data, static_cast<size_t>(srcConnIDLen_));
    traceDropped(pt, id ? *id : protocol::ConnectionID(), protocol::InvalidPacketNumber,
                 static_cast<protocol::ByteCount>(p.Size()), datagramID, reason);
  };
  // Normal for late or reordered packets: once a level's keys are gone its packets can no longer
  // be read, and that is no reason to close.
  if (utils::Is(err, handshake::ErrKeysDropped())) {
    dropped(qlog::PacketDropKeyUnavailable);
    PLEXORA_DEBUGF(*logger_, "Dropping %s packet (%zu bytes) because we already dropped the keys.", ptText.c_str(),
                   p.Size());
    return res;
  }
  if (utils::Is(err, handshake::ErrKeysNotYetAvailable())) {
    // The queue owns the packet from here on, also when it drops it.
    tryQueueingUndecryptablePacket(std::move(p), pt, datagramID);
    res.wasQueued = true;
    return res;
  }
  // RFC 9000 section 17 makes non-zero reserved bits a PROTOCOL_VIOLATION, so this case closes the
  // connection instead of dropping the packet.
  if (utils::Is(err, wire::ErrInvalidReservedBits())) {
    res.err = qerr::NewTransportError(qerr::ProtocolViolation, err.Text());
    return res;
  }
  // A packet that fails authentication may be damaged or may not come from the peer at all.
  // Closing here would let any stray datagram end the connection.
  if (utils::Is(err, handshake::ErrDecryptionFailed())) {
    dropped(qlog::PacketDropPayloadDecryptError);
    PLEXORA_DEBUGF(*logger_, "Dropping %s packet (%zu bytes) that could not be unpacked. Error: %s", ptText.c_str(),
                   p.Size(), err.Text().c_str());
    return res;
  }
  if (err.As<headerParseError>() != nullptr) {
    dropped(qlog::PacketDropHeaderParseError);
    PLEXORA_DEBUGF(*logger_, "Dropping %s packet (%zu bytes) for which we couldn't unpack the header. Error: %s",
                   ptText.c_str(), p.Size(), err.Text().c_str());
    return res;
  }
  // AEAD_LIMIT_REACHED, KEY_UPDATE_ERROR, "empty packet", ...: fatal.
  res.err = err;
  return res;
}

// Keeps a packet that arrived before its keys, for instance a Handshake packet that overtook the
// Initial. When the queue is full the new packet is dropped and the waiting ones stay.
void Conn::tryQueueingUndecryptablePacket(receivedPacket p, qlog::PacketType pt, uint32_t datagramID) {
  // Once the handshake is complete no further keys are to come, so a packet queued then would wait
  // for nothing.
  PLEXORA_CHECK(!handshakeComplete_, "shouldn't queue undecryptable packets after handshake completion");
  if (undecryptablePackets_.size() >= static_cast<size_t>(protocol::MaxUndecryptablePackets)) {
    traceDropped(pt, {}, protocol::InvalidPacketNumber, static_cast<protocol::ByteCount>(p.Size()), datagramID,
                 qlog::PacketDropDOSPrevention);
    logger_->Infof("Dropping undecryptable packet (%zu bytes). Undecryptable packet queue full.", p.Size());
    return;  // p's reference is let go here
  }
  logger_->Infof("Queueing packet (%zu bytes) for later decryption", p.Size());
  qlogwriter::Record(qlogger_, [&] {
    qlog::PacketBuffered ev;
    ev.Header.PacketType = pt;
    // The number cannot be traced yet: it is readable only after header protection is removed, and
    // that takes the missing keys.
    ev.Header.PacketNumber = protocol::InvalidPacketNumber;
    ev.Raw.Length = static_cast<int64_t>(p.Size());
    ev.DatagramID = datagramID;
    return ev;
  });
  // The identifier is stored next to the packet because p may be just one part of a datagram, and
  // a CRC over that part would give a different value.
  undecryptablePackets_.push_back(receivedPacketWithDatagramID{std::move(p), datagramID});
}

void Conn::dropUndecryptablePackets() { undecryptablePackets_.clear(); }

// Applies a decrypted long-header packet: first-packet setup, dropping of the Initial keys, idle
// bookkeeping, frames, and last the record that it was received. The order matters, since the
// frames must find the connection IDs and keys already updated.
utils::Error Conn::handleUnpackedLongHeaderPacket(const unpackedPacket& packet, protocol::ECN ecn,
                                                  monotime::Time rcvTime, uint32_t datagramID,
                                                  protocol::ByteCount packetSize) {
  const wire::ExtendedHeader& hdr = packet.hdr;
  // Runs once, for the first packet that decrypted and was no duplicate. A packet dropped earlier
  // cannot fix the peer's connection ID.
  if (!receivedFirstPacket_) {
    receivedFirstPacket_ = true;
    if (!versionNegotiated_) recordVersionInformation();
    if (hdr.SrcConnectionID != handshakeDestConnID_) {
      if (perspective_ == protocol::PerspectiveClient) {
        PLEXORA_DEBUGF(*logger_, "Received first packet. Switching destination connection ID to: %s",
                       hdr.SrcConnectionID.String().c_str());
      }
      // From here on, packets are addressed to the ID the peer chose, and Initials with another
      // source ID are refused. Both this copy and the connection ID manager have to change
      // together.
      handshakeDestConnID_ = hdr.SrcConnectionID;
      connIDManager_->ChangeInitialConnID(hdr.SrcConnectionID);
    }
    if (perspective_ == protocol::PerspectiveServer) {
      qlogwriter::Record(qlogger_, [&] { return startedConnectionEvent(conn_->LocalAddr(), conn_->RemoteAddr()); });
    }
  }
  if (perspective_ == protocol::PerspectiveServer && packet.encryptionLevel == protocol::EncryptionHandshake &&
      !droppedInitialKeys_) {
    // RFC 9001 section 4.9.1: the client's first Handshake packet proves
    // that it has the Handshake keys; the Initial level has done its job.
    if (utils::Error err = dropEncryptionLevel(protocol::EncryptionInitial, rcvTime)) return err;
  }
  // An authenticated packet shows that the peer is alive, so the idle period starts anew and
  // another keep-alive PING may be sent later. Dropped packets never get this far.
  lastPacketReceivedTime_ = rcvTime;
  firstAckElicitingPacketAfterIdleSentTime_ = {};
  keepAlivePingSent_ = false;
  if (packet.encryptionLevel == protocol::Encryption0RTT) {
    largestRcvdAppData_ = std::max(largestRcvdAppData_, hdr.PacketNumber);
  }

  frameLog log;
  // Without a tracer, log stays empty and handleFrames receives an empty function. The lambda
  // captures by reference, so it must not be kept beyond this call.
  if (qlogger_ != nullptr) {
    log = [&](std::vector<qlog::Frame> frames) {
      auto ev = std::make_unique<qlog::PacketReceived>();
      ev->Header.PacketType = qlog::PacketTypeOf(hdr.Type);
      ev->Header.SrcConnectionID = hdr.SrcConnectionID;
      ev->Header.DestConnectionID = hdr.DestConnectionID;
      ev->Header.PacketNumber = hdr.PacketNumber;
      ev->Header.Version = hdr.Version;
      if (!hdr.Token.empty()) ev->Header.Token = qlog::Token{hdr.Token};
      ev->Raw.Length = packetSize;
      ev->Raw.PayloadLength = hdr.Length;
      ev->DatagramID = datagramID;
      ev->Frames = std::move(frames);
      ev->ECN = qlog::ECNOf(ecn);
      qlogger_->RecordEvent(std::move(ev));
    };
  }
  const framesResult fr =
      handleFrames(packet.data, hdr.DestConnectionID, packet.encryptionLevel, log, rcvTime, protocol::InvalidPathID);
  // On a frame error the packet is not recorded as received, so it will not be acknowledged.
  if (fr.err) return fr.err;
  sentPacketHandler_->ReceivedPacket(packet.encryptionLevel, rcvTime);
  // Recorded only after the frames were handled, since an acknowledgement tells the peer that they
  // were processed. The duplicate checks also rely on this record.
  return receivedPacketHandler_.ReceivedPacket(hdr.PacketNumber, ecn, packet.encryptionLevel, rcvTime,
                                               fr.isAckEliciting, protocol::InvalidPathID);
}

// The 1-RTT counterpart of the long-header version, without first-packet setup or key dropping.
// Besides the error it returns what the caller needs for path handling: whether the packet was
// non-probing, and a path challenge if there was one.
Conn::shortHeaderResult Conn::handleUnpackedShortHeaderPacket(const protocol::ConnectionID& destConnID,
                                                              const unpackedShortHeaderPacket& packet,
                                                              protocol::ECN ecn, monotime::Time rcvTime,
                                                              uint32_t datagramID, protocol::ByteCount packetSize,
                                                              protocol::PathID pathID) {
  shortHeaderResult res;
  lastPacketReceivedTime_ = rcvTime;
  firstAckElicitingPacketAfterIdleSentTime_ = {};
  keepAlivePingSent_ = false;

  frameLog log;
  if (qlogger_ != nullptr) {
    log = [&](std::vector<qlog::Frame> frames) {
      auto ev = std::make_unique<qlog::PacketReceived>();
      ev->Header.PacketType = qlog::PacketType1RTT;
      ev->Header.DestConnectionID = destConnID;
      ev->Header.PacketNumber = packet.pn;
      ev->Header.KeyPhaseBit = packet.kp;
      ev->Raw.Length = packetSize;
      // A short header has no length field, so the payload is what remains after the first byte,
      // the connection ID and the packet number. With 1200 bytes, an 8-byte ID and a 2-byte number
      // that is 1189, which still includes the authentication tag.
      ev->Raw.PayloadLength = packetSize - 1 - static_cast<protocol::ByteCount>(destConnID.Len()) - packet.pnLen;
      ev->DatagramID = datagramID;
      ev->Frames = std::move(frames);
      ev->ECN = qlog::ECNOf(ecn);
      qlogger_->RecordEvent(std::move(ev));
    };
  }
  framesResult fr = handleFrames(packet.data, destConnID, protocol::Encryption1RTT, log, rcvTime, pathID);
  if (fr.err) {
    res.err = fr.err;
    return res;
  }
  sentPacketHandler_->ReceivedPacket(protocol::Encryption1RTT, rcvTime);
  res.err = receivedPacketHandler_.ReceivedPacket(packet.pn, ecn, protocol::Encryption1RTT, rcvTime,
                                                  fr.isAckEliciting, pathID);
  // These are filled in even if recording the packet failed; the caller looks at err first and
  // then ignores them.
  res.isNonProbing = fr.isNonProbing;
  res.pathChallenge = std::move(fr.pathChallenge);
  return res;
}

}  // namespace quic
