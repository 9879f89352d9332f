/*
 * Drives a framer with scripted streams and a scripted connection flow controller, and checks what
 * Append puts into each packet. The tests queue control frames or activate streams, then call
 * Append with chosen size limits, often one byte either side of a threshold. Between them they pin
 * down the packing order, the minimum room for each kind of frame, the stream rotation and what
 * survives a 0-RTT rejection.
 */
#include "quic/framer.h"

#include <gtest/gtest.h>

#include <functional>

namespace quic {
namespace {

using protocol::Version1;

class fakeConnFC final : public flowcontrol::ConnectionFlowController {
 public:
  bool AddBytesRead(ByteCount) override { return false; }
  void AddBytesSent(ByteCount) override {}
  ByteCount GetWindowUpdate(monotime::Time) override { return 0; }
  // The exchange clears the field, so each value a test sets is reported by one call only.
  flowcontrol::NewlyBlocked IsNewlyBlocked() override { return std::exchange(blocked, {}); }
  utils::Error Reset() override { return {}; }
  ByteCount SendWindowSize() const override { return 1 << 20; }
  bool UpdateSendWindow(ByteCount) override { return false; }
  flowcontrol::NewlyBlocked blocked;
};

// A stream with `remaining` bytes to send.
class fakeStream final : public streamFrameGetter, public streamControlFrameGetter {
 public:
  fakeStream(protocol::StreamID id, ByteCount remaining) : id_(id), remaining_(remaining) {}
  // The stream keeps ownership of the frames it handed out, so it has to outlive any use of the
  // pointers in an appended result.
  ~fakeStream() {
    for (wire::StreamFrame* f : made_) f->PutBack();
  }

  // Takes the smaller of what is left and what fits in maxBytes, and moves the offset on by that
  // amount. The frame starts with a length field; the framer drops it from the last frame in a
  // packet. HasMore is worked out after the subtraction, so a stream that has just been emptied
  // reports false.
  streamFrameResult popStreamFrame(ByteCount maxBytes, protocol::Version v) override {
    ++pops;
    lastMaxBytes = maxBytes;
    streamFrameResult r;
    wire::StreamFrame* f = wire::GetStreamFrame();
    f->StreamID = id_;
    f->Offset = offset_;
    f->DataLenPresent = true;
    const ByteCount n = std::min(remaining_, f->MaxDataLen(maxBytes, v));
    f->Data.assign(static_cast<size_t>(n), 0x42);
    offset_ += n;
    remaining_ -= n;
    made_.push_back(f);
    r.Frame.WireFrame = f;
    r.HasMore = remaining_ > 0;
    // offset_ has already advanced, so the blocked frame names the position just after the data of
    // this pop.
    if (blockAfterPop) r.Blocked = std::make_shared<wire::StreamDataBlockedFrame>(id_, offset_);
    return r;
  }

  // Hands out one frame per call. The count goes down before HasMore is set, so the last frame
  // reports that nothing follows.
  controlFrameResult getControlFrame(monotime::Time) override {
    ++controlCalls;
    controlFrameResult r;
    if (controlFrames == 0) return r;
    --controlFrames;
    r.Frame.WireFrame = std::make_shared<wire::MaxStreamDataFrame>(id_, 1000);
    r.Ok = true;
    r.HasMore = controlFrames > 0;
    return r;
  }

  int pops = 0;
  ByteCount lastMaxBytes = 0;
  int controlCalls = 0;
  int controlFrames = 0;
  bool blockAfterPop = false;

