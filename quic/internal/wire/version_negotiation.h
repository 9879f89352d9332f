// Version Negotiation packets (RFC 9000 section 17.2.1, RFC 8999). Both
// directions use connection IDs of any length, since the packet echoes the
// IDs of versions the server does not know.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/error.h"

namespace quic::wire {

// A Version Negotiation packet offering `versions` plus one reserved
// (greased) version at a random position, with a random first byte whose two
// top bits are set. The server passes the received packet's source ID as
// destConnID and its destination ID as srcConnID. Safe to call from several
// threads.
std::vector<uint8_t> ComposeVersionNegotiation(const protocol::ArbitraryLenConnectionID& destConnID,
                                               const protocol::ArbitraryLenConnectionID& srcConnID,
                                               std::span<const protocol::Version> versions);

struct VersionNegotiationPacket {
  protocol::ArbitraryLenConnectionID dest;
  protocol::ArbitraryLenConnectionID src;
  std::vector<protocol::Version> versions;  // as offered, reserved ones included
};
// Reads a packet already recognised as version negotiation (long form,
// version 0). Errors: "EOF", "Version Negotiation packet has empty version
// list", "Version Negotiation packet has a version list with an invalid
// length".
[[nodiscard]] utils::Result<VersionNegotiationPacket> ParseVersionNegotiationPacket(std::span<const uint8_t> b);

}  // namespace quic::wire
