/*
 * Drives a Stream by hand, with no connection or event loop: the tests deliver frames, pop what
 * the stream wants to send and call the acknowledgement handlers themselves. A fake sender records
 * what the stream reports, so each test can check both the data and the announcements. The cases
 * cover completion, one-sided close, merged control frames, deadlines, error comparison and a
 * sending half that outlives its stream.
 */
#include "quic/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quic/internal/utils/context.h"
#include "quic/stream_error.h"
#include "quic/stream_test_util.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;

// The low two bits of 4 are zero, which in QUIC marks a bidirectional stream opened by the client.
constexpr protocol::StreamID kID = 4;
const protocol::Version kV = protocol::Version1;

// One hour in nanoseconds, fixed so that no result depends on the real clock.
monotime::Time Now0() { return monotime::Time::FromNanos(3600'000'000'000); }

class BidiStreamTest : public ::testing::Test {
 protected:
  // The receive window is 1000 bytes, small enough for a short read to call for a window update.
  void SetUp() override { str = newStream(kID, sender, fcs.Stream(kID, 1000), false); }

  utils::Error Deliver(protocol::ByteCount offset, const char* data, bool fin = false) {
    return str->handleStreamFrame(testutil::MakeStreamFrame(kID, offset, Bytes(data), fin), Now0());
  }
  std::string Read(size_t n, utils::Error* err = nullptr) {
    std::string buf(n, '\0');
    IOResult r = str->Read({reinterpret_cast<uint8_t*>(buf.data()), n});
    if (err != nullptr) *err = r.Err;
    // Cut to the bytes really read, so a short read compares equal to the expected text.
    buf.resize(r.N);
    return buf;
  }

  std::shared_ptr<testutil::fakeStreamSender> sender = std::make_shared<testutil::fakeStreamSender>();
  testutil::flowControllers fcs;
  std::shared_ptr<Stream> str;
};

TEST_F(BidiStreamTest, CompletesOnceWhenBothHalvesAreDone) {
  ASSERT_FALSE(Deliver(0, "abc", true));
  utils::Error err;
  // Asks for 10 bytes and gets 3, with the end of stream reported in the same result; this
  // finishes the receiving half.
  EXPECT_EQ(Read(10, &err), "abc");
  EXPECT_TRUE(utils::Is(err, utils::ErrEOF()));
  EXPECT_TRUE(sender->Completed().empty());  // still sending

  ASSERT_EQ(str->Write(Bytes("xyz")).N, 3u);
  ASSERT_FALSE(str->Close());  // only the sending direction
  streamFrameResult r = str->popStreamFrame(1200, kV);
  ASSERT_NE(r.Frame.WireFrame, nullptr);
  // Close came before the first pop, so the FIN travels in the same frame as the data.
  EXPECT_TRUE(r.Frame.WireFrame->Fin);
  EXPECT_TRUE(sender->Completed().empty());
  // Sending the FIN is not enough: the sending half finishes when the frame is acknowledged, and
  // being the second half to do so it triggers the report.
  r.Frame.Handler->OnAcked(r.Frame.WireFrame);
  EXPECT_EQ(sender->Completed(), std::vector<protocol::StreamID>{kID});
  // Nothing reports it a second time.
  (void)Read(10);
  EXPECT_EQ(sender->Completed().size(), 1u);
}

TEST_F(BidiStreamTest, CloseLeavesReadingPossible) {
  ASSERT_FALSE(str->Close());
  ASSERT_FALSE(Deliver(0, "hello"));
  EXPECT_EQ(Read(5), "hello");
}

TEST_F(BidiStreamTest, ControlFramesOfBothHalvesComeFromTheStream) {
  ASSERT_FALSE(Deliver(0, std::string(300, 'x').c_str()));
  // 250 bytes are a quarter of the 1000-byte window from SetUp.
  EXPECT_EQ(Read(250).size(), 250u);  // owes a MAX_STREAM_DATA
  str->handleStopSendingFrame(wire::StopSendingFrame(kID, 1));  // queues a RESET_STREAM
  // Both announcements name the whole stream, which the framer polls.
  EXPECT_EQ(sender->ControlFrames(), (std::vector<protocol::StreamID>{kID, kID}));
  // Stream has several bases, so the cast selects the one whose address the getter holds.
  EXPECT_EQ(sender->LastGetter().get(), static_cast<streamControlFrameGetter*>(str.get()));

  controlFrameResult first = str->getControlFrame(Now0());
  ASSERT_TRUE(first.Ok);
  // Stream sets this whenever the sending half yields a frame, without first asking the receiving
  // half.
  EXPECT_TRUE(first.HasMore);
  EXPECT_NE(wire::FrameAs<wire::ResetStreamFrame>(*first.Frame.WireFrame), nullptr);
  controlFrameResult second = str->getControlFrame(Now0());
  ASSERT_TRUE(second.Ok);
  EXPECT_FALSE(second.HasMore);
  EXPECT_NE(wire::FrameAs<wire::MaxStreamDataFrame>(*second.Frame.WireFrame), nullptr);
  // Polling takes a frame out, so after one from each half nothing is left.
  EXPECT_FALSE(str->getControlFrame(Now0()).Ok);
  first.Frame.Handler->OnAcked(first.Frame.WireFrame);
}

TEST_F(BidiStreamTest, PastDeadlineFailsReadAndWrite) {
  // Already a second in the past, so both calls below fail without waiting.
  ASSERT_FALSE(str->SetDeadline(std::chrono::system_clock::now() - 1s));
  utils::Error readErr;
  (void)Read(10, &readErr);
  IOResult w = str->Write(Bytes("x"));
  for (const utils::Error& err : {readErr, w.Err}) {
    EXPECT_TRUE(utils::Is(err, errDeadline()));
    EXPECT_EQ(err.Text(), "deadline exceeded");
    EXPECT_TRUE(err.Timeout());
    EXPECT_TRUE(err.Temporary());
    // Callers that test for the platform's deadline error match it too.
    EXPECT_TRUE(utils::Is(err, utils::ErrDeadlineExceeded()));
  }
}

TEST(StreamError, TextAndComparison) {
  utils::Error e = NewStreamError(8, 42, false);
  EXPECT_EQ(e.Text(), "stream 8 canceled by local with error code 42");
  EXPECT_EQ(NewStreamError(8, 42, true).Text(), "stream 8 canceled by remote with error code 42");
  EXPECT_TRUE(utils::Is(e, NewStreamError(8, 42, false)));
  // This and the next two checks change one field each: side, stream ID, then code.
  EXPECT_FALSE(utils::Is(e, NewStreamError(8, 42, true)));
  EXPECT_FALSE(utils::Is(e, NewStreamError(12, 42, false)));
  EXPECT_FALSE(utils::Is(e, NewStreamError(8, 43, false)));
  EXPECT_FALSE(e.Timeout());
}

// A send half with a frame in flight may outlive its stream: the late
// acknowledgement finds it, and nobody is told anything any more.
TEST_F(BidiStreamTest, LateAcknowledgementAfterTheStreamIsGone) {
  ASSERT_EQ(str->Write(Bytes("data")).N, 4u);
  streamFrameResult r = str->popStreamFrame(1200, kV);
  ASSERT_NE(r.Frame.WireFrame, nullptr);
  // Taken before the reset below, because the test goes on using the half without its stream.
  std::shared_ptr<SendStream> half = str->sendHalf();  // what the streams map keeps
  std::weak_ptr<Stream> gone = str;
  str.reset();
  // Shows that neither the kept half nor the frame in flight owns the stream.
  EXPECT_TRUE(gone.expired());
  // The write may already have been announced, so the check compares against this count instead of
  // zero.
  const size_t calls = sender->StreamDataCalls();
  // The half now has data to resend, but its weak link to the stream's adapter has expired, so the
  // announcement goes nowhere.
  r.Frame.Handler->OnLost(r.Frame.WireFrame);
  EXPECT_EQ(sender->StreamDataCalls(), calls);
  // The lost data is still there and can be popped from the half directly.
  streamFrameResult again = half->popStreamFrame(1200, kV);
  ASSERT_NE(again.Frame.WireFrame, nullptr);
  again.Frame.Handler->OnAcked(again.Frame.WireFrame);
  EXPECT_FALSE(half->hasFramesInFlight());
  EXPECT_TRUE(sender->Completed().empty());
}

}  // namespace
}  // namespace quic
