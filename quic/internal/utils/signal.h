// Wake objects: how other threads wake a thread that owns some state.
//
// A WakeSet is a mutex, a condition variable and a 64-bit mask of pending
// bits. Each source of wake-ups gets its own bit; Notify() ORs bits in and
// never blocks, so a wake-up sent while the same one is pending is absorbed
// and any number of them between two turns of a loop count as one. A
// connection's event loop owns one WakeSet and gives each source (receive
// queue, send wake-up, close, ...) a bit; its one timer is the deadline it
// hands to Wait().
//
// A Signal is a single-slot signal, like a channel of capacity 1 used with
// non-blocking sends. It either owns a private WakeSet (the usual case: a
// stream's reader waits on its own signal) or is a view of one bit of a
// WakeSet owned elsewhere (a source of a connection's event loop).
//
// Threads: every member function of both classes may be called from any
// thread. Notify() never blocks beyond the short critical section. A bit is
// consumed by whichever waiter takes it first; give each bit one consumer.
//
// Deadlines are monotime::Time instants; the zero Time means "no deadline".
//
// Lifetimes: an object must outlive every call made on it. Notify() wakes
// waiters while it still holds the lock, so a waiter may destroy the object
// as soon as its wait has returned, even while the notifying call is still
// finishing. A bound Signal must not outlive its WakeSet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "quic/internal/monotime/monotime.h"

namespace quic::utils {

class WakeSet {
 public:
  static constexpr uint64_t kAllBits = ~uint64_t{0};

  WakeSet() = default;
  WakeSet(const WakeSet&) = delete;
  WakeSet& operator=(const WakeSet&) = delete;

  // ORs `bits` into the pending mask and wakes the waiters. Notify(0) sets
  // nothing but still wakes every waiter, so that a waiter with a condition
  // of its own (see WaitFor) re-checks it.
  void Notify(uint64_t bits);

  // Blocks until a bit of `mask` is pending or `deadline` passes. Returns the
  // pending bits of `mask` and clears them; 0 when the deadline passed first.
  // Bits outside `mask` stay pending.
  [[nodiscard]] uint64_t Wait(monotime::Time deadline = {}, uint64_t mask = kAllBits);

  // The pending bits of `mask`, cleared; 0 when none is pending. Never blocks.
  [[nodiscard]] uint64_t TryTake(uint64_t mask = kAllBits);

  // The general wait: calls poll(pending) under the set's lock, first at
  // once and then after every wake-up, until it returns true or `deadline`
  // passes. poll may clear bits of `pending` that it takes. Returns whether
  // poll returned true. poll must be quick, must not block and must not call
  // anything that notifies this set (a Latch::Set, a Context cancel), or it
  // deadlocks; reading atomics such as Latch::IsSet is fine.
  template <class Poll>
  bool WaitFor(monotime::Time deadline, Poll&& poll) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!pollLocked(poll)) {
      if (!waitLocked(lock, deadline)) return pollLocked(poll);
    }
    return true;
  }

  // Calls poll(pending) once under the set's lock and returns its result;
  // the same rules as for WaitFor apply.
  template <class Poll>
  bool Check(Poll&& poll) {
    std::lock_guard<std::mutex> lock(mu_);
    return pollLocked(poll);
  }

 private:
  // One wait on the condition variable; false once the deadline has passed.
  bool waitLocked(std::unique_lock<std::mutex>& lock, monotime::Time deadline);

  template <class Poll>
  bool pollLocked(Poll& poll) {
    uint64_t pending = pending_.load(std::memory_order_relaxed);
    const bool done = poll(pending);
    pending_.store(pending, std::memory_order_relaxed);
    return done;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Changed under mu_ only; atomic so that a waiter can watch it while it
  // spins without the lock.
  std::atomic<uint64_t> pending_{0};
};

class Signal {
 public:
  // A signal with a private wake set.
  Signal() : set_(&own_), bit_(1) {}
  // A view of bit `bit` (a single bit, not 0) of `set`, which the owner of
  // `set` may also take through WakeSet::Wait or TryTake.
  Signal(WakeSet& set, uint64_t bit);

  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Makes the signal pending; absorbed when it already is. Never blocks.
  void Notify() { set_->Notify(bit_); }

  // Blocks until the signal is pending, and takes it.
  void Wait() { (void)set_->Wait({}, bit_); }

  // Like Wait, but gives up at `deadline` (zero: no deadline). Returns
  // whether the signal was taken.
  [[nodiscard]] bool WaitUntil(monotime::Time deadline) { return set_->Wait(deadline, bit_) != 0; }

  // Takes the signal when it is pending. Never blocks.
  [[nodiscard]] bool TryTake() { return set_->TryTake(bit_) != 0; }

  // The wake set and bit behind the signal (for WaitAny).
  WakeSet& Wakes() const { return *set_; }
  uint64_t Bit() const { return bit_; }

 private:
  WakeSet own_;  // unused when the signal is a view
  WakeSet* set_;
  uint64_t bit_;
};

}  // namespace quic::utils
