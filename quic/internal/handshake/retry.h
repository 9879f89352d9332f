// The Retry integrity tag (RFC 9001 section 5.8, RFC 9369 section 3.3.3).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

// The 16-byte tag of a Retry packet (given without its tag) sent in reply
// to an Initial whose destination connection ID was origDestConnID. Safe to
// call from any thread; calls are serialised.
std::array<uint8_t, 16> GetRetryIntegrityTag(std::span<const uint8_t> retry,
                                             const protocol::ConnectionID& origDestConnID, protocol::Version v);

}  // namespace quic::handshake