 private:
  protocol::StreamID id_;
  ByteCount remaining_;
  ByteCount offset_ = 0;
  std::vector<wire::StreamFrame*> made_;
};

class FramerTest : public ::testing::Test {
 protected:
  struct appended {
    std::vector<ackhandler::Frame> frames;
    std::vector<ackhandler::StreamFrame> streamFrames;
    ByteCount length = 0;
  };
  // Packs one packet from the fixture's framer and checks the returned length against the frames
  // themselves. The lengths are summed after Append, so a length field dropped from the last
  // STREAM frame is accounted for.
  appended append(ByteCount maxLen) {
    appended a;
    a.length = f.Append(a.frames, a.streamFrames, maxLen, monotime::Time(), Version1);
    ByteCount sum = 0;
    for (const auto& fr : a.frames) sum += fr.WireFrame->Length(Version1);
    for (const auto& fr : a.streamFrames) sum += fr.WireFrame->Length(Version1);
    EXPECT_EQ(sum, a.length) << "the reported length is what the frames take";
    EXPECT_LE(a.length, maxLen);
    return a;
  }
  fakeConnFC fc;
  framer f{&fc};
};

// The limit is inclusive: exactly maxControlFrames are tolerated and one more sets the flag. Path
// responses have a limit of their own, and going over it does not set this flag.
TEST_F(FramerTest, ControlFrameLimits) {
  for (size_t i = 0; i < maxControlFrames; ++i) f.QueueControlFrame(std::make_shared<wire::PingFrame>());
  EXPECT_FALSE(f.QueuedTooManyControlFrames());
  f.QueueControlFrame(std::make_shared<wire::PingFrame>());
  EXPECT_TRUE(f.QueuedTooManyControlFrames());

  framer g(&fc);
  for (size_t i = 0; i < maxPathResponses + 1; ++i) g.QueueControlFrame(std::make_shared<wire::PathResponseFrame>());
  EXPECT_FALSE(g.QueuedTooManyControlFrames());
}

TEST_F(FramerTest, OnePathResponsePerPacketOldestFirst) {
  auto first = std::make_shared<wire::PathResponseFrame>(std::array<uint8_t, 8>{1});
  auto second = std::make_shared<wire::PathResponseFrame>(std::array<uint8_t, 8>{2});
  f.QueueControlFrame(first);
  f.QueueControlFrame(second);
  // A PATH_RESPONSE takes 9 bytes, one for the type and eight of data, so 8 bytes hold nothing and
  // both frames stay queued.
  EXPECT_TRUE(append(8).frames.empty());
  // There is room for both here, yet only one goes out. The oldest leaves first, unlike the other
  // control frames, which leave newest first.
  appended a = append(1000);
  ASSERT_EQ(a.frames.size(), 1u);
  EXPECT_EQ(a.frames[0].WireFrame, first);
  EXPECT_EQ(append(1000).frames[0].WireFrame, second);
  EXPECT_FALSE(f.HasData());
}

TEST_F(FramerTest, NewestControlFrameFirstAndNoOvertaking) {
  auto a = std::make_shared<wire::MaxDataFrame>(1);                       // 2 bytes
  auto b = std::make_shared<wire::MaxDataFrame>(1000);                    // 3 bytes
  auto c = std::make_shared<wire::NewTokenFrame>(std::vector<uint8_t>(8));  // 10 bytes
  f.QueueControlFrame(a);
  f.QueueControlFrame(b);
  f.QueueControlFrame(c);
  EXPECT_TRUE(append(9).frames.empty()) << "only A would fit, but C is first";
  // 13 bytes hold c and b exactly (10 + 3). The 2-byte frame a has to wait for the next packet.
  appended got = append(13);
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[0].WireFrame, c);
  EXPECT_EQ(got.frames[1].WireFrame, b);
  EXPECT_EQ(append(100).frames[0].WireFrame, a);
}

TEST_F(FramerTest, StreamControlFramesNeedMoreThan25Bytes) {
  // The 9-byte PATH_RESPONSE is packed first, so limits of 34 and 35 leave 25 and 26 bytes. Only
  // with 26 is the stream asked for its control frame.
  for (ByteCount maxLen : {ByteCount{34}, ByteCount{35}}) {
    framer g(&fc);
    auto s = std::make_shared<fakeStream>(4, 0);
    s->controlFrames = 1;
    g.QueueControlFrame(std::make_shared<wire::PathResponseFrame>());
    g.AddStreamWithControlFrames(4, s);
    std::vector<ackhandler::Frame> frames;
    std::vector<ackhandler::StreamFrame> streamFrames;
    g.Append(frames, streamFrames, maxLen, monotime::Time(), Version1);
    EXPECT_EQ(s->controlCalls, maxLen == 34 ? 0 : 1) << maxLen;
    EXPECT_EQ(frames.size(), maxLen == 34 ? 1u : 2u) << maxLen;
  }
}

// With 5000 bytes each and 1000 per packet, no stream runs dry within four packets. A stream that
// still has data goes to the back of the queue, so stream 0 comes round again in the fourth
// packet.
TEST_F(FramerTest, StreamsTakeTurns) {
  std::vector<std::shared_ptr<fakeStream>> streams;
  for (protocol::StreamID id : {0, 4, 8}) {
    streams.push_back(std::make_shared<fakeStream>(id, 5000));
    f.AddActiveStream(id, streams.back());
  }
  std::vector<protocol::StreamID> firsts;
  for (int i = 0; i < 4; ++i) {
    appended a = append(1000);
    ASSERT_EQ(a.streamFrames.size(), 1u) << "one stream fills the packet";
    firsts.push_back(a.streamFrames[0].WireFrame->StreamID);
    EXPECT_FALSE(a.streamFrames[0].WireFrame->DataLenPresent) << "the last frame has no length field";
  }
  EXPECT_EQ(firsts, (std::vector<protocol::StreamID>{0, 4, 8, 0}));
}

TEST_F(FramerTest, FinishedAndRemovedStreamsLeaveTheRotation) {
  auto small = std::make_shared<fakeStream>(0, 10);
  auto removed = std::make_shared<fakeStream>(4, 5000);
  auto big = std::make_shared<fakeStream>(8, 5000);
  f.AddActiveStream(0, small);
  f.AddActiveStream(4, removed);
  f.AddActiveStream(8, big);
  f.RemoveActiveStream(4);
  // The 10-byte stream leaves enough room for another, so its frame keeps the length field that
  // marks where it ends. Stream 4 was removed before its turn and must be skipped without being
  // popped.
  appended a = append(1200);
  ASSERT_EQ(a.streamFrames.size(), 2u);
  EXPECT_EQ(a.streamFrames[0].WireFrame->StreamID, 0);
  EXPECT_TRUE(a.streamFrames[0].WireFrame->DataLenPresent);
  EXPECT_EQ(a.streamFrames[1].WireFrame->StreamID, 8);
  EXPECT_EQ(removed->pops, 0);
  // Stream 0 reported no more data in the first packet, so this one is filled by stream 8 alone.
  append(1200);
  EXPECT_EQ(small->pops, 1) << "a stream without more data is not asked again";
}

TEST_F(FramerTest, StreamsNeed128BytesOfRoom) {
  auto s = std::make_shared<fakeStream>(0, 5000);
  f.AddActiveStream(0, s);
  EXPECT_TRUE(append(127).streamFrames.empty());
  EXPECT_EQ(s->pops, 0);
  // The last frame needs no length field, so the framer offers the stream 130 bytes for 128 bytes
  // of room and clears the field afterwards.
  appended a = append(128);
  ASSERT_EQ(a.streamFrames.size(), 1u);
  EXPECT_EQ(s->lastMaxBytes, 128 + 2) << "room plus the length field it saves";
  EXPECT_FALSE(a.streamFrames[0].WireFrame->DataLenPresent);
}

TEST_F(FramerTest, BlockedFramesThatDoNotFitWait) {
  auto s = std::make_shared<fakeStream>(0, 5000);
  s->blockAfterPop = true;
  f.AddActiveStream(0, s);
  appended a = append(1000);  // the STREAM frame fills the packet
  ASSERT_EQ(a.streamFrames.size(), 1u);
  EXPECT_TRUE(a.frames.empty());
  // Switched off so that the blocked frame in the next packet can only be the one held over from
  // the first.
  s->blockAfterPop = false;
  appended b = append(1000);
  ASSERT_FALSE(b.frames.empty());
  EXPECT_EQ(b.frames[0].WireFrame->Kind(), wire::FrameKind::StreamDataBlocked);

  fc.blocked = {true, 1 << 20};
  // The stream is still active, but 10 bytes are below the 128 it needs, so the packet carries the
  // DATA_BLOCKED frame alone.
  appended c = append(10);
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0].WireFrame->Kind(), wire::FrameKind::DataBlocked);
}

