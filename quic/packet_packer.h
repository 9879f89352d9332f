// The packet packer builds every packet a connection sends: datagrams of
// coalesced long-header packets (Initial, Handshake, 0-RTT) with an optional
// 1-RTT packet behind them, single 1-RTT packets for a given path, ACK-only
// packets, probe packets and CONNECTION_CLOSE packets.
//
// For each packet it plans the payload from frame lengths (ACK first, then
// lost frames or new data), pads where RFC 9000 section 14.1 demands it,
// writes header and frames straight into a pooled buffer, seals in place and
// applies header protection. Packet numbers are peeked while planning and
// popped only once the packet is sealed, so an abandoned packet uses no
// number. The packer never chooses a path: the caller passes the path of
// every 1-RTT packet; long-header packets, their ACKs and CONNECTION_CLOSE
// packets use the default path (protocol::InvalidPathID).
//
// Results: the frame lists of a returned packet are the packer's own and
// stay valid until its next packing call (the caller registers them with
// the sent-packet handler, which copies them, before packing again); the ACK
// frame belongs to the ACK source. A returned buffer holds one reference;
// on every error the packer has already let go of the buffers it took.
//
// Errors whose text begins "PacketPacker BUG:" or "packetPacker BUG:" mark
// broken invariants of planning; the connection closes on every error the
// packer returns.
//
// Used only on the connection's event-loop thread; no locks of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quic/crypto_stream.h"
#include "quic/framer.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/handshake/interface.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/byte_writer.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/wire/frames.h"
#include "quic/internal/wire/header.h"
#include "quic/packet_buffer.h"
#include "quic/retransmission_queue.h"

namespace quic {

namespace ackhandler {
class SentPacketHandler;
class ReceivedPacketHandler;
}  // namespace ackhandler
namespace handshake {
class CryptoSetup;
}
class datagramQueue;

using protocol::PacketNumber;

// "nothing to pack": AppendPacket and PackAckOnlyPacket found nothing to
// send; the send loop stops quietly.
const utils::Error& errNothingToPack();

// The handler of the PING that a probe carries when it has nothing else to
// say: acknowledged or lost, nothing happens, so the PING is never sent again.
ackhandler::FrameHandler* emptyHandler();

// The sealers of the four levels. Errors: handshake::ErrKeysNotYetAvailable,
// handshake::ErrKeysDropped.
class sealingManager {
 public:
  virtual ~sealingManager() = default;
  [[nodiscard]] virtual utils::Result<handshake::LongHeaderSealer*> Get0RTTSealer() = 0;
  [[nodiscard]] virtual utils::Result<handshake::ShortHeaderSealer*> Get1RTTSealer() = 0;
  [[nodiscard]] virtual utils::Result<handshake::LongHeaderSealer*> GetHandshakeSealer() = 0;
  [[nodiscard]] virtual utils::Result<handshake::LongHeaderSealer*> GetInitialSealer() = 0;
};

// Packet numbers (the sent-packet handler). Several peeks without a pop
// give the same number; the pop that follows gives it too.
class packetNumberManager {
 public:
  virtual ~packetNumberManager() = default;
  virtual std::pair<PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(protocol::PathID pathID,
                                                                              protocol::EncryptionLevel level) = 0;
  virtual PacketNumber PopPacketNumber(protocol::PathID pathID, protocol::EncryptionLevel level) = 0;
};

// ACK frames (the received-packet handler). The frame stays the source's;
// it is valid until the next call for the same level, and the packer may
// drop ranges from its end to fit it into a packet.
class ackFrameSource {
 public:
  virtual ~ackFrameSource() = default;
  virtual wire::AckFrame* GetAckFrame(protocol::EncryptionLevel level, monotime::Time now, bool onlyIfQueued,
                                      protocol::PathID pathID) = 0;
};

// DATAGRAM frames waiting to be sent (the datagram queue).
class datagramFrameSource {
 public:
  virtual ~datagramFrameSource() = default;
  // The oldest waiting frame, left in place; null when none.
  virtual std::shared_ptr<wire::DatagramFrame> Peek() = 0;
  // Removes the frame Peek returned.
  virtual void Pop() = 0;
};

// One long-header packet of a datagram.
struct longHeaderPacket {
  wire::ExtendedHeader header;  // as written, with the full packet number
  const wire::AckFrame* ack = nullptr;
  std::span<const ackhandler::Frame> frames;
  std::span<const ackhandler::StreamFrame> streamFrames;
  protocol::ByteCount length = 0;  // on the wire, AEAD tag included

