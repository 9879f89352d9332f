/*
 * Recycles datagram buffers through two process-wide free lists, one per capacity. A getter hands
 * a buffer out with count 1 and length 0, holders then change the count, and the call that finds
 * it at zero passes the buffer to putBack, which picks the list by capacity alone. The mutex
 * guards just the free list; a buffer's count and length have no lock of their own.
 */
#include "quic/packet_buffer.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "quic/internal/utils/check.h"

namespace quic {

class packetBufferPool {
 public:
  explicit packetBufferPool(size_t cap) : cap_(cap) {}

  packetBuffer* get() {
    packetBuffer* b = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        b = free_.back();
        free_.pop_back();
      }
    }
    // An empty free list makes the pool grow instead of fail. The allocation runs after the lock
    // is gone, so other threads don't wait for it.
    if (b == nullptr) b = new packetBuffer(cap_);
    b->refCount_ = 1;
    b->len_ = 0;
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    return b;
  }

  void put(packetBuffer* b) {
    outstanding_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    free_.push_back(b);
  }

  int64_t outstanding() const { return outstanding_.load(std::memory_order_relaxed); }

 private:
  const size_t cap_;
  std::mutex mu_;
  // Buffers live as long as the process; the pools are never torn down, so a
  // buffer released during static destruction still has a pool to go to.
  std::vector<packetBuffer*> free_;
  std::atomic<int64_t> outstanding_{0};
};

namespace {

packetBufferPool& bufferPool() {
  static packetBufferPool* pool = new packetBufferPool(protocol::MaxPacketBufferSize);
  return *pool;
}

packetBufferPool& largeBufferPool() {
  static packetBufferPool* pool = new packetBufferPool(protocol::MaxLargePacketBufferSize);
  return *pool;
}

}  // namespace

void packetBuffer::SetLen(size_t n) {
  PLEXORA_CHECK(n <= cap_, "packetBuffer length beyond its capacity");
  len_ = n;
}

void packetBuffer::Decrement() {
  --refCount_;
  PLEXORA_CHECK(refCount_ >= 0, "negative packetBuffer refCount");
}

void packetBuffer::MaybeRelease() {
  if (refCount_ == 0) putBack();
}

// Stricter than Decrement followed by MaybeRelease: with two holders the count goes from 2 to 1
// and the second check stops the process, where MaybeRelease would simply leave the buffer out.
void packetBuffer::Release() {
  --refCount_;
  PLEXORA_CHECK(refCount_ >= 0, "negative packetBuffer refCount");
  PLEXORA_CHECK(refCount_ == 0, "packetBuffer refCount not zero");
  putBack();
}

void packetBuffer::putBack() {
  if (cap_ == static_cast<size_t>(protocol::MaxPacketBufferSize)) {
    bufferPool().put(this);
  } else if (cap_ == static_cast<size_t>(protocol::MaxLargePacketBufferSize)) {
    largeBufferPool().put(this);
  } else {
    utils::Fatal("putPacketBuffer called with packet of wrong size!");
  }
}

packetBuffer* getPacketBuffer() { return bufferPool().get(); }
packetBuffer* getLargePacketBuffer() { return largeBufferPool().get(); }

PacketBufferPoolStats GetPacketBufferPoolStats() {
  return {bufferPool().outstanding(), largeBufferPool().outstanding()};
}

}  // namespace quic
