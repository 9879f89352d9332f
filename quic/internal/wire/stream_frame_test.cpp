/*
 * Checks stream frame sizing, splitting, parsing and record recycling against exact byte counts.
 * Frames come from the pool getters, from the parser or as plain locals, and the tests then
 * inspect their fields, buffer addresses and capacities. The free lists are shared by the whole
 * process, so a record put back in one test may be handed out in another. Frames obtained from the
 * pool or the parser go back through PutBack once their data has been checked, since the buffer
 * may be reused afterwards.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quic/internal/wire/frames.h"
#include "testing/hex.h"

namespace quic::wire {
namespace {

using protocol::Version1;
using testing::FromHex;

// Values wrap modulo 256. With start set, the result equals the tail of a longer sequence:
// seq(145, 55) matches the last 145 bytes of seq(200).
std::vector<uint8_t> seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

TEST(StreamFrame, LengthAndMaxDataLen) {
  // The header is 3 bytes: type, a 1-byte stream ID and a 1-byte length, so 10 data bytes give 13.
  StreamFrame f(4, 0, seq(10), false, true);
  EXPECT_EQ(f.Length(Version1), 13);
  EXPECT_EQ(f.DataLen(), 10);
  EXPECT_EQ(f.MaxDataLen(100, Version1), 96);  // 100 - 3 - 1 (2-byte length)
  EXPECT_EQ(f.MaxDataLen(2, Version1), 0);
  EXPECT_EQ(f.MaxDataLen(3, Version1), 0);
  EXPECT_EQ(f.MaxDataLen(66, Version1), 63);  // room 63: the length fits 1 byte
  EXPECT_EQ(f.MaxDataLen(67, Version1), 63);  // room 64: the length takes 2
  f.DataLenPresent = false;
  EXPECT_EQ(f.MaxDataLen(100, Version1), 98);
  f.Offset = 0x4000;  // 4-byte offset
  EXPECT_EQ(f.MaxDataLen(100, Version1), 94);
  // Whatever MaxDataLen promises fits.
  for (protocol::ByteCount size = 1; size < 300; ++size) {
    StreamFrame g(0x1234, 0x56789, seq(0), false, true);
    g.Data = seq(static_cast<size_t>(g.MaxDataLen(size, Version1)));
    // The header here takes 8 bytes (1 type, 2 stream ID, 4 offset, 1 length). Up to size 8 the
    // result is 0, and even an empty frame could exceed the limit, so those sizes are skipped.
    if (!g.Data.empty()) {
      EXPECT_LE(g.Length(Version1), size) << size;
    }
  }
}

TEST(StreamFrame, SplitHandsTheBufferToTheFrontPart) {
  StreamFrame* f = GetStreamFrame();
  ASSERT_TRUE(f->FromPool());
  f->StreamID = 8;
  f->Offset = 100;
  f->Fin = true;
  f->DataLenPresent = true;
  const std::vector<uint8_t> data = seq(200);
  // Assigning in place matters: moving a vector in would replace the 1452-byte buffer, and PutBack
  // would abort on its capacity.
  f->Data.assign(data.begin(), data.end());  // keeps the pool buffer
  const uint8_t* original = f->Data.data();

  StreamFrame::Split s = f->MaybeSplitOffFrame(60, Version1);
  ASSERT_TRUE(s.needed);
  ASSERT_NE(s.frame, nullptr);
  StreamFrame* front = s.frame;
  const protocol::ByteCount n = front->DataLen();
  EXPECT_EQ(n, 55);  // 60 - type, stream ID, 2-byte offset, 1-byte length
  EXPECT_LE(front->Length(Version1), 60);
  EXPECT_EQ(front->StreamID, 8);
  EXPECT_EQ(front->Offset, 100);
  EXPECT_FALSE(front->Fin);
  EXPECT_TRUE(front->DataLenPresent);
  EXPECT_EQ(front->Data, seq(static_cast<size_t>(n)));
  EXPECT_EQ(front->Data.data(), original);  // no copy of the front part
  EXPECT_EQ(f->Offset, 100 + n);
  EXPECT_TRUE(f->Fin);
  // The remainder is 145 bytes starting with value 55, now at offset 155.
  EXPECT_EQ(f->Data, seq(200 - static_cast<size_t>(n), static_cast<uint8_t>(n)));
  EXPECT_TRUE(front->FromPool());
  EXPECT_TRUE(f->FromPool());
  front->PutBack();
  f->PutBack();

  StreamFrame fits(4, 0, seq(10), false, true);
  // The frame is exactly 13 bytes long, so a limit of 13 needs no split. A limit of 3 is used up
  // by the header, which reports a needed split with no frame and leaves the original untouched.
  StreamFrame::Split none = fits.MaybeSplitOffFrame(13, Version1);
  EXPECT_FALSE(none.needed);
  EXPECT_EQ(none.frame, nullptr);
  StreamFrame::Split tiny = fits.MaybeSplitOffFrame(3, Version1);
  EXPECT_TRUE(tiny.needed);
  EXPECT_EQ(tiny.frame, nullptr);
}

TEST(StreamFrame, SplitExchangesPoolFlags) {
  // A caller-owned frame split: the front part takes the caller's buffer
  // (and becomes unpooled), the caller's frame holds a pool buffer until put
  // back, when only that buffer returns to the pool.
  StreamFrame own(4, 0, seq(100), false, true);
  // The 3-byte header leaves 47 bytes for the front part; the other 53 are copied into the pool
  // buffer.
  StreamFrame::Split s = own.MaybeSplitOffFrame(50, Version1);
  ASSERT_NE(s.frame, nullptr);
  EXPECT_FALSE(s.frame->FromPool());
  EXPECT_TRUE(own.FromPool());
  EXPECT_EQ(own.Data.capacity(), static_cast<size_t>(protocol::MaxPacketBufferSize));
  s.frame->PutBack();
  own.PutBack();
  EXPECT_FALSE(own.FromPool());
  own.PutBack();  // now an ordinary caller-owned frame: nothing happens
}

TEST(StreamFrame, ParseUsesThePoolFromTheThreshold) {
  struct {
    size_t len;
    bool pooled;
  } cases[] = {{0, false}, {1, false}, {127, false}, {128, true}, {1452, true}};
  for (const auto& c : cases) {
    std::vector<uint8_t> b = {0x04};
    std::vector<uint8_t> data = seq(c.len);
    b.insert(b.end(), data.begin(), data.end());
    // Type 0x08 has no offset, length or FIN bit, so everything after the 1-byte stream ID is
    // data.
    auto r = ParseStreamFrame(b, 0x08, Version1);
    ASSERT_TRUE(r) << c.len;
    EXPECT_EQ(r->frame->FromPool(), c.pooled) << c.len;
    EXPECT_EQ(r->frame->Data, data);
    EXPECT_EQ(r->consumed, b.size());
    r->frame->PutBack();
  }
  // More than a pool buffer holds.
  std::vector<uint8_t> big(1 + 1453, 0);
  big[0] = 0x04;
  // The size is checked before a frame is taken, so the failure leaves nothing to put back.
  auto r = ParseStreamFrame(big, 0x08, Version1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "EOF");
}

TEST(StreamFrame, PoolHandsOutClearedFrames) {
  StreamFrame* f = GetStreamFrame();
  f->StreamID = 4;
  f->Offset = 5;
  f->Fin = true;
  f->DataLenPresent = true;
  f->Data.assign(100, 0xaa);
  f->PutBack();
  // The free list is last in, first out, so this should be the record just returned, and stale
  // fields would show.
  StreamFrame* g = GetStreamFrame();
  EXPECT_EQ(g->StreamID, 0);
  EXPECT_EQ(g->Offset, 0);
  EXPECT_FALSE(g->Fin);
  EXPECT_FALSE(g->DataLenPresent);
  EXPECT_TRUE(g->Data.empty());
  EXPECT_EQ(g->Data.capacity(), static_cast<size_t>(protocol::MaxPacketBufferSize));
  g->PutBack();
  StreamFrame* u = NewStreamFrame();
  EXPECT_FALSE(u->FromPool());
  u->PutBack();
}

// Each death statement runs in a child process, so the abort leaves this process's pool unchanged.
TEST(StreamFrameDeathTest, PutBackChecksThePoolBuffer) {
  EXPECT_DEATH(
      {
        StreamFrame* f = GetStreamFrame();
        f->Data = std::vector<uint8_t>(10);  // a buffer of another capacity
        f->Data.shrink_to_fit();
        f->PutBack();
      },
      "wire.PutStreamFrame called with packet of wrong size!");
  EXPECT_DEATH(
      {
        StreamFrame* f = GetStreamFrame();
        f->PutBack();
        f->PutBack();
      },
      "wire.PutStreamFrame called twice for one frame");
}

}  // namespace
}  // namespace quic::wire
