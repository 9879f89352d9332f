/*
 * Exercises the ring queue on one thread through its public calls. The short cases steer head and
 * tail to chosen slots, so that growth, wrap-around and the full state come up with known values.
 * Shared pointers show through their counts whether a slot still holds an element. A seeded run
 * then compares the ring with std::deque, and the death tests cover the calls that stop the
 * process on an empty ring.
 */
#include "quic/internal/utils/ring_buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "quic/internal/utils/rand.h"

namespace quic::utils {
namespace {

TEST(RingBuffer, DefaultConstructedIsEmptyAndGrowsToOne) {
  RingBuffer<int> r;
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Capacity(), 0u);

  r.PushBack(7);
  EXPECT_EQ(r.Capacity(), 1u);
  EXPECT_EQ(r.Len(), 1u);  // full: head and tail coincide
  EXPECT_FALSE(r.Empty());
  EXPECT_EQ(r.PeekFront(), 7);
  EXPECT_EQ(r.PopFront(), 7);
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Len(), 0u);
}

TEST(RingBuffer, GrowingFromAWrappedRingKeepsOrder) {
  RingBuffer<int> r;
  r.Init(2);
  r.PushBack(0);
  ASSERT_EQ(r.PopFront(), 0);  // head now at slot 1
  r.PushBack(1);               // slot 1
  r.PushBack(2);               // slot 0: full
  ASSERT_EQ(r.Len(), 2u);
  ASSERT_EQ(r.Capacity(), 2u);
  r.PushBack(3);  // grows: slot 1, then slot 0, then the new value
  EXPECT_EQ(r.Capacity(), 4u);
  EXPECT_EQ(r.Len(), 3u);
  // Slot 0 holds 2 and slot 1 holds 1 before the growth, so copying from index 0 instead of from
  // the head would give 2, 1, 3.
  for (int want = 1; want <= 3; ++want) EXPECT_EQ(r.PopFront(), want);
  EXPECT_TRUE(r.Empty());
}

// Growth happens on the push that finds no free slot: with 3 slots the fourth push doubles them to
// 6, while 8 pushes into 8 slots change nothing.
struct growthCase {
  const char* name;
  size_t init;  // 0: default-constructed
  int pushes;
  size_t wantCap;
};

TEST(RingBuffer, CapacityDoublesAndNeverShrinks) {
  const growthCase cases[] = {
      {"default, 1 push", 0, 1, 1},    {"default, 2 pushes", 0, 2, 2},  {"default, 3 pushes", 0, 3, 4},
      {"default, 5 pushes", 0, 5, 8},  {"init 8, 8 pushes", 8, 8, 8},   {"init 8, 9 pushes", 8, 9, 16},
      {"init 8, 17 pushes", 8, 17, 32}, {"init 3, 4 pushes", 3, 4, 6},
  };
  for (const growthCase& c : cases) {
    SCOPED_TRACE(c.name);
    RingBuffer<int> r;
    if (c.init != 0) r.Init(c.init);
    for (int i = 0; i < c.pushes; ++i) r.PushBack(i);
    EXPECT_EQ(r.Capacity(), c.wantCap);
    EXPECT_EQ(r.Len(), static_cast<size_t>(c.pushes));
    for (int i = 0; i < c.pushes; ++i) ASSERT_EQ(r.PopFront(), i);
    EXPECT_EQ(r.Capacity(), c.wantCap);
  }
}

TEST(RingBuffer, ClearKeepsCapacityAndReleasesElements) {
  RingBuffer<std::shared_ptr<int>> r;
  auto held = std::make_shared<int>(1);
  for (int i = 0; i < 5; ++i) r.PushBack(held);
  ASSERT_EQ(r.Capacity(), 8u);
  // One count for held and one for each of the five slots; growing at 1, 2 and 4 slots moves the
  // pointers, so it adds none.
  ASSERT_EQ(held.use_count(), 6);

  r.Clear();
  EXPECT_EQ(r.Capacity(), 8u);
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(held.use_count(), 1);

  r.PushBack(held);  // usable after Clear, no growth
  EXPECT_EQ(r.Len(), 1u);
  EXPECT_EQ(r.Capacity(), 8u);
}

TEST(RingBuffer, PopFrontLeavesNoReferenceInTheSlot) {
  RingBuffer<std::shared_ptr<int>> r;
  // Enough slots that neither push grows the ring, so the count below depends on the popped slot
  // alone.
  r.Init(4);
  auto held = std::make_shared<int>(1);
  r.PushBack(held);
  r.PushBack(std::make_shared<int>(2));
  ASSERT_EQ(held.use_count(), 2);
  { auto popped = r.PopFront(); }
  EXPECT_EQ(held.use_count(), 1);
}

TEST(RingBuffer, HoldsMoveOnlyValues) {
  RingBuffer<std::unique_ptr<std::string>> r;
  // Five pushes grow the ring three times after its first slot, so growth too has to move elements
  // rather than copy them.
  for (int i = 0; i < 5; ++i) r.PushBack(std::make_unique<std::string>(std::to_string(i)));
  EXPECT_EQ(*r.PeekFront(), "0");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*r.PopFront(), std::to_string(i));
}

TEST(RingBuffer, InitDropsOldContents) {
  RingBuffer<int> r;
  for (int i = 0; i < 3; ++i) r.PushBack(i);
  r.Init(8);
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Capacity(), 8u);
}

// A long mixed run against std::deque catches wrap-around and full/empty
// mistakes that the short cases do not reach.
TEST(RingBuffer, MatchesDequeOverRandomOperations) {
  PCG rng(1, 2);
  RingBuffer<uint64_t> r;
  std::deque<uint64_t> model;
  for (int step = 0; step < 20000; ++step) {
    // Five values in ten push, four pop, and the last clears one time in 50. The queue therefore
    // gains about one element per ten steps and is emptied about once in 500.
    const uint64_t op = rng.Uint64n(10);
    if (op < 5) {
      const uint64_t v = rng.Uint64();
      r.PushBack(v);
      model.push_back(v);
    } else if (op < 9) {
      // Popping here would stop the process, so an empty ring is only checked against the model.
      if (r.Empty()) {
        ASSERT_TRUE(model.empty()) << "step " << step;
        continue;
      }
      ASSERT_FALSE(model.empty()) << "step " << step;
      ASSERT_EQ(r.PeekFront(), model.front()) << "step " << step;
      ASSERT_EQ(r.PopFront(), model.front()) << "step " << step;
      model.pop_front();
    } else if (rng.Uint64n(50) == 0) {
      r.Clear();
      model.clear();
    }
    ASSERT_EQ(r.Len(), model.size()) << "step " << step;
    ASSERT_EQ(r.Empty(), model.empty()) << "step " << step;
  }
}

TEST(RingBufferDeathTest, PopOrPeekOnEmptyStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RingBuffer<int> never;
  EXPECT_DEATH((void)never.PopFront(), "ringbuffer: pop from an empty queue");
  EXPECT_DEATH((void)never.PeekFront(), "ringbuffer: peek from an empty queue");

  // Emptied after a wrap-around: head and tail coincide but the ring is not full.
  RingBuffer<int> drained;
  drained.Init(2);
  // Each round moves head and tail one slot, 0 to 1 to 0 to 1, so both end at slot 1.
  for (int i = 0; i < 3; ++i) {
    drained.PushBack(i);
    (void)drained.PopFront();
  }
  EXPECT_DEATH((void)drained.PopFront(), "ringbuffer: pop from an empty queue");
  EXPECT_DEATH((void)drained.PeekFront(), "ringbuffer: peek from an empty queue");
}

}  // namespace
}  // namespace quic::utils
