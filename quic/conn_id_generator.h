// The connection IDs that this endpoint issues to its peer, that is the IDs
// under which the peer addresses its packets to us.
//
// connIDGenerator issues IDs with NEW_CONNECTION_ID frames up to the peer's
// limit (at most protocol::MaxIssuedConnectionIDs, the handshake ID
// included), registers each with the transports that route to the
// connection, keeps retired IDs routable until their expiry, and at the end
// removes all IDs or hands them to a closed-connection handler.
//
// One per connection, used only on the connection's event loop. The
// transport callbacks take the transport's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quic/conn_runner.h"
#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/wire/frames.h"
#include "quic/stateless_resetter.h"

namespace quic {

// One transport's table operations, bound to this connection by the
// connection's constructor (AddConnectionID is connRunner::Add with the
// connection as handler).
struct connRunnerCallbacks {
  std::function<void(const protocol::ConnectionID&)> AddConnectionID;
  std::function<void(const protocol::ConnectionID&)> RemoveConnectionID;
  std::function<void(std::vector<protocol::ConnectionID> ids, std::vector<uint8_t> connClose,
                     monotime::Duration expiry)>
      ReplaceWithClosed;
};

// A retired ID and the instant it stops being routable.
struct connIDToRetire {
  monotime::Time t;
  protocol::ConnectionID connID;
};

class connIDGenerator {
 public:
  // initialConnectionID: our source ID of the handshake (sequence number 0).
  // initialClientDestConnID: on the server, the destination ID of the
  // client's first Initial, routable until the handshake completes; absent
  // on the client. Both are already registered with the transport.
  // queueControlFrame queues a frame and schedules sending.
  connIDGenerator(std::shared_ptr<protocol::ConnectionIDGenerator> generator,
                  const protocol::ConnectionID& initialConnectionID,
                  std::optional<protocol::ConnectionID> initialClientDestConnID,
                  std::shared_ptr<statelessResetter> resetter, connRunner* runner, connRunnerCallbacks callbacks,
                  std::function<void(wire::FramePtr)> queueControlFrame);
  connIDGenerator(const connIDGenerator&) = delete;
  connIDGenerator& operator=(const connIDGenerator&) = delete;

  // The peer's active_connection_id_limit is known: issues IDs until
  // min(limit, MaxIssuedConnectionIDs) are active. Nothing with zero-length
  // IDs. The generator's error stops issuing; IDs issued before it stay.
  [[nodiscard]] utils::Error SetMaxActiveConnIDs(uint64_t limit);
  // RETIRE_CONNECTION_ID for seq, carried by a packet sent to
  // sentWithDestConnID: the ID stays routable until expiry and (unless it is
  // the handshake ID) is replaced. Errors: PROTOCOL_VIOLATION transport
  // errors for a sequence number never issued and for retiring the packet's
  // own destination ID; the generator's error while replacing.
  [[nodiscard]] utils::Error Retire(uint64_t seq, const protocol::ConnectionID& sentWithDestConnID,
                                    monotime::Time expiry);
  // The client's original destination ID stays routable until expiry.
  void SetHandshakeComplete(monotime::Time expiry);
  // Unregisters the retired IDs whose time has come (not after now).
  void RemoveRetiredConnIDs(monotime::Time now);
  // Unregisters every ID at once; the generator's own tables are unchanged.
  void RemoveAll();
  // Hands every ID to a closed-connection handler for `expiry`; connClose is
  // the CONNECTION_CLOSE datagram to repeat, empty when the peer closed.
  void ReplaceWithClosed(const std::vector<uint8_t>& connClose, monotime::Duration expiry);

  // For tests: the issued IDs not retired, by sequence number, and the
  // retired ones still routable, by time.
  const std::map<uint64_t, protocol::ConnectionID>& activeConnIDs() const { return activeSrcConnIDs_; }
  const std::vector<connIDToRetire>& connIDsToRetire() const { return connIDsToRetire_; }

 private:
  [[nodiscard]] utils::Error issueNewConnID();
  void queueConnIDForRetiring(const protocol::ConnectionID& connID, monotime::Time expiry);

  std::shared_ptr<protocol::ConnectionIDGenerator> generator_;
  uint64_t highestSeq_ = 0;
  std::vector<std::pair<connRunner*, connRunnerCallbacks>> connRunners_;
  std::map<uint64_t, protocol::ConnectionID> activeSrcConnIDs_;
  std::vector<connIDToRetire> connIDsToRetire_;  // sorted by t, equal times in arrival order
  std::optional<protocol::ConnectionID> initialClientDestConnID_;
  std::shared_ptr<statelessResetter> statelessResetter_;
  std::function<void(wire::FramePtr)> queueControlFrame_;
};

}  // namespace quic
