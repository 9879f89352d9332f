// A growable first-in-first-out queue over a ring of slots.
//
// Used for a connection's queue of received datagrams, the framer's queue of
// stream IDs with pending data and the datagram queue. The ring grows by
// doubling (0, 1, 2, 4, ... or n, 2n, ... after Init(n)) and never shrinks,
// so steady-state pushing and popping allocates nothing.
//
// Not safe for concurrent use: each instance is guarded by its owner's mutex
// or used by one thread. T must be default-constructible and
// move-assignable; a freed slot holds T{}, so the buffer keeps no reference
// to an element it has handed out.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "quic/internal/utils/check.h"

namespace quic::utils {

template <class T>
class RingBuffer {
 public:
  // Capacity 0; the first PushBack allocates.
  RingBuffer() = default;

  // Gives the ring `n` empty slots. Elements held before are dropped.
  void Init(size_t n) {
    ring_ = std::vector<T>(n);
    headPos_ = 0;
    tailPos_ = 0;
    full_ = false;
  }

  // Number of queued elements.
  size_t Len() const {
    if (full_) return ring_.size();
    if (tailPos_ >= headPos_) return tailPos_ - headPos_;
    return tailPos_ + ring_.size() - headPos_;
  }

  bool Empty() const { return !full_ && headPos_ == tailPos_; }

  // Number of slots; the buffer grows when a push finds them all taken.
  size_t Capacity() const { return ring_.size(); }

  // Appends t, growing the ring first when it is full.
  void PushBack(T t) {
    if (full_ || ring_.empty()) grow();
    ring_[tailPos_] = std::move(t);
    tailPos_ = advance(tailPos_);
    if (tailPos_ == headPos_) full_ = true;
  }

  // Removes and returns the oldest element. Callers test Empty() first: an
  // empty buffer is a broken invariant and stops the process.
  T PopFront() {
    if (Empty()) Fatal("ringbuffer: pop from an empty queue");
    full_ = false;
    T t = std::exchange(ring_[headPos_], T{});
    headPos_ = advance(headPos_);
    return t;
  }

  // The oldest element, left in place. The reference is valid until the
  // next call that changes the buffer. Stops the process on an empty buffer.
  const T& PeekFront() const {
    if (Empty()) Fatal("ringbuffer: peek from an empty queue");
    return ring_[headPos_];
  }

  // Drops every element; the capacity stays.
  void Clear() {
    for (T& slot : ring_) slot = T{};
    headPos_ = 0;
    tailPos_ = 0;
    full_ = false;
  }

 private:
  size_t advance(size_t pos) const {
    ++pos;
    return pos == ring_.size() ? 0 : pos;
  }

  // Only called when the ring is full or has no slots, so every slot from
  // headPos_ round to headPos_ holds an element: oldest first into the new
  // ring.
  void grow() {
    const size_t oldCap = ring_.size();
    std::vector<T> next(oldCap == 0 ? 1 : 2 * oldCap);
    size_t n = 0;
    for (size_t i = headPos_; i < oldCap; ++i) next[n++] = std::move(ring_[i]);
    for (size_t i = 0; i < headPos_; ++i) next[n++] = std::move(ring_[i]);
    ring_ = std::move(next);
    headPos_ = 0;
    tailPos_ = oldCap;
    full_ = false;
  }

  std::vector<T> ring_;
  size_t headPos_ = 0;  // oldest element
  size_t tailPos_ = 0;  // next free slot
  bool full_ = false;   // head and tail coincide because every slot is taken
};

}  // namespace quic::utils
