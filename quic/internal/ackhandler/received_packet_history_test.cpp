/*
 * Checks the range bookkeeping: merging, the range limit, the deletion floor and the search for
 * the highest gap. Each test feeds numbers into its own history and compares the ranges or
 * answers.
 */
#include "quic/internal/ackhandler/received_packet_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic::ackhandler {
namespace {

using Ranges = std::vector<interval>;

TEST(ReceivedPacketHistory, RangesMergeAndDuplicates) {
  struct Step {
    PacketNumber pn;
    bool isNew;
    Ranges after;
  };
  // The steps share one history, so their order matters: 4 closes the hole between {1, 3} and {5,
  // 5}, 9 joins {8, 8} and {10, 10}, and 6 leaves a single range.
  const Step steps[] = {
      {1, true, {{1, 1}}},
      {2, true, {{1, 2}}},
      {3, true, {{1, 3}}},
      {5, true, {{1, 3}, {5, 5}}},
      {4, true, {{1, 5}}},
      {3, false, {{1, 5}}},
      {10, true, {{1, 5}, {10, 10}}},
      {8, true, {{1, 5}, {8, 8}, {10, 10}}},
      {9, true, {{1, 5}, {8, 10}}},
      {0, true, {{0, 5}, {8, 10}}},
      {7, true, {{0, 5}, {7, 10}}},
      {6, true, {{0, 10}}},
  };
  receivedPacketHistory h;
  for (const Step& s : steps) {
    EXPECT_EQ(h.ReceivedPacket(s.pn), s.isNew) << s.pn;
    EXPECT_EQ(h.Ranges(), s.after) << s.pn;
  }
}

TEST(ReceivedPacketHistory, RangeLimitDropsTheLowest) {
  receivedPacketHistory h;
  // 65 even numbers make 65 separate ranges, one over the default limit, so {0, 0} goes.
  for (PacketNumber pn = 0; pn < 2 * 65; pn += 2) h.ReceivedPacket(pn);
  ASSERT_EQ(h.Ranges().size(), 64u);
  EXPECT_EQ(h.Ranges().front(), (interval{2, 2}));
  // Forgotten, but not a duplicate either.
  EXPECT_FALSE(h.IsPotentiallyDuplicate(0));
  EXPECT_TRUE(h.IsPotentiallyDuplicate(2));

  receivedPacketHistory wide;
  wide.SetMaxRanges(256);
  for (PacketNumber pn = 0; pn < 2 * 300; pn += 2) wide.ReceivedPacket(pn);
  EXPECT_EQ(wide.Ranges().size(), 256u);
  // Of 300 ranges the lowest 44 are dropped, 0 to 86, and 2 * 44 = 88 is the first one kept.
  EXPECT_EQ(wide.Ranges().front(), (interval{88, 88}));
}

TEST(ReceivedPacketHistory, DeleteBelow) {
  receivedPacketHistory h;
  for (PacketNumber pn : {1, 2, 3, 6, 7, 8, 12}) h.ReceivedPacket(pn);
  // {1, 3} goes whole, while {6, 8} is cut at 7.
  h.DeleteBelow(7);
  EXPECT_EQ(h.Ranges(), (Ranges{{7, 8}, {12, 12}}));
  EXPECT_TRUE(h.IsPotentiallyDuplicate(4));
  EXPECT_FALSE(h.ReceivedPacket(5));
  h.DeleteBelow(3);  // never goes back
  EXPECT_EQ(h.DeletedBelow(), 7);
  h.DeleteBelow(10);
  EXPECT_EQ(h.Ranges(), (Ranges{{12, 12}}));
}

TEST(ReceivedPacketHistory, HighestMissingUpTo) {
  receivedPacketHistory h;
  EXPECT_EQ(h.HighestMissingUpTo(5), -1);
  for (PacketNumber pn : {3, 4, 5, 8, 9, 12}) h.ReceivedPacket(pn);
  struct Case {
    PacketNumber p, want;
  };
  // The ranges are {3, 5}, {8, 9} and {12, 12}: 20 is capped to 12 and gives 11, 9 steps under its
  // range to 7, and 1 lies below them all and is its own answer.
  for (const Case& c : {Case{20, 11}, Case{12, 11}, Case{11, 11}, Case{9, 7}, Case{7, 7}, Case{5, 2}, Case{1, 1}}) {
    EXPECT_EQ(h.HighestMissingUpTo(c.p), c.want) << c.p;
  }
  h.DeleteBelow(3);
  EXPECT_EQ(h.HighestMissingUpTo(5), -1);  // 2 is no longer tracked
  EXPECT_EQ(h.HighestMissingUpTo(2), -1);
  EXPECT_EQ(h.HighestMissingUpTo(9), 7);
}

}  // namespace
}  // namespace quic::ackhandler
