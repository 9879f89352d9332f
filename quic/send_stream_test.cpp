/*
 * Drives the sending half of a stream from both of its sides: the test body plays the event loop,
 * and writes that must wait run on a second thread. Bytes enter through Write, leave as STREAM
 * frames through Pop, and each popped frame is settled through the handler that came with it. A
 * fake sender records what the half announces: data to send, control frames to send, and
 * completion. The fixture rebuilds sender, flow control and half together, so counts start afresh,
 * and popped frames have to be settled before the half that owns them is replaced.
 */
#include "quic/send_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quic/stream_error.h"
#include "quic/stream_test_util.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

constexpr protocol::StreamID kID = 2;  // the client's first unidirectional stream
const protocol::Version kV = protocol::Version1;

// Each byte depends on its position in the stream, not in the buffer. Pattern(200, 1000) therefore
// continues Pattern(1000), and frames joined in offset order can be compared with one Pattern of
// the total length.
std::vector<uint8_t> Pattern(size_t n, uint64_t from = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = testutil::PatternByte(from + i);
  return b;
}

class SendStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(1 << 30); }
  // Can be called again inside a test for another send window. That drops the fixture's reference
  // to the previous half, and handlers from its frames point into that half, so settle those
  // frames first. The final false means RESET_STREAM_AT is not supported.
  void Make(protocol::ByteCount sendWindow) {
    sender = std::make_shared<testutil::fakeStreamSender>();
    fcs = std::make_unique<testutil::flowControllers>();
    fc = fcs->Stream(kID, 1 << 20, sendWindow);
    str = newSendStream(kID, sender, fc, false);
  }

  IOResult Write(size_t n, uint64_t from = 0) {
    // The buffer only has to live until Write returns: by then packets have taken its bytes or the
    // half has copied the rest.
    std::vector<uint8_t> b = Pattern(n, from);
    return str->Write(b);
  }
  // The future of std::async waits for its thread when destroyed. A test must therefore let the
  // writer finish, by popping, by a deadline or by ending the stream, or it hangs on leaving the
  // scope.
  std::future<IOResult> WriteAsync(size_t n, uint64_t from = 0) {
    return std::async(std::launch::async, [this, n, from] { return Write(n, from); });
  }
  // The 30 ms serve twice: they show that Write has not returned, and they give the new thread
  // time to lend its buffer before the test goes on.
  static bool StillBlocked(std::future<IOResult>& f) { return f.wait_for(30ms) == std::future_status::timeout; }
  static IOResult Get(std::future<IOResult>& f) {
    // A writer that is stuck for 10 s is recorded as a failure, but get() below still waits for
    // it. get() also empties the future, so use this once per future.
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  // maxBytes bounds the whole frame with its header, so the data is a few bytes shorter than the
  // budget.
  streamFrameResult Pop(protocol::ByteCount maxBytes = 1200) { return str->popStreamFrame(maxBytes, kV); }
  // Hands the frame back to the half, which releases it. Read Data before this call, and settle
  // each result only once.
  static void Ack(const streamFrameResult& r) { r.Frame.Handler->OnAcked(r.Frame.WireFrame); }
  // The half takes the frame back and queues it for retransmission. Afterwards settle the results
  // of the later pops, not this one again.
  static void Lose(const streamFrameResult& r) { r.Frame.Handler->OnLost(r.Frame.WireFrame); }
  // Pops until nothing comes, acknowledging everything; returns the bytes.
  std::vector<uint8_t> DrainAndAck(bool* fin = nullptr) {
    std::vector<uint8_t> out;
    // The bound ends the loop should the half keep producing frames.
    for (int i = 0; i < 10000; ++i) {
      streamFrameResult r = Pop();
      // No frame means nothing can be sent now. With an exhausted send window, data may still be
      // waiting.
      if (r.Frame.WireFrame == nullptr) break;
      out.insert(out.end(), r.Frame.WireFrame->Data.begin(), r.Frame.WireFrame->Data.end());
      // Only ever set to true, so the caller has to initialise the flag to false.
      if (fin != nullptr && r.Frame.WireFrame->Fin) *fin = true;
      Ack(r);
    }
    return out;
  }

  // The half keeps just a weak_ptr to its sender, so this member is what keeps the fake alive.
  std::shared_ptr<testutil::fakeStreamSender> sender;
  std::unique_ptr<testutil::flowControllers> fcs;
  std::shared_ptr<flowcontrol::StreamFlowController> fc;
  std::shared_ptr<SendStream> str;
};

