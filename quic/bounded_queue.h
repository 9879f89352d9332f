// A fixed-capacity queue between threads that never makes its producer wait.
//
// The transport and the server hand datagrams and replies to their worker
// threads through these queues: a producer offers an item and learns at once
// whether it was taken; a full queue refuses it, so a burst costs dropped
// items, never a blocked read thread. The consumer waits on the wake set the
// queue notifies (one bit per queue), together with its other sources.
//
// Threads: TryPush, TryPop and Clear may be called from any thread. The
// slots are allocated once, at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "quic/internal/utils/ring_buffer.h"
#include "quic/internal/utils/signal.h"

namespace quic {

template <class T>
class boundedQueue {
 public:
  // bit: the single bit of `wakes` that a push sets.
  boundedQueue(size_t capacity, utils::WakeSet& wakes, uint64_t bit) : capacity_(capacity), wakes_(wakes), bit_(bit) {
    items_.Init(capacity);
  }
  boundedQueue(const boundedQueue&) = delete;
  boundedQueue& operator=(const boundedQueue&) = delete;

  // Takes item (moving from it) when there is room and wakes the consumer;
  // otherwise leaves item untouched and returns false.
  bool TryPush(T& item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.Len() >= capacity_) return false;
      items_.PushBack(std::move(item));
    }
    wakes_.Notify(bit_);
    return true;
  }

  // The oldest item, if any. Never blocks.
  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.Empty()) return std::nullopt;
    return items_.PopFront();
  }

  // Drops every queued item (outside the lock, so that their destructors
  // may take other locks).
  void Clear() {
    for (;;) {
      std::optional<T> item = TryPop();
      if (!item) return;
    }
  }

  size_t Len() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.Len();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  utils::WakeSet& wakes_;
  const uint64_t bit_;
  std::mutex mu_;
  utils::RingBuffer<T> items_;  // guarded by mu_
};

}  // namespace quic
