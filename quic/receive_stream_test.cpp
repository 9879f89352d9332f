/*
 * Drives a ReceiveStream as a connection and an application would: frames go in through the
 * handlers on the test's thread, while Reads that have to wait run on a second one. The fixture
 * pairs the stream with flow controllers and a fakeStreamSender that records completions and
 * control frame announcements. Since the stream refers to its sender weakly, the fixture holds the
 * owning reference. Tests of single behaviours such as ordering, resets, deadlines and flow
 * control come first; a table then crosses the stream's states with the events that can hit them.
 */
#include "quic/receive_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "quic/stream_error.h"
#include "quic/stream_test_util.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;
using testutil::MakeStreamFrame;

constexpr protocol::StreamID kID = 3;  // a peer's unidirectional stream, seen by the client

// A fixed instant for the frame handlers; the deadline tests use the real clock instead.
monotime::Time Now0() { return monotime::Time::FromNanos(3600'000'000'000); }

struct readOut {
  std::string data;
  utils::Error err;
};

class ReceiveStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(1 << 20, 1 << 24); }
  // Starts over with fresh flow controllers and a fresh stream but keeps the sender, so recorded
  // completions add up across calls unless a test replaces it.
  void Make(protocol::ByteCount streamWindow, protocol::ByteCount connWindow) {
    fcs = std::make_unique<testutil::flowControllers>(connWindow);
    str = newReceiveStream(kID, sender, fcs->Stream(kID, streamWindow));
  }

  utils::Error Deliver(protocol::ByteCount offset, const std::string& data, bool fin = false) {
    return str->handleStreamFrame(
        MakeStreamFrame(kID, offset, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, fin), Now0());
  }
  // A reliable size of 0 makes it a plain reset. Code 9 is what the tests then expect in the
  // error.
  utils::Error Reset(protocol::ByteCount finalSize, protocol::ByteCount reliableSize = 0, uint64_t code = 9) {
    return str->handleResetStreamFrame(wire::ResetStreamFrame(kID, code, finalSize, reliableSize), Now0());
  }
  // Cuts the buffer to the bytes delivered, so that data and error of the same Read can be checked
  // together.
  readOut Read(size_t n) {
    std::string buf(n, '\0');
    IOResult r = str->Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
    buf.resize(r.N);
    return {buf, r.Err};
  }
  std::future<readOut> ReadAsync(size_t n) {
    // launch::async forces a thread of its own: a deferred call wouldn't start until get(), and
    // wait_for would never report ready.
    return std::async(std::launch::async, [this, n] { return Read(n); });
  }
  // Counts a Read as waiting when it has no result within 30 ms.
  static bool StillBlocked(std::future<readOut>& f) { return f.wait_for(30ms) == std::future_status::timeout; }
  static readOut Get(std::future<readOut>& f) {
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  std::shared_ptr<testutil::fakeStreamSender> sender = std::make_shared<testutil::fakeStreamSender>();
  std::unique_ptr<testutil::flowControllers> fcs;
  std::shared_ptr<ReceiveStream> str;
};

// As gives null for an error of another kind, so EOF or a shutdown error is simply no match.
bool IsResetError(const utils::Error& err, uint64_t code) {
  const auto* se = err.As<StreamError>();
  return se != nullptr && se->ErrorCode == code && se->Remote && se->StreamID == kID;
}

TEST_F(ReceiveStreamTest, FinWithDataGivesDataAndEndTogether) {
  ASSERT_FALSE(Deliver(0, "abc", true));
  // The piece reaches the final size 3, so EOF comes with its bytes. The second Read finds the end
  // already delivered and causes no second completion.
  readOut r = Read(10);
  EXPECT_EQ(r.data, "abc");
  EXPECT_TRUE(utils::Is(r.err, utils::ErrEOF()));
  r = Read(10);
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(utils::Is(r.err, utils::ErrEOF()));
  EXPECT_EQ(sender->Completed(), std::vector<protocol::StreamID>{kID});
}

TEST_F(ReceiveStreamTest, EmptyFinEndsAWaitingRead) {
  ASSERT_FALSE(Deliver(0, "abc"));
  EXPECT_EQ(Read(3).data, "abc");
  auto f = ReadAsync(10);
  EXPECT_TRUE(StillBlocked(f));
  // Carries no bytes but fixes the final size at 3, which is where the reader stands; the woken
  // Read then finds an empty last piece.
  ASSERT_FALSE(Deliver(3, "", true));
  readOut r = Get(f);
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(utils::Is(r.err, utils::ErrEOF()));
  EXPECT_EQ(sender->Completed().size(), 1u);
}

TEST_F(ReceiveStreamTest, OutOfOrderDataIsReadInOrder) {
  // Bytes 0 to 4 are missing, so the sorter has nothing to hand out and the Read keeps waiting.
  ASSERT_FALSE(Deliver(5, "fghij"));
  auto f = ReadAsync(10);
  EXPECT_TRUE(StillBlocked(f));
  ASSERT_FALSE(Deliver(0, "abcde"));
  readOut r = Get(f);
  // The first read may end where the first piece does.
  std::string all = r.data;
  if (all.size() < 10) all += Read(10 - all.size()).data;
  EXPECT_EQ(all, "abcdefghij");
  // Without a FIN the final size is unknown, so reading everything received doesn't finish the
  // stream.
  EXPECT_TRUE(sender->Completed().empty());
}

TEST_F(ReceiveStreamTest, ResetDropsQueuedDataAndCountsItConsumed) {
  Make(1 << 20, 16);  // a tiny connection window shows what was counted
  ASSERT_FALSE(Deliver(0, "abcd"));
  // Four bytes have arrived but none were read, so no update is due.
  EXPECT_EQ(fcs->conn->GetWindowUpdate(Now0()), 0);
  // Six of the ten bytes never arrive. With a reliable size of 0 the reset is reached at once, and
  // the handler calls Abandon before the Read.
  ASSERT_FALSE(Reset(10));
  readOut r = Read(10);
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(IsResetError(r.err, 9)) << r.err.Text();
  EXPECT_EQ(r.err.Text(), "stream 3 canceled by remote with error code 9");
  // All 10 bytes count as read: 6 of 16 left is below 3/4 of the window.
  EXPECT_EQ(fcs->conn->GetWindowUpdate(Now0()), 10 + 16);
  EXPECT_EQ(sender->Completed().size(), 1u);
}

// RESET_STREAM_AT: the bytes below the reliable size, then the reset error,
// never a byte beyond it.
TEST_F(ReceiveStreamTest, ResetStreamAtDeliversUpToTheReliableSize) {
  struct Case {
    const char* name;
    std::vector<std::pair<protocol::ByteCount, std::string>> frames;
    protocol::ByteCount reliableSize;
    std::vector<size_t> reads;
    std::vector<std::string> want;  // data of each read; every read after the reliable size errs
    size_t firstErr;                // index of the first read that returns the reset error
  };
  // In "small reads", 3 + 3 passes 4, so the second Read gets one byte and the error. In the row
  // that reads to the end of the first frame, "ab" stops at 2 of 4 and comes without error; the
  // next Read is cut from "cdef" to "cd" and carries the reset.
  const Case cases[] = {
      {"one frame, one read", {{0, "abcdef"}}, 4, {10, 10}, {"abcd", ""}, 0},
      {"exact read then error", {{0, "abcdef"}}, 4, {4, 10}, {"abcd", ""}, 0},
      {"small reads", {{0, "abcdef"}}, 4, {3, 3, 3}, {"abc", "d", ""}, 1},
      {"two frames", {{0, "ab"}, {2, "cdef"}}, 4, {10, 10}, {"abcd", ""}, 0},
      {"two frames, read to the end of the first", {{0, "ab"}, {2, "cdef"}}, 4, {2, 10}, {"ab", "cd"}, 1},
      {"reliable size zero", {{0, "abcdef"}}, 0, {10}, {""}, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Make(1 << 20, 1 << 24);
    for (const auto& [off, data] : tc.frames) ASSERT_FALSE(Deliver(off, data));
    // The final size 6 equals what was delivered, so the bytes from the reliable size on are
    // already queued and must be held back.
    ASSERT_FALSE(Reset(6, tc.reliableSize));
    for (size_t i = 0; i < tc.reads.size(); ++i) {
      readOut r = Read(tc.reads[i]);
      EXPECT_EQ(r.data, tc.want[i]) << "read " << i;
      if (i >= tc.firstErr) {
        EXPECT_TRUE(IsResetError(r.err, 9)) << "read " << i << ": " << r.err.Text();
      } else {
        EXPECT_FALSE(r.err) << "read " << i << ": " << r.err.Text();
      }
    }
    EXPECT_EQ(sender->Completed().size(), 1u);
    // Make keeps the sender, so the next case needs a new one to count from zero.
    sender = std::make_shared<testutil::fakeStreamSender>();
  }
}

TEST_F(ReceiveStreamTest, LaterResetStreamAtOnlyLowersTheReliableSize) {
  ASSERT_FALSE(Deliver(0, "abcdefgh"));
  ASSERT_FALSE(Reset(8, 4));
  ASSERT_FALSE(Reset(8, 6));  // not raised
  EXPECT_EQ(Read(10).data, "abcd");
  Make(1 << 20, 1 << 24);
  ASSERT_FALSE(Deliver(0, "abcdefgh"));
  ASSERT_FALSE(Reset(8, 6));
  ASSERT_FALSE(Reset(8, 2));  // lowered
  readOut r = Read(10);
  EXPECT_EQ(r.data, "ab");
  EXPECT_TRUE(IsResetError(r.err, 9));
}

TEST_F(ReceiveStreamTest, LoweredReliableSizeEndsAWaitingRead) {
  ASSERT_FALSE(Deliver(0, "ab"));
  EXPECT_EQ(Read(2).data, "ab");
  ASSERT_FALSE(Reset(8, 6));
  auto f = ReadAsync(10);  // waits for bytes 2..5
  EXPECT_TRUE(StillBlocked(f));
  // The reader stands at 2, so the reset now counts as reached; the wake lets the Read notice it.
  ASSERT_FALSE(Reset(8, 2));
  readOut r = Get(f);
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(IsResetError(r.err, 9));
}

TEST_F(ReceiveStreamTest, ResetAfterShutdownIsIgnored) {
  ASSERT_FALSE(Deliver(0, "abc"));
  const utils::Error closed = utils::NewError("connection closed");
  str->closeForShutdown(closed);
  ASSERT_FALSE(Reset(100));  // would violate the final size otherwise
  readOut r = Read(10);
  // "abc" was queued, but a shutdown takes precedence over undelivered bytes.
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(utils::Is(r.err, closed));
  // Returning the connection's error isn't an end of the stream itself, so no completion is
  // reported.
  EXPECT_TRUE(sender->Completed().empty());
}

TEST_F(ReceiveStreamTest, ShutdownWakesAWaitingRead) {
  auto f = ReadAsync(10);
  EXPECT_TRUE(StillBlocked(f));
  const utils::Error closed = utils::NewError("connection closed");
  // With no data and no deadline, the signal from closeForShutdown is what ends the wait.
  str->closeForShutdown(closed);
  EXPECT_TRUE(utils::Is(Get(f).err, closed));
}

TEST_F(ReceiveStreamTest, ReadDeadline) {
  ASSERT_FALSE(str->SetReadDeadline(std::chrono::system_clock::now() - 1s));
  readOut r = Read(10);
  EXPECT_TRUE(utils::Is(r.err, errDeadline()));
  EXPECT_EQ(r.err.Text(), "deadline exceeded");
  EXPECT_TRUE(r.err.Timeout());
  // Cleared: a Read blocks again and then gets the data.
  ASSERT_FALSE(str->SetReadDeadline({}));
  auto f = ReadAsync(10);
  EXPECT_TRUE(StillBlocked(f));
  ASSERT_FALSE(Deliver(0, "abc"));
  // Three bytes for a request of ten: once a Read has something, it returns instead of waiting for
  // the rest.
  EXPECT_EQ(Get(f).data, "abc");
}

TEST_F(ReceiveStreamTest, DeadlineSetDuringAWaitTakesEffect) {
  auto f = ReadAsync(10);
  EXPECT_TRUE(StillBlocked(f));
  // The Read began with no deadline. This call wakes it; it picks up the new instant and waits
  // again until that passes.
  ASSERT_FALSE(str->SetReadDeadline(std::chrono::system_clock::now() + 20ms));
  EXPECT_TRUE(utils::Is(Get(f).err, errDeadline()));
}

TEST_F(ReceiveStreamTest, ConcurrentReadsTakeTurns) {
  // Whichever Read gets readOnce_ keeps it while waiting for data, so the other one queues on that
  // mutex and not on the signal.
  auto first = ReadAsync(3);
  EXPECT_TRUE(StillBlocked(first));
  auto second = ReadAsync(3);
  EXPECT_TRUE(StillBlocked(second));
  ASSERT_FALSE(Deliver(0, "abc"));
  // One of them gets "abc"; the other still waits for more.
  std::future<readOut>* done = nullptr;
  std::future<readOut>* waiting = nullptr;
  // The two futures can't be awaited together, so they are polled in turn; the test doesn't depend
  // on which Read came first.
  for (int i = 0; i < 1000 && done == nullptr; ++i) {
    if (first.wait_for(10ms) == std::future_status::ready) {
      done = &first;
      waiting = &second;
    } else if (second.wait_for(0ms) == std::future_status::ready) {
      done = &second;
      waiting = &first;
    }
  }
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->get().data, "abc");
  EXPECT_TRUE(StillBlocked(*waiting));
  ASSERT_FALSE(Deliver(3, "def"));
  EXPECT_EQ(Get(*waiting).data, "def");
}

TEST_F(ReceiveStreamTest, FlowControlViolationIsReturned) {
  // A stream window of four, against the five bytes delivered next.
  Make(4, 1 << 24);
  utils::Error err = Deliver(0, "abcde");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<qerr::TransportError>()->ErrorCode, qerr::FlowControlError);
  // A final size below received data, a different one, data beyond one.
  Make(1 << 20, 1 << 24);
  ASSERT_FALSE(Deliver(0, "abcdef"));
  // Ends at 3 although 6 bytes were received.
  err = Deliver(0, "abc", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<qerr::TransportError>()->ErrorCode, qerr::FinalSizeError);
  Make(1 << 20, 1 << 24);
  ASSERT_FALSE(Deliver(0, "abc", true));
  // The FIN fixed the size at 3: a reset naming 4 contradicts it, and so does a byte at offset 3,
  // which ends at 4.
  EXPECT_EQ(Reset(4).As<qerr::TransportError>()->ErrorCode, qerr::FinalSizeError);
  EXPECT_EQ(Deliver(3, "d").As<qerr::TransportError>()->ErrorCode, qerr::FinalSizeError);
}

