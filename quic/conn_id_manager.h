// The connection IDs that the peer issued to us, that is the destination IDs
// of our packets.
//
// connIDManager holds the active ID with its stateless reset token, up to
// protocol::MaxActiveConnectionIDs - 1 spare IDs from NEW_CONNECTION_ID
// frames and the IDs lent to path probing. It retires IDs with
// RETIRE_CONNECTION_ID frames, switches to a fresh destination ID once the
// handshake is complete and then every few thousand packets (RFC 9000
// section 9.5), and keeps the transport's table of the peer's reset tokens
// equal to the tokens it would recognise, so that a reset from the peer is
// noticed.
//
// One per connection, used only on the connection's event loop. The token
// callbacks take the transport's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/wire/frames.h"

namespace quic {

// The path managers' number of a path (not the multipath extension's
// PathID); -1 is no path.
using pathID = int64_t;

struct newConnID {
  uint64_t SequenceNumber = 0;
  protocol::ConnectionID ConnectionID;
  protocol::StatelessResetToken StatelessResetToken{};
};

class connIDManager {
 public:
  // initialDestConnID: the destination ID of the connection's first
  // packets (sequence number 0, no token yet). The token callbacks register
  // a token with the transport and remove it; queueControlFrame queues a
  // frame and schedules sending.
  connIDManager(const protocol::ConnectionID& initialDestConnID,
                std::function<void(const protocol::StatelessResetToken&)> addStatelessResetToken,
                std::function<void(const protocol::StatelessResetToken&)> removeStatelessResetToken,
                std::function<void(wire::FramePtr)> queueControlFrame);
  connIDManager(const connIDManager&) = delete;
  connIDManager& operator=(const connIDManager&) = delete;

  // A NEW_CONNECTION_ID frame from the peer. Errors: PROTOCOL_VIOLATION
  // while zero-length IDs are in use; CONNECTION_ID_LIMIT_ERROR when more
  // spare IDs wait than our limit allows; plain errors for a sequence number
  // repeated with another ID or another token.
  [[nodiscard]] utils::Error Add(const wire::NewConnectionIDFrame& f);
  // The destination ID for the next 1-RTT packet; switches first when due.
  protocol::ConnectionID Get();
  // The ID lent to path p (the empty ID with zero-length IDs); none when no
  // spare ID is left.
  std::optional<protocol::ConnectionID> GetConnIDForPath(pathID p);
  // Path p gives its ID up: retired, its token unregistered.
  void RetireConnIDForPath(pathID p);
  // The server's stateless_reset_token for the handshake ID. Only while the
  // handshake ID is active (a broken invariant otherwise): the server's
  // transport parameters arrive before any frame that could switch it.
  void SetStatelessResetToken(const protocol::StatelessResetToken& token);
  // The server's preferred address brings the ID of sequence number 1.
  [[nodiscard]] utils::Error AddFromPreferredAddress(const protocol::ConnectionID& connID,
                                                     const protocol::StatelessResetToken& token);
  // The peer's handshake ID differs from the one we started with (its first
  // long-header packet, or a Retry). Only while sequence number 0 is active.
  void ChangeInitialConnID(const protocol::ConnectionID& connID);
  // Whether token belongs to the active ID or to an ID lent to a path. The
  // comparison takes the same time whatever the token's bytes (RFC 9000
  // section 10.3.1).
  bool IsActiveStatelessResetToken(const protocol::StatelessResetToken& token) const;
  void SetHandshakeComplete() { handshakeComplete_ = true; }
  // One datagram was sent.
  void SentPacket() { ++packetsSinceLastChange_; }
  // Unregisters every token this manager registered. Using Get, the path
  // operations or SetStatelessResetToken afterwards is a broken invariant.
  void Close();

  // For tests.
  const std::vector<newConnID>& queue() const { return queue_; }
  const std::unordered_map<pathID, newConnID>& pathProbing() const { return pathProbing_; }
  uint64_t activeSequenceNumber() const { return activeSequenceNumber_; }
  const std::optional<protocol::StatelessResetToken>& activeStatelessResetToken() const {
    return activeStatelessResetToken_;
  }

 private:
  [[nodiscard]] utils::Error add(const wire::NewConnectionIDFrame& f);
  [[nodiscard]] utils::Error addConnectionID(uint64_t seq, const protocol::ConnectionID& connID,
                                             const protocol::StatelessResetToken& token);
  void updateConnectionID();
  bool isLent(uint64_t seq) const;
  void retire(uint64_t seq);
  void assertNotClosed() const;

  std::vector<newConnID> queue_;  // ascending by sequence number
  uint64_t highestProbingID_ = 0;
  std::unordered_map<pathID, newConnID> pathProbing_;
  bool handshakeComplete_ = false;
  uint64_t activeSequenceNumber_ = 0;
  uint64_t highestRetired_ = 0;
  protocol::ConnectionID activeConnectionID_;
  std::optional<protocol::StatelessResetToken> activeStatelessResetToken_;
  utils::Rand rand_;
  uint32_t packetsSinceLastChange_ = 0;
  uint32_t packetsPerConnectionID_ = 0;
  std::function<void(const protocol::StatelessResetToken&)> addStatelessResetToken_;
  std::function<void(const protocol::StatelessResetToken&)> removeStatelessResetToken_;
  std::function<void(wire::FramePtr)> queueControlFrame_;
  bool closed_ = false;
};

}  // namespace quic