bool IsStopError(const utils::Error& err, uint64_t code) {
  const auto* se = err.As<StreamError>();
  // Remote must be set because the peer caused the reset by STOP_SENDING.
  return se != nullptr && se->ErrorCode == code && se->Remote && se->StreamID == kID;
}

TEST_F(SendStreamTest, SmallWriteThenCloseSendsASeparateFin) {
  IOResult w = Write(100);
  EXPECT_EQ(w.N, 100u);
  EXPECT_FALSE(w.Err);
  // 100 bytes fit into one pooled frame, so Write copied them and returned without a pop, after
  // announcing the data once.
  EXPECT_EQ(sender->StreamDataCalls(), 1u);
  streamFrameResult r = Pop();
  ASSERT_NE(r.Frame.WireFrame, nullptr);
  EXPECT_EQ(r.Frame.WireFrame->Offset, 0);
  EXPECT_EQ(r.Frame.WireFrame->Data, Pattern(100));
  EXPECT_FALSE(r.Frame.WireFrame->Fin);
  EXPECT_FALSE(r.HasMore);
  ASSERT_FALSE(str->Close());
  // The data has already left without a FIN, so the FIN needs an empty frame of its own, at offset
  // 100, the end of the data.
  streamFrameResult fin = Pop();
  ASSERT_NE(fin.Frame.WireFrame, nullptr);
  EXPECT_EQ(fin.Frame.WireFrame->Offset, 100);
  EXPECT_TRUE(fin.Frame.WireFrame->Data.empty());
  EXPECT_TRUE(fin.Frame.WireFrame->Fin);
  EXPECT_EQ(Pop().Frame.WireFrame, nullptr);
  Ack(r);
  // The stream is complete only when the FIN has been sent and no frame is outstanding. Here the
  // FIN frame still is.
  EXPECT_TRUE(sender->Completed().empty());
  Ack(fin);
  EXPECT_EQ(sender->Completed(), std::vector<protocol::StreamID>{kID});
}

// With the 100 bytes still buffered, the FIN travels on the data frame, and a single
// acknowledgement completes the stream.
TEST_F(SendStreamTest, CloseBeforeThePopPutsTheFinOnTheData) {
  ASSERT_EQ(Write(100).N, 100u);
  ASSERT_FALSE(str->Close());
  streamFrameResult r = Pop();
  ASSERT_NE(r.Frame.WireFrame, nullptr);
  EXPECT_EQ(r.Frame.WireFrame->Data.size(), 100u);
  EXPECT_TRUE(r.Frame.WireFrame->Fin);
  EXPECT_EQ(Pop().Frame.WireFrame, nullptr);
  Ack(r);
  EXPECT_EQ(sender->Completed().size(), 1u);
}

TEST_F(SendStreamTest, LargeWriteReturnsOnceAtMostOneFrameIsLeft) {
  // 3000 bytes exceed the 1452 that can be copied. The first pop leaves about 2000, still too
  // many; the second leaves about 1000, which are copied, and Write returns 3000 although those
  // bytes have not been sent.
  auto f = WriteAsync(3000);
  EXPECT_TRUE(StillBlocked(f));
  streamFrameResult a = Pop(1000);
  ASSERT_NE(a.Frame.WireFrame, nullptr);
  EXPECT_TRUE(a.HasMore);
  // 3000 - 997 bytes are left: still more than one frame.
  EXPECT_TRUE(StillBlocked(f));
  streamFrameResult b = Pop(1000);
  ASSERT_NE(b.Frame.WireFrame, nullptr);
  IOResult w = Get(f);
  EXPECT_EQ(w.N, 3000u);
  EXPECT_FALSE(w.Err);
  // Copies the data out, since both frames are acknowledged only at the end of the test.
  std::vector<uint8_t> all = a.Frame.WireFrame->Data;
  all.insert(all.end(), b.Frame.WireFrame->Data.begin(), b.Frame.WireFrame->Data.end());
  EXPECT_EQ(b.Frame.WireFrame->Offset, static_cast<protocol::ByteCount>(a.Frame.WireFrame->Data.size()));
  std::vector<uint8_t> rest = DrainAndAck();
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, Pattern(3000));
  Ack(a);
  Ack(b);
}

