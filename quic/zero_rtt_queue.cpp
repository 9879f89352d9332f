/*
 * Holds early packets in one queue per connection ID until they are delivered, dropped or expired.
 * enqueue opens a queue with the first packet for an ID and fixes its expiration then; deliver and
 * drop remove it, and cleanup removes what has run out. nextCleanup_ carries the earliest
 * expiration from enqueue to whoever schedules cleanup.
 */
#include "quic/zero_rtt_queue.h"

#include "quic/internal/wire/header.h"
#include "quic/qlog/event.h"

namespace quic {

namespace {

// Room for the packets that typically accompany one early ClientHello.
constexpr size_t initialQueueRoom = 8;

}  // namespace

bool zeroRTTQueues::enqueue(const protocol::ConnectionID& connID, receivedPacket& p, protocol::Version v) {
  if (auto it = queues_.find(connID); it != queues_.end()) {
    if (it->second.packets.size() >= static_cast<size_t>(protocol::Max0RTTQueueLen)) {
      recordDropped(p, v);
      return false;
    }
    it->second.packets.push_back(std::move(p));
    return true;
  }
  // This limit concerns new IDs only: with 32 queues open, an ID that already has one can still
  // add packets.
  if (queues_.size() >= static_cast<size_t>(protocol::Max0RTTQueues)) {
    recordDropped(p, v);
    return false;
  }
  zeroRTTQueue q;
  q.packets.reserve(initialQueueRoom);
  // Both steps read p, so they come before the move below.
  q.expiration = p.rcvTime + protocol::Max0RTTQueueingDuration;
  if (nextCleanup_.IsZero() || q.expiration < nextCleanup_) nextCleanup_ = q.expiration;
  q.packets.push_back(std::move(p));
  queues_.emplace(connID, std::move(q));
  return true;
}

// Rebuilds nextCleanup_ from the queues that survive. With expirations at 100 and 130 ms and now
// at 100, the first goes, because equal counts as expired, and 130 becomes the next.
void zeroRTTQueues::cleanup(monotime::Time now) {
  monotime::Time next;
  for (auto it = queues_.begin(); it != queues_.end();) {
    zeroRTTQueue& q = it->second;
    if (q.expiration.After(now)) {
      if (next.IsZero() || q.expiration < next) next = q.expiration;
      ++it;
      continue;
    }
    for (const receivedPacket& p : q.packets) {
      // The queue does not store the version given to enqueue, so it is parsed from the packet
      // again; if that fails, the event carries a zero version.
      auto v = wire::ParseVersion(p.data);
      recordDropped(p, v ? *v : protocol::Version{});
    }
    PLEXORA_DEBUGF(*logger_, "Removing 0-RTT queue for %s.", it->first.String().c_str());
    it = queues_.erase(it);  // releases the packets' buffers
  }
  nextCleanup_ = next;
}

void zeroRTTQueues::drop(const protocol::ConnectionID& connID) { queues_.erase(connID); }

// The queue is erased before the first callback, so the callback may itself change queues_, even
// for the same ID, without disturbing this loop.
bool zeroRTTQueues::deliver(const protocol::ConnectionID& connID, const std::function<void(receivedPacket)>& to) {
  auto it = queues_.find(connID);
  if (it == queues_.end()) return false;
  std::vector<receivedPacket> packets = std::move(it->second.packets);
  queues_.erase(it);
  for (receivedPacket& p : packets) to(std::move(p));
  return true;
}

void zeroRTTQueues::clear() {
  queues_.clear();
  nextCleanup_ = {};
}

size_t zeroRTTQueues::len(const protocol::ConnectionID& connID) const {
  auto it = queues_.find(connID);
  return it == queues_.end() ? 0 : it->second.packets.size();
}

void zeroRTTQueues::recordDropped(const receivedPacket& p, protocol::Version v) const {
  qlogwriter::Record(qlogger_, [&] {
    qlog::PacketDropped ev;
    ev.Header.PacketType = qlog::PacketType0RTT;
    // Header protection hides the packet number, and there are no keys here to remove it.
    ev.Header.PacketNumber = protocol::InvalidPacketNumber;
    ev.Header.Version = v;
    ev.Raw.Length = static_cast<int64_t>(p.Size());
    ev.Trigger = qlog::PacketDropDOSPrevention;
    return ev;
  });
}

}  // namespace quic