  // Initial, Handshake or 0-RTT, by the packet type.
  protocol::EncryptionLevel EncryptionLevel() const;
  bool IsAckEliciting() const;
};

// One 1-RTT packet.
struct shortHeaderPacket {
  protocol::PacketNumber PacketNumber = 0;
  std::span<const ackhandler::Frame> Frames;
  std::span<const ackhandler::StreamFrame> StreamFrames;
  const wire::AckFrame* Ack = nullptr;
  protocol::ByteCount Length = 0;  // on the wire, AEAD tag included
  bool IsPathMTUProbePacket = false;
  bool IsPathProbePacket = false;
  protocol::PathID PathID = protocol::InvalidPathID;
  protocol::ConnectionID DestConnID;
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseUndefined;

  bool IsAckEliciting() const;
};

// A datagram: long-header packets in order, then possibly a 1-RTT packet.
struct coalescedPacket {
  PacketBufferRef buffer;
  std::vector<longHeaderPacket> longHdrPackets;
  std::optional<shortHeaderPacket> shortHdrPacket;

  // Whether the datagram is one 1-RTT packet and nothing else.
  bool IsOnlyShortHeaderPacket() const { return longHdrPackets.empty() && shortHdrPacket.has_value(); }
};

// A single 1-RTT packet in a buffer of its own.
struct packedShortHeaderPacket {
  shortHeaderPacket Packet;
  PacketBufferRef Buffer;
};

// What the connection holds. maxSize is the largest datagram the caller
// allows (for AppendPacket: the largest packet); it must not exceed the
// room left in the buffer written to.
class packer {
 public:
  virtual ~packer() = default;
  // Appends one 1-RTT packet for pathID behind what buf holds; buf is
  // unchanged on error. Errors: errNothingToPack (no packet number used),
  // the 1-RTT sealer's error, the write errors.
  [[nodiscard]] virtual utils::Result<shortHeaderPacket> AppendPacket(packetBuffer& buf, protocol::ByteCount maxSize,
                                                                      monotime::Time now, protocol::Version v,
                                                                      protocol::PathID pathID) = 0;
  // A 1-RTT packet holding only an ACK (and, every 20th time in a row, a
  // PING). Errors as AppendPacket.
  [[nodiscard]] virtual utils::Result<packedShortHeaderPacket> PackAckOnlyPacket(protocol::ByteCount maxSize,
                                                                                 monotime::Time now,
                                                                                 protocol::Version v,
                                                                                 protocol::PathID pathID) = 0;
  // CONNECTION_CLOSE for an application error, at every level with keys.
  // An application close at the Initial and Handshake levels goes out as
  // APPLICATION_ERROR (0x0c) without reason. The reason is shortened until
  // the datagram fits maxSize. With no keys at all: an empty buffer.
  [[nodiscard]] virtual utils::Result<coalescedPacket> PackApplicationClose(const qerr::ApplicationError& e,
                                                                            protocol::ByteCount maxSize,
                                                                            protocol::Version v) = 0;
  // The next datagram, or none when nothing is to be sent. onlyAck: only
  // ACK frames, and at most one packet.
  [[nodiscard]] virtual utils::Result<std::optional<coalescedPacket>> PackCoalescedPacket(bool onlyAck,
                                                                                          protocol::ByteCount maxSize,
                                                                                          monotime::Time now,
                                                                                          protocol::Version v,
                                                                                          protocol::PathID pathID) = 0;
  // CONNECTION_CLOSE for a transport error, as PackApplicationClose. Crypto
  // errors (0x100 to 0x1ff) go out without reason.
  [[nodiscard]] virtual utils::Result<coalescedPacket> PackConnectionClose(const qerr::TransportError& e,
                                                                           protocol::ByteCount maxSize,
                                                                           protocol::Version v) = 0;
  // A 1-RTT packet of exactly `size` bytes carrying `ping` (the MTU
  // discoverer's PING with its handler). Not limited to the usual size.
  [[nodiscard]] virtual utils::Result<packedShortHeaderPacket> PackMTUProbePacket(const ackhandler::Frame& ping,
                                                                                  protocol::ByteCount size,
                                                                                  protocol::Version v,
                                                                                  protocol::PathID pathID) = 0;
  // A probe after a probe timeout: one packet of level (Initial, Handshake
  // or 1-RTT; any other level is a broken invariant), or none when there is
  // nothing to send and addPingIfEmpty is false. Key errors are returned,
  // ErrKeysDropped included.
  [[nodiscard]] virtual utils::Result<std::optional<coalescedPacket>> PackPTOProbePacket(
      protocol::EncryptionLevel level, protocol::ByteCount maxSize, bool addPingIfEmpty, monotime::Time now,
      protocol::Version v, protocol::PathID pathID) = 0;
  // A 1-RTT packet of exactly 1200 bytes to connID carrying `frames` (a
  // PATH_CHALLENGE and/or PATH_RESPONSE with their handlers).
  [[nodiscard]] virtual utils::Result<packedShortHeaderPacket> PackPathProbePacket(
      const protocol::ConnectionID& connID, std::span<const ackhandler::Frame> frames, protocol::Version v,
      protocol::PathID pathID) = 0;
  // The token of all later Initial packets.
  virtual void SetToken(std::vector<uint8_t> token) = 0;
};

class packetPacker final : public packer {
 public:
  // Every collaborator must outlive the packer; datagrams may be null. The
  // generator behind the frame shuffle is seeded from the secure source.
  packetPacker(protocol::ConnectionID srcConnID, std::function<protocol::ConnectionID()> getDestConnID,
               cryptoStream* initialStream, cryptoStream* handshakeStream, packetNumberManager* pnManager,
               retransmissionQueue* retransmissionQueue, sealingManager* cryptoSetup, frameSource* framer,
               ackFrameSource* acks, datagramFrameSource* datagrams, protocol::Perspective perspective);
  ~packetPacker() override;
  packetPacker(const packetPacker&) = delete;
  packetPacker& operator=(const packetPacker&) = delete;