TEST_F(SendStreamTest, ZeroSendWindow) {
  Make(0);
  // The send window limits pops, not the copy, so this Write succeeds even with a window of zero.
  ASSERT_EQ(Write(100).N, 100u);
  streamFrameResult r = Pop();
  EXPECT_EQ(r.Frame.WireFrame, nullptr);
  EXPECT_TRUE(r.HasMore);
  // Counted from here, the raise to 50 adds one announcement and the later value of 40 adds none.
  const size_t before = sender->StreamDataCalls();
  str->updateSendWindow(50);
  EXPECT_EQ(sender->StreamDataCalls(), before + 1);
  // Exactly the window: STREAM_DATA_BLOCKED rides along.
  r = Pop();
  ASSERT_NE(r.Frame.WireFrame, nullptr);
  EXPECT_EQ(r.Frame.WireFrame->Data.size(), 50u);
  ASSERT_NE(r.Blocked, nullptr);
  EXPECT_EQ(r.Blocked->StreamID, kID);
  EXPECT_EQ(r.Blocked->MaximumStreamData, 50);
  EXPECT_TRUE(r.HasMore);
  EXPECT_EQ(Pop().Frame.WireFrame, nullptr);
  // A window that does not grow is no news.
  str->updateSendWindow(40);
  EXPECT_EQ(sender->StreamDataCalls(), before + 1);
  str->updateSendWindow(1000);
  streamFrameResult rest = Pop();
  ASSERT_NE(rest.Frame.WireFrame, nullptr);
  EXPECT_EQ(rest.Frame.WireFrame->Offset, 50);
  // The remaining bytes run from 50 to 100, well below the new limit of 1000, so the half is not
  // blocked.
  EXPECT_EQ(rest.Blocked, nullptr);
  Ack(r);
  Ack(rest);
}

TEST_F(SendStreamTest, StopSendingResetsTheStream) {
  ASSERT_EQ(Write(500).N, 500u);
  streamFrameResult sent = Pop();
  ASSERT_EQ(sent.Frame.WireFrame->Data.size(), 500u);
  auto f = WriteAsync(5000, 500);
  EXPECT_TRUE(StillBlocked(f));
  str->handleStopSendingFrame(wire::StopSendingFrame(kID, 7));
  IOResult w = Get(f);
  // No packet took a byte of the second buffer, so the count is 0. The 500 bytes of the first
  // Write were already reported by that call.
  EXPECT_EQ(w.N, 0u);
  EXPECT_TRUE(IsStopError(w.Err, 7)) << w.Err.Text();
  EXPECT_EQ(sender->ControlFrames(), std::vector<protocol::StreamID>{kID});
  // Nothing more of the stream is sent.
  EXPECT_EQ(Pop().Frame.WireFrame, nullptr);
  controlFrameResult c = str->getControlFrame({});
  ASSERT_TRUE(c.Ok);
  const auto* rst = wire::FrameAs<wire::ResetStreamFrame>(*c.Frame.WireFrame);
  ASSERT_NE(rst, nullptr);
  EXPECT_EQ(rst->StreamID, kID);
  EXPECT_EQ(rst->ErrorCode, 7u);
  // The final size counts the 500 bytes that were sent, not the 5000 that were still waiting.
  EXPECT_EQ(rst->FinalSize, 500);
  EXPECT_EQ(rst->ReliableSize, 0);
  EXPECT_FALSE(str->getControlFrame({}).Ok);
  // A second STOP_SENDING changes nothing.
  str->handleStopSendingFrame(wire::StopSendingFrame(kID, 8));
  EXPECT_FALSE(str->getControlFrame({}).Ok);
  EXPECT_EQ(sender->ControlFrames().size(), 1u);
  EXPECT_TRUE(sender->Completed().empty());
  // The acknowledged reset completes the stream although the 500-byte frame has not been settled
  // yet.
  c.Frame.Handler->OnAcked(c.Frame.WireFrame);
  EXPECT_EQ(sender->Completed(), std::vector<protocol::StreamID>{kID});
  // The late acknowledgement of the old frame only releases it.
  Ack(sent);
  EXPECT_EQ(sender->Completed().size(), 1u);
  EXPECT_FALSE(str->hasFramesInFlight());
}

TEST_F(SendStreamTest, LostResetStreamIsSentAgain) {
  str->handleStopSendingFrame(wire::StopSendingFrame(kID, 3));
  EXPECT_TRUE(str->Close());  // "close called for canceled stream"
  controlFrameResult c = str->getControlFrame({});
  ASSERT_TRUE(c.Ok);
  c.Frame.Handler->OnLost(c.Frame.WireFrame);
  // One announcement came from STOP_SENDING and one from the loss.
  EXPECT_EQ(sender->ControlFrames().size(), 2u);
  controlFrameResult again = str->getControlFrame({});
  ASSERT_TRUE(again.Ok);
  // The same frame object is queued again, which is why the pointers can be compared.
  EXPECT_EQ(again.Frame.WireFrame, c.Frame.WireFrame);
  EXPECT_TRUE(sender->Completed().empty());
  again.Frame.Handler->OnAcked(again.Frame.WireFrame);
  EXPECT_EQ(sender->Completed().size(), 1u);
}

