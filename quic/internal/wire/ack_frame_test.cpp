/*
 * Pins the ACK frame's wire bytes and its size arithmetic. Frames are built by ackOf or
 * manyRanges, serialized by write and, in the range limit tests, parsed back. Length is compared
 * with the bytes written, and numEncodableAckRanges is swept over many sizes to show that its
 * answer fits. The parse tests feed hand-written bodies without the type byte.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quic/internal/wire/frames.h"
#include "testing/hex.h"

namespace quic::wire {
namespace {

using protocol::Version1;
using testing::FromHex;
using testing::ToHex;
using namespace std::chrono_literals;

AckFrame ackOf(std::vector<AckRange> ranges) {
  AckFrame f;
  f.AckRanges = std::move(ranges);
  return f;
}

// Append returns an error object that tests false on success, hence EXPECT_FALSE.
std::vector<uint8_t> write(const AckFrame& f) {
  std::vector<uint8_t> out;
  utils::ByteWriter w(out);
  EXPECT_FALSE(f.Append(w, Version1));
  return out;
}

// n ranges of one packet each, two apart: {2n-2}, ..., {2}, {0}.
AckFrame manyRanges(size_t n) {
  AckFrame f;
  for (size_t i = 0; i < n; ++i) {
    // Counts down, because the frame code expects the highest range first. For n = 3 the packets
    // are 4, 2 and 0.
    const auto pn = static_cast<protocol::PacketNumber>(2 * (n - 1 - i));
    f.AckRanges.push_back({pn, pn});
  }
  return f;
}

TEST(AckFrame, DelayEncoding) {
  struct {
    monotime::Duration delay;
    std::string hex;
  } cases[] = {
      {0ns, "02 0a 00 00 05"},
      {7999ns, "02 0a 00 00 05"},  // below one unit of 8 us
      {8ms, "02 0a 43e8 00 05"},   // 1000 units
      {-5ms, "02 0a 00 00 05"},    // never negative on the wire
  };
  for (const auto& c : cases) {
    AckFrame f = ackOf({{5, 10}});
    f.DelayTime = c.delay;
    // Passing the expected text through FromHex and ToHex removes its spacing before the
    // comparison.
    EXPECT_EQ(ToHex(write(f)), ToHex(FromHex(c.hex))) << c.delay.count();
    EXPECT_EQ(f.Length(Version1), static_cast<protocol::ByteCount>(FromHex(c.hex).size()));
  }
}

TEST(AckFrame, AnyECNCountSwitchesToAckECN) {
  // Sets one of the three counts per round, so each must trigger the ECN type without the others.
  for (int which = 0; which < 3; ++which) {
    AckFrame f = ackOf({{5, 10}});
    (which == 0 ? f.ECT0 : which == 1 ? f.ECT1 : f.ECNCE) = 0x40;
    std::vector<uint8_t> b = write(f);
    EXPECT_EQ(b[0], FrameTypeAckECN);
    // 0x40 is 64, the smallest value needing a 2-byte varint. The other two counts are zero and
    // take a byte each: 2 + 1 + 1 = 4, on top of the 5 bytes of the plain frame.
    EXPECT_EQ(b.size(), 5u + 4u);  // one of the counts takes 2 bytes
    EXPECT_EQ(f.Length(Version1), 9);
  }
}

TEST(AckFrame, AtMost64RangesAreWritten) {
  AckFrame f = manyRanges(70);
  std::vector<uint8_t> b = write(f);
  EXPECT_EQ(f.Length(Version1), static_cast<protocol::ByteCount>(b.size()));
  AckFrame parsed;
  // The type byte is cut off the input and handed over separately.
  auto r = parseAckFrame(parsed, std::span<const uint8_t>(b).subspan(1), b[0], 3, Version1);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(parsed.AckRanges.size(), 64u);
  // 70 ranges start at packet 2 * 69 = 138, and the 64th lies at 138 - 2 * 63 = 12.
  EXPECT_EQ(parsed.LargestAcked(), 138);
  EXPECT_EQ(parsed.LowestAcked(), 12);  // the 64 highest ranges
  EXPECT_EQ(b[4], 63);                  // range count after type, largest (2 bytes), delay
}

TEST(AckFrame, RaisedRangeLimitWritesMoreRanges) {
  AckFrame f = manyRanges(200);
  // The count field becomes 199, beyond the 63 that a 1-byte varint can hold.
  f.MaxWrittenRanges = 256;
  std::vector<uint8_t> b = write(f);
  EXPECT_EQ(f.Length(Version1), static_cast<protocol::ByteCount>(b.size()));
  AckFrame parsed;
  auto r = parseAckFrame(parsed, std::span<const uint8_t>(b).subspan(1), b[0], 3, Version1);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(parsed.AckRanges.size(), 200u) << "the range count takes 2 bytes now";
  for (protocol::ByteCount size = 5; size < 700; size += 7) {
    AckFrame g = f;
    const size_t n = g.numEncodableAckRanges(size);
    g.Truncate(n);
    // A result of 1 does not promise a fit. Here the first range alone takes 6 bytes, more than
    // the smallest size tried.
    if (n > 1) {
      EXPECT_LE(g.Length(Version1), size) << size;
    }
  }
}

TEST(AckFrame, ParseErrors) {
  struct {
    const char* name;
    std::string body;  // after the type
    std::string err;
  } cases[] = {
      {"FirstRangeAboveLargest", "05 00 00 06", "invalid first ACK range"},
      // Smallest 0 after the first range; a gap of 0 would need packet -2.
      {"GapBelowZero", "05 00 01 05 00 00", "AckFrame: ACK frame contains invalid ACK ranges"},
      {"RangeBelowZero", "0a 00 01 00 00 09", "AckFrame: ACK frame contains invalid ACK ranges"},
      {"CutInsideSecondRange", "14 00 01 0a 03", "EOF"},
      {"CutVarint", "14 00 01 0a 40", "EOF"},
      // A range count that the input cannot back ends at the input's end.
      {"HugeRangeCount", "14 00 bfffffff 00 00 00", "EOF"},
  };
  // In RangeBelowZero the first range is packet 10 alone; a gap of 0 puts the next range's top at
  // 8, and a length of 9 would go below zero. CutInsideSecondRange delivers a valid gap but ends
  // before the length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckFrame f;
    // The type given is the plain one, so no ECN counts are expected after the ranges.
    auto r = parseAckFrame(f, FromHex(c.body), FrameTypeAck, 3, Version1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(AckFrame, ReceivedDelayDecoding) {
  struct {
    const char* name;
    std::string delayHex;
    uint8_t exponent;
    monotime::Duration want;
  } cases[] = {
      {"Exponent3", "407d", 3, 1ms},  // 125 x 8 us
      {"Exponent0", "407d", 0, 125us},
      {"Exponent64", "407d", 64, 0ns},
      {"Exponent255", "407d", 255, 0ns},
      // Far beyond any duration: saturates instead of wrapping around.
      {"HugeValue", "ffffffffffffffff", 3, monotime::Duration::max()},
      {"HugeShift", "3f", 60, monotime::Duration::max()},
      // 2^44 << 20 is 2^64, which 64-bit arithmetic would turn into 0.
      {"WouldWrapToZero", "c000100000000000", 20, monotime::Duration::max()},
  };
  // The exponent is varied apart from the delay bytes, which shows that 407d, the value 125, means
  // 1 ms or 125 us depending on it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckFrame f;
    // Largest acked is 10, followed by the delay under test, no further ranges and a first range
    // of one packet.
    std::vector<uint8_t> body = FromHex("0a" + c.delayHex + "00 00");
    auto r = parseAckFrame(f, body, FrameTypeAck, c.exponent, Version1);
    ASSERT_TRUE(r) << r.error().Text();
    // The returned count covers the whole body.
    EXPECT_EQ(*r, body.size());
    EXPECT_EQ(f.DelayTime, c.want);
  }
}

TEST(AckFrame, AcksPacket) {
  AckFrame f = ackOf({{20, 25}, {10, 15}, {1, 5}});
  // Takes both ends of each range, plus one packet from the middle of the second.
  for (protocol::PacketNumber p : {1, 5, 10, 12, 15, 20, 25}) EXPECT_TRUE(f.AcksPacket(p)) << p;
  // These are the packets just outside each range, where an off-by-one in the search would show.
  for (protocol::PacketNumber p : {0, 6, 9, 16, 19, 26}) EXPECT_FALSE(f.AcksPacket(p)) << p;
  EXPECT_TRUE(f.HasMissingRanges());
  // A single range has no hole, even though packet 0 lies below it.
  EXPECT_FALSE(ackOf({{1, 5}}).HasMissingRanges());
}

TEST(AckFrame, NumEncodableAckRanges) {
  AckFrame small = ackOf({{20, 25}, {10, 15}, {1, 5}});
  // The bound is 2 * 16 + 25 + 1 = 58, so 100 returns early without measuring the ranges.
  EXPECT_EQ(small.numEncodableAckRanges(100), 3u);  // by the bound
  // Single-byte fields: 5 bytes of base, 2 per further range.
  EXPECT_EQ(small.numEncodableAckRanges(7), 2u);
  // 5 + 2 + 2 = 9 fits exactly; the limit itself is allowed.
  EXPECT_EQ(small.numEncodableAckRanges(9), 3u);
  EXPECT_EQ(small.numEncodableAckRanges(1), 1u);  // the first range always
  // Whatever it reports fits, once truncated.
  AckFrame many = manyRanges(70);
  for (protocol::ByteCount size = 5; size < 200; ++size) {
    AckFrame f = many;
    const size_t n = f.numEncodableAckRanges(size);
    ASSERT_GE(n, 1u);
    f.Truncate(n);
    if (n > 1) {
      EXPECT_LE(f.Length(Version1), size) << size;
    }
    // Below 64 the size was what stopped the count, so one more range must be too long. At 64 the
    // limit on written ranges may be the cause, and the check would prove nothing.
    if (n < 64) {
      AckFrame more = many;
      more.Truncate(n + 1);
      EXPECT_GT(more.Length(Version1), size) << size;
    }
  }
}

TEST(AckFrame, ResetKeepsStorage) {
  AckFrame f = manyRanges(10);
  f.ECT0 = 1;
  f.DelayTime = 5ms;
  // Taken before Reset, so the later comparison shows that the storage was not given up.
  const size_t capacity = f.AckRanges.capacity();
  f.Reset();
  EXPECT_TRUE(f.AckRanges.empty());
  EXPECT_EQ(f.AckRanges.capacity(), capacity);
  EXPECT_EQ(f.ECT0, 0u);
  EXPECT_EQ(f.DelayTime, 0ns);
}

TEST(AckFrameDeathTest, WritingWithoutRangesStops) {
  AckFrame f;
  // The check runs before the first byte is written and ends the process, so it needs a death
  // test.
  EXPECT_DEATH(write(f), "AckFrame: no ACK ranges");
}

}  // namespace
}  // namespace quic::wire