  utils::Result<shortHeaderPacket> AppendPacket(packetBuffer& buf, protocol::ByteCount maxSize, monotime::Time now,
                                                protocol::Version v, protocol::PathID pathID) override;
  utils::Result<packedShortHeaderPacket> PackAckOnlyPacket(protocol::ByteCount maxSize, monotime::Time now,
                                                           protocol::Version v, protocol::PathID pathID) override;
  utils::Result<coalescedPacket> PackApplicationClose(const qerr::ApplicationError& e, protocol::ByteCount maxSize,
                                                      protocol::Version v) override;
  utils::Result<std::optional<coalescedPacket>> PackCoalescedPacket(bool onlyAck, protocol::ByteCount maxSize,
                                                                    monotime::Time now, protocol::Version v,
                                                                    protocol::PathID pathID) override;
  utils::Result<coalescedPacket> PackConnectionClose(const qerr::TransportError& e, protocol::ByteCount maxSize,
                                                     protocol::Version v) override;
  utils::Result<packedShortHeaderPacket> PackMTUProbePacket(const ackhandler::Frame& ping, protocol::ByteCount size,
                                                            protocol::Version v, protocol::PathID pathID) override;
  utils::Result<std::optional<coalescedPacket>> PackPTOProbePacket(protocol::EncryptionLevel level,
                                                                   protocol::ByteCount maxSize, bool addPingIfEmpty,
                                                                   monotime::Time now, protocol::Version v,
                                                                   protocol::PathID pathID) override;
  utils::Result<packedShortHeaderPacket> PackPathProbePacket(const protocol::ConnectionID& connID,
                                                             std::span<const ackhandler::Frame> frames,
                                                             protocol::Version v, protocol::PathID pathID) override;
  void SetToken(std::vector<uint8_t> token) override { token_ = std::move(token); }

 private:
  friend std::unique_ptr<packetPacker> newPacketPacker(
      protocol::ConnectionID, std::function<protocol::ConnectionID()>, initialCryptoStream&, cryptoStream&,
      ackhandler::SentPacketHandler&, retransmissionQueue&, handshake::CryptoSetup&, frameSource&,
      ackhandler::ReceivedPacketHandler&, datagramQueue*, protocol::Perspective);
  struct connectionSources;

  // The frames planned for one packet. One per encryption level, reused
  // from call to call so that planning allocates nothing once warm.
  struct payload {
    std::vector<ackhandler::Frame> frames;
    std::vector<ackhandler::StreamFrame> streamFrames;
    wire::AckFrame* ack = nullptr;
    protocol::ByteCount length = 0;  // all frames together

    bool empty() const { return ack == nullptr && frames.empty() && streamFrames.empty(); }
    void reset() {
      frames.clear();
      streamFrames.clear();
      ack = nullptr;
      length = 0;
    }
  };

  // Where a planned 1-RTT packet goes.
  struct shortHeaderPlan {
    protocol::ConnectionID connID;
    PacketNumber pn = 0;
    protocol::PacketNumberLen pnLen = 0;
    protocol::KeyPhaseBit kp = protocol::KeyPhaseUndefined;
    protocol::ByteCount headerLen() const { return 1 + static_cast<protocol::ByteCount>(connID.Len()) + pnLen; }
  };