TEST_F(FramerTest, ZeroRTTRejectionDropsFlowControlFrames) {
  auto s = std::make_shared<fakeStream>(0, 5000);
  f.AddActiveStream(0, s);
  f.QueueControlFrame(std::make_shared<wire::MaxDataFrame>(1));
  f.QueueControlFrame(std::make_shared<wire::MaxStreamsFrame>(protocol::StreamTypeBidi, 5));
  f.QueueControlFrame(std::make_shared<wire::StreamDataBlockedFrame>(0, 5));
  f.Handle0RTTRejection();
  // HasData covers streams as well as control frames, so the active stream must have been dropped
  // along with the three queued frames.
  EXPECT_FALSE(f.HasData());
  // The second round shows that the rejection filters the queue: the PING stays while the MAX_DATA
  // next to it goes.
  f.QueueControlFrame(std::make_shared<wire::PingFrame>());
  f.QueueControlFrame(std::make_shared<wire::MaxDataFrame>(1));
  f.Handle0RTTRejection();
  EXPECT_TRUE(f.HasData());
  appended a = append(1000);
  ASSERT_EQ(a.frames.size(), 1u);
  EXPECT_EQ(a.frames[0].WireFrame->Kind(), wire::FrameKind::Ping);
  EXPECT_EQ(s->pops, 0);
}

}  // namespace
}  // namespace quic