TEST_F(ReceiveStreamTest, WindowUpdateIsAnnouncedAndPolled) {
  Make(1000, 1 << 24);
  ASSERT_FALSE(Deliver(0, std::string(300, 'x')));
  // One byte short of a quarter of 1000, so nothing is announced yet.
  EXPECT_EQ(Read(249).data.size(), 249u);
  EXPECT_TRUE(sender->ControlFrames().empty());
  EXPECT_FALSE(str->getControlFrame(Now0()).Ok);
  EXPECT_EQ(Read(1).data.size(), 1u);  // a quarter of the window is read
  EXPECT_EQ(sender->ControlFrames(), std::vector<protocol::StreamID>{kID});
  controlFrameResult c = str->getControlFrame(Now0());
  ASSERT_TRUE(c.Ok);
  EXPECT_FALSE(c.HasMore);
  EXPECT_EQ(c.Frame.Handler, nullptr);
  const auto* f = wire::FrameAs<wire::MaxStreamDataFrame>(*c.Frame.WireFrame);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->StreamID, kID);
  // The new limit is the 250 bytes read plus the full window.
  EXPECT_EQ(f->MaximumStreamData, 250 + 1000);
  // The poll above cleared the request, and nothing was read since.
  EXPECT_FALSE(str->getControlFrame(Now0()).Ok);
}

