// Initial packet protection (RFC 9001 section 5.2, RFC 9369 section 3.3.1):
// keys derived from the destination connection ID of the client's first
// Initial packet.
#pragma once

#include <memory>
#include <vector>

#include "quic/internal/handshake/interface.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

struct InitialAEAD {
  std::unique_ptr<LongHeaderSealer> sealer;
  std::unique_ptr<LongHeaderOpener> opener;
};

// Our sealer and the peer's opener for the Initial packets of connID.
InitialAEAD NewInitialAEAD(const protocol::ConnectionID& connID, protocol::Perspective pers, protocol::Version v);

struct initialSecrets {
  std::vector<uint8_t> client;
  std::vector<uint8_t> server;
};
// The client and server Initial secrets of connID.
initialSecrets computeSecrets(const protocol::ConnectionID& connID, protocol::Version v);

}  // namespace quic::handshake
