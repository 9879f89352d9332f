// The TLS handshake messages the GnuTLS adapter reads itself, from the peer:
// ServerHello, ClientHello and NewSessionTicket bodies. Whatever they hold,
// the readers return nothing or spans that lie inside the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quic/internal/handshake/tls_messages.h"

using namespace quic;

namespace {

void mustBeInside(std::span<const uint8_t> part, std::span<const uint8_t> body) {
  if (part.empty()) return;
  if (part.data() < body.data() || part.data() + part.size() > body.data() + body.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  uint16_t suite = 0;
  (void)handshake::parseServerHelloSuite(body, suite);

  const handshake::clientHelloOffer offer = handshake::parseClientHelloOffer(body);
  if (offer.hasPSK == offer.pskIdentity.empty()) std::abort();
  mustBeInside(offer.pskIdentity, body);

  handshake::newSessionTicket t;
  if (handshake::parseNewSessionTicket(body, t)) {
    if (t.ticket.empty()) std::abort();
    mustBeInside(t.ticket, body);
  }
  return 0;
}