TEST_F(ReceiveStreamTest, NoWindowUpdateOnceTheFinalSizeArrived) {
  Make(1000, 1 << 24);
  ASSERT_FALSE(Deliver(0, std::string(300, 'x')));
  EXPECT_EQ(Read(250).data.size(), 250u);
  // The 250 bytes read have queued an update, but the FIN fixes the size at 301; the flow
  // controller then gives 0 and the poll returns nothing.
  ASSERT_FALSE(Deliver(300, "y", true));
  EXPECT_FALSE(str->getControlFrame(Now0()).Ok);
}

// The receive half's states and what each event does there.
enum class RState { Recv, SizeKnown, DataRead, ResetRecvd, ResetRead, Shutdown };
// Data, Fin and Reset arrive as frames and can fail; Read and Shutdown are local calls.
enum class REvent { Data, Fin, Reset, Read, Shutdown };

// For each row, builds a new stream in the given state, applies one event, then makes a final Read
// and compares its bytes, its error and the completion count.
TEST_F(ReceiveStreamTest, StateTable) {
  struct Row {
    RState state;
    REvent event;
    bool wantEventErr;      // the frame handler fails
    std::string wantRead;   // what a Read gives afterwards
    const char* wantReadErr;  // "eof", "reset", "closed", "" (none)
    // Counts the setup, the event and the final Read together.
    size_t wantCompleted;   // completions reported in total
  };
  // The rows fix which ending wins: EOF once returned outlasts a later reset or shutdown, a
  // reached reset outranks a shutdown, and a shutdown outranks queued data and later resets. A
  // plain reset drops "abc" if it is still unread.
  const Row table[] = {
      {RState::Recv, REvent::Data, false, "abcxyz", "", 0},
      {RState::Recv, REvent::Fin, false, "abc", "eof", 1},
      {RState::Recv, REvent::Reset, false, "", "reset", 1},
      {RState::Recv, REvent::Read, false, "", "", 0},
      {RState::Recv, REvent::Shutdown, false, "", "closed", 0},
      {RState::SizeKnown, REvent::Data, true, "abc", "eof", 1},
      {RState::SizeKnown, REvent::Fin, false, "abc", "eof", 1},
      {RState::SizeKnown, REvent::Reset, false, "", "reset", 1},
      {RState::SizeKnown, REvent::Shutdown, false, "", "closed", 0},
      {RState::DataRead, REvent::Data, true, "", "eof", 1},
      {RState::DataRead, REvent::Fin, false, "", "eof", 1},
      {RState::DataRead, REvent::Reset, false, "", "eof", 1},
      {RState::DataRead, REvent::Read, false, "", "eof", 1},
      {RState::DataRead, REvent::Shutdown, false, "", "eof", 1},
      {RState::ResetRecvd, REvent::Data, true, "", "reset", 1},  // beyond the final size
      {RState::ResetRecvd, REvent::Fin, false, "", "reset", 1},
      {RState::ResetRecvd, REvent::Reset, false, "", "reset", 1},
      {RState::ResetRecvd, REvent::Shutdown, false, "", "reset", 1},
      {RState::ResetRead, REvent::Data, true, "", "reset", 1},
      {RState::ResetRead, REvent::Reset, false, "", "reset", 1},
      {RState::ResetRead, REvent::Read, false, "", "reset", 1},
      {RState::Shutdown, REvent::Data, false, "", "closed", 0},
      {RState::Shutdown, REvent::Reset, false, "", "closed", 0},
      {RState::Shutdown, REvent::Read, false, "", "closed", 0},
  };
  const utils::Error closed = utils::NewError("connection closed");
  for (const Row& row : table) {
    SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(row.state) << ", event "
                                    << static_cast<int>(row.event));
    sender = std::make_shared<testutil::fakeStreamSender>();
    Make(1 << 20, 1 << 24);
    // Every state starts from "abc" received at offset 0 (a FIN at 3 where
    // the size is known).
    switch (row.state) {
      case RState::Recv:
        ASSERT_FALSE(Deliver(0, "abc"));
        break;
      case RState::SizeKnown:
        ASSERT_FALSE(Deliver(0, "abc", true));
        break;
      // Asking for ten bytes takes the EOF along, so this state starts with one completion.
      case RState::DataRead:
        ASSERT_FALSE(Deliver(0, "abc", true));
        ASSERT_EQ(Read(10).data, "abc");
        break;
      case RState::ResetRecvd:
        ASSERT_FALSE(Deliver(0, "abc"));
        ASSERT_FALSE(Reset(3));
        break;
      case RState::ResetRead:
        ASSERT_FALSE(Deliver(0, "abc"));
        ASSERT_FALSE(Reset(3));
        ASSERT_TRUE(IsResetError(Read(10).err, 9));
        break;
      case RState::Shutdown:
        ASSERT_FALSE(Deliver(0, "abc"));
        str->closeForShutdown(closed);
        break;
    }
    utils::Error evErr;
    std::string readFirst;
    switch (row.event) {
      case REvent::Data:
        evErr = Deliver(3, "xyz");
        break;
      case REvent::Fin:
        // Sets the final size to 3 in Recv; where the size is already 3 it merely repeats it and
        // is accepted.
        evErr = Deliver(3, "", true);
        break;
      case REvent::Reset:
        evErr = Reset(3);
        break;
      case REvent::Read:
        // In Recv the three bytes fill the buffer, so the Read doesn't wait; the other states have
        // an ending to return.
        if (row.state == RState::Recv) {
          ASSERT_EQ(Read(3).data, "abc");
        } else {
          (void)Read(10);
        }
        break;
      case REvent::Shutdown:
        str->closeForShutdown(closed);
        break;
    }
    EXPECT_EQ(static_cast<bool>(evErr), row.wantEventErr) << evErr.Text();
    readOut r;
    if (std::string(row.wantReadErr).empty()) {
      // No error expected: read what is there without waiting for more.
      ASSERT_FALSE(str->SetReadDeadline(std::chrono::system_clock::now() + 50ms));
      r = Read(6);
      // Running out of time just means that nothing was left to read, which is what such a row
      // expects.
      if (utils::Is(r.err, errDeadline())) r.err = {};
    } else {
      // Larger than the data, so the Read runs on into the ending and returns its error.
      r = Read(10);
    }
    EXPECT_EQ(r.data, row.wantRead);
    const std::string want = row.wantReadErr;
    bool errOK = false;
    if (want == "eof") errOK = utils::Is(r.err, utils::ErrEOF());
    if (want == "reset") errOK = IsResetError(r.err, 9);
    if (want == "closed") errOK = utils::Is(r.err, closed);
    if (want.empty()) errOK = !r.err;
    EXPECT_TRUE(errOK) << "want " << (want.empty() ? "no error" : want) << ", got " << r.err.Text();
    EXPECT_EQ(sender->Completed().size(), row.wantCompleted);
  }
}

}  // namespace
}  // namespace quic
