// Queues in which 0-RTT packets wait, briefly, for the connection that
// their client's Initial is about to create.
//
// A 0-RTT packet may overtake the client's Initial, or arrive while the
// Initial is still being handled. The server keeps such packets per
// destination connection ID, at most protocol::Max0RTTQueueLen (31) per ID
// and for at most protocol::Max0RTTQueues (32) IDs, which bounds the memory
// an attacker can tie up to 32 x 31 datagrams. A queue expires
// protocol::Max0RTTQueueingDuration (100 ms) after its first packet; expiry
// is checked only when a datagram reaches the server.
//
// Used by the server's run loop only: no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/log.h"
#include "quic/qlogwriter/qlogwriter.h"
#include "quic/sys_conn.h"

namespace quic {

struct zeroRTTQueue {
  std::vector<receivedPacket> packets;  // in arrival order
  monotime::Time expiration;           // the first packet's receive time + 100 ms
};

class zeroRTTQueues {
 public:
  // qlogger may be null; it receives a PacketDropped for every packet the
  // queues refuse or expire.
  zeroRTTQueues(qlogwriter::Recorder* qlogger, std::shared_ptr<utils::Logger> logger)
      : qlogger_(qlogger), logger_(std::move(logger)) {}
  zeroRTTQueues(const zeroRTTQueues&) = delete;
  zeroRTTQueues& operator=(const zeroRTTQueues&) = delete;

  // Queues p for connID (whose connection does not exist yet). Returns
  // whether p was kept (moved from); a refused packet (its queue is full,
  // or there are already 32 queues) is recorded as dropped with
  // "dos_prevention" and left to the caller to release.
  bool enqueue(const protocol::ConnectionID& connID, receivedPacket& p, protocol::Version v);
  // Expires every queue whose expiration is not after now: its packets are
  // recorded as dropped and released.
  void cleanup(monotime::Time now);
  // The earliest expiration; zero when there is no queue.
  monotime::Time nextCleanup() const { return nextCleanup_; }
  // Releases the packets queued for connID, if any.
  void drop(const protocol::ConnectionID& connID);
  // Hands the packets queued for connID to deliver, in arrival order, and
  // forgets the queue. Returns whether there was one.
  bool deliver(const protocol::ConnectionID& connID, const std::function<void(receivedPacket)>& to);
  // Releases everything.
  void clear();

  size_t size() const { return queues_.size(); }
  // Packets queued for connID.
  size_t len(const protocol::ConnectionID& connID) const;

 private:
  void recordDropped(const receivedPacket& p, protocol::Version v) const;

  qlogwriter::Recorder* const qlogger_;
  const std::shared_ptr<utils::Logger> logger_;
  std::unordered_map<protocol::ConnectionID, zeroRTTQueue> queues_;
  monotime::Time nextCleanup_;
};

}  // namespace quic
