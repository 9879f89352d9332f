// The send path: from the send mode of the sent-packet handler to datagrams
// in the send queue, the final CONNECTION_CLOSE, and the stream-sender
// operations.
#include "quic/connection.h"
#include "quic/internal/utils/text.h"

namespace quic {

// The discoverer's value takes over as soon as there is one, so callers ask anew for each send
// instead of keeping the size.
protocol::ByteCount Conn::maxPacketSize() const {
  if (mtuDiscoverer_) return mtuDiscoverer_->CurrentSize();
  // Before the peer's max_udp_payload_size is known: what we may assume.
  if (perspective_ == protocol::PerspectiveClient) return static_cast<protocol::ByteCount>(config_->InitialPacketSize);
  return protocol::MinInitialPacketSize;
}

void Conn::setPacingDeadlineFromMode(ackhandler::SendMode mode) {
  if (mode != ackhandler::SendPacingLimited) return;
  const monotime::Time t = sentPacketHandler_->TimeUntilSend();
  // A zero time from the handler means that sending may go on now. It must become
  // deadlineSendImmediately, because a zero pacingDeadline_ reads as no deadline in
  // maybeResetTimer and the loop would sleep on.
  pacingDeadline_ = t.IsZero() ? deadlineSendImmediately : t;
}

// The lock is needed because datagrams are queued from outside the loop. The answer is a snapshot:
// a datagram may arrive right after it.
bool Conn::receivedPacketsWaiting() {
  std::lock_guard<std::mutex> lock(receivedPacketMx_);
  return !receivedPackets_.Empty();
}

// Asks the sent-packet handler what is allowed now and acts on it. The pacing deadline is cleared
// first, so a value from an earlier turn can't cause a needless wake-up; each path that needs one
// sets it again. Blocked states are left in blocked_, where maybeResetTimer uses them to choose
// the timers.
utils::Error Conn::triggerSending(monotime::Time now) {
  pacingDeadline_ = {};
  const ackhandler::SendMode mode = sentPacketHandler_->SendMode(now);
  switch (mode) {
    case ackhandler::SendNone:
      blocked_ = blockModeHardBlocked;
      return {};
    case ackhandler::SendAck:
      // Congestion limited: ACKs still go out.
      blocked_ = blockModeCongestionLimited;
      return maybeSendAckOnlyPacket(now);
    case ackhandler::SendPacingLimited:
      // Pacing holds back data, not ACKs: the deadline is set for the data while an ACK may go out
      // at once.
      setPacingDeadlineFromMode(mode);
      return maybeSendAckOnlyPacket(now);
    case ackhandler::SendAny:
      return sendPackets(now);
    case ackhandler::SendPTOInitial:
    case ackhandler::SendPTOHandshake:
    case ackhandler::SendPTOAppData:
      if (utils::Error err = sendProbePacket(mode, now)) return err;
      // A full queue stops the probes here; the scheduled send brings the loop back for the rest.
      if (sendQueue_->WouldBlock()) {
        scheduleSending();
        return {};
      }
      // The mode is asked for again after each probe, so this repeats until the handler no longer
      // wants one, and ordinary data can then follow in the same call.
      return triggerSending(now);
  }
  return utils::Errorf("BUG: invalid send mode %d", static_cast<int>(mode));
}

// Probes come before data and end the call when one is sent, with another send scheduled so that
// waiting data follows in a later turn. After that, flow-control and crypto frames are queued
// ahead of packing, so they can travel in the packets built below.
utils::Error Conn::sendPackets(monotime::Time now) {
  // A client's probes of extra paths over other sockets (an outgoing path
  // manager over Transports) would go first; this connection never has
  // one. The paths the peer advertised are challenged before they carry
  // data.
  if (handshakeConfirmed_ && multipathEnabled_) {
    utils::Result<bool> probed = sendAdvertisedPathProbe(now);
    if (!probed) return probed.error();
    if (*probed) {
      scheduleSending();
      return {};
    }
  }
  // Probing waits for the confirmed handshake. The probe is registered like other packets, so its
  // acknowledgement or loss can be tracked, and has its own datagram because its size differs from
  // the rest.
  if (handshakeConfirmed_ && mtuDiscoverer_ && mtuDiscoverer_->ShouldSendProbe(now)) {
    const mtuProbe probe = mtuDiscoverer_->GetPing(now);
    utils::Result<packedShortHeaderPacket> r =
        packer_->PackMTUProbePacket(probe.Ping, probe.Size, version_, protocol::InvalidPathID);
    if (!r) return r.error();
    const protocol::ECN ecn = sentPacketHandler_->ECNMode(true);
    logShortHeaderPacket(r->Packet, ecn, static_cast<protocol::ByteCount>(r->Buffer->Len()));
    registerPackedShortHeaderPacket(r->Packet, ecn, now);
    sendQueue_->Send(std::move(r->Buffer), 0, ecn);
    scheduleSending();
    return {};
  }

  // An offset above zero means a window update is due. Queued after packing, it would wait for the
  // next send.
  if (const protocol::ByteCount offset = connFlowController_->GetWindowUpdate(now); offset > 0) {
    framer_->QueueControlFrame(std::make_shared<wire::MaxDataFrame>(offset));
  }
  if (std::shared_ptr<wire::CryptoFrame> f =
          cryptoStreamManager_->GetPostHandshakeData(protocol::MaxPostHandshakeCryptoFrameSize)) {
    queueControlFrame(std::move(f));
  }

  if (handshakeConfirmed_) {
    // A GSO batch goes out in one Send call without a path, while with multipath each packet may
    // take another path. Multipath therefore uses the one-by-one loop even where GSO is available.
    if (!conn_->capabilities().GSO || multipathEnabled_) return sendPacketsWithoutGSO(now);
    return sendPacketsWithGSO(now);
  }

  const protocol::PathID pathID = multipathEnabled_ ? 0 : protocol::InvalidPathID;
  utils::Result<std::optional<coalescedPacket>> r =
      packer_->PackCoalescedPacket(false, maxPacketSize(), now, version_, pathID);
  if (!r) return r.error();
  // No packet means that nothing waits at any level. The pacing deadline stays clear, so the loop
  // can go to sleep.
  if (!r->has_value()) return {};
  coalescedPacket& packet = **r;
  sentFirstPacket_ = true;
  if (utils::Error err =
          sendPackedCoalescedPacket(packet, sentPacketHandler_->ECNMode(packet.IsOnlyShortHeaderPacket()), now)) {
    return err;
  }
  // Before confirmation one datagram is sent per call. If more is allowed, the immediate deadline
  // makes the loop take another turn without sleeping, and received packets are handled in
  // between.
  const ackhandler::SendMode mode = sentPacketHandler_->SendMode(now);
  if (mode == ackhandler::SendPacingLimited) {
    setPacingDeadlineFromMode(mode);
  } else if (mode == ackhandler::SendAny) {
    pacingDeadline_ = deadlineSendImmediately;
  }
  return {};
}

namespace {

// A byte-for-byte copy of a datagram for a duplicate path.
PacketBufferRef clonePacketBuffer(const packetBuffer& b) {
  PacketBufferRef c = PacketBufferRef::New();
  std::copy(b.Data().begin(), b.Data().end(), c->Storage().begin());
  c->SetLen(b.Len());
  return c;
}

}  // namespace

// Sends one datagram per packet until nothing is left to pack, the queue is full, the send mode
// changes or received packets wait. With multipath, the path is chosen anew for each packet,
// before packing, because the packet is built for that path's ID.
utils::Error Conn::sendPacketsWithoutGSO(monotime::Time now) {
  handlePendingReinjections(now);
  for (;;) {
    std::optional<pathSelection> sel;
    if (multipathEnabled_) {
      const bool hasRetransmission = retransmissionQueue_->HasData(protocol::Encryption1RTT);
      // With no frames waiting the packet can only carry an ACK.
      sel = hasRetransmission || framer_->HasData() ? selectPathForSending(now, false, hasRetransmission)
                                                    : selectAckPath(now, hasRetransmission);
      if (!sel) return {};
    }
    PacketBufferRef buf = PacketBufferRef::New();
    const protocol::ECN ecn = sentPacketHandler_->ECNMode(true);
    const protocol::PathID pathID = sel ? sel->id : protocol::InvalidPathID;
    appendResult a = appendOneShortHeaderPacket(*buf, maxPacketSize(), ecn, now, pathID);
    if (a.err) {
      // An empty packer is the normal end of the loop, not a failure.
      if (utils::Is(a.err, errNothingToPack())) return {};
      return a.err;  // buf goes back with its handle
    }
    auto* pathQueue = dynamic_cast<pathSenderQueue*>(sendQueue_.get());
    // Recorded under the packet number, so the packet can later be tied to the path it took.
    if (sel) setPacketPathID(protocol::Encryption1RTT, a.packet.PacketNumber, sel->id);
    if (sel && pathQueue != nullptr) {
      const std::vector<PathInfo> dups = selectDuplicatePaths(a.packet, sel->id);
      std::vector<PacketBufferRef> clones;
      clones.reserve(dups.size());
      // The copies are made before the original is moved into the queue; afterwards buf no longer
      // holds the bytes. They are exact copies with the same packet number, so they are not
      // registered as new packets.
      for (size_t i = 0; i < dups.size(); ++i) clones.push_back(clonePacketBuffer(*buf));
      pathQueue->SendPath(std::move(buf), 0, ecn, sel->remoteAddr, sel->info);
      for (size_t i = 0; i < dups.size(); ++i) {
        // A copy that finds no room is dropped: it must neither block the
        // loop nor end the connection.
        if (sendQueue_->WouldBlock()) break;
        pathQueue->SendPath(std::move(clones[i]), 0, ecn, dups[i].RemoteAddr, packetInfoFromPathInfo(dups[i]));
        notifyMultipathDuplicateSent(a.packet, dups[i].ID, now);
      }
    } else {
      sendQueue_->Send(std::move(buf), 0, ecn);
    }
    // finishTurn makes the same test after this call and turns a full queue into the hard-blocked
    // state.
    if (sendQueue_->WouldBlock()) return {};
    const ackhandler::SendMode mode = sentPacketHandler_->SendMode(now);
    if (mode == ackhandler::SendPacingLimited) {
      setPacingDeadlineFromMode(mode);
      return {};
    }
    if (mode != ackhandler::SendAny) return {};
    // Received datagrams go first: they may carry ACKs that open the window.
    if (receivedPacketsWaiting()) {
      pacingDeadline_ = deadlineSendImmediately;
      return {};
    }
  }
}

// Fills one large buffer with packets laid end to end and hands it over as a batch that is cut
// every maxSize bytes. Just the last segment may be shorter, so a short packet ends the batch.
// With a maxSize of 1252, packets of 1252, 1252 and 600 bytes go out as one batch of 3104 bytes.
utils::Error Conn::sendPacketsWithGSO(monotime::Time now) {
  PacketBufferRef buf = PacketBufferRef::NewLarge();
  const protocol::ByteCount maxSize = maxPacketSize();
  protocol::ECN ecn = sentPacketHandler_->ECNMode(true);
  for (;;) {
    bool dontSendMore = false;
    appendResult a = appendOneShortHeaderPacket(*buf, maxSize, ecn, now, protocol::InvalidPathID);
    if (a.err) {
      if (!utils::Is(a.err, errNothingToPack())) return a.err;
      // Nothing in the buffer means nothing to send; otherwise the packets already appended must
      // still go out, as they are registered as sent.
      if (buf->Len() == 0) return {};
      dontSendMore = true;
    } else {
      // Asked after each packet, because the one just registered may have used up the window or
      // the pacing budget.
      const ackhandler::SendMode mode = sentPacketHandler_->SendMode(now);
      setPacingDeadlineFromMode(mode);
      if (mode != ackhandler::SendAny) dontSendMore = true;
    }
    // The mark applies to the whole batch, so a change of mark must start a new one. The batch is
    // sent with ecn, the mark its packets were registered with, and nextECN is taken over for the
    // new buffer.
    const protocol::ECN nextECN = sentPacketHandler_->ECNMode(true);
    // Equal, full-size segments with one ECN mark share one batch.
    if (!dontSendMore && a.size == maxSize && nextECN == ecn &&
        static_cast<protocol::ByteCount>(buf->Cap() - buf->Len()) >= maxSize) {
      continue;
    }
    sendQueue_->Send(std::move(buf), static_cast<uint16_t>(maxSize), ecn);
    if (dontSendMore || sendQueue_->WouldBlock()) return {};
    if (receivedPacketsWaiting()) {
      pacingDeadline_ = deadlineSendImmediately;
      return {};
    }
    ecn = nextECN;
    buf = PacketBufferRef::NewLarge();
  }
}

// Used when data is held back by congestion control or pacing. Before confirmation the ACK may
// belong to several encryption levels, so the coalescing packer is told to pack just ACKs;
// afterwards a single short-header packet is enough. Having nothing to acknowledge is no error.
utils::Error Conn::maybeSendAckOnlyPacket(monotime::Time now) {
  if (!handshakeConfirmed_) {
    const protocol::ECN ecn = sentPacketHandler_->ECNMode(false);
    const protocol::PathID pathID = multipathEnabled_ ? 0 : protocol::InvalidPathID;
    utils::Result<std::optional<coalescedPacket>> r =
        packer_->PackCoalescedPacket(true, maxPacketSize(), now, version_, pathID);
    if (!r) return r.error();
    if (!r->has_value()) return {};
    return sendPackedCoalescedPacket(**r, ecn, now);
  }

  std::optional<pathSelection> sel;
  if (multipathEnabled_) {
    // ACK-only packets never take a reinjection's path.
    sel = selectAckPath(now, retransmissionQueue_->HasData(protocol::Encryption1RTT));
    // Without a usable path the ACK is not packed at all, so no packet number is spent on it.
    if (!sel) return {};
  }
  const protocol::ECN ecn = sentPacketHandler_->ECNMode(true);
  utils::Result<packedShortHeaderPacket> r =
      packer_->PackAckOnlyPacket(maxPacketSize(), now, version_, sel ? sel->id : protocol::InvalidPathID);
  if (!r) {
    if (utils::Is(r.error(), errNothingToPack())) return {};
    return r.error();
  }
  // Set before registering, so that the sent-packet handler books the packet on the right path.
  if (sel) r->Packet.PathID = sel->id;
  logShortHeaderPacket(r->Packet, ecn, static_cast<protocol::ByteCount>(r->Buffer->Len()));
  registerPackedShortHeaderPacket(r->Packet, ecn, now);
  if (sel) {
    setPacketPathID(protocol::Encryption1RTT, r->Packet.PacketNumber, sel->id);
    // A queue that can't address paths gets the packet through the plain Send below.
    if (auto* pathQueue = dynamic_cast<pathSenderQueue*>(sendQueue_.get())) {
      pathQueue->SendPath(std::move(r->Buffer), 0, ecn, sel->remoteAddr, sel->info);
      return {};
    }
  }
  sendQueue_->Send(std::move(r->Buffer), 0, ecn);
  return {};
}

// Sends one probe at the level whose timer ran out. Frames that still need delivery are tried
// first, and a PING is forced when there are none, so that the peer has something to acknowledge.
utils::Error Conn::sendProbePacket(ackhandler::SendMode sendMode, monotime::Time now) {
  protocol::EncryptionLevel level;
  switch (sendMode) {
    case ackhandler::SendPTOInitial:
      level = protocol::EncryptionInitial;
      break;
    case ackhandler::SendPTOHandshake:
      level = protocol::EncryptionHandshake;
      break;
    case ackhandler::SendPTOAppData:
      level = protocol::Encryption1RTT;
      break;
    default:
      return utils::Errorf("connection BUG: unexpected send mode: %d", static_cast<int>(sendMode));
  }
  // Without multipath, or below 1-RTT, the ID stays invalid. The same holds when no path can be
  // chosen: the probe is then sent without one instead of being given up.
  protocol::PathID pathID = protocol::InvalidPathID;
  if (level == protocol::Encryption1RTT && multipathEnabled_) {
    if (std::optional<pathSelection> sel =
            selectPathForSending(now, false, retransmissionQueue_->HasData(protocol::Encryption1RTT))) {
      pathID = sel->id;
    }
  }
  // A probe carries the frames of the oldest outstanding packet when it
  // can (RFC 9002 section 6.2.4), else a PING.
  std::optional<coalescedPacket> packet;
  // Queueing an outstanding packet's frames may still give nothing to pack, so the next one is
  // tried until a packet comes out or none is left.
  while (!packet && sentPacketHandler_->QueueProbePacket(level)) {
    utils::Result<std::optional<coalescedPacket>> r =
        packer_->PackPTOProbePacket(level, maxPacketSize(), false, now, version_, pathID);
    if (!r) return r.error();
    packet = std::move(*r);
  }
  if (!packet) {
    utils::Result<std::optional<coalescedPacket>> r =
        packer_->PackPTOProbePacket(level, maxPacketSize(), true, now, version_, pathID);
    if (!r) return r.error();
    packet = std::move(*r);
  }
  // With a PING forced there must be a packet, so an empty result is an internal error that ends
  // the connection.
  if (!packet || (packet->longHdrPackets.empty() && !packet->shortHdrPacket)) {
    return utils::Errorf("connection BUG: couldn't pack %s probe packet: %s", protocol::ToString(level),
                         packet ? "{empty}" : "<nil>");
  }
  if (packet->shortHdrPacket && pathID != protocol::InvalidPathID) packet->shortHdrPacket->PathID = pathID;
  return sendPackedCoalescedPacket(*packet, sentPacketHandler_->ECNMode(packet->IsOnlyShortHeaderPacket()), now);
}

// Packs, logs and registers in one go, so a packet counts as sent before its buffer reaches the
// send queue. The caller must send what it was given. On an error nothing is registered.
Conn::appendResult Conn::appendOneShortHeaderPacket(packetBuffer& buf, protocol::ByteCount maxSize, protocol::ECN ecn,
                                                    monotime::Time now, protocol::PathID pathID) {
  appendResult res;
  // A GSO buffer may already hold packets, so the size is the growth: from 2504 to 3104 bytes is a
  // packet of 600.
  const size_t before = buf.Len();
  utils::Result<shortHeaderPacket> r = packer_->AppendPacket(buf, maxSize, now, version_, pathID);
  if (!r) {
    res.err = r.error();
    return res;
  }
  res.size = static_cast<protocol::ByteCount>(buf.Len() - before);
  if (pathID != protocol::InvalidPathID) r->PathID = pathID;
  logShortHeaderPacket(*r, ecn, res.size);
  registerPackedShortHeaderPacket(*r, ecn, now);
  res.packet = *r;
  return res;
}

void Conn::registerPackedShortHeaderPacket(const shortHeaderPacket& packet, protocol::ECN ecn, monotime::Time now) {
  // Path probes are booked without an acknowledged packet number. They leave the idle start time
  // and the connection ID manager alone, so probing another path doesn't count as activity on this
  // connection.
  if (packet.IsPathProbePacket) {
    sentPacketHandler_->SentPacket(now, packet.PacketNumber, protocol::InvalidPacketNumber, packet.StreamFrames,
                                   packet.Frames, protocol::Encryption1RTT, ecn, packet.Length,
                                   packet.IsPathMTUProbePacket, true, packet.PathID);
    return;
  }
  // Just the first ack-eliciting packet of a period sets the time; idleTimeoutStartTime relies on
  // later ones not moving it.
  if (firstAckElicitingPacketAfterIdleSentTime_.IsZero() && packet.IsAckEliciting()) {
    firstAckElicitingPacketAfterIdleSentTime_ = now;
  }
  const protocol::PacketNumber largestAcked = packet.Ack != nullptr ? packet.Ack->LargestAcked()
                                                                     : protocol::InvalidPacketNumber;
  sentPacketHandler_->SentPacket(now, packet.PacketNumber, largestAcked, packet.StreamFrames, packet.Frames,
                                 protocol::Encryption1RTT, ecn, packet.Length, packet.IsPathMTUProbePacket, false,
                                 packet.PathID);
  connIDManager_->SentPacket();
}

// Registers each packet in the datagram on its own, as each belongs to its own encryption level
// and packet number space, and then sends the shared buffer once. Everything is registered before
// the buffer is moved away.
utils::Error Conn::sendPackedCoalescedPacket(coalescedPacket& packet, protocol::ECN ecn, monotime::Time now) {
  logCoalescedPacket(packet, ecn);
  for (const longHeaderPacket& p : packet.longHdrPackets) {
    if (firstAckElicitingPacketAfterIdleSentTime_.IsZero() && p.IsAckEliciting()) {
      firstAckElicitingPacketAfterIdleSentTime_ = now;
    }
    const protocol::EncryptionLevel level = p.EncryptionLevel();
    const protocol::PacketNumber largestAcked = p.ack != nullptr ? p.ack->LargestAcked() : protocol::InvalidPacketNumber;
    sentPacketHandler_->SentPacket(now, p.header.PacketNumber, largestAcked, p.streamFrames, p.frames, level, ecn,
                                   p.length, false, false, protocol::InvalidPathID);
    // RFC 9001 section 4.9.1: a client drops its Initial keys when it first
    // sends a Handshake packet.
    if (perspective_ == protocol::PerspectiveClient && level == protocol::EncryptionHandshake &&
        !droppedInitialKeys_) {
      // Dropped after the Handshake packet is registered. An Initial packet earlier in the same
      // datagram is by then already encrypted, so losing the keys doesn't affect it.
      if (utils::Error err = dropEncryptionLevel(protocol::EncryptionInitial, now)) return err;
    }
  }
  if (packet.shortHdrPacket) {
    const shortHeaderPacket& p = *packet.shortHdrPacket;
    if (firstAckElicitingPacketAfterIdleSentTime_.IsZero() && p.IsAckEliciting()) {
      firstAckElicitingPacketAfterIdleSentTime_ = now;
    }
    const protocol::PacketNumber largestAcked = p.Ack != nullptr ? p.Ack->LargestAcked() : protocol::InvalidPacketNumber;
    sentPacketHandler_->SentPacket(now, p.PacketNumber, largestAcked, p.StreamFrames, p.Frames,
                                   protocol::Encryption1RTT, ecn, p.Length, p.IsPathMTUProbePacket, false, p.PathID);
    if (multipathEnabled_) setPacketPathID(protocol::Encryption1RTT, p.PacketNumber, p.PathID);
  }
  // Called once per datagram, however many packets it holds.
  connIDManager_->SentPacket();
  // Just a datagram with nothing but a 1-RTT packet is tied to a path. If the path is unknown or
  // has no remote address, it goes out by the plain Send.
  if (multipathEnabled_ && packet.IsOnlyShortHeaderPacket() && packet.shortHdrPacket->PathID != protocol::InvalidPathID) {
    if (std::optional<PathInfo> path = pathInfoForID(packet.shortHdrPacket->PathID); path && path->RemoteAddr.IsSet()) {
      if (auto* pathQueue = dynamic_cast<pathSenderQueue*>(sendQueue_.get())) {
        pathQueue->SendPath(std::move(packet.buffer), 0, ecn, path->RemoteAddr, packetInfoFromPathInfo(*path));
        return {};
      }
    }
  }
  sendQueue_->Send(std::move(packet.buffer), 0, ecn);
  return {};
}

// Returns the bytes as well as the write result, so the same close can be repeated later. An empty
// datagram without an error means that there was nothing to send.
Conn::connectionCloseResult Conn::sendConnectionClose(const utils::Error& err) {
  connectionCloseResult res;
  // A placeholder, as the result type needs a value; each branch below replaces it.
  utils::Result<coalescedPacket> r = utils::Failure(utils::Error());
  if (const auto* t = err.As<qerr::TransportError>()) {
    r = packer_->PackConnectionClose(*t, maxPacketSize(), version_);
  } else if (const auto* a = err.As<qerr::ApplicationError>()) {
    r = packer_->PackApplicationClose(*a, maxPacketSize(), version_);
  } else {
    // An error of another type has no wire form of its own, so the peer is told of an internal
    // error with the text as its reason.
    const qerr::TransportError internal(
        false, 0, qerr::InternalError,
        utils::Sprintf("connection BUG: unspecified error type (msg: %s)", err.Text().c_str()));
    r = packer_->PackConnectionClose(internal, maxPacketSize(), version_);
  }
  if (!r) {
    res.err = r.error();
    return res;
  }
  coalescedPacket& packet = *r;
  if (!packet.buffer || packet.buffer->Len() == 0) return res;  // no keys at any level
  const protocol::ECN ecn = sentPacketHandler_->ECNMode(packet.IsOnlyShortHeaderPacket());
  logCoalescedPacket(packet, ecn);
  const std::span<const uint8_t> data = packet.buffer->Data();
  // The closed-connection handler keeps a copy of the bytes; the buffer
  // goes back to its pool.
  res.datagram.assign(data.begin(), data.end());
  // Written straight to the socket, past the send queue, so the result is known here. The buffer
  // is still held by packet, which keeps the span valid.
  res.err = conn_->Write(data, 0, ecn);
  return res;
}

void Conn::onHasConnectionData() { scheduleSending(); }

void Conn::onHasStreamData(protocol::StreamID id, std::shared_ptr<SendStream> str) {
  // Added before the wake-up: the other way round, the loop could run, find no data and go back to
  // sleep.
  framer_->AddActiveStream(id, std::move(str));
  scheduleSending();
}

void Conn::onHasStreamControlFrame(protocol::StreamID id, std::shared_ptr<streamControlFrameGetter> getter) {
  framer_->AddStreamWithControlFrames(id, std::move(getter));
  scheduleSending();
}

void Conn::onStreamCompleted(protocol::StreamID id) {
  // A failed delete closes the connection, yet the stream still leaves the framer, so no more
  // frames are asked of it.
  if (utils::Error err = streamsMap_->DeleteStream(id)) closeLocal(err);
  framer_->RemoveActiveStream(id);
}

}  // namespace quic
