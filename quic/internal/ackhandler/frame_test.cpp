/*
 * Checks the rule for ack-eliciting frames by type number, by frame object and over a list.
 */
#include "quic/internal/ackhandler/frame.h"

#include <gtest/gtest.h>

#include "quic/internal/wire/frames.h"

namespace quic::ackhandler {
namespace {

TEST(AckEliciting, ByTypeAndByFrame) {
  for (uint64_t t = 0; t <= 0x42; t++) {
    const bool want = t != 0x02 && t != 0x03 && t != 0x1c && t != 0x1d;
    EXPECT_EQ(IsFrameTypeAckEliciting(t), want) << t;
  }
  // A type outside the swept range counts as eliciting, since the rule lists only the exceptions.
  EXPECT_TRUE(IsFrameTypeAckEliciting(0xaf));
  EXPECT_FALSE(IsFrameAckEliciting(wire::AckFrame()));
  EXPECT_FALSE(IsFrameAckEliciting(wire::ConnectionCloseFrame(true, 1)));
  EXPECT_TRUE(IsFrameAckEliciting(wire::PingFrame()));

  std::vector<Frame> frames;
  EXPECT_FALSE(HasAckElicitingFrames(frames));
  frames.push_back(Frame{std::make_shared<wire::ConnectionCloseFrame>(), nullptr});
  EXPECT_FALSE(HasAckElicitingFrames(frames));
  // The same list now holds a CONNECTION_CLOSE and a MAX_DATA, and the second alone turns the
  // answer.
  frames.push_back(Frame{std::make_shared<wire::MaxDataFrame>(10), nullptr});
  EXPECT_TRUE(HasAckElicitingFrames(frames));
}

}  // namespace
}  // namespace quic::ackhandler