TEST_F(SendStreamTest, CloseAfterStopSendingFails) {
  str->handleStopSendingFrame(wire::StopSendingFrame(kID, 3));
  utils::Error err = str->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "close called for canceled stream 2");
  controlFrameResult c = str->getControlFrame({});
  c.Frame.Handler->OnAcked(c.Frame.WireFrame);
  EXPECT_EQ(sender->Completed().size(), 1u);
}

TEST_F(SendStreamTest, LostFrameGoesFirstAndIsSplitToFit) {
  ASSERT_EQ(Write(1000).N, 1000u);
  streamFrameResult first = Pop();
  ASSERT_EQ(first.Frame.WireFrame->Data.size(), 1000u);
  ASSERT_EQ(Write(200, 1000).N, 200u);
  Lose(first);
  // The loss has to announce data too, otherwise nothing would prompt the framer to pull the
  // retransmission.
  EXPECT_EQ(sender->StreamDataCalls(), 3u);  // two Writes and the loss
  // 600 bytes of room: the front part of the lost frame.
  streamFrameResult part = Pop(600);
  ASSERT_NE(part.Frame.WireFrame, nullptr);
  EXPECT_EQ(part.Frame.WireFrame->Offset, 0);
  EXPECT_TRUE(part.HasMore);
  const auto n = static_cast<protocol::ByteCount>(part.Frame.WireFrame->Data.size());
  EXPECT_GT(n, 500);
  EXPECT_LT(n, 600);
  // The remainder of the split frame starts at n and ends at 1000. It is not merged with the new
  // bytes, which follow in a frame of their own, so three frames have to be settled.
  streamFrameResult rest = Pop();
  ASSERT_NE(rest.Frame.WireFrame, nullptr);
  EXPECT_EQ(rest.Frame.WireFrame->Offset, n);
  EXPECT_EQ(rest.Frame.WireFrame->Offset + rest.Frame.WireFrame->DataLen(), 1000);
  streamFrameResult fresh = Pop();
  ASSERT_NE(fresh.Frame.WireFrame, nullptr);
  EXPECT_EQ(fresh.Frame.WireFrame->Offset, 1000);
  EXPECT_EQ(fresh.Frame.WireFrame->Data, Pattern(200, 1000));
  Ack(part);
  Ack(rest);
  Ack(fresh);
  EXPECT_FALSE(str->hasFramesInFlight());
}

TEST_F(SendStreamTest, NothingFitsNoFrame) {
  ASSERT_EQ(Write(10).N, 10u);
  // Two bytes cannot hold a header and data. The half reports more to send and keeps the bytes,
  // which the next pop delivers.
  streamFrameResult r = Pop(2);
  EXPECT_EQ(r.Frame.WireFrame, nullptr);
  EXPECT_TRUE(r.HasMore);
  streamFrameResult ok = Pop();
  ASSERT_NE(ok.Frame.WireFrame, nullptr);
  Ack(ok);
}

TEST_F(SendStreamTest, CloseTwiceAndWriteAfterClose) {
  ASSERT_FALSE(str->Close());
  ASSERT_FALSE(str->Close());
  IOResult w = Write(10);
  EXPECT_EQ(w.N, 0u);
  EXPECT_EQ(w.Err.Text(), "write on closed stream 2");
  streamFrameResult fin = Pop();
  ASSERT_NE(fin.Frame.WireFrame, nullptr);
  EXPECT_TRUE(fin.Frame.WireFrame->Fin);
  EXPECT_EQ(Pop().Frame.WireFrame, nullptr);
  Ack(fin);
}

