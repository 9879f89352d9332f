// Readers for the few TLS 1.3 handshake messages that the GnuTLS adapter
// looks into itself: the cipher suite of a ServerHello, the resumption offer
// of a ClientHello (before GnuTLS reads it) and a NewSessionTicket passing
// through to the client. Their bytes come from the peer: a malformed message
// yields nothing here and is left for GnuTLS to reject.
#pragma once

#include <cstdint>
#include <span>

namespace quic::handshake {

// The cipher suite of a ServerHello body (RFC 8446 section 4.1.3).
[[nodiscard]] bool parseServerHelloSuite(std::span<const uint8_t> body, uint16_t& suite);

struct clientHelloOffer {
  bool earlyData = false;
  bool hasPSK = false;
  std::span<const uint8_t> pskIdentity;  // the first one offered; points into the body
};

// What a ClientHello body offers for resumption (RFC 8446 section 4.2.11).
// A malformed ClientHello offers nothing.
[[nodiscard]] clientHelloOffer parseClientHelloOffer(std::span<const uint8_t> body);

struct newSessionTicket {
  uint32_t lifetime = 0;
  std::span<const uint8_t> ticket;  // points into the body
  bool hasEarlyData = false;
  uint32_t maxEarlyDataSize = 0;
};

// A NewSessionTicket body (RFC 8446 section 4.6.1); false when malformed or
// without a ticket.
[[nodiscard]] bool parseNewSessionTicket(std::span<const uint8_t> body, newSessionTicket& t);

}  // namespace quic::handshake
