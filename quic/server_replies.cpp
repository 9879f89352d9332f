// The server's replies without a connection: Retry, the error Initials of
// INVALID_TOKEN and CONNECTION_REFUSED, and version negotiation. The run
// loop queues them; the reply thread builds each one in place in a pooled
// buffer and writes it from the local address the client's datagram came
// to.
#include <cstring>

#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/handshake/retry.h"
#include "quic/internal/utils/byte_writer.h"
#include "quic/internal/wire/frames.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/packet_buffer.h"
#include "quic/packet_unpacker.h"
#include "quic/qlog/event.h"
#include "quic/qlog/frame.h"
#include "quic/server.h"

namespace quic {

namespace {

// Header protection samples 16 bytes starting 4 bytes after the start of the
// packet number (RFC 9001 section 5.4.2).
constexpr size_t hpSampleOffset = 4;
constexpr size_t hpSampleLen = 16;
// With a four-byte packet number the sample starts exactly at the payload. A four-byte
// CONNECTION_CLOSE and its 16-byte tag leave 20 bytes there, enough for the 16-byte sample without
// padding.
constexpr protocol::PacketNumberLen errorPacketNumberLen = protocol::PacketNumberLen4;

// The client's Initial header as the header log shows it.
void logHeader(const utils::Logger& logger, const wire::Header& hdr) {
  // Leaves before the header is copied, so the copy into an ExtendedHeader, which has the Log
  // method, costs nothing when debug logging is off.
  if (!logger.Debug()) return;
  wire::ExtendedHeader eh;
  static_cast<wire::Header&>(eh) = hdr;
  eh.Log(logger);
}

}  // namespace

// Body of the reply thread. It sleeps until a wake bit arrives and then empties the four queues in
// turn, because one wake may stand for several queued packets.
void baseServer::runSendQueue() {
  for (;;) {
    const uint64_t bits = replyWakes_.Wait();
    // Stopping is tested before any queue is read, so packets still waiting at that point are not
    // answered; the Clear calls below discard them.
    if ((bits & bitStopReplies) != 0 || running_.IsSet()) break;
    while (auto p = retryQueue_.TryPop()) sendRetry(std::move(*p));
    while (auto p = connectionRefusedQueue_.TryPop()) sendConnectionRefused(std::move(*p));
    while (auto p = invalidTokenQueue_.TryPop()) sendInvalidToken(std::move(*p));
    while (auto p = versionNegotiationQueue_.TryPop()) maybeSendVersionNegotiation(std::move(*p));
  }
  retryQueue_.Clear();
  connectionRefusedQueue_.Clear();
  invalidTokenQueue_.Clear();
  versionNegotiationQueue_.Clear();
}

// Keeps no state for the client. The token ties together its address, the destination ID it first
// chose and the new server ID, so a later Initial that echoes the token brings all of this back.
void baseServer::sendRetry(rejectedPacket rp) {
  // The client's Initial is released when rp goes, on every exit.
  const wire::Header& hdr = rp.hdr;
  const receivedPacket& p = rp.packet;
  // Failures are logged and go no further, as the reply thread has no caller to report to.
  auto fail = [&](const utils::Error& err) {
    PLEXORA_DEBUGF(*logger_, "Error sending Retry packet: %s", err.Text().c_str());
  };
  logHeader(*logger_, hdr);
  // The client will use this ID as the destination of its next Initial, so the same value goes
  // into both the token and the reply's source ID.
  auto srcConnID = connIDGenerator_->GenerateConnectionID();
  if (!srcConnID) return fail(srcConnID.error());
  auto token = tokenGenerator_->NewRetryToken(p.remoteAddr, hdr.DestConnectionID, *srcConnID);
  if (!token) return fail(token.error());

  wire::ExtendedHeader reply;
  reply.Type = protocol::PacketTypeRetry;
  reply.Version = hdr.Version;
  reply.SrcConnectionID = *srcConnID;
  // The reply is addressed to the ID the client named as its own source.
  reply.DestConnectionID = hdr.SrcConnectionID;
  reply.Token = std::move(*token);
  if (logger_->Debug()) {
    logger_->Debugf("Changing connection ID to %s.", srcConnID->String().c_str());
    logger_->Debugf("-> Sending Retry");
    reply.Log(*logger_);
  }

  // The writer and the datagram span below point into this buffer, so it has to stay alive until
  // WritePacket has returned.
  const PacketBufferRef buf = PacketBufferRef::New();
  std::span<uint8_t> storage = buf->Storage();
  // First byte, version, two length-prefixed IDs, the token, the tag.
  const size_t retryLen = 1 + 4 + 1 + reply.DestConnectionID.Len() + 1 + reply.SrcConnectionID.Len() +
                          reply.Token.size() + 16;
  // The size is checked before the first byte is written. With a five-byte destination and a
  // four-byte source ID the fixed parts take 1 + 4 + 1 + 5 + 1 + 4 + 16 = 32 bytes, and the token
  // gets the rest.
  if (retryLen > storage.size()) return fail(utils::NewError("Retry packet too large"));
  utils::ByteWriter w(storage);
  if (utils::Error err = reply.Append(w, hdr.Version)) return fail(err);
  // Computed over what has been written so far, so it must come before the tag itself is appended.
  // The client's original destination ID enters the tag although the Retry does not carry it,
  // which lets the client tie the Retry to its own Initial.
  const std::array<uint8_t, 16> tag = handshake::GetRetryIntegrityTag(w.Bytes(), hdr.DestConnectionID, hdr.Version);
  w.Write(tag);
  const std::span<const uint8_t> datagram = w.Bytes();

  qlogwriter::Record(qlogger_, [&] {
    qlog::PacketSent ev;
    ev.Header.PacketType = qlog::PacketTypeRetry;
    ev.Header.SrcConnectionID = reply.SrcConnectionID;
    ev.Header.DestConnectionID = reply.DestConnectionID;
    ev.Header.Version = reply.Version;
    ev.Header.Token = qlog::Token{reply.Token};
    ev.Raw.Length = static_cast<int64_t>(datagram.size());
    ev.Raw.PayloadLength = 0;
    return ev;
  });
  const controlMessages oob = p.info.OOB();
  WriteResult r = conn_->WritePacket(datagram, p.remoteAddr, oob.Bytes(), 0, protocol::ECNUnsupported);
  if (r.err) fail(r.err);
}

// Derives the Initial keys from the destination ID and version in the client's header. The opener
// checks the client's packet, and the sealer of the same pair protects the answer.
void baseServer::sendInvalidToken(rejectedPacket rp) {
  receivedPacket& p = rp.packet;
  const wire::Header& hdr = rp.hdr;
  handshake::InitialAEAD aead = handshake::NewInitialAEAD(hdr.DestConnectionID, protocol::PerspectiveServer,
                                                          hdr.Version);
  const auto length = static_cast<int64_t>(p.Size());
  // Only a client whose Initial decrypts gets the reply: anyone can put a
  // broken token into a forged Initial.
  const size_t packetLen = static_cast<size_t>(hdr.ParsedLen() + hdr.Length);
  // Length comes from the client and may point past the end of the datagram, so it is compared
  // before it is used to cut the span.
  if (packetLen > p.data.size()) {
    recordDropped(qlogger_, qlog::PacketTypeInitial, protocol::InvalidPacketNumber, {}, length,
                  qlog::PacketDropHeaderParseError);
    return;
  }
  // Length counts the packet number, payload and tag. A parsed header of 23 bytes with Length 1177
  // gives a 1200-byte packet; anything coalesced behind it stays out.
  std::span<uint8_t> packet = p.data.first(packetLen);
  wire::ExtendedHeaderResult ext = unpackLongHeader(*aead.opener, hdr, packet);
  // Reserved bits are protected: only the payload's authentication tells
  // whether the client set them.
  if (ext.err && ext.err != wire::ErrInvalidReservedBits()) {
    recordDropped(qlogger_, qlog::PacketTypeInitial, protocol::InvalidPacketNumber, {}, length,
                  qlog::PacketDropHeaderParseError);
    return;
  }
  // The extended header includes the packet number, whose length is known only once header
  // protection is off, so the ciphertext starts here.
  const auto extHdrLen = static_cast<size_t>(ext.hdr.ParsedLen());
  std::span<uint8_t> body = packet.subspan(extHdrLen);
  // Decrypts in place. The header is the associated data in its unprotected form, so
  // unpackLongHeader has to run first.
  auto opened = aead.opener->Open(body, body, ext.hdr.PacketNumber, packet.first(extHdrLen));
  if (!opened) {
    recordDropped(qlogger_, qlog::PacketTypeInitial, protocol::InvalidPacketNumber, hdr.Version, length,
                  qlog::PacketDropPayloadDecryptError);
    return;
  }
  PLEXORA_DEBUGF(*logger_, "Client sent an invalid retry token. Sending INVALID_TOKEN to %s.",
                 p.remoteAddr.String().c_str());
  if (utils::Error err = sendError(p.remoteAddr, hdr, *aead.sealer, qerr::InvalidToken, p.info)) {
    PLEXORA_DEBUGF(*logger_, "Error sending INVALID_TOKEN error: %s", err.Text().c_str());
  }
}

// Needs only the parsed header, whose destination ID and version determine the keys; the client's
// payload is not opened here.
void baseServer::sendConnectionRefused(rejectedPacket rp) {
  const receivedPacket& p = rp.packet;
  handshake::InitialAEAD aead = handshake::NewInitialAEAD(rp.hdr.DestConnectionID, protocol::PerspectiveServer,
                                                          rp.hdr.Version);
  if (utils::Error err = sendError(p.remoteAddr, rp.hdr, *aead.sealer, qerr::ConnectionRefused, p.info)) {
    PLEXORA_DEBUGF(*logger_, "Error sending CONNECTION_REFUSED error: %s", err.Text().c_str());
  }
}

// Builds an Initial with a single CONNECTION_CLOSE frame. The order is fixed: header, plain frame,
// sealing in place, and header protection last, because its sample is taken from the ciphertext.
utils::Error baseServer::sendError(const utils::NetAddr& remote, const wire::Header& hdr,
                                   handshake::LongHeaderSealer& sealer, qerr::TransportErrorCode code,
                                   const packetInfo& info) {
  const PacketBufferRef buf = PacketBufferRef::New();
  const wire::ConnectionCloseFrame ccf(false, code, 0);
  const protocol::Version v = hdr.Version;
  const auto overhead = static_cast<size_t>(sealer.Overhead());

  wire::ExtendedHeader reply;
  reply.Type = protocol::PacketTypeInitial;
  reply.Version = v;
  reply.DestConnectionID = hdr.SrcConnectionID;
  // No connection exists that would have an ID of its own, so the ID the client addressed serves
  // as the source.
  reply.SrcConnectionID = hdr.DestConnectionID;
  reply.PacketNumberLen = errorPacketNumberLen;
  reply.PacketNumber = 0;
  // Length covers packet number, frame and tag. For a four-byte frame and a 16-byte tag that is 4
  // + 4 + 16 = 24.
  reply.Length = ccf.Length(v) + static_cast<protocol::ByteCount>(overhead) + errorPacketNumberLen;

  std::span<uint8_t> storage = buf->Storage();
  utils::ByteWriter w(storage);
  if (utils::Error err = reply.Append(w, v)) return err;
  // Append has written the header through the packet number, so this offset is both the header's
  // length and the start of the payload.
  const size_t payloadOffset = w.Len();
  if (utils::Error err = ccf.Append(w, v)) return err;
  const size_t payloadLen = w.Len() - payloadOffset;
  const size_t total = payloadOffset + payloadLen + overhead;
  // The span reaches past what the writer has filled: the last bytes are room for the tag that
  // Seal adds.
  std::span<uint8_t> packet = storage.first(total);
  std::span<uint8_t> body = packet.subspan(payloadOffset);
  // The header is authenticated as it stands now. Protecting it earlier would change the
  // associated data, and the client could not open the packet.
  sealer.Seal(body, body.first(payloadLen), reply.PacketNumber, packet.first(payloadOffset));
  const size_t pnOffset = payloadOffset - errorPacketNumberLen;
  // Masks bits of the first byte and the four packet number bytes; the rest of the header stays
  // readable.
  sealer.EncryptHeader(packet.subspan(pnOffset + hpSampleOffset, hpSampleLen), &packet[0],
                       packet.subspan(pnOffset, errorPacketNumberLen));

  if (logger_->Debug()) {
    reply.Log(*logger_);
    wire::LogFrame(*logger_, ccf, true);
  }
  qlogwriter::Record(qlogger_, [&] {
    qlog::PacketSent ev;
    ev.Header.PacketType = qlog::PacketTypeInitial;
    ev.Header.SrcConnectionID = reply.SrcConnectionID;
    ev.Header.DestConnectionID = reply.DestConnectionID;
    ev.Header.PacketNumber = reply.PacketNumber;
    ev.Header.Version = v;
    ev.Raw.Length = static_cast<int64_t>(total);
    ev.Raw.PayloadLength = reply.Length;
    ev.Frames.push_back(qlog::ToQlogFrame(ccf));
    return ev;
  });
  const controlMessages oob = info.OOB();
  return conn_->WritePacket(packet, remote, oob.Bytes(), 0, protocol::ECNUnsupported).err;
}

// Takes the plain datagram, not a parsed header, because for an unknown version only the
// version-independent fields can be read.
void baseServer::maybeSendVersionNegotiation(receivedPacket p) {
  // The datagram is released when p goes, on every exit.
  auto v = wire::ParseVersion(p.data);
  if (!v) {
    PLEXORA_DEBUGF(*logger_, "failed to parse version for sending version negotiation packet: %s",
                   v.error().Text().c_str());
    return;
  }
  // Other versions may use connection IDs longer than those QUIC v1 allows, so they are read
  // without that limit.
  auto ids = wire::ParseArbitraryLenConnectionIDs(p.data);
  if (!ids) {
    PLEXORA_DEBUGF(*logger_, "Dropping a packet with an unknown version for which we failed to parse connection IDs");
    recordDropped(qlogger_, {}, protocol::InvalidPacketNumber, {}, static_cast<int64_t>(p.Size()),
                  qlog::PacketDropUnexpectedPacket);
    return;
  }
  PLEXORA_DEBUGF(*logger_, "Client offered version %s, sending Version Negotiation", protocol::ToString(*v).c_str());
  // The client's source ID becomes the destination and the other way round. The packet is neither
  // sealed nor tagged, so no keys are derived.
  const std::vector<uint8_t> vn = wire::ComposeVersionNegotiation(ids->src, ids->dest, config_->Versions);
  qlogwriter::Record(qlogger_, [&] {
    qlog::VersionNegotiationSent ev;
    ev.Header.DestConnectionID = ids->src;
    ev.Header.SrcConnectionID = ids->dest;
    ev.SupportedVersions = config_->Versions;
    return ev;
  });
  const controlMessages oob = p.info.OOB();
  WriteResult r = conn_->WritePacket(vn, p.remoteAddr, oob.Bytes(), 0, protocol::ECNUnsupported);
  if (r.err) PLEXORA_DEBUGF(*logger_, "Error sending Version Negotiation: %s", r.err.Text().c_str());
}

}  // namespace quic
