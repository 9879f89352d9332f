#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "quic/internal/utils/context.h"
#include "quic/internal/utils/wait.h"
#include "testing/race.h"

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

monotime::Time hangGuard() { return monotime::Now() + 10s; }

using quic::testing::stagger;
using quic::testing::startGate;

// Waiters and two cancellers race; every waiter wakes and all agree on the
// one cause that won.
TEST(ContextConcurrency, CancelRacingWaiters) {
  constexpr int kRounds = 100;
  constexpr int kWaiters = 6;
  for (int r = 0; r < kRounds; ++r) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    const Error causes[2] = {NewError("a"), NewError("b")};
    Error seen[kWaiters];
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
      // Half wait on the context itself, half through WaitAny.
      threads.emplace_back([&, i, c = ctx] {
        const bool done = (i % 2 == 0) ? c.WaitUntil(hangGuard()) : WaitAny({c}, hangGuard()) == 0;
        if (done) seen[i] = c.Cause();
      });
    }
    startGate gate;
    for (int k = 0; k < 2; ++k) {
      threads.emplace_back([&, k, cancelIt = cancel] {
        gate.Pass();
        cancelIt(causes[k]);
      });
    }
    gate.Open(2);
    for (std::thread& t : threads) t.join();
    const Error won = ctx.Cause();
    ASSERT_TRUE(won == causes[0] || won == causes[1]);
    for (int i = 0; i < kWaiters; ++i) ASSERT_EQ(seen[i], won) << "round " << r << " waiter " << i;
  }
}

// Children are made and dropped while the parent is cancelled: every child
// that still exists afterwards is cancelled with the parent's cause, and
// none is lost or touched after it is gone.
TEST(ContextConcurrency, ParentCancelRacingChildCreationAndDestruction) {
  constexpr int kRounds = 50;
  constexpr int kMakers = 3;
  constexpr int kChildrenPerMaker = 40;
  for (int r = 0; r < kRounds; ++r) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    const Error cause = NewError("parent gone");
    std::mutex mu;
    std::vector<Context> kept;
    startGate gate;
    std::vector<std::thread> threads;
    for (int m = 0; m < kMakers; ++m) {
      threads.emplace_back([&, p = parent] {
        gate.Pass();
        for (int i = 0; i < kChildrenPerMaker; ++i) {
          CancelContext child = WithCancel(p);
          CancelContext grandchild = WithCancel(child.Ctx);
          if (i % 2 == 0) {
            std::lock_guard<std::mutex> lock(mu);
            kept.push_back(grandchild.Ctx);
          } else if (i % 3 == 0) {
            child.Cancel(NewError("own"));  // racing the parent's cancellation
          }
        }  // the others are dropped here, possibly mid-cancellation
      });
    }
    threads.emplace_back([&, c = cancelParent] {
      gate.Pass();
      stagger(r % 16 * 200);  // lands before, among or after the makers' work
      c(cause);
    });
    gate.Open(kMakers + 1);
    for (std::thread& t : threads) t.join();
    for (const Context& c : kept) {
      ASSERT_TRUE(c.Done().IsSet());
      ASSERT_EQ(c.Cause(), cause);
    }
  }
}

// A child cancelled by itself and by its parent at the same time: one wins,
// nobody deadlocks.
TEST(ContextConcurrency, ChildAndParentCancelTogether) {
  constexpr int kRounds = 300;
  for (int r = 0; r < kRounds; ++r) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [child, cancelChild] = WithCancel(parent);
    const Error fromParent = NewError("parent");
    const Error fromChild = NewError("child");
    startGate gate;
    std::thread a([&, c = cancelParent] {
      gate.Pass();
      c(fromParent);
    });
    std::thread b([&, c = cancelChild] {
      gate.Pass();
      c(fromChild);
    });
    gate.Open(2);
    a.join();
    b.join();
    const Error won = child.Cause();
    ASSERT_TRUE(won == fromParent || won == fromChild);
    ASSERT_EQ(parent.Cause(), fromParent);
  }
}

// A stream opener's wait: its own signal or the context, from two other
// threads at once. Whichever wins, a signal not returned stays pending.
TEST(ContextConcurrency, WaitAnyRacingSignalAndCancel) {
  constexpr int kRounds = 300;
  for (int r = 0; r < kRounds; ++r) {
    Signal credit;
    auto [ctx, cancel] = WithCancel(Context::Background());
    startGate gate;
    std::thread granter([&] {
      gate.Pass();
      stagger(r % 8 * 50);
      credit.Notify();
    });
    std::thread canceller([&, c = cancel] {
      gate.Pass();
      stagger(r % 5 * 50);
      c();
    });
    gate.Open(2);
    const int got = WaitAny({credit, ctx}, hangGuard());
    granter.join();
    canceller.join();
    ASSERT_TRUE(got == 0 || got == 1) << "round " << r;
    if (got == 1) {
      EXPECT_TRUE(credit.TryTake());
    } else {
      EXPECT_FALSE(credit.TryTake());
    }
  }
}

// WaitAny wakes on a latch set from another thread while it is blocked.
TEST(ContextConcurrency, WaitAnyWakesOnALatchFromAnotherThread) {
  constexpr int kRounds = 200;
  for (int r = 0; r < kRounds; ++r) {
    Latch handshakeComplete, closed;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    std::thread setter([&, which = r % 2] { (which == 0 ? handshakeComplete : closed).Set(); });
    const int got = WaitAny({handshakeComplete, closed, ctx}, hangGuard());
    setter.join();
    ASSERT_EQ(got, r % 2) << "round " << r;
  }
}

}  // namespace
}  // namespace quic::utils
