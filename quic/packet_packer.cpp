/*
 * Builds outgoing QUIC packets in two phases, planning and writing. Planning peeks a packet
 * number, picks frames from the ACK source, the retransmission queue, the crypto streams, the
 * datagram queue and the framer, and records them with their summed length in the payload of their
 * encryption level. Writing appends header, padding and frames to a buffer, seals them in place
 * and then pops the number, which must equal the peeked one. The payloads are shared members, so
 * each pack call starts by resetting them. Planned lengths must match the bytes written, or the
 * packet fails.
 */
#include "quic/packet_packer.h"

#include <algorithm>
#include <string>

#include "quic/datagram_queue.h"
#include "quic/internal/ackhandler/received_packet_handler.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/utils/check.h"

namespace quic {

using protocol::ByteCount;
using protocol::EncryptionLevel;
using protocol::PathID;
using protocol::Version;

namespace {

// RFC 9001 section 5.4.2: the sample starts 4 bytes after the start of the
// packet-number field, so packet number and payload together need 4 bytes.
constexpr ByteCount minPNPlusPayload = 4;
// The sample ends 20 bytes after the start of the packet number. When number and payload have just
// their minimum of 4 bytes, a 16-byte AEAD tag supplies the rest: 4 + 16 = 20.
constexpr ByteCount hpSampleLen = 16;
// Plain ACK payloads in a row before one gets a PING, so that the peer
// acknowledges now and then and we learn of lost ACKs (RFC 9000 13.2.4).
constexpr int maxNonAckElicitingAcks = 19;
// Every path probe is exactly this long (RFC 9000 section 8.2.1).
constexpr ByteCount pathProbePacketSize = 1200;

class emptyFrameHandler final : public ackhandler::FrameHandler {
 public:
  void OnAcked(const std::shared_ptr<wire::Frame>&) override {}
  void OnLost(const std::shared_ptr<wire::Frame>&) override {}
};

bool isPathValidationFrame(const wire::Frame& f) {
  return f.Kind() == wire::FrameKind::PathChallenge || f.Kind() == wire::FrameKind::PathResponse;
}

// Where a reason phrase cut at n bytes may end without splitting a UTF-8
// sequence (RFC 9000 19.19: the phrase should be UTF-8).
size_t utf8Prefix(const std::string& s, size_t n) {
  while (n > 0 && n < s.size() && (static_cast<uint8_t>(s[n]) & 0xc0) == 0x80) --n;
  // Here n is 0, the end of the string or the start of a character. For the bytes 61 c3 a9 and n =
  // 2, a9 is a continuation byte, so n drops to 1 and half a character is not left behind.
  return n;
}

// The bytes of a long-header packet for size accounting, tag excluded.
ByteCount longHeaderLen(const wire::ExtendedHeader& hdr, ByteCount payloadLen, Version v) {
  // With a 2-byte packet number, a 1-byte PING counts as max(1, 4 - 2) = 2 bytes. That extra byte
  // is the padding appendLongHeaderPacket adds, so both must use the same minimum.
  return hdr.GetLength(v) + std::max(payloadLen, minPNPlusPayload - hdr.PacketNumberLen);
}

// The bytes of a 1-RTT packet for size accounting, tag excluded.
ByteCount shortHeaderLen(const protocol::ConnectionID& connID, protocol::PacketNumberLen pnLen, ByteCount payloadLen) {
  // The leading 1 is the first header byte. An 8-byte connection ID, a 2-byte number and a 1-byte
  // payload give 1 + 8 + max(3, 4) = 13.
  return 1 + static_cast<ByteCount>(connID.Len()) + std::max(pnLen + payloadLen, minPNPlusPayload);
}

// Encrypts the payload in place, then masks the header. The order matters: the plain header is the
// associated data of the seal, and the mask is derived from ciphertext, which exists only
// afterwards. With an 11-byte header that ends in a 2-byte number, payloadOffset is 11, pnOffset
// is 9 and the sample covers bytes 13 to 28.
template <class Sealer>
void sealPacket(std::span<uint8_t> packet, size_t payloadOffset, protocol::PacketNumber pn,
                protocol::PacketNumberLen pnLen, Sealer& sealer) {
  // packet holds header and payload, then room for the tag.
  const size_t overhead = static_cast<size_t>(sealer.Overhead());
  std::span<uint8_t> body = packet.subspan(payloadOffset);
  sealer.Seal(body, body.first(body.size() - overhead), pn, packet.first(payloadOffset));
  const size_t pnOffset = payloadOffset - pnLen;
  sealer.EncryptHeader(packet.subspan(pnOffset + minPNPlusPayload, hpSampleLen), &packet[0],
                       packet.subspan(pnOffset, pnLen));
}

// By the time the number is popped, the peeked one is already sealed into the packet. A difference
// can't be mended by renumbering, so the append fails.
utils::Error pnMismatch(protocol::PacketNumber peeked, protocol::PacketNumber popped) {
  return utils::Errorf("packetPacker BUG: Peeked and Popped packet numbers do not match: expected %lld, got %lld",
                       static_cast<long long>(peeked), static_cast<long long>(popped));
}

// Keys that have not arrived or are already discarded just mean that a level takes no part in the
// datagram. Other key errors end the pack call.
bool skippableKeyError(const utils::Error& err) {
  return err == handshake::ErrKeysNotYetAvailable() || err == handshake::ErrKeysDropped();
}

}  // namespace

const utils::Error& errNothingToPack() {
  static const utils::Error err = utils::NewError("nothing to pack");
  return err;
}

ackhandler::FrameHandler* emptyHandler() {
  static emptyFrameHandler h;
  return &h;
}

EncryptionLevel longHeaderPacket::EncryptionLevel() const {
  switch (header.Type) {
    case protocol::PacketTypeInitial:
      return protocol::EncryptionInitial;
    case protocol::PacketTypeHandshake:
      return protocol::EncryptionHandshake;
    case protocol::PacketType0RTT:
      return protocol::Encryption0RTT;
    default:
      utils::Fatal("can't determine encryption level");
  }
}

// Stream frames are held in their own list, so looking at the control frames alone would miss a
// packet that carries nothing but stream data. The ack field doesn't count, since an ACK elicits
// no ACK.
bool longHeaderPacket::IsAckEliciting() const {
  return !streamFrames.empty() || ackhandler::HasAckElicitingFrames(frames);
}

bool shortHeaderPacket::IsAckEliciting() const {
  return !StreamFrames.empty() || ackhandler::HasAckElicitingFrames(Frames);
}

// ---------------------------------------------------------------------------
// Construction.

struct packetPacker::connectionSources final : sealingManager,
                                               packetNumberManager,
                                               ackFrameSource,
                                               datagramFrameSource {
  // Adapts the connection's objects to the four narrow interfaces the packer works with. It keeps
  // references, so those objects must outlive the packer. dq may be null; newPacketPacker then
  // hands the packer no datagram source, and Peek and Pop are not reached.
  connectionSources(handshake::CryptoSetup& cs, ackhandler::SentPacketHandler& sph,
                    ackhandler::ReceivedPacketHandler& rph, datagramQueue* dq)
      : cs_(cs), sph_(sph), rph_(rph), dq_(dq) {}

  utils::Result<handshake::LongHeaderSealer*> Get0RTTSealer() override { return cs_.Get0RTTSealer(); }
  utils::Result<handshake::ShortHeaderSealer*> Get1RTTSealer() override { return cs_.Get1RTTSealer(); }
  utils::Result<handshake::LongHeaderSealer*> GetHandshakeSealer() override { return cs_.GetHandshakeSealer(); }
  utils::Result<handshake::LongHeaderSealer*> GetInitialSealer() override { return cs_.GetInitialSealer(); }

  std::pair<PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(PathID pathID, EncryptionLevel level) override {
    return sph_.PeekPacketNumber(pathID, level);
  }
  PacketNumber PopPacketNumber(PathID pathID, EncryptionLevel level) override {
    return sph_.PopPacketNumber(pathID, level);
  }

  wire::AckFrame* GetAckFrame(EncryptionLevel level, monotime::Time now, bool onlyIfQueued, PathID pathID) override {
    return rph_.GetAckFrame(level, now, onlyIfQueued, pathID);
  }

  std::shared_ptr<wire::DatagramFrame> Peek() override { return dq_->Peek(); }
  void Pop() override { dq_->Pop(); }

  handshake::CryptoSetup& cs_;
  ackhandler::SentPacketHandler& sph_;
  ackhandler::ReceivedPacketHandler& rph_;
  datagramQueue* dq_;
};

packetPacker::packetPacker(protocol::ConnectionID srcConnID, std::function<protocol::ConnectionID()> getDestConnID,
                           cryptoStream* initialStream, cryptoStream* handshakeStream, packetNumberManager* pnManager,
                           retransmissionQueue* retransmissionQueue, sealingManager* cryptoSetup, frameSource* framer,
                           ackFrameSource* acks, datagramFrameSource* datagrams, protocol::Perspective perspective)
    : srcConnID_(srcConnID),
      getDestConnID_(std::move(getDestConnID)),
      perspective_(perspective),
      initialStream_(initialStream),
      handshakeStream_(handshakeStream),
      pnManager_(pnManager),
      framer_(framer),
      acks_(acks),
      datagramQueue_(datagrams),
      retransmissionQueue_(retransmissionQueue),
      cryptoSetup_(cryptoSetup),
      rand_(utils::PCG::FromSecureSeed()),
      ping_(std::make_shared<wire::PingFrame>()) {}

packetPacker::~packetPacker() = default;

std::unique_ptr<packetPacker> newPacketPacker(protocol::ConnectionID srcConnID,
                                              std::function<protocol::ConnectionID()> getDestConnID,
                                              initialCryptoStream& initialStream, cryptoStream& handshakeStream,
                                              ackhandler::SentPacketHandler& pnManager,
                                              retransmissionQueue& retransmissionQueue,
                                              handshake::CryptoSetup& cryptoSetup, frameSource& framer,
                                              ackhandler::ReceivedPacketHandler& acks, datagramQueue* datagrams,
                                              protocol::Perspective perspective) {
  auto sources = std::make_unique<packetPacker::connectionSources>(cryptoSetup, pnManager, acks, datagrams);
  std::unique_ptr<packetPacker> p(new packetPacker(srcConnID, std::move(getDestConnID), &initialStream,
                                                   &handshakeStream, sources.get(), &retransmissionQueue,
                                                   sources.get(), &framer, sources.get(),
                                                   datagrams != nullptr ? sources.get() : nullptr, perspective));
  // The packer already holds raw pointers to this object, so it must own it as well. Moving the
  // unique_ptr doesn't move the object, and the pointers stay valid.
  p->sources_ = std::move(sources);
  return p;
}

// ---------------------------------------------------------------------------
// Planning.

packetPacker::payload& packetPacker::payloadFor(EncryptionLevel level) {
  // Level value 1 maps to slot 0. A value of 0 wraps round to the largest size_t, so the single
  // comparison below rejects values at both ends.
  const auto i = static_cast<size_t>(level) - 1;
  PLEXORA_CHECK(i < payloads_.size(), "unknown encryption level");
  return payloads_[i];
}

// Clearing happens at the start of a pack call rather than at its end, because a call that fails
// midway leaves its payloads filled. Without it, old frames would be sent again with the next
// packet.
void packetPacker::resetPayloads() {
  for (payload& pl : payloads_) pl.reset();
}

cryptoStream* packetPacker::cryptoStreamFor(EncryptionLevel level) const {
  return level == protocol::EncryptionInitial ? initialStream_ : handshakeStream_;
}

// Peeks the packet number without consuming it, so a plan can be dropped without leaving a gap in
// the numbers. Length stays unset until appendLongHeaderPacket knows the padding.
wire::ExtendedHeader packetPacker::getLongHeader(EncryptionLevel level, Version v) {
  // Long-header packets always travel on the default path.
  const auto [pn, pnLen] = pnManager_->PeekPacketNumber(protocol::InvalidPathID, level);
  wire::ExtendedHeader hdr;
  hdr.PacketNumber = pn;
  hdr.PacketNumberLen = pnLen;
  hdr.Version = v;
  hdr.DestConnectionID = getDestConnID_();
  hdr.SrcConnectionID = srcConnID_;
  switch (level) {
    case protocol::EncryptionInitial:
      hdr.Type = protocol::PacketTypeInitial;
      hdr.Token = token_;
      break;
    case protocol::EncryptionHandshake:
      hdr.Type = protocol::PacketTypeHandshake;
      break;
    case protocol::Encryption0RTT:
      hdr.Type = protocol::PacketType0RTT;
      break;
    default:
      utils::Fatal("unknown encryption level");
  }
  return hdr;
}

// Plans an Initial or Handshake packet into that level's payload and hdr; on false, hdr is
// untouched. room excludes the tag but includes the header, whose length is known only after the
// peek and is subtracted here. The ACK is placed first, then either lost frames or new CRYPTO data
// take what is left. With onlyAck set, the other sources are not even asked.
bool packetPacker::maybeGetCryptoPacket(ByteCount room, EncryptionLevel level, monotime::Time now,
                                        bool addPingIfEmpty, bool onlyAck, Version v, wire::ExtendedHeader& hdr) {
  payload& pl = payloadFor(level);
  pl.reset();
  if (onlyAck) {
    wire::AckFrame* ack = acks_->GetAckFrame(level, now, true, protocol::InvalidPathID);
    if (ack == nullptr) return false;
    hdr = getLongHeader(level, v);
    ack->Truncate(ack->numEncodableAckRanges(room - hdr.GetLength(v)));
    pl.ack = ack;
    pl.length = ack->Length(v);
    return true;
  }

  cryptoStream* stream = cryptoStreamFor(level);
  const bool hasData = stream->HasData();
  const bool hasRetransmission = retransmissionQueue_->HasData(level);
  ackhandler::FrameHandler* handler = retransmissionQueue_->AckHandler(level);
  // When data goes out anyway, the ACK may ride along even if it isn't queued. With nothing else
  // to send, it has to be queued to justify a packet.
  wire::AckFrame* ack = acks_->GetAckFrame(level, now, !hasRetransmission && !hasData, protocol::InvalidPathID);
  if (!hasData && !hasRetransmission && ack == nullptr) {
    if (!addPingIfEmpty) return false;
    hdr = getLongHeader(level, v);
    pl.frames.push_back({ping_, emptyHandler()});
    pl.length = ping_->Length(v);
    return true;
  }

  hdr = getLongHeader(level, v);
  room -= hdr.GetLength(v);
  if (ack != nullptr) {
    ack->Truncate(ack->numEncodableAckRanges(room));
    pl.ack = ack;
    pl.length = ack->Length(v);
    room -= pl.length;
  }
  // Lost frames and new CRYPTO data never share a packet: the lost data
  // comes first in the stream and must not be overtaken.
  if (hasRetransmission) {
    while (wire::FramePtr f = retransmissionQueue_->GetFrame(level, room, v)) {
      const ByteCount n = f->Length(v);
      pl.frames.push_back({std::move(f), handler});
      pl.length += n;
      room -= n;
    }
  } else if (hasData) {
    while (stream->HasData()) {
      std::shared_ptr<wire::CryptoFrame> cf = stream->PopCryptoFrame(room);
      // No frame can come back although data remains, for instance when room is too small. Without
      // this exit the loop would spin, as HasData stays true.
      if (!cf) break;
      const ByteCount n = cf->Length(v);
      pl.frames.push_back({std::move(cf), handler});
      pl.length += n;
      room -= n;
    }
  }
  return true;
}

// Adds the count of ACK-only packets in a row to what composeNextPacket does. The first 19 raise
// it from 0 to 19; the 20th gets a PING and sets it back to 0. Any other frame also resets it,
// while an empty payload leaves it alone, since no packet is sent.
void packetPacker::maybeGetAppDataPacket(payload& pl, ByteCount room, bool onlyAck, bool ackAllowed,
                                         monotime::Time now, Version v, PathID pathID) {
  composeNextPacket(pl, room, onlyAck, ackAllowed, now, v, pathID);
  if (!pl.frames.empty() || !pl.streamFrames.empty()) {
    numNonAckElicitingAcks_ = 0;
  } else if (pl.ack != nullptr) {
    if (numNonAckElicitingAcks_ < maxNonAckElicitingAcks) {
      ++numNonAckElicitingAcks_;
    } else {
      // An ACK cut to fill the packet gives up one more range for the PING.
      const ByteCount pingLen = ping_->Length(v);
      // With room 30 and a 30-byte ACK of 5 ranges, 30 + 1 exceeds 30, so the ACK shrinks to 4
      // ranges. Its length must be taken anew, or the check in appendPacketPayload fails. A single
      // range is kept, as an ACK needs one.
      if (pl.length + pingLen > room && pl.ack->AckRanges.size() > 1) {
        pl.ack->Truncate(pl.ack->AckRanges.size() - 1);
        pl.length = pl.ack->Length(v);
      }
      pl.frames.push_back({ping_, nullptr});
      pl.length += pingLen;
      numNonAckElicitingAcks_ = 0;
    }
  }
}

// Fills pl by priority: ACK, at most one datagram, lost frames, then what the framer offers. All
// draw on one budget, room - pl.length, so pl.length has to be raised after each frame. ackAllowed
// is false for 0-RTT, whose packets must not carry ACK frames.
void packetPacker::composeNextPacket(payload& pl, ByteCount room, bool onlyAck, bool ackAllowed, monotime::Time now,
                                     Version v, PathID pathID) {
  if (onlyAck) {
    if (wire::AckFrame* ack = acks_->GetAckFrame(protocol::Encryption1RTT, now, true, pathID)) {
      ack->Truncate(ack->numEncodableAckRanges(room));
      pl.ack = ack;
      pl.length = ack->Length(v);
    }
    return;
  }

  const bool hasData = framer_->HasData();
  const bool hasRetransmission = retransmissionQueue_->HasData(protocol::Encryption1RTT);
  if (ackAllowed) {
    if (wire::AckFrame* ack =
            acks_->GetAckFrame(protocol::Encryption1RTT, now, !hasData && !hasRetransmission, pathID)) {
      ack->Truncate(ack->numEncodableAckRanges(room));
      pl.ack = ack;
      pl.length = ack->Length(v);
    }
  }

  if (datagramQueue_ != nullptr) {
    if (std::shared_ptr<wire::DatagramFrame> f = datagramQueue_->Peek()) {
      const ByteCount n = f->Length(v);
      // With room 1000 and a 20-byte ACK, a 990-byte datagram exceeds the 980 left and stays
      // queued. The frame is only peeked until this is decided, since a popped one would be lost.
      if (n <= room - pl.length) {
        pl.frames.push_back({std::move(f), nullptr});
        pl.length += n;
        datagramQueue_->Pop();
      } else if (pl.ack == nullptr) {
        // It would not fit even into an empty packet: drop it (RFC 9221
        // section 5 leaves unsendable datagrams to the sender).
        datagramQueue_->Pop();
      }
      // Beside an ACK it waits for the next packet.
    }
  }

  if (pl.ack != nullptr && !hasData && !hasRetransmission) return;

  ackhandler::FrameHandler* handler = retransmissionQueue_->AckHandler(protocol::Encryption1RTT);
  if (hasRetransmission) {
    // The limit is on the room left, not on the frame: below it no lost frame is requested, even
    // one small enough to fit.
    while (room - pl.length >= protocol::MinCoalescedPacketSize) {
      wire::FramePtr f = retransmissionQueue_->GetFrame(protocol::Encryption1RTT, room - pl.length, v);
      if (!f) break;
      const ByteCount n = f->Length(v);
      pl.frames.push_back({std::move(f), handler});
      pl.length += n;
    }
  }

  if (hasData) {
    // Marks where the framer's frames begin, so that the loop below leaves earlier ones alone. A
    // datagram placed above keeps its null handler; giving it this one would send it again after a
    // loss.
    const size_t first = pl.frames.size();
    pl.length += framer_->Append(pl.frames, pl.streamFrames, room - pl.length, now, v);
    // Frames queued without a handler come back to the retransmission queue
    // when lost; path validation frames are never sent again (RFC 9000
    // section 8.2).
    for (size_t i = first; i < pl.frames.size(); ++i) {
      ackhandler::Frame& f = pl.frames[i];
      if (f.Handler == nullptr && !isPathValidationFrame(*f.WireFrame)) f.Handler = handler;
    }
  }
}

// size is the planned total of the datagram, coalesced packets included, so that padding the
// Initial packet brings the whole datagram to maxSize. For size 300 and maxSize 1200 the result is
// 900; a datagram already at or above maxSize gets none.
ByteCount packetPacker::initialPaddingLen(std::span<const ackhandler::Frame> frames, ByteCount size,
                                          ByteCount maxSize) const {
  // RFC 9000 section 14.1: a client pads every datagram with an Initial
  // packet, a server those with ack-eliciting Initial packets.
  if (perspective_ == protocol::PerspectiveServer && !ackhandler::HasAckElicitingFrames(frames)) return 0;
  return size >= maxSize ? 0 : maxSize - size;
}

// ---------------------------------------------------------------------------
// Regular packets.

utils::Result<std::optional<coalescedPacket>> packetPacker::PackCoalescedPacket(bool onlyAck, ByteCount maxSize,
                                                                                monotime::Time now, Version v,
                                                                                PathID pathID) {
  // Plans Initial, Handshake and then 1-RTT or 0-RTT, and writes only when all are planned: the
  // Initial packet is written first, but its padding depends on the total size. A 1-RTT packet
  // must come last, because a short header has no length field and nothing could be found behind
  // it. An empty optional means there was nothing to send.
  resetPayloads();
  ByteCount size = 0;
  // A pure ACK datagram holds one packet, so later levels are tried only while size is 0.
  // Otherwise more than the minimum must be left: if that were 128 and maxSize 1200, a size of
  // 1071 would pass and 1072 would not.
  auto roomForAnother = [&] { return onlyAck ? size == 0 : size < maxSize - protocol::MinCoalescedPacketSize; };

  handshake::LongHeaderSealer* initialSealer = nullptr;
  wire::ExtendedHeader initialHdr;
  bool hasInitial = false;
  if (auto s = cryptoSetup_->GetInitialSealer(); s) {
    initialSealer = *s;
    const ByteCount overhead = initialSealer->Overhead();
    hasInitial = maybeGetCryptoPacket(maxSize - overhead, protocol::EncryptionInitial, now, false, onlyAck, v,
                                      initialHdr);
    if (hasInitial) {
      size += longHeaderLen(initialHdr, payloadFor(protocol::EncryptionInitial).length, v) + overhead;
    }
  } else if (s.error() != handshake::ErrKeysDropped()) {
    // For Initial keys just the dropped state is skipped. Keys not yet available are an error
    // here, unlike at the later levels.
    return utils::Failure(s.error());
  }

  handshake::LongHeaderSealer* handshakeSealer = nullptr;
  wire::ExtendedHeader handshakeHdr;
  bool hasHandshake = false;
  if (roomForAnother()) {
    if (auto s = cryptoSetup_->GetHandshakeSealer(); s) {
      handshakeSealer = *s;
      const ByteCount overhead = handshakeSealer->Overhead();
      hasHandshake = maybeGetCryptoPacket(maxSize - size - overhead, protocol::EncryptionHandshake, now, false,
                                          onlyAck, v, handshakeHdr);
      if (hasHandshake) {
        size += longHeaderLen(handshakeHdr, payloadFor(protocol::EncryptionHandshake).length, v) + overhead;
      }
    } else if (!skippableKeyError(s.error())) {
      return utils::Failure(s.error());
    }
  }

  handshake::ShortHeaderSealer* oneRTTSealer = nullptr;
  shortHeaderPlan oneRTT;
  handshake::LongHeaderSealer* zeroRTTSealer = nullptr;
  wire::ExtendedHeader zeroRTTHdr;
  payload& oneRTTPayload = payloadFor(protocol::Encryption1RTT);
  payload& zeroRTTPayload = payloadFor(protocol::Encryption0RTT);
  if (roomForAnother()) {
    if (auto s = cryptoSetup_->Get1RTTSealer(); s) {
      oneRTTSealer = *s;
      oneRTT.kp = oneRTTSealer->KeyPhase();
      oneRTT.connID = getDestConnID_();
      std::tie(oneRTT.pn, oneRTT.pnLen) = pnManager_->PeekPacketNumber(pathID, protocol::Encryption1RTT);
      const ByteCount overhead = oneRTTSealer->Overhead();
      maybeGetAppDataPacket(oneRTTPayload, maxSize - size - oneRTT.headerLen() - overhead, onlyAck, true, now, v,
                            pathID);
      if (!oneRTTPayload.empty()) size += shortHeaderLen(oneRTT.connID, oneRTT.pnLen, oneRTTPayload.length) + overhead;
    } else if (!skippableKeyError(s.error())) {
      return utils::Failure(s.error());
    } else if (perspective_ == protocol::PerspectiveClient && !onlyAck) {
      // Reached only when 1-RTT keys are missing, so a datagram doesn't mix 0-RTT with 1-RTT. A
      // pure ACK call is kept out, because 0-RTT packets can't carry ACKs.
      if (auto z = cryptoSetup_->Get0RTTSealer(); z) {
        zeroRTTSealer = *z;
        zeroRTTHdr = getLongHeader(protocol::Encryption0RTT, v);
        const ByteCount overhead = zeroRTTSealer->Overhead();
        maybeGetAppDataPacket(zeroRTTPayload, maxSize - size - zeroRTTHdr.GetLength(v) - overhead, false, false, now,
                              v, protocol::InvalidPathID);
        if (!zeroRTTPayload.empty()) size += longHeaderLen(zeroRTTHdr, zeroRTTPayload.length, v) + overhead;
      } else if (!skippableKeyError(z.error())) {
        return utils::Failure(z.error());
      }
    }
  }

  const bool has1RTT = oneRTTSealer != nullptr && !oneRTTPayload.empty();
  const bool has0RTT = zeroRTTSealer != nullptr && !zeroRTTPayload.empty();
  if (!hasInitial && !hasHandshake && !has1RTT && !has0RTT) return std::optional<coalescedPacket>();

  coalescedPacket packet;
  // Taken only once there is something to write, so an empty result doesn't touch the pool. If a
  // later append fails, destroying packet gives the buffer back.
  packet.buffer = PacketBufferRef::New();
  packet.longHdrPackets.reserve(3);
  if (hasInitial) {
    payload& pl = payloadFor(protocol::EncryptionInitial);
    auto p = appendLongHeaderPacket(*packet.buffer, initialHdr, pl, initialPaddingLen(pl.frames, size, maxSize),
                                    protocol::EncryptionInitial, *initialSealer, v);
    if (!p) return utils::Failure(p.error());
    packet.longHdrPackets.push_back(std::move(*p));
  }
  if (hasHandshake) {
    auto p = appendLongHeaderPacket(*packet.buffer, handshakeHdr, payloadFor(protocol::EncryptionHandshake), 0,
                                    protocol::EncryptionHandshake, *handshakeSealer, v);
    if (!p) return utils::Failure(p.error());
    packet.longHdrPackets.push_back(std::move(*p));
  }
  if (has0RTT) {
    auto p = appendLongHeaderPacket(*packet.buffer, zeroRTTHdr, zeroRTTPayload, 0, protocol::Encryption0RTT,
                                    *zeroRTTSealer, v);
    if (!p) return utils::Failure(p.error());
    packet.longHdrPackets.push_back(std::move(*p));
  } else if (has1RTT) {
    auto p = appendShortHeaderPacket(*packet.buffer, oneRTT, oneRTTPayload, 0, maxSize, *oneRTTSealer, false, pathID,
                                     v);
    if (!p) return utils::Failure(p.error());
    packet.shortHdrPacket = std::move(*p);
  }
  return std::optional<coalescedPacket>(std::move(packet));
}

// Writes one 1-RTT packet behind whatever buf already holds, so repeated calls can fill a large
// buffer. maxSize limits the packet, not the buffer. With nothing to send it returns
// errNothingToPack and leaves buf as it was.
utils::Result<shortHeaderPacket> packetPacker::AppendPacket(packetBuffer& buf, ByteCount maxSize, monotime::Time now,
                                                            Version v, PathID pathID) {
  return appendPacket(buf, false, maxSize, now, v, pathID);
}

utils::Result<packedShortHeaderPacket> packetPacker::PackAckOnlyPacket(ByteCount maxSize, monotime::Time now,
                                                                       Version v, PathID pathID) {
  packedShortHeaderPacket packed;
  packed.Buffer = PacketBufferRef::New();
  auto p = appendPacket(*packed.Buffer, true, maxSize, now, v, pathID);
  if (!p) return utils::Failure(p.error());
  packed.Packet = std::move(*p);
  return packed;
}

utils::Result<shortHeaderPacket> packetPacker::appendPacket(packetBuffer& buf, bool onlyAck, ByteCount maxSize,
                                                            monotime::Time now, Version v, PathID pathID) {
  resetPayloads();
  auto s = cryptoSetup_->Get1RTTSealer();
  if (!s) return utils::Failure(s.error());
  handshake::ShortHeaderSealer& sealer = **s;
  shortHeaderPlan plan;
  std::tie(plan.pn, plan.pnLen) = pnManager_->PeekPacketNumber(pathID, protocol::Encryption1RTT);
  plan.connID = getDestConnID_();
  payload& pl = payloadFor(protocol::Encryption1RTT);
  // With maxSize 1200, an 11-byte header and a 16-byte tag, 1200 - 11 - 16 = 1173 bytes are left
  // for frames.
  maybeGetAppDataPacket(pl, maxSize - plan.headerLen() - sealer.Overhead(), onlyAck, true, now, v, pathID);
  if (pl.empty()) return utils::Failure(errNothingToPack());
  plan.kp = sealer.KeyPhase();
  return appendShortHeaderPacket(buf, plan, pl, 0, maxSize, sealer, false, pathID, v);
}

// ---------------------------------------------------------------------------
// Probe packets.

utils::Result<std::optional<coalescedPacket>> packetPacker::PackPTOProbePacket(EncryptionLevel level,
                                                                               ByteCount maxSize, bool addPingIfEmpty,
                                                                               monotime::Time now, Version v,
                                                                               PathID pathID) {
  // Packs a probe for one level and coalesces nothing with it. Here missing keys are returned as
  // an error, not skipped, as there is no other level to fall back on. 0-RTT is not accepted and
  // is fatal.
  resetPayloads();
  if (level == protocol::Encryption1RTT) return packPTOProbePacket1RTT(maxSize, addPingIfEmpty, now, v, pathID);

  utils::Result<handshake::LongHeaderSealer*> s = utils::Failure(handshake::ErrKeysDropped());
  switch (level) {
    case protocol::EncryptionInitial:
      s = cryptoSetup_->GetInitialSealer();
      break;
    case protocol::EncryptionHandshake:
      s = cryptoSetup_->GetHandshakeSealer();
      break;
    default:
      utils::Fatal("unknown encryption level");
  }
  if (!s) return utils::Failure(s.error());
  handshake::LongHeaderSealer& sealer = **s;
  const ByteCount overhead = sealer.Overhead();
  wire::ExtendedHeader hdr;
  if (!maybeGetCryptoPacket(maxSize - overhead, level, now, addPingIfEmpty, false, v, hdr)) {
    return std::optional<coalescedPacket>();
  }
  payload& pl = payloadFor(level);
  const ByteCount size = longHeaderLen(hdr, pl.length, v) + overhead;
  const ByteCount padding = level == protocol::EncryptionInitial ? initialPaddingLen(pl.frames, size, maxSize) : 0;
  coalescedPacket packet;
  packet.buffer = PacketBufferRef::New();
  auto p = appendLongHeaderPacket(*packet.buffer, hdr, pl, padding, level, sealer, v);
  if (!p) return utils::Failure(p.error());
  packet.longHdrPackets.push_back(std::move(*p));
  return std::optional<coalescedPacket>(std::move(packet));
}

// Relies on PackPTOProbePacket having reset the payloads. It plans like appendPacket, but an empty
// payload turns into a PING or an empty optional instead of errNothingToPack.
utils::Result<std::optional<coalescedPacket>> packetPacker::packPTOProbePacket1RTT(ByteCount maxSize,
                                                                                   bool addPingIfEmpty,
                                                                                   monotime::Time now, Version v,
                                                                                   PathID pathID) {
  auto s = cryptoSetup_->Get1RTTSealer();
  if (!s) return utils::Failure(s.error());
  handshake::ShortHeaderSealer& sealer = **s;
  shortHeaderPlan plan;
  plan.kp = sealer.KeyPhase();
  plan.connID = getDestConnID_();
  std::tie(plan.pn, plan.pnLen) = pnManager_->PeekPacketNumber(pathID, protocol::Encryption1RTT);
  payload& pl = payloadFor(protocol::Encryption1RTT);
  maybeGetAppDataPacket(pl, maxSize - sealer.Overhead() - plan.headerLen(), false, true, now, v, pathID);
  if (pl.empty()) {
    if (!addPingIfEmpty) return std::optional<coalescedPacket>();
    pl.frames.push_back({ping_, emptyHandler()});
    pl.length = ping_->Length(v);
  }
  coalescedPacket packet;
  packet.buffer = PacketBufferRef::New();
  auto p = appendShortHeaderPacket(*packet.buffer, plan, pl, 0, maxSize, sealer, false, pathID, v);
  if (!p) return utils::Failure(p.error());
  packet.shortHdrPacket = std::move(*p);
  return std::optional<coalescedPacket>(std::move(packet));
}

// Sends the caller's frame padded to size, to learn whether the path carries datagrams that large.
// No ACK or data is added. The probe flag lifts the packet size check, so size must fit the buffer
// by itself.
utils::Result<packedShortHeaderPacket> packetPacker::PackMTUProbePacket(const ackhandler::Frame& ping, ByteCount size,
                                                                        Version v, PathID pathID) {
  resetPayloads();
  payload& pl = payloadFor(protocol::Encryption1RTT);
  pl.frames.push_back(ping);
  pl.length = ping.WireFrame->Length(v);
  packedShortHeaderPacket packed;
  packed.Buffer = PacketBufferRef::New();
  auto s = cryptoSetup_->Get1RTTSealer();
  if (!s) return utils::Failure(s.error());
  handshake::ShortHeaderSealer& sealer = **s;
  shortHeaderPlan plan;
  plan.connID = getDestConnID_();
  std::tie(plan.pn, plan.pnLen) = pnManager_->PeekPacketNumber(pathID, protocol::Encryption1RTT);
  plan.kp = sealer.KeyPhase();
  // For size 1400, an 11-byte header, a 1-byte PING and a 16-byte tag, shortHeaderLen gives 13 and
  // padding is 1400 - 29 = 1371. appendShortHeaderPacket adds the one byte that the minimum needs,
  // and 11 + 1 + 1372 + 16 is 1400 again.
  const ByteCount padding = size - (shortHeaderLen(plan.connID, plan.pnLen, pl.length) + sealer.Overhead());
  auto p = appendShortHeaderPacket(*packed.Buffer, plan, pl, std::max<ByteCount>(padding, 0), size, sealer, true,
                                   pathID, v);
  if (!p) return utils::Failure(p.error());
  packed.Packet = std::move(*p);
  return packed;
}

// The caller supplies the connection ID, because a probed path may use a different one from
// getDestConnID_. Only the given frames are sent; ACKs and queued data stay where they are.
utils::Result<packedShortHeaderPacket> packetPacker::PackPathProbePacket(const protocol::ConnectionID& connID,
                                                                         std::span<const ackhandler::Frame> frames,
                                                                         Version v, PathID pathID) {
  resetPayloads();
  shortHeaderPlan plan;
  plan.connID = connID;
  std::tie(plan.pn, plan.pnLen) = pnManager_->PeekPacketNumber(pathID, protocol::Encryption1RTT);
  packedShortHeaderPacket packed;
  packed.Buffer = PacketBufferRef::New();
  auto s = cryptoSetup_->Get1RTTSealer();
  if (!s) return utils::Failure(s.error());
  handshake::ShortHeaderSealer& sealer = **s;
  payload& pl = payloadFor(protocol::Encryption1RTT);
  for (const ackhandler::Frame& f : frames) {
    pl.frames.push_back(f);
    pl.length += f.WireFrame->Length(v);
  }
  plan.kp = sealer.KeyPhase();
  // An 11-byte header, a 9-byte PATH_CHALLENGE and a 16-byte tag make 36, so padding is 1164.
  // Frames too big for 1200 bytes give a negative value, which is raised to 0, and the size check
  // in appendShortHeaderPacket then fails the call.
  const ByteCount padding =
      pathProbePacketSize - (shortHeaderLen(plan.connID, plan.pnLen, pl.length) + sealer.Overhead());
  auto p = appendShortHeaderPacket(*packed.Buffer, plan, pl, std::max<ByteCount>(padding, 0), pathProbePacketSize,
                                   sealer, false, pathID, v);
  if (!p) return utils::Failure(p.error());
  packed.Packet = std::move(*p);
  packed.Packet.IsPathProbePacket = true;
  return packed;
}

// ---------------------------------------------------------------------------
// CONNECTION_CLOSE packets.

utils::Result<coalescedPacket> packetPacker::PackConnectionClose(const qerr::TransportError& e, ByteCount maxSize,
                                                                 Version v) {
  // TLS alerts go out without text: the text could tell an observer more
  // about the handshake than the alert number does (RFC 9001 section 4.8).
  static const std::string noReason;
  const std::string& reason = qerr::IsCryptoError(e.ErrorCode) ? noReason : e.ErrorMessage;
  return packConnectionClose(false, e.ErrorCode, e.FrameType, reason, maxSize, v);
}

utils::Result<coalescedPacket> packetPacker::PackApplicationClose(const qerr::ApplicationError& e, ByteCount maxSize,
                                                                  Version v) {
  // The application form of CONNECTION_CLOSE has no frame type field, hence the 0.
  return packConnectionClose(true, e.ErrorCode, 0, e.ErrorMessage, maxSize, v);
}

utils::Result<coalescedPacket> packetPacker::packConnectionClose(bool isApplicationError, uint64_t errorCode,
                                                                 uint64_t frameType, const std::string& reason,
                                                                 ByteCount maxSize, Version v) {
  // Puts a close into the datagram for each level with usable keys, since the peer may not yet be
  // able to read the highest one. The first loop plans, the second shortens reason phrases and the
  // last writes. Cutting and Initial padding both depend on the total size, so no packet can be
  // written earlier.
  resetPayloads();
  // present is set last. A level skipped for its keys may already have a frame but has no sealer,
  // so size must be called only on present plans, where exactly one sealer is set.
  struct levelPlan {
    EncryptionLevel level{};
    bool present = false;
    std::shared_ptr<wire::ConnectionCloseFrame> frame;
    handshake::LongHeaderSealer* longSealer = nullptr;
    handshake::ShortHeaderSealer* shortSealer = nullptr;
    wire::ExtendedHeader hdr;
    shortHeaderPlan shortPlan;

    ByteCount size(Version ver) const {
      const ByteCount n = frame->Length(ver);
      if (shortSealer != nullptr) return shortHeaderLen(shortPlan.connID, shortPlan.pnLen, n) + shortSealer->Overhead();
      return longHeaderLen(hdr, n, ver) + longSealer->Overhead();
    }
  };
  std::array<levelPlan, 4> plans;
  const EncryptionLevel levels[] = {protocol::EncryptionInitial, protocol::EncryptionHandshake,
                                    protocol::Encryption0RTT, protocol::Encryption1RTT};
  for (size_t i = 0; i < plans.size(); ++i) {
    levelPlan& lp = plans[i];
    lp.level = levels[i];
    if (lp.level == protocol::Encryption0RTT && perspective_ == protocol::PerspectiveServer) continue;
    // Before the handshake is done, the peer may not know the application
    // protocol: send a plain APPLICATION_ERROR (RFC 9000 section 10.2.3).
    if (isApplicationError &&
        (lp.level == protocol::EncryptionInitial || lp.level == protocol::EncryptionHandshake)) {
      lp.frame = std::make_shared<wire::ConnectionCloseFrame>(false, qerr::ApplicationErrorErrorCode, 0, "");
    } else {
      lp.frame = std::make_shared<wire::ConnectionCloseFrame>(isApplicationError, errorCode, frameType, reason);
    }
    // The breaks below leave only the switch. err carries the result to one shared test, which
    // skips the level or ends the call.
    utils::Error err;
    switch (lp.level) {
      case protocol::EncryptionInitial:
      case protocol::EncryptionHandshake:
      case protocol::Encryption0RTT: {
        auto s = lp.level == protocol::EncryptionInitial     ? cryptoSetup_->GetInitialSealer()
                 : lp.level == protocol::EncryptionHandshake ? cryptoSetup_->GetHandshakeSealer()
                                                             : cryptoSetup_->Get0RTTSealer();
        if (!s) {
          err = s.error();
          break;
        }
        lp.longSealer = *s;
        lp.hdr = getLongHeader(lp.level, v);
        break;
      }
      case protocol::Encryption1RTT: {
        auto s = cryptoSetup_->Get1RTTSealer();
        if (!s) {
          err = s.error();
          break;
        }
        lp.shortSealer = *s;
        lp.shortPlan.kp = lp.shortSealer->KeyPhase();
        lp.shortPlan.connID = getDestConnID_();
        // The path ID must be the one passed to appendShortHeaderPacket below, as peeking on one
        // path and popping on another could give different numbers.
        std::tie(lp.shortPlan.pn, lp.shortPlan.pnLen) =
            pnManager_->PeekPacketNumber(protocol::InvalidPathID, protocol::Encryption1RTT);
        break;
      }
    }
    if (err) {
      if (skippableKeyError(err)) continue;
      return utils::Failure(err);
    }
    lp.present = true;
  }

  auto plannedSize = [&] {
    ByteCount size = 0;
    for (const levelPlan& lp : plans) {
      if (lp.present) size += lp.size(v);
    }
    return size;
  };
  // A reason phrase too long for the datagram is cut, never the close: the
  // peer must learn that the connection ended. Each round takes an equal
  // share of the excess from every phrase; the varint of the phrase length
  // only shrinks, so the rounds end.
  ByteCount size = plannedSize();
  while (size > maxSize) {
    ByteCount withReason = 0;
    for (const levelPlan& lp : plans) {
      if (lp.present && !lp.frame->ReasonPhrase.empty()) ++withReason;
    }
    // With no text left to cut, the size can't shrink further and the division below would be by
    // zero.
    if (withReason == 0) break;
    // Rounded up, so each round removes something: 10 bytes too many over 3 phrases give (10 + 2)
    // / 3 = 4 bytes from each.
    const ByteCount cut = (size - maxSize + withReason - 1) / withReason;
    for (levelPlan& lp : plans) {
      if (!lp.present || lp.frame->ReasonPhrase.empty()) continue;
      std::string& r = lp.frame->ReasonPhrase;
      // With a cut of 20, a 50-byte phrase keeps at most 30 bytes and a 15-byte one is emptied.
      // The latter gives less than its share, so another round may be needed. utf8Prefix may also
      // take a few bytes more than asked.
      const size_t keep = static_cast<ByteCount>(r.size()) > cut ? r.size() - static_cast<size_t>(cut) : 0;
      r.resize(utf8Prefix(r, keep));
    }
    size = plannedSize();
  }

  coalescedPacket packet;
  packet.buffer = PacketBufferRef::New();
  packet.longHdrPackets.reserve(3);
  for (levelPlan& lp : plans) {
    if (!lp.present) continue;
    payload& pl = payloadFor(lp.level);
    // The same frame object that plannedSize measured, with its phrase already cut, so the length
    // taken next is the final one.
    pl.frames.push_back({lp.frame, nullptr});
    pl.length = lp.frame->Length(v);
    if (lp.shortSealer != nullptr) {
      auto p = appendShortHeaderPacket(*packet.buffer, lp.shortPlan, pl, 0, maxSize, *lp.shortSealer, false,
                                       protocol::InvalidPathID, v);
      if (!p) return utils::Failure(p.error());
      packet.shortHdrPacket = std::move(*p);
      continue;
    }
    // CONNECTION_CLOSE is not ack-eliciting, so a server's close gets no padding here, while a
    // client's is filled up to maxSize.
    const ByteCount padding =
        lp.level == protocol::EncryptionInitial ? initialPaddingLen(pl.frames, size, maxSize) : 0;
    auto p = appendLongHeaderPacket(*packet.buffer, lp.hdr, pl, padding, lp.level, *lp.longSealer, v);
    if (!p) return utils::Failure(p.error());
    packet.longHdrPackets.push_back(std::move(*p));
  }
  return packet;
}

// ---------------------------------------------------------------------------
// Writing and sealing.

utils::Result<longHeaderPacket> packetPacker::appendLongHeaderPacket(packetBuffer& buf, wire::ExtendedHeader& hdr,
                                                                     payload& pl, ByteCount padding,
                                                                     EncryptionLevel level,
                                                                     handshake::LongHeaderSealer& sealer, Version v) {
  const ByteCount pnLen = hdr.PacketNumberLen;
  // A 2-byte number with a 1-byte payload lacks 4 - 2 - 1 = 1 byte, without which the header
  // protection sample would run past the packet.
  if (pl.length < minPNPlusPayload - pnLen) padding += minPNPlusPayload - pnLen - pl.length;
  const ByteCount overhead = sealer.Overhead();
  // Length counts everything behind the field: in that example 1 + 2 + 16 + 1 = 20. It must be set
  // before the header is written, and padding must be final by then.
  hdr.Length = pl.length + pnLen + overhead + padding;

  // The writer continues behind packets already in buf, so the offsets for sealing are taken
  // relative to start.
  utils::ByteWriter w(buf.Storage(), buf.Len());
  const size_t start = w.Len();
  if (utils::Error err = hdr.Append(w, v)) return utils::Failure(err);
  const size_t payloadOffset = w.Len() - start;
  if (utils::Error err = appendPacketPayload(w, pl, padding, v)) return utils::Failure(err);
  w.Extend(static_cast<size_t>(overhead));
  sealPacket(w.Bytes().subspan(start), payloadOffset, hdr.PacketNumber, hdr.PacketNumberLen, sealer);

  // Consumed only after sealing, so an error while writing leaves the number for the next packet.
  const PacketNumber popped = pnManager_->PopPacketNumber(protocol::InvalidPathID, level);
  if (popped != hdr.PacketNumber) return utils::Failure(pnMismatch(hdr.PacketNumber, popped));
  // Until this call the new bytes are not part of the datagram; after any failure above, buf still
  // has its old length.
  buf.SetLen(w.Len());

  longHeaderPacket p;
  p.header = hdr;
  p.ack = pl.ack;
  p.frames = pl.frames;
  p.streamFrames = pl.streamFrames;
  p.length = static_cast<ByteCount>(w.Len() - start);
  return p;
}

utils::Result<shortHeaderPacket> packetPacker::appendShortHeaderPacket(packetBuffer& buf, const shortHeaderPlan& plan,
                                                                       payload& pl, ByteCount padding,
                                                                       ByteCount maxPacketSize,
                                                                       handshake::ShortHeaderSealer& sealer,
                                                                       bool isMTUProbePacket, PathID pathID,
                                                                       Version v) {
  if (const ByteCount grow = minPNPlusPayload - plan.pnLen - pl.length; grow > 0) padding += grow;
  const ByteCount overhead = sealer.Overhead();
  // Checked from the plan, before a byte is written, so that an oversized
  // packet cannot run past the buffer.
  if (const ByteCount total = plan.headerLen() + pl.length + padding + overhead;
      !isMTUProbePacket && total > maxPacketSize) {
    // For example, 11 header bytes, 1180 of payload and a 16-byte tag make 1207, which fails
    // against 1200. The packet number has not been popped at this point.
    return utils::Failure(utils::Errorf("PacketPacker BUG: packet too large (%lld bytes, allowed %lld bytes)",
                                        static_cast<long long>(total), static_cast<long long>(maxPacketSize)));
  }

  utils::ByteWriter w(buf.Storage(), buf.Len());
  const size_t start = w.Len();
  if (utils::Error err = wire::AppendShortHeader(w, plan.connID, plan.pn, plan.pnLen, plan.kp)) {
    return utils::Failure(err);
  }
  const size_t payloadOffset = w.Len() - start;
  if (utils::Error err = appendPacketPayload(w, pl, padding, v)) return utils::Failure(err);
  w.Extend(static_cast<size_t>(overhead));
  sealPacket(w.Bytes().subspan(start), payloadOffset, plan.pn, plan.pnLen, sealer);

  const PacketNumber popped = pnManager_->PopPacketNumber(pathID, protocol::Encryption1RTT);
  if (popped != plan.pn) return utils::Failure(pnMismatch(plan.pn, popped));
  buf.SetLen(w.Len());

  shortHeaderPacket p;
  p.PacketNumber = plan.pn;
  p.PacketNumberLen = plan.pnLen;
  p.KeyPhase = plan.kp;
  p.Frames = pl.frames;
  p.StreamFrames = pl.streamFrames;
  p.Ack = pl.ack;
  // Counts this packet alone, tag included, and not what was in buf before it.
  p.Length = static_cast<ByteCount>(w.Len() - start);
  p.DestConnID = plan.connID;
  p.IsPathMTUProbePacket = isMTUProbePacket;
  p.PathID = pathID;
  return p;
}

// Writes the ACK, padding, control frames and then stream frames. Padding can't go last, because a
// STREAM frame may omit its length and then extends to the end of the packet. Padding is plain
// zeros, as a PADDING frame is a single zero byte.
utils::Error packetPacker::appendPacketPayload(utils::ByteWriter& w, payload& pl, ByteCount paddingLen, Version v) {
  const size_t start = w.Len();
  if (pl.ack != nullptr) {
    if (utils::Error err = pl.ack->Append(w, v)) return err;
  }
  if (paddingLen > 0) w.WriteZeros(static_cast<size_t>(paddingLen));
  // A random order of the control frames keeps observers from fingerprinting
  // the stack by its frame order.
  for (size_t i = pl.frames.size(); i > 1; --i) {
    // A Fisher-Yates shuffle: the last open position swaps with any position up to itself, which
    // gives 3 frames 3 * 2 = 6 possible orders. It reorders pl.frames itself, so the packet record
    // lists the frames as sent.
    const auto j = static_cast<size_t>(rand_.Uint64n(i));
    std::swap(pl.frames[i - 1], pl.frames[j]);
  }
  for (const ackhandler::Frame& f : pl.frames) {
    if (utils::Error err = f.WireFrame->Append(w, v)) return err;
  }
  for (const ackhandler::StreamFrame& f : pl.streamFrames) {
    if (utils::Error err = f.WireFrame->Append(w, v)) return err;
  }
  // Padding is taken off because pl.length doesn't include it. A frame whose Length disagrees with
  // what it appends is caught here, before sealing; otherwise the size limits and the long
  // header's Length field would be wrong.
  const auto written = static_cast<ByteCount>(w.Len() - start) - std::max<ByteCount>(paddingLen, 0);
  if (written != pl.length) {
    return utils::Errorf("PacketPacker BUG: payload size inconsistent (expected %lld, got %lld bytes)",
                         static_cast<long long>(pl.length), static_cast<long long>(written));
  }
  return {};
}

}  // namespace quic
