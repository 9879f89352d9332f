/*
 * Pins down the single-threaded contract of Latch: setting is permanent, callbacks run once and in
 * order, and a dropped Subscription keeps its callback from running. The harder cases have
 * callbacks that use the latch and its handles while Set() is still working through the queue, and
 * handles that live longer than the latch.
 */
#include "quic/internal/utils/latch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

TEST(Latch, SetIsPermanentAndIdempotent) {
  Latch l;
  EXPECT_FALSE(l.IsSet());
  l.Set();
  l.Set();
  EXPECT_TRUE(l.IsSet());
  l.Wait();  // returns at once
  // A deadline already past still gives true, because WaitUntil looks at the flag before it reads
  // the clock.
  EXPECT_TRUE(l.WaitUntil(monotime::Now() - 1s));
  EXPECT_TRUE(l.WaitUntil(monotime::Time()));
}

TEST(Latch, WaitUntilGivesUpAtTheDeadline) {
  Latch l;
  const monotime::Time deadline = monotime::Now() + 20ms;
  EXPECT_FALSE(l.WaitUntil(deadline));
  EXPECT_GE(monotime::Now(), deadline);
}

TEST(Latch, CallbacksRunOnceInSubscriptionOrder) {
  Latch l;
  std::vector<std::string> ran;
  Latch::Subscription a = l.Subscribe([&] { ran.push_back("a"); });
  Latch::Subscription b = l.Subscribe([&] { ran.push_back("b"); });
  EXPECT_TRUE(ran.empty());
  l.Set();
  l.Set();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  a.Reset();  // after running: nothing to undo
  EXPECT_EQ(ran.size(), 2u);
}

TEST(Latch, SubscribeAfterSetRunsAtOnce) {
  Latch l;
  l.Set();
  int runs = 0;
  Latch::Subscription s = l.Subscribe([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  // The handle is empty here, since Subscribe ran the callback itself, so Reset has no node to
  // unsubscribe.
  s.Reset();
  l.Set();
  EXPECT_EQ(runs, 1);
}

TEST(Latch, UnsubscribedCallbackNeverRuns) {
  Latch l;
  int destroyedRuns = 0, resetRuns = 0, movedRuns = 0, kept = 0;
  { Latch::Subscription s = l.Subscribe([&] { ++destroyedRuns; }); }
  Latch::Subscription r = l.Subscribe([&] { ++resetRuns; });
  r.Reset();
  Latch::Subscription m = l.Subscribe([&] { ++movedRuns; });
  Latch::Subscription target = l.Subscribe([&] { ++kept; });
  // The reset inside the move must come first: it unlinks the ++kept node before the handle to it
  // is overwritten.
  target = std::move(m);  // drops target's own subscription, takes m's
  l.Set();
  EXPECT_EQ(destroyedRuns, 0);
  EXPECT_EQ(resetRuns, 0);
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(movedRuns, 1);
}

TEST(Latch, CallbackMayUseTheLatchAndSubscriptions) {
  Latch l;
  std::optional<Latch::Subscription> self, later, nested;
  int selfRuns = 0, laterRuns = 0, nestedRuns = 0;
  self = l.Subscribe([&] {
    ++selfRuns;
    // The node's runner is this thread, so unsubscribe returns instead of waiting for a phase that
    // this thread has yet to reach. Set() holds its own reference to the node, which keeps this
    // lambda alive.
    self.reset();   // its own subscription, while running: must not deadlock
    // Set() takes the front of the queue afresh on each round, so a node erased here is not
    // reached.
    later.reset();  // a pending one: must then not run
    l.Set();        // already set: no effect
    nested = l.Subscribe([&] { ++nestedRuns; });  // runs at once
    EXPECT_TRUE(l.IsSet());
  });
  later = l.Subscribe([&] { ++laterRuns; });
  l.Set();
  EXPECT_EQ(selfRuns, 1);
  EXPECT_EQ(laterRuns, 0);
  EXPECT_EQ(nestedRuns, 1);
}

TEST(Latch, SubscriptionMayOutliveTheLatch) {
  auto l = std::make_unique<Latch>();
  int runs = 0;
  Latch::Subscription s = l->Subscribe([&] { ++runs; });
  // The handle shares ownership of the latch's state, so the Reset below still finds a mutex and a
  // queue.
  l.reset();
  s.Reset();
  EXPECT_EQ(runs, 0);
}

TEST(Latch, CallbackIsReleasedAfterRunning) {
  Latch l;
  auto held = std::make_shared<int>(0);
  Latch::Subscription s = l.Subscribe([held] {});
  ASSERT_EQ(held.use_count(), 2);
  l.Set();
  // Set() has dropped its reference to the node, but s still holds one; the captured copy goes
  // with this Reset, taking the count from 2 to 1.
  s.Reset();
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace quic::utils