TEST_F(SendStreamTest, WriteDeadline) {
  // A deadline already past fails even a Write small enough to be copied, and no byte is taken.
  ASSERT_FALSE(str->SetWriteDeadline(std::chrono::system_clock::now() - 1s));
  IOResult w = Write(10);
  EXPECT_EQ(w.N, 0u);
  EXPECT_TRUE(utils::Is(w.Err, errDeadline()));
  // The zero time point removes the deadline, so the next Write can wait again.
  ASSERT_FALSE(str->SetWriteDeadline({}));
  // A deadline that passes while Write waits: the count of bytes taken.
  auto f = WriteAsync(5000);
  EXPECT_TRUE(StillBlocked(f));
  streamFrameResult r = Pop();
  ASSERT_NE(r.Frame.WireFrame, nullptr);
  // A deadline set while a Write waits applies to that Write.
  ASSERT_FALSE(str->SetWriteDeadline(std::chrono::system_clock::now() + 10ms));
  w = Get(f);
  EXPECT_TRUE(utils::Is(w.Err, errDeadline()));
  EXPECT_EQ(w.N, r.Frame.WireFrame->Data.size());
  // The rest of the buffer was dropped.
  EXPECT_EQ(Pop().Frame.WireFrame, nullptr);
  Ack(r);
}

TEST_F(SendStreamTest, EmptyWriteIsANoOp) {
  IOResult w = str->Write({});
  EXPECT_EQ(w.N, 0u);
  EXPECT_FALSE(w.Err);
  EXPECT_EQ(Pop().Frame.WireFrame, nullptr);
}

// The connection's end wakes a blocked writer, also when Close came first,
// and every later Write fails at once.
TEST_F(SendStreamTest, ShutdownWakesABlockedWriterEvenAfterClose) {
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst);
    Make(1 << 30);
    auto f = WriteAsync(5000);
    EXPECT_TRUE(StillBlocked(f));
    if (closeFirst) {
      // Close does not release the waiting writer; the shutdown below has to.
      ASSERT_FALSE(str->Close());
    }
    const utils::Error closed = utils::NewError("connection closed");
    str->closeForShutdown(closed);
    IOResult w = Get(f);
    EXPECT_TRUE(utils::Is(w.Err, closed)) << w.Err.Text();
    EXPECT_EQ(w.N, 0u);
    EXPECT_EQ(Pop().Frame.WireFrame, nullptr);
    w = Write(10);
    // After Close, either the closed-stream error or the connection's error is accepted here.
    EXPECT_TRUE(closeFirst ? static_cast<bool>(w.Err) : utils::Is(w.Err, closed));
    EXPECT_TRUE(sender->Completed().empty());
    ASSERT_FALSE(str->Close());
  }
}

TEST_F(SendStreamTest, FramesInFlightAreReleasedWithTheStream) {
  // Frames popped and never settled (their packets were dropped with the
  // connection) go back to the pool when the half goes; LeakSanitizer
  // would report them otherwise.
  ASSERT_EQ(Write(1000).N, 1000u);
  ASSERT_NE(Pop(300).Frame.WireFrame, nullptr);
  ASSERT_NE(Pop(300).Frame.WireFrame, nullptr);
  // Roughly 400 bytes of the first Write are still buffered. With these 1000 they stay under 1452,
  // so Write returns without another pop, and the half is destroyed with frames both in flight and
  // buffered.
  ASSERT_EQ(Write(1000, 1000).N, 1000u);
  EXPECT_TRUE(str->hasFramesInFlight());
  str.reset();
}

TEST_F(SendStreamTest, AcknowledgementWithoutASendIsABrokenInvariant) {
  ASSERT_EQ(Write(10).N, 10u);
  streamFrameResult r = Pop();
  Ack(r);
  // This frame was not handed out by the half. Even if the pool returns the one just acknowledged,
  // it is no longer in the set of frames in flight.
  wire::StreamFrame* other = wire::NewStreamFrame();
  EXPECT_DEATH(r.Frame.Handler->OnAcked(other), "does not have in flight");
  // EXPECT_DEATH runs its statement in a child process, so the frame still has to be returned here
  // in the parent.
  other->PutBack();
}

