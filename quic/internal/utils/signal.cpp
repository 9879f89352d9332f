#include "quic/internal/utils/signal.h"

#include <algorithm>
#include <chrono>

#include "quic/internal/utils/check.h"
#include "quic/internal/utils/spin.h"

namespace quic::utils {

void WakeSet::Notify(uint64_t bits) {
  std::lock_guard<std::mutex> lock(mu_);
  // Every thread blocked now has looked at the mask since these bits were
  // set (it checks under this lock before it sleeps), so it has already
  // been woken for them.
  const uint64_t pending = pending_.load(std::memory_order_relaxed);
  if (bits != 0 && (pending & bits) == bits) return;
  pending_.store(pending | bits, std::memory_order_relaxed);
  // Under the lock: a waiter cannot return, and destroy this object, before
  // the notification is done.
  cv_.notify_all();
}

uint64_t WakeSet::Wait(monotime::Time deadline, uint64_t mask) {
  // The lock is taken either way: the spin only saves falling asleep.
  (void)SpinUntil([&] { return (pending_.load(std::memory_order_relaxed) & mask) != 0; });
  uint64_t got = 0;
  (void)WaitFor(deadline, [&](uint64_t& pending) {
    got = pending & mask;
    pending &= ~mask;
    return got != 0;
  });
  return got;
}

uint64_t WakeSet::TryTake(uint64_t mask) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t pending = pending_.load(std::memory_order_relaxed);
  const uint64_t got = pending & mask;
  pending_.store(pending & ~mask, std::memory_order_relaxed);
  return got;
}

bool WakeSet::waitLocked(std::unique_lock<std::mutex>& lock, monotime::Time deadline) {
  if (deadline.IsZero()) {
    cv_.wait(lock);
    return true;
  }
  const monotime::Duration left = deadline - monotime::Now();
  if (left <= monotime::Duration::zero()) return false;
  // A far deadline (a "never" encoded as a huge instant) would overflow the
  // clock arithmetic of wait_for; waking once a day to re-check costs nothing.
  const monotime::Duration slice = std::min<monotime::Duration>(left, std::chrono::hours(24));
  cv_.wait_for(lock, slice);
  return true;
}

Signal::Signal(WakeSet& set, uint64_t bit) : set_(&set), bit_(bit) {
  PLEXORA_CHECK(bit != 0 && (bit & (bit - 1)) == 0, "signal: a bound signal needs exactly one bit");
}

}  // namespace quic::utils
