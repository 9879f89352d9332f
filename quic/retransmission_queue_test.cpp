/*
 * Drives the queue the way its users do: frames are reported lost through AckHandler and fetched
 * with GetFrame under a byte limit. The tests check which level a frame comes back at, how a large
 * CRYPTO frame is cut up, what a frame that does not fit holds back, and that STREAM frames abort
 * the process.
 */
#include "quic/retransmission_queue.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

using protocol::Version1;

TEST(RetransmissionQueue, LostFramesComeBackAtTheirLevel) {
  retransmissionQueue q;
  EXPECT_FALSE(q.HasData(protocol::EncryptionInitial));
  // A value outside the enumeration matches no case and reaches the final return.
  EXPECT_EQ(q.AckHandler(static_cast<protocol::EncryptionLevel>(9)), nullptr);
  auto maxData = std::make_shared<wire::MaxDataFrame>(1234);
  q.AckHandler(protocol::Encryption1RTT)->OnLost(maxData);
  q.AckHandler(protocol::EncryptionHandshake)->OnLost(std::make_shared<wire::PingFrame>());
  q.AckHandler(protocol::Encryption0RTT)->OnLost(std::make_shared<wire::PingFrame>());  // application data
  EXPECT_FALSE(q.HasData(protocol::EncryptionInitial));
  EXPECT_TRUE(q.HasData(protocol::EncryptionHandshake));
  EXPECT_TRUE(q.HasData(protocol::Encryption1RTT));
  EXPECT_FALSE(q.HasData(protocol::Encryption0RTT));
  // The PING lost at 0-RTT is waiting, but in the 1-RTT list; it comes out below, after maxData.
  EXPECT_EQ(q.GetFrame(protocol::Encryption0RTT, 1000, Version1), nullptr);

  wire::FramePtr f = q.GetFrame(protocol::Encryption1RTT, 1000, Version1);
  EXPECT_EQ(f, maxData);
  EXPECT_EQ(q.GetFrame(protocol::Encryption1RTT, 1000, Version1)->Kind(), wire::FrameKind::Ping);
  EXPECT_FALSE(q.HasData(protocol::Encryption1RTT));
  EXPECT_EQ(q.GetFrame(protocol::EncryptionHandshake, 1000, Version1)->Kind(), wire::FrameKind::Ping);
  q.AckHandler(protocol::EncryptionInitial)->OnAcked(maxData);  // nothing to do
  EXPECT_FALSE(q.HasData(protocol::EncryptionInitial));
}

// With a limit of 300, type, offset and length take at least 5 bytes, leaving at most 295 for
// data, so 1000 bytes need at least four frames.
TEST(RetransmissionQueue, CryptoFramesAreSplitToFit) {
  retransmissionQueue q;
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  q.AckHandler(protocol::EncryptionInitial)->OnLost(std::make_shared<wire::CryptoFrame>(500, data));
  std::vector<uint8_t> got;
  protocol::ByteCount next = 500;
  // The bound of 10 ends the test even if the queue never drained.
  for (int i = 0; i < 10 && q.HasData(protocol::EncryptionInitial); ++i) {
    wire::FramePtr f = q.GetFrame(protocol::EncryptionInitial, 300, Version1);
    ASSERT_NE(f, nullptr);
    EXPECT_LE(f->Length(Version1), 300);
    const auto* c = wire::FrameAs<wire::CryptoFrame>(*f);
    ASSERT_NE(c, nullptr);
    // Each piece must start where the last one ended, without gap or overlap.
    EXPECT_EQ(c->Offset, next);
    next += static_cast<protocol::ByteCount>(c->Data.size());
    got.insert(got.end(), c->Data.begin(), c->Data.end());
  }
  EXPECT_EQ(got, data);
}

TEST(RetransmissionQueue, OnlyTheFirstOtherFrameIsConsidered) {
  retransmissionQueue q;
  auto handler = q.AckHandler(protocol::Encryption1RTT);
  // A CRYPTO frame with no room for one data byte does not block a PING.
  handler->OnLost(std::make_shared<wire::CryptoFrame>(1u << 20, std::vector<uint8_t>(100)));
  handler->OnLost(std::make_shared<wire::PingFrame>());
  // An offset of 1 << 20 needs a 4-byte varint, so with the type byte the header alone exceeds 3
  // bytes; a PING takes one.
  wire::FramePtr f = q.GetFrame(protocol::Encryption1RTT, 3, Version1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Kind(), wire::FrameKind::Ping);

  retransmissionQueue r;
  auto h = r.AckHandler(protocol::Encryption1RTT);
  h->OnLost(std::make_shared<wire::NewTokenFrame>(std::vector<uint8_t>(48)));  // 50 bytes
  h->OnLost(std::make_shared<wire::MaxDataFrame>(5));
  // MAX_DATA would fit in 20 bytes, but it stands behind the 50-byte frame.
  EXPECT_EQ(r.GetFrame(protocol::Encryption1RTT, 20, Version1), nullptr) << "a smaller frame never overtakes";
  // Exactly 50 is enough: the limit is inclusive.
  EXPECT_EQ(r.GetFrame(protocol::Encryption1RTT, 50, Version1)->Kind(), wire::FrameKind::NewToken);
}

TEST(RetransmissionQueueDeathTest, StreamFramesStop) {
  retransmissionQueue q;
  wire::StreamFrame f;
  // A raw StreamFrame pointer selects the overload that always ends in Fatal, not the one with the
  // check on the frame's kind.
  EXPECT_DEATH(q.AckHandler(protocol::Encryption1RTT)->OnLost(&f),
               "STREAM frames are handled with their respective streams.");
}

}  // namespace
}  // namespace quic
