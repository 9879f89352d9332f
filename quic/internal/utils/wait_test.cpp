/*
 * Exercises WaitAny with latches, contexts and signals: which index wins, what happens to a
 * pending signal, and which of several deadlines ends the wait. Most cases make an item ready
 * beforehand, so no second thread is needed; the deadline cases really block for some
 * milliseconds.
 */
#include "quic/internal/utils/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

TEST(WaitAny, ReturnsTheLowestReadyIndex) {
  Latch a, b;
  Signal s;
  auto [ctx, cancel] = WithCancel(Context::Background());

  b.Set();
  s.Notify();
  // Latch a is unset, so b at index 1 wins over the signal at index 2.
  EXPECT_EQ(WaitAny({a, b, s}), 1);
  EXPECT_TRUE(s.TryTake()) << "a signal whose index was not returned stays pending";

  s.Notify();
  EXPECT_EQ(WaitAny({a, s, b}), 1);
  EXPECT_FALSE(s.TryTake()) << "a returned signal is taken";

  cancel();
  EXPECT_EQ(WaitAny({ctx, b}), 0);
  a.Set();
  EXPECT_EQ(WaitAny({a, ctx}), 0);
}

TEST(WaitAny, GivesUpAtTheDeadline) {
  Latch a;
  Signal s;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  const monotime::Time deadline = monotime::Now() + 20ms;
  EXPECT_EQ(WaitAny({a, s, ctx}, deadline), kWaitTimedOut);
  EXPECT_GE(monotime::Now(), deadline);
  EXPECT_FALSE(ctx.Err());
  // With no items, nothing but the deadline can end the wait.
  EXPECT_EQ(WaitAny({}, monotime::Now() + 1ms), kWaitTimedOut);
}

TEST(WaitAny, AContextDeadlineEndsTheWait) {
  Latch a;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  const monotime::Time deadline = ctx.Deadline();
  // The context's 20 ms come before the caller's hour, so wakeAt picks the context's deadline.
  EXPECT_EQ(WaitAny({a, ctx}, monotime::Now() + 1h), 1);
  EXPECT_GE(monotime::Now(), deadline);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());

  // A context already past its deadline is ready at once.
  auto [gone, cancelGone] = WithDeadline(Context::Background(), monotime::Now() + 1ms);
  std::this_thread::sleep_until(monotime::ToSteady(gone.Deadline() + 1ms));
  EXPECT_EQ(WaitAny({a, gone}), 1);
}

TEST(WaitAny, SignalsOfOneWakeSet) {
  WakeSet loop;
  Signal receive(loop, 1 << 0);
  Signal closing(loop, 1 << 3);
  Latch never;
  closing.Notify();
  EXPECT_EQ(WaitAny({never, receive, closing}), 2);
  // Taking the returned signal cleared its bit, and no other bit was set.
  EXPECT_EQ(loop.TryTake(), 0u);
}

TEST(WaitAnyDeathTest, SignalsOfDifferentWakeSetsStop) {
  // This style runs the child from a fresh start of the test binary instead of continuing after a
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Signal a, b;
  EXPECT_DEATH((void)WaitAny({a, b}), "WaitAny: signals on different wake sets");
}

}  // namespace
}  // namespace quic::utils
