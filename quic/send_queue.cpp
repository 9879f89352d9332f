#include "quic/send_queue.h"

#include <cerrno>
#include <utility>

#include "quic/internal/utils/check.h"
#include "quic/internal/utils/spin.h"
#include "quic/udp_conn.h"

namespace quic {

sendQueue::sendQueue(std::shared_ptr<sendConn> conn)
    : conn_(std::move(conn)), pathSender_(dynamic_cast<pathSender*>(conn_.get())) {}

sendQueue::sendQueue(std::shared_ptr<sendConn> conn, utils::WakeSet& wakes, uint64_t availableBit)
    : available_(wakes, availableBit), conn_(std::move(conn)), pathSender_(dynamic_cast<pathSender*>(conn_.get())) {}

std::unique_ptr<sendQueue> newSendQueue(std::shared_ptr<sendConn> conn) {
  return std::make_unique<sendQueue>(std::move(conn));
}

std::unique_ptr<sendQueue> newSendQueue(std::shared_ptr<sendConn> conn, utils::WakeSet& wakes, uint64_t availableBit) {
  return std::make_unique<sendQueue>(std::move(conn), wakes, availableBit);
}

void sendQueue::enqueue(queueEntry e) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;  // e's buffer goes back to the pool
    if (len_ == sendQueueCapacity) utils::Fatal("sendQueue.Send would have blocked");
    queue_[(head_ + len_) % sendQueueCapacity] = std::move(e);
    ++len_;
    // A full queue: whoever waits on Available() must now wait for Run to
    // free a slot, not wake on a token from an earlier write.
    if (len_ == sendQueueCapacity) (void)available_.TryTake();
  }
  cv_.notify_one();
}

void sendQueue::Send(PacketBufferRef buf, uint16_t gsoSize, protocol::ECN ecn) {
  enqueue(queueEntry{std::move(buf), gsoSize, ecn, {}, {}});
}

void sendQueue::SendPath(PacketBufferRef buf, uint16_t gsoSize, protocol::ECN ecn, const utils::NetAddr& addr,
                         const packetInfo& info) {
  enqueue(queueEntry{std::move(buf), gsoSize, ecn, addr, info});
}

void sendQueue::SendProbe(PacketBufferRef buf, const utils::NetAddr& addr) {
  // A lost probe is path validation's business.
  (void)conn_->WriteTo(buf->Data(), addr);
}

bool sendQueue::WouldBlock() {
  std::lock_guard<std::mutex> lock(mu_);
  return len_ == sendQueueCapacity;
}

utils::Error sendQueue::write(const queueEntry& e) {
  const std::span<const uint8_t> data = e.buf->Data();
  if (!e.addr.IsSet()) return conn_->Write(data, e.gsoSize, e.ecn);
  if (pathSender_ != nullptr) return pathSender_->WritePath(data, e.gsoSize, e.ecn, e.addr, e.info);
  const bool marked = e.ecn == protocol::ECT1 || e.ecn == protocol::ECT0 || e.ecn == protocol::ECNCE;
  if (e.gsoSize != 0 || marked) return utils::NewError("sendQueue: path send unsupported");
  return conn_->WriteTo(data, e.addr);
}

utils::Error sendQueue::Run() {
  utils::Error err;
  for (;;) {
    queueEntry e;
    // The event loop usually has the next packet ready within microseconds.
    (void)utils::SpinUntil([&] { return len_.load(std::memory_order_relaxed) > 0; });
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return len_ > 0 || closeCalled_; });
      if (len_ == 0) break;  // closed and drained
      e = std::move(queue_[head_]);
      head_ = (head_ + 1) % sendQueueCapacity;
      --len_;
    }
    err = write(e);
    e.buf.reset();
    // EMSGSIZE: the datagram was larger than the path or the socket allows;
    // it is lost, the connection goes on.
    if (err && !IsErrno(err, EMSGSIZE)) break;
    err = utils::Error();
    available_.Notify();
  }
  {
    std::array<queueEntry, sendQueueCapacity> left;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      for (size_t i = 0; i < len_; ++i) left[i] = std::move(queue_[(head_ + i) % sendQueueCapacity]);
      len_ = 0;
    }
    // `left` releases the buffers that were never written, outside the lock
    // and before Close returns.
  }
  // The slots are free (later datagrams are dropped): a loop waiting for
  // room must not wait for a write that never comes.
  available_.Notify();
  runStopped_.Set();
  return err;
}

void sendQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closeCalled_ = true;
  }
  cv_.notify_one();
  runStopped_.Wait();
}

}  // namespace quic
