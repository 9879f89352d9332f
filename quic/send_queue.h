// The send queue between a connection's event loop and its socket.
//
// The event loop hands finished datagrams to Send or SendPath, which never
// block: the queue holds at most sendQueueCapacity (8) entries, and the loop
// asks WouldBlock() before it sends and waits on Available() while the queue
// is full. Run, on a thread of its own, writes the entries in order through
// the send connection, gives each buffer back to its pool and signals
// Available().
//
// Buffers: a buffer handed to Send, SendPath or SendProbe belongs to the
// queue, which releases it exactly once: after its write, when it drops it
// (the queue has stopped), or when the queue is destroyed.
//
// Lifecycle: running from the start of Run; closing after Close (Run writes
// whatever is queued, then returns); stopped once Run has returned, after
// which Send and SendPath drop their buffers. Run ends early with the first
// write error other than EMSGSIZE (a datagram larger than the path or the
// socket allows, which is dropped alone).
//
// Threads: the event loop calls Send, SendPath, SendProbe, WouldBlock,
// Available and Close; Run has its own thread. Close blocks until Run has
// returned, so Run must have been started (or be about to start) on its
// thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/error.h"
#include "quic/internal/utils/latch.h"
#include "quic/internal/utils/net_addr.h"
#include "quic/internal/utils/signal.h"
#include "quic/packet_buffer.h"
#include "quic/send_conn.h"
#include "quic/sys_conn.h"

namespace quic {

inline constexpr size_t sendQueueCapacity = 8;

class sender {
 public:
  virtual ~sender() = default;

  // Holds a token when a written entry freed a slot, and once Run has
  // stopped.
  virtual utils::Signal& Available() = 0;
  virtual void Close() = 0;
  [[nodiscard]] virtual utils::Error Run() = 0;
  // Queues buf for the current peer: gsoSize 0 for a single datagram, else
  // the segment size of a batch.
  virtual void Send(PacketBufferRef buf, uint16_t gsoSize, protocol::ECN ecn) = 0;
  // Writes buf to addr at once, on the calling thread, ignoring the result.
  virtual void SendProbe(PacketBufferRef buf, const utils::NetAddr& addr) = 0;
  // The queue is full: Send would have to block.
  virtual bool WouldBlock() = 0;
};

// Optional capability of a sender: queues a datagram for a given path.
class pathSenderQueue {
 public:
  virtual ~pathSenderQueue() = default;
  // As Send, to addr (unset: the current peer) from the local side of info.
  virtual void SendPath(PacketBufferRef buf, uint16_t gsoSize, protocol::ECN ecn, const utils::NetAddr& addr,
                        const packetInfo& info) = 0;
};

struct queueEntry {
  PacketBufferRef buf;
  uint16_t gsoSize = 0;
  protocol::ECN ecn = protocol::ECNUnsupported;
  utils::NetAddr addr;  // unset: the send connection's current peer
  packetInfo info;
};

class sendQueue final : public sender, public pathSenderQueue {
 public:
  // Use newSendQueue.
  explicit sendQueue(std::shared_ptr<sendConn> conn);
  // Available() is bit `availableBit` of `wakes` (the event loop's wake
  // set), so that the loop waits for it together with its other sources.
  sendQueue(std::shared_ptr<sendConn> conn, utils::WakeSet& wakes, uint64_t availableBit);
  sendQueue(const sendQueue&) = delete;
  sendQueue& operator=(const sendQueue&) = delete;

  utils::Signal& Available() override { return available_; }
  void Close() override;
  // Returns no error after Close once the queue is drained; otherwise the
  // write error that stopped it.
  utils::Error Run() override;
  // Queueing into a full queue while Run still runs stops the process with
  // "sendQueue.Send would have blocked".
  void Send(PacketBufferRef buf, uint16_t gsoSize, protocol::ECN ecn) override;
  void SendPath(PacketBufferRef buf, uint16_t gsoSize, protocol::ECN ecn, const utils::NetAddr& addr,
                const packetInfo& info) override;
  void SendProbe(PacketBufferRef buf, const utils::NetAddr& addr) override;
  bool WouldBlock() override;

 private:
  void enqueue(queueEntry e);
  utils::Error write(const queueEntry& e);

  std::mutex mu_;
  std::condition_variable cv_;  // Run waits here for an entry or Close
  std::array<queueEntry, sendQueueCapacity> queue_;  // ring, guarded by mu_
  size_t head_ = 0;
  // Changed under mu_ only; atomic so that Run can watch it while it spins.
  std::atomic<size_t> len_{0};
  bool closeCalled_ = false;  // guarded by mu_
  bool stopped_ = false;      // guarded by mu_: Run has returned (or is returning)
  utils::Latch runStopped_;
  utils::Signal available_;
  const std::shared_ptr<sendConn> conn_;
  pathSender* const pathSender_;  // conn_ itself, when it is one
};

std::unique_ptr<sendQueue> newSendQueue(std::shared_ptr<sendConn> conn);
std::unique_ptr<sendQueue> newSendQueue(std::shared_ptr<sendConn> conn, utils::WakeSet& wakes, uint64_t availableBit);

}  // namespace quic
