// The registry through which connections reach the transport that routes
// their datagrams.
//
// connRunner is the transport's table of our connection IDs and of the
// peer's stateless reset tokens, as the connections see it: a connection,
// its connection-ID generator and its closing add, remove and replace their
// entries through it. Every operation takes the transport's own lock and may
// be called from any thread; none waits for a connection's event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

// What the transport hands received datagrams to: a connection or the
// handler left behind by a closed one.
class packetHandler;

class connRunner {
 public:
  // Routes id to h. False, and no change, when id is already routed.
  virtual bool Add(const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) = 0;
  // Datagrams ending in token are stateless resets for h; replaces any
  // handler under token.
  virtual void AddResetToken(const protocol::StatelessResetToken& token, std::shared_ptr<packetHandler> h) = 0;
  virtual void Remove(const protocol::ConnectionID& id) = 0;
  virtual void RemoveResetToken(const protocol::StatelessResetToken& token) = 0;
  // Routes every id to a closed-connection handler for `expiry`, then
  // forgets them. With connClose non-empty the handler repeats that
  // CONNECTION_CLOSE datagram to late packets; empty (the peer closed), it
  // answers nothing.
  virtual void ReplaceWithClosed(std::vector<protocol::ConnectionID> ids, std::vector<uint8_t> connClose,
                                 monotime::Duration expiry) = 0;

 protected:
  ~connRunner() = default;
};

}  // namespace quic
