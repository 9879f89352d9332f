/*
 * Checks the pending-bit rules of the wake set and its signals on a single thread. Notifications
 * are sent before the wait that should take them, so a wait either returns at once or runs to its
 * deadline. Signals bound to one set are then checked to take their own bit and leave the others
 * pending.
 */
#include "quic/internal/utils/signal.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kReceive = 1 << 0;
constexpr uint64_t kSend = 1 << 1;
constexpr uint64_t kClose = 1 << 2;

TEST(WakeSet, PendingBitsAreAbsorbedAndTakenTogether) {
  WakeSet w;
  w.Notify(kReceive);
  w.Notify(kReceive);
  w.Notify(kSend);
  EXPECT_EQ(w.Wait(), kReceive | kSend);
  EXPECT_EQ(w.TryTake(), 0u);  // two receive notifications counted as one
}

TEST(WakeSet, MaskLeavesOtherBitsPending) {
  WakeSet w;
  w.Notify(kReceive | kClose);
  EXPECT_EQ(w.TryTake(kClose), kClose);
  EXPECT_EQ(w.TryTake(kClose), 0u);
  // The close bit is already taken and send was never set, so receive alone comes back.
  EXPECT_EQ(w.Wait(monotime::Now() + 10ms, kReceive | kSend), kReceive);
}

TEST(WakeSet, WaitGivesUpAtTheDeadline) {
  WakeSet w;
  w.Notify(kSend);  // outside the mask: must not end the wait
  const monotime::Time deadline = monotime::Now() + 20ms;
  EXPECT_EQ(w.Wait(deadline, kReceive), 0u);
  // A wait reports 0 only after it has seen the clock reach the deadline, so an early wake-up
  // cannot end it.
  EXPECT_GE(monotime::Now(), deadline);
  EXPECT_EQ(w.TryTake(), kSend);

  // A deadline already passed still takes what is pending.
  w.Notify(kClose);
  // The pending mask is polled before the deadline is looked at.
  EXPECT_EQ(w.Wait(monotime::Now() - 1s), kClose);
}

TEST(WakeSet, NotifyZeroOnlyWakes) {
  WakeSet w;
  w.Notify(0);
  EXPECT_EQ(w.TryTake(), 0u);
}

TEST(Signal, SingleSlot) {
  Signal s;
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();  // absorbed
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());

  s.Notify();
  s.Wait();  // returns at once
  EXPECT_FALSE(s.TryTake());
}

TEST(Signal, WaitUntilGivesUpAtTheDeadline) {
  Signal s;
  const monotime::Time deadline = monotime::Now() + 20ms;
  EXPECT_FALSE(s.WaitUntil(deadline));
  EXPECT_GE(monotime::Now(), deadline);

  s.Notify();
  EXPECT_TRUE(s.WaitUntil(monotime::Now() + 20ms));
  s.Notify();
  EXPECT_TRUE(s.WaitUntil(monotime::Time()));  // zero: no deadline
}

TEST(Signal, BoundSignalIsOneBitOfItsSet) {
  WakeSet loop;
  Signal receive(loop, kReceive);
  Signal closing(loop, kClose);

  receive.Notify();
  closing.Notify();
  EXPECT_TRUE(closing.TryTake());  // takes only its own bit
  EXPECT_FALSE(closing.TryTake());
  EXPECT_EQ(loop.TryTake(), kReceive);

  receive.Notify();
  // The receive bit is pending in the shared set, but this wait masks it out and must leave it for
  // the next line.
  EXPECT_FALSE(closing.WaitUntil(monotime::Now() + 10ms));
  EXPECT_TRUE(receive.TryTake());
}

TEST(SignalDeathTest, BoundSignalNeedsOneBit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WakeSet w;
  EXPECT_DEATH({ Signal s(w, 0); }, "signal: a bound signal needs exactly one bit");
  // 3 has two bits set: 3 & 2 is not 0, so the single-bit check fails.
  EXPECT_DEATH({ Signal s(w, 3); }, "signal: a bound signal needs exactly one bit");
}

}  // namespace
}  // namespace quic::utils
