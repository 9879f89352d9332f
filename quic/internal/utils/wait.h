// Waiting for the first of several events.
//
//   switch (WaitAny({handshakeComplete, closed, ctx})) { ... }
//
// WaitAny blocks the calling thread until one of its items is ready and
// returns that item's index:
//   - a Latch is ready once set;
//   - a Context is ready once cancelled or past its deadline (WaitAny then
//     cancels it, so its Err() is ErrDeadlineExceeded());
//   - a Signal is ready while pending, and is taken when WaitAny returns it.
// When several items are ready the lowest index wins, and a signal whose
// index is not returned stays pending. With a `deadline` (zero: none) that
// passes first it returns kWaitTimedOut. Every Signal among the items must
// use the same WakeSet (in practice: at most one signal per call).
//
// Any thread may call it; the items must outlive the call. It allocates
// only when it has to block (one subscription per latch and context).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "quic/internal/monotime/monotime.h"
#include "quic/internal/utils/check.h"
#include "quic/internal/utils/context.h"
#include "quic/internal/utils/latch.h"
#include "quic/internal/utils/signal.h"

namespace quic::utils {

inline constexpr int kWaitTimedOut = -1;

// One item of WaitAny; converts implicitly from the things one waits for.
class Waitable {
 public:
  Waitable(Latch& l) : latch_(&l) {}            // NOLINT: implicit by design
  Waitable(const Context& c) : ctx_(&c) {}      // NOLINT
  Waitable(Signal& s) : signal_(&s) {}          // NOLINT

 private:
  friend int WaitAny(std::initializer_list<Waitable> items, monotime::Time deadline);

  Latch* latch_ = nullptr;
  const Context* ctx_ = nullptr;
  Signal* signal_ = nullptr;
};

[[nodiscard]] inline int WaitAny(std::initializer_list<Waitable> items, monotime::Time deadline = {}) {
  // Declared before the subscriptions so that it outlives them: their
  // callbacks notify it until the subscriptions are gone.
  WakeSet local;
  WakeSet* wakes = &local;
  bool haveSignal = false;
  for (const Waitable& w : items) {
    if (w.signal_ == nullptr) continue;
    if (haveSignal && &w.signal_->Wakes() != wakes) Fatal("WaitAny: signals on different wake sets");
    wakes = &w.signal_->Wakes();
    haveSignal = true;
  }

  int ready = kWaitTimedOut;
  // Runs under the wake set's lock: only atomic reads and the set's own bits.
  auto poll = [&](uint64_t& pending) {
    int i = 0;
    for (const Waitable& w : items) {
      if (w.latch_ != nullptr && w.latch_->IsSet()) break;
      if (w.ctx_ != nullptr && w.ctx_->Done().IsSet()) break;
      if (w.signal_ != nullptr && (pending & w.signal_->Bit()) != 0) {
        pending &= ~w.signal_->Bit();
        break;
      }
      ++i;
    }
    if (i == static_cast<int>(items.size())) return false;
    ready = i;
    return true;
  };
  // The earliest instant worth waking at. Err() cancels a context past its
  // deadline, so one with an error is done or about to be (its latch then
  // notifies the set) and has no deadline left to wait for.
  auto wakeAt = [&] {
    monotime::Time at = deadline;
    for (const Waitable& w : items) {
      if (w.ctx_ == nullptr || w.ctx_->Err()) continue;
      const monotime::Time d = w.ctx_->Deadline();
      if (!d.IsZero() && (at.IsZero() || d < at)) at = d;
    }
    return at;
  };

  monotime::Time at = wakeAt();
  if (wakes->Check(poll)) return ready;

  std::vector<Latch::Subscription> subs;
  subs.reserve(items.size());
  for (const Waitable& w : items) {
    Latch* l = w.latch_ != nullptr ? w.latch_ : (w.ctx_ != nullptr ? &w.ctx_->Done() : nullptr);
    if (l != nullptr) subs.push_back(l->Subscribe([wakes] { wakes->Notify(0); }));
  }
  for (;;) {
    if (wakes->WaitFor(at, poll)) return ready;
    if (!deadline.IsZero() && !monotime::Now().Before(deadline)) return kWaitTimedOut;
    at = wakeAt();  // a context's deadline passed: Err() has cancelled it
  }
}

}  // namespace quic::utils
