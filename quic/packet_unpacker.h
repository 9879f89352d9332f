// The packet unpacker turns one received, still protected packet into its
// plaintext payload: it removes header protection, parses the now readable
// header, reconstructs the full packet number and opens the payload, all in
// place in the datagram's buffer. The returned payload aliases that buffer.
//
// Its errors tell the connection what to do with the packet:
//   handshake::ErrKeysNotYetAvailable  keep it until the keys arrive;
//   handshake::ErrKeysDropped          drop it;
//   headerParseError (too short, header unreadable)   drop it;
//   handshake::ErrDecryptionFailed     drop it;
//   wire::ErrInvalidReservedBits       close with PROTOCOL_VIOLATION; only
//                                      reported once the packet opened, since
//                                      the bits are protected (RFC 9000 17.2);
//   PROTOCOL_VIOLATION "empty packet", "unknown packet type: %s", the 1-RTT
//   opener's transport errors (KEY_UPDATE_ERROR, AEAD_LIMIT_REACHED)
//                                      close the connection.
// No state of the unpacker changes on failure.
//
// The connection has already cut coalesced packets apart and parsed the
// unprotected part of a long header. Used only on the connection's
// event-loop thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quic/internal/handshake/interface.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/wire/header.h"

namespace quic {

namespace handshake {
class CryptoSetup;
}

// A header that could not be read: the packet is too short for header
// protection, or header protection removal left an unparsable header. Its
// text is that of the wrapped error, to which it unwraps.
class headerParseError final : public utils::ErrorBase {
 public:
  explicit headerParseError(utils::Error err) : err(std::move(err)) {}
  std::string Text() const override { return err.Text(); }
  std::vector<utils::Error> Unwrap() const override { return {err}; }

  utils::Error err;
};

struct unpackedPacket {
  wire::ExtendedHeader hdr;  // with the full packet number
  protocol::EncryptionLevel encryptionLevel{};
  std::span<uint8_t> data;  // the payload, inside the datagram's buffer
};

struct unpackedShortHeaderPacket {
  protocol::PacketNumber pn = 0;  // the full packet number
  protocol::PacketNumberLen pnLen = 0;
  protocol::KeyPhaseBit kp = protocol::KeyPhaseUndefined;
  std::span<uint8_t> data;  // the payload, inside the datagram's buffer
};

class unpacker {
 public:
  virtual ~unpacker() = default;
  // hdr: the long header as parsed up to its Length field; data: exactly
  // this one packet, from its first byte. Opener errors come unchanged.
  [[nodiscard]] virtual utils::Result<unpackedPacket> UnpackLongHeader(const wire::Header& hdr,
                                                                       std::span<uint8_t> data) = 0;
  // data: exactly the one 1-RTT packet. rcvTime feeds the key-update
  // bookkeeping of the 1-RTT opener.
  [[nodiscard]] virtual utils::Result<unpackedShortHeaderPacket> UnpackShortHeader(monotime::Time rcvTime,
                                                                                   std::span<uint8_t> data) = 0;
};

class packetUnpacker final : public unpacker {
 public:
  // shortHdrConnIDLen: the length of the connection IDs this endpoint
  // issues (the destination ID of the 1-RTT packets it receives). cs must
  // outlive the unpacker.
  packetUnpacker(handshake::CryptoSetup& cs, int shortHdrConnIDLen) : cs_(cs), shortHdrConnIDLen_(shortHdrConnIDLen) {}

  utils::Result<unpackedPacket> UnpackLongHeader(const wire::Header& hdr, std::span<uint8_t> data) override;
  utils::Result<unpackedShortHeaderPacket> UnpackShortHeader(monotime::Time rcvTime, std::span<uint8_t> data) override;

 private:
  handshake::CryptoSetup& cs_;
  int shortHdrConnIDLen_;
};

std::unique_ptr<packetUnpacker> newPacketUnpacker(handshake::CryptoSetup& cs, int shortHdrConnIDLen);

// Removes header protection from the long-header packet data with hd and
// reads the header with its (truncated) packet number. The bytes after a
// packet number shorter than 4 bytes are left as received. Errors: "packet
// too small, expected at least 20 bytes after the header, got %d", the
// header parser's; wire::ErrInvalidReservedBits comes with the complete
// header. Also used for Initial packets answered without a connection.
wire::ExtendedHeaderResult unpackLongHeader(handshake::LongHeaderOpener& hd, const wire::Header& hdr,
                                            std::span<uint8_t> data);

}  // namespace quic