  payload& payloadFor(protocol::EncryptionLevel level);
  void resetPayloads();
  cryptoStream* cryptoStreamFor(protocol::EncryptionLevel level) const;

  wire::ExtendedHeader getLongHeader(protocol::EncryptionLevel level, protocol::Version v);
  // Plans an Initial or Handshake payload; false when there is no packet.
  bool maybeGetCryptoPacket(protocol::ByteCount room, protocol::EncryptionLevel level, monotime::Time now,
                            bool addPingIfEmpty, bool onlyAck, protocol::Version v, wire::ExtendedHeader& hdr);
  // Plans a 0-RTT or 1-RTT payload into pl (which may stay empty).
  void maybeGetAppDataPacket(payload& pl, protocol::ByteCount room, bool onlyAck, bool ackAllowed,
                             monotime::Time now, protocol::Version v, protocol::PathID pathID);
  void composeNextPacket(payload& pl, protocol::ByteCount room, bool onlyAck, bool ackAllowed, monotime::Time now,
                         protocol::Version v, protocol::PathID pathID);
  // The 1-RTT packet behind a peeked number, for AppendPacket and
  // PackAckOnlyPacket.
  utils::Result<shortHeaderPacket> appendPacket(packetBuffer& buf, bool onlyAck, protocol::ByteCount maxSize,
                                                monotime::Time now, protocol::Version v, protocol::PathID pathID);
  utils::Result<std::optional<coalescedPacket>> packPTOProbePacket1RTT(protocol::ByteCount maxSize,
                                                                       bool addPingIfEmpty, monotime::Time now,
                                                                       protocol::Version v, protocol::PathID pathID);
  utils::Result<coalescedPacket> packConnectionClose(bool isApplicationError, uint64_t errorCode, uint64_t frameType,
                                                     const std::string& reason, protocol::ByteCount maxSize,
                                                     protocol::Version v);

  // Padding of an Initial packet in a datagram of `size` planned bytes.
  protocol::ByteCount initialPaddingLen(std::span<const ackhandler::Frame> frames, protocol::ByteCount size,
                                        protocol::ByteCount maxSize) const;

  utils::Result<longHeaderPacket> appendLongHeaderPacket(packetBuffer& buf, wire::ExtendedHeader& hdr,
                                                         payload& pl, protocol::ByteCount padding,
                                                         protocol::EncryptionLevel level,
                                                         handshake::LongHeaderSealer& sealer, protocol::Version v);
  utils::Result<shortHeaderPacket> appendShortHeaderPacket(packetBuffer& buf, const shortHeaderPlan& plan,
                                                           payload& pl, protocol::ByteCount padding,
                                                           protocol::ByteCount maxPacketSize,
                                                           handshake::ShortHeaderSealer& sealer,
                                                           bool isMTUProbePacket, protocol::PathID pathID,
                                                           protocol::Version v);
  // Writes ACK, padding, the other frames in random order and the STREAM
  // frames.
  utils::Error appendPacketPayload(utils::ByteWriter& w, payload& pl, protocol::ByteCount paddingLen,
                                   protocol::Version v);

  protocol::ConnectionID srcConnID_;
  std::function<protocol::ConnectionID()> getDestConnID_;
  protocol::Perspective perspective_;
  cryptoStream* initialStream_;
  cryptoStream* handshakeStream_;
  std::vector<uint8_t> token_;
  packetNumberManager* pnManager_;
  frameSource* framer_;
  ackFrameSource* acks_;
  datagramFrameSource* datagramQueue_;
  retransmissionQueue* retransmissionQueue_;
  sealingManager* cryptoSetup_;
  utils::PCG rand_;
  int numNonAckElicitingAcks_ = 0;

  std::array<payload, 4> payloads_;
  wire::FramePtr ping_;
  // The adapters made by newPacketPacker, if it made this packer.
  std::unique_ptr<connectionSources> sources_;
};

// The packer of a connection, over its collaborators as they are: the
// crypto set-up as sealer source, the sent-packet handler as packet-number
// source, the received-packet handler as ACK source, and the datagram queue
// (may be null). All must outlive the packer.
std::unique_ptr<packetPacker> newPacketPacker(protocol::ConnectionID srcConnID,
                                              std::function<protocol::ConnectionID()> getDestConnID,
                                              initialCryptoStream& initialStream, cryptoStream& handshakeStream,
                                              ackhandler::SentPacketHandler& pnManager,
                                              retransmissionQueue& retransmissionQueue,
                                              handshake::CryptoSetup& cryptoSetup, frameSource& framer,
                                              ackhandler::ReceivedPacketHandler& acks, datagramQueue* datagrams,
                                              protocol::Perspective perspective);

}  // namespace quic
