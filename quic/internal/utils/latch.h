// A one-shot event ("handshake complete", "run loop stopped", a context's
// cancellation).
//
// A Latch starts unset; Set() sets it for good and wakes every waiter.
// Subscribe() registers a callback that runs once: at once on the calling
// thread when the latch is already set, otherwise on the thread whose Set()
// sets it, after the waiters are woken and outside every lock of the latch.
// Callbacks run one after another in subscription order; a callback may call
// anything on the latch, including destroying its own Subscription.
//
// Threads: every member function may be called from any thread.
//
// Lifetimes: the Latch must outlive calls made on it; a thread returning
// from Wait may destroy it at once, even while the Set() that woke it is
// still running callbacks. A Subscription may outlive its Latch (it shares
// the latch's state). Destroying a Subscription, or Reset(), unsubscribes:
// once it returns the callback will not run and is not running, except when
// it is called from inside that very callback, which then simply finishes.
// Hence a callback must not wait for a thread that is destroying the
// callback's Subscription. A Subscription object itself belongs to one
// thread at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "quic/internal/monotime/monotime.h"

namespace quic::utils {

class Latch {
  struct state;
  struct node;

 public:
  // Keeps a callback registered; see the lifetime rules above.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        Reset();
        st_ = std::move(o.st_);
        node_ = std::move(o.node_);
      }
      return *this;
    }
    ~Subscription() { Reset(); }

    // Unsubscribes now.
    void Reset() {
      if (node_) unsubscribe(*st_, node_);
      st_.reset();
      node_.reset();
    }

   private:
    friend class Latch;
    Subscription(std::shared_ptr<state> st, std::shared_ptr<node> n) : st_(std::move(st)), node_(std::move(n)) {}

    std::shared_ptr<state> st_;
    std::shared_ptr<node> node_;
  };

  Latch() : st_(std::make_shared<state>()) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Sets the latch; later calls do nothing (they may return before the
  // first caller has finished running the callbacks).
  void Set() {
    const std::shared_ptr<state> st = st_;  // `this` may go once waiters wake
    std::unique_lock<std::mutex> lock(st->mu);
    if (st->set.load(std::memory_order_relaxed)) return;
    st->set.store(true, std::memory_order_release);
    st->cv.notify_all();
    while (!st->subs.empty()) {
      std::shared_ptr<node> n = std::move(st->subs.front());
      st->subs.pop_front();
      n->phase = node::running;
      n->runner = std::this_thread::get_id();
      lock.unlock();
      n->callback();
      lock.lock();
      n->phase = node::done;
      st->cv.notify_all();  // an unsubscriber may wait for this callback
      lock.unlock();
      n.reset();  // drops the callback, outside the lock
      lock.lock();
    }
  }

  bool IsSet() const { return st_->set.load(std::memory_order_acquire); }

  // Blocks until the latch is set.
  void Wait() const {
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->set.load(std::memory_order_relaxed); });
  }

  // Blocks until the latch is set or `deadline` passes (zero: no deadline).
  // Returns whether the latch is set.
  [[nodiscard]] bool WaitUntil(monotime::Time deadline) const {
    if (deadline.IsZero()) {
      Wait();
      return true;
    }
    std::unique_lock<std::mutex> lock(st_->mu);
    while (!st_->set.load(std::memory_order_relaxed)) {
      const monotime::Duration left = deadline - monotime::Now();
      if (left <= monotime::Duration::zero()) return false;
      // Bounded slices keep a far deadline clear of clock overflow.
      st_->cv.wait_for(lock, std::min<monotime::Duration>(left, std::chrono::hours(24)));
    }
    return true;
  }

  // Registers `callback` (see above). The returned handle is empty when the
  // callback has already run because the latch was set.
  [[nodiscard]] Subscription Subscribe(std::function<void()> callback) {
    std::unique_lock<std::mutex> lock(st_->mu);
    if (st_->set.load(std::memory_order_relaxed)) {
      lock.unlock();
      callback();
      return Subscription();
    }
    auto n = std::make_shared<node>();
    n->callback = std::move(callback);
    st_->subs.push_back(n);
    n->pos = std::prev(st_->subs.end());
    return Subscription(st_, std::move(n));
  }

 private:
  struct node {
    enum phase_t { pending, running, done };
    std::function<void()> callback;
    phase_t phase = pending;                           // guarded by state::mu
    std::thread::id runner;                            // while running
    std::list<std::shared_ptr<node>>::iterator pos;    // while pending
  };

  struct state {
    std::mutex mu;
    std::condition_variable cv;  // waiters of the latch and of running callbacks
    std::atomic<bool> set{false};
    std::list<std::shared_ptr<node>> subs;  // pending callbacks, in order
  };

  static void unsubscribe(state& st, const std::shared_ptr<node>& n) {
    std::shared_ptr<node> dropped;  // destroyed after the lock is released
    std::unique_lock<std::mutex> lock(st.mu);
    switch (n->phase) {
      case node::pending:
        dropped = std::move(*n->pos);
        st.subs.erase(n->pos);
        n->phase = node::done;
        break;
      case node::running:
        if (n->runner == std::this_thread::get_id()) break;  // from inside the callback
        st.cv.wait(lock, [&] { return n->phase == node::done; });
        break;
      case node::done:
        break;
    }
  }

  std::shared_ptr<state> st_;
};

}  // namespace quic::utils