// The send half's states and what each event does there.
TEST_F(SendStreamTest, StateTable) {
  enum class S { Ready, Send, DataSent, DataRecvd, ResetSent, Shutdown };
  enum class E { Write, Close, Pop, StopSending, Shutdown };
  struct Row {
    S state;
    E event;
    const char* wantWriteErr;  // what a following 1-byte Write returns: "", "closed", "reset", "shutdown"
    bool wantFrame;            // whether a pop right after the event yields a STREAM frame
    size_t wantCompleted;
  };
  // Each row is state, event, then the expectations. For example, DataRecvd with StopSending makes
  // later Writes report the reset, yet the completion count stays 1: a finished stream is not
  // reported twice. After Shutdown, neither Close nor STOP_SENDING replaces the connection's
  // error.
  const Row table[] = {
      {S::Ready, E::Write, "", true, 0},          {S::Ready, E::Close, "closed", true, 0},
      {S::Ready, E::Pop, "", true, 0},             {S::Ready, E::StopSending, "reset", false, 0},
      {S::Ready, E::Shutdown, "shutdown", false, 0}, {S::Send, E::Write, "", true, 0},
      {S::Send, E::Close, "closed", true, 0},      {S::Send, E::StopSending, "reset", false, 0},
      {S::Send, E::Shutdown, "shutdown", false, 0}, {S::DataSent, E::Write, "closed", false, 0},
      {S::DataSent, E::Close, "closed", false, 0}, {S::DataSent, E::StopSending, "reset", false, 0},
      {S::DataSent, E::Shutdown, "shutdown", false, 0}, {S::DataRecvd, E::Write, "closed", false, 1},
      {S::DataRecvd, E::Close, "closed", false, 1}, {S::DataRecvd, E::StopSending, "reset", false, 1},
      {S::ResetSent, E::Write, "reset", false, 0}, {S::ResetSent, E::Close, "reset", false, 0},
      {S::ResetSent, E::StopSending, "reset", false, 0}, {S::Shutdown, E::Write, "shutdown", false, 0},
      {S::Shutdown, E::Close, "shutdown", false, 0}, {S::Shutdown, E::StopSending, "shutdown", false, 0},
  };
  const utils::Error closed = utils::NewError("connection closed");
  for (const Row& row : table) {
    SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(row.state) << ", event "
                                    << static_cast<int>(row.event));
    Make(1 << 30);
    // Collects the popped frames so that they can be settled at the end of the row.
    std::vector<streamFrameResult> inFlight;
    switch (row.state) {
      case S::Ready:
        break;
      case S::Send:
        ASSERT_EQ(Write(10).N, 10u);
        inFlight.push_back(Pop());
        break;
      case S::DataSent:
      case S::DataRecvd:
        ASSERT_EQ(Write(10).N, 10u);
        ASSERT_FALSE(str->Close());
        inFlight.push_back(Pop());
        ASSERT_TRUE(inFlight.back().Frame.WireFrame->Fin);
        if (row.state == S::DataRecvd) {
          Ack(inFlight.back());
          // Already acknowledged, so it must not be settled again by the loop at the end.
          inFlight.clear();
          ASSERT_EQ(sender->Completed().size(), 1u);
        }
        break;
      case S::ResetSent:
        ASSERT_EQ(Write(10).N, 10u);
        inFlight.push_back(Pop());
        // The RESET_STREAM frame is queued but not fetched or acknowledged, so these rows expect
        // no completion.
        str->handleStopSendingFrame(wire::StopSendingFrame(kID, 5));
        break;
      case S::Shutdown:
        str->closeForShutdown(closed);
        break;
    }
    switch (row.event) {
      case E::Write:
        (void)Write(3, 10);
        break;
      case E::Close:
        (void)str->Close();
        break;
      // Only supplies data; the pop itself is the common one after the switch.
      case E::Pop: {
        ASSERT_EQ(Write(3).N, 3u);
        break;
      }
      case E::StopSending:
        str->handleStopSendingFrame(wire::StopSendingFrame(kID, 5));
        break;
      case E::Shutdown:
        str->closeForShutdown(closed);
        break;
    }
    // Pops before the probing Write, so a frame seen here comes from the state or the event and
    // not from the probe.
    streamFrameResult p = Pop();
    EXPECT_EQ(p.Frame.WireFrame != nullptr, row.wantFrame);
    if (p.Frame.WireFrame != nullptr) inFlight.push_back(p);
    IOResult w = Write(1, 100);
    const std::string want = row.wantWriteErr;
    // Stays false for an expectation string that matches none of the cases, so a mistyped row
    // fails.
    bool ok = false;
    if (want.empty()) ok = !w.Err && w.N == 1;
    if (want == "closed") ok = w.Err && w.Err.Text() == "write on closed stream 2";
    if (want == "reset") ok = IsStopError(w.Err, 5);
    if (want == "shutdown") ok = utils::Is(w.Err, closed);
    EXPECT_TRUE(ok) << "want " << (want.empty() ? "success" : want) << ", got " << w.Err.Text();
    EXPECT_EQ(sender->Completed().size(), row.wantCompleted);
    // Must run before the next Make, because the handlers point into the current half.
    for (const streamFrameResult& f : inFlight) Ack(f);
  }
}

}  // namespace
}  // namespace quic
