/*
 * Exercises the stream and connection flow controllers together, mostly through a stream that
 * passes its received, read and sent bytes on to its connection. Each test builds a fresh
 * Controllers pair, feeds it offsets and reads at fixed times, and compares the limits, errors and
 * blocked reports with values worked out by hand. Time comes only from At, so the auto-tuning
 * results do not depend on the real clock.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/internal/qerr/errors.h"

namespace quic::flowcontrol {
namespace {

using namespace std::chrono_literals;

constexpr ByteCount KiB = 1024;
constexpr ByteCount MiB = 1024 * KiB;

// The base lies one hour after the zero time, so an epoch started at At(0s) is distinguishable
// from one that never started, which Reset checks with IsZero.
monotime::Time At(monotime::Duration d) { return monotime::Time::FromNanos(3600'000'000'000) + d; }

qerr::TransportErrorCode CodeOf(const utils::Error& err) {
  const auto* te = err.As<qerr::TransportError>();
  // An error of another type gives all bits set rather than a plausible code, so a comparison with
  // an expected code fails instead of dereferencing null.
  return te != nullptr ? te->ErrorCode : ~qerr::TransportErrorCode{0};
}

std::string MessageOf(const utils::Error& err) {
  const auto* te = err.As<qerr::TransportError>();
  return te != nullptr ? te->ErrorMessage : "";
}

// A connection controller and one stream, ID 4, sharing one RTT source. The stream may send 1000
// bytes at first, while the connection's send limit stays 0 until a test raises it.
struct Controllers {
  explicit Controllers(ByteCount streamWindow = 512 * KiB, ByteCount streamMax = 6 * MiB,
                       ByteCount connWindow = 768 * KiB, ByteCount connMax = 15 * MiB,
                       AllowWindowIncreaseFunc allow = nullptr, monotime::Duration rtt = 20ms) {
    auto stats = std::make_shared<utils::RTTStats>();
    stats->SetInitialRTT(rtt);
    rtt_ = stats;
    // The connection is built first because the stream takes a pointer to it. The allow callback
    // goes to the connection only, so it has no direct say over the stream's own window.
    conn = NewConnectionFlowController(connWindow, connMax, std::move(allow), rtt_, nullptr);
    stream = NewStreamFlowController(4, conn, streamWindow, streamMax, 1000, rtt_, nullptr);
  }
  std::shared_ptr<const utils::RTTStats> rtt_;
  std::shared_ptr<connectionFlowController> conn;
  std::shared_ptr<StreamFlowController> stream;
};

TEST(FlowControl, WindowUpdateDueAfterAQuarterOfTheWindowIsRead) {
  Controllers c;
  const monotime::Time now = At(0s);
  ASSERT_FALSE(c.stream->UpdateHighestReceived(200 * KiB, false, now));
  // Receiving data does not make an update due; only reading does, and nothing has been read yet.
  EXPECT_EQ(c.stream->GetWindowUpdate(now), 0);
  // A quarter of 512 KiB is 131072 bytes. One byte less leaves 393217, just above the threshold of
  // 393216.
  WindowUpdatesDue due = c.stream->AddBytesRead(131072 - 1);
  EXPECT_FALSE(due.Stream);
  due = c.stream->AddBytesRead(1);
  EXPECT_TRUE(due.Stream);
  // A quarter is not more than half a window, so auto-tuning leaves the size alone and the limit
  // is the bytes read plus 524288.
  EXPECT_EQ(c.stream->GetWindowUpdate(now), 131072 + 524288);
  // The new limit was advertised; nothing further is due.
  EXPECT_EQ(c.stream->GetWindowUpdate(now), 0);
}

TEST(FlowControl, ConnectionWindowUpdateIsReportedThroughTheStream) {
  Controllers c(512 * KiB, 6 * MiB, 100 * KiB, 15 * MiB);
  ASSERT_FALSE(c.stream->UpdateHighestReceived(50 * KiB, false, At(0s)));
  // Reading 20 of 100 KiB leaves 80, above the threshold of 75; the next 5 KiB bring it to exactly
  // 75, which counts as due.
  EXPECT_FALSE(c.stream->AddBytesRead(20 * KiB).Connection);
  EXPECT_TRUE(c.stream->AddBytesRead(5 * KiB).Connection);
  EXPECT_EQ(c.conn->GetWindowUpdate(At(0s)), 25 * KiB + 100 * KiB);
}

TEST(FlowControl, StreamLimitIsInclusive) {
  Controllers c(1000, 6 * MiB, 768 * KiB);
  EXPECT_FALSE(c.stream->UpdateHighestReceived(1000, false, At(0s)));
  utils::Error err = c.stream->UpdateHighestReceived(1001, false, At(0s));
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), qerr::FlowControlError);
  EXPECT_EQ(MessageOf(err), "received 1001 bytes on stream 4, allowed 1000 bytes");
}

// Both streams stay within their own 1000 bytes, so only the shared limit can fail: 800 + 700 =
// 1500 is accepted, and one further byte makes 1501.
TEST(FlowControl, ConnectionLimitCoversTheSumOverStreams) {
  Controllers c(1000, 6 * MiB, 1500);
  auto other = NewStreamFlowController(8, c.conn, 1000, 6 * MiB, 0, c.rtt_, nullptr);
  EXPECT_FALSE(c.stream->UpdateHighestReceived(800, false, At(0s)));
  EXPECT_FALSE(other->UpdateHighestReceived(700, false, At(0s)));
  utils::Error err = other->UpdateHighestReceived(701, false, At(0s));
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), qerr::FlowControlError);
  EXPECT_EQ(MessageOf(err), "received 1501 bytes for the connection, allowed 1500 bytes");
}

// Each case sends two offsets to a fresh stream. Once a final size is known, it may be repeated
// and data up to it may still arrive, but it can neither change nor be exceeded, nor may it be set
// below data already received.
TEST(FlowControl, FinalSizeRules) {
  struct Case {
    const char* name;
    ByteCount firstOffset;
    bool firstFinal;
    ByteCount secondOffset;
    bool secondFinal;
    const char* wantMessage;  // null: accepted
  };
  const Case cases[] = {
      {"same final size twice", 100, true, 100, true, nullptr},
      {"data below the final size", 100, true, 50, false, nullptr},
      {"data ending at the final size", 100, true, 100, false, nullptr},
      {"different final size", 100, true, 90, true,
       "received inconsistent final offset for stream 4 (old: 100, new: 90 bytes)"},
      {"larger final size", 100, true, 110, true,
       "received inconsistent final offset for stream 4 (old: 100, new: 110 bytes)"},
      {"data beyond the final size", 100, true, 101, false,
       "received offset 101 for stream 4, but final offset was already received at 100"},
      {"final size below received data", 100, false, 50, true,
       "received final offset 50 for stream 4, but already received offset 100 before"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Controllers c;
    // The first offset has to be accepted in every case; only the second one is under test.
    ASSERT_FALSE(c.stream->UpdateHighestReceived(tc.firstOffset, tc.firstFinal, At(0s)));
    utils::Error err = c.stream->UpdateHighestReceived(tc.secondOffset, tc.secondFinal, At(0s));
    if (tc.wantMessage == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(CodeOf(err), qerr::FinalSizeError);
      EXPECT_EQ(MessageOf(err), tc.wantMessage);
    }
  }
}

// Reading 400 of 512 KiB would normally make an update due, but a stream whose final size is known
// needs no more credit.
TEST(FlowControl, NoWindowUpdateOnceTheFinalSizeIsKnown) {
  Controllers c;
  ASSERT_FALSE(c.stream->UpdateHighestReceived(400 * KiB, true, At(0s)));
  EXPECT_FALSE(c.stream->AddBytesRead(400 * KiB).Stream);
  EXPECT_EQ(c.stream->GetWindowUpdate(At(0s)), 0);
}

TEST(FlowControl, AutoTuning) {
  struct Case {
    const char* name;
    ByteCount streamMax;
    monotime::Duration rtt;
    monotime::Duration elapsed;  // from the first byte to the window update
    bool allowConnection;
    ByteCount wantStreamSize;
    ByteCount wantConnSize;
  };
  // 3/4 of a 512 KiB stream window is read; growth needs elapsed < 4 x 0.75 x RTT.
  const Case cases[] = {
      {"fast reader doubles the window", 6 * MiB, 20ms, 10ms, true, 1024 * KiB, 1536 * KiB},
      {"slow reader keeps it", 6 * MiB, 20ms, 60ms, true, 512 * KiB, 768 * KiB},
      {"no RTT estimate keeps it", 6 * MiB, 0ms, 1ms, true, 512 * KiB, 768 * KiB},
      {"growth stops at the maximum", 600 * KiB, 20ms, 10ms, true, 600 * KiB, 900 * KiB},
      {"the connection's callback can refuse", 6 * MiB, 20ms, 10ms, false, 1024 * KiB, 768 * KiB},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Records the increase the connection asks for, even when the callback then refuses it.
    ByteCount asked = 0;
    Controllers c(512 * KiB, tc.streamMax, 768 * KiB, 15 * MiB,
                  [&](ByteCount inc) {
                    asked = inc;
                    return tc.allowConnection;
                  },
                  tc.rtt);
    const monotime::Time start = At(0s);
    ASSERT_FALSE(c.stream->UpdateHighestReceived(384 * KiB, false, start));
    ASSERT_TRUE(c.stream->AddBytesRead(384 * KiB).Stream);
    // At 60 ms the slow reader sits exactly on the limit, and the comparison is strict, so its
    // window does not grow.
    EXPECT_EQ(c.stream->GetWindowUpdate(start + tc.elapsed), 384 * KiB + tc.wantStreamSize);
    if (tc.wantStreamSize > 512 * KiB) {
      // The stream's growth asks the connection for a window 1.5 times the stream's. For 1024 KiB
      // that is 1536, an increase of 768; for 600 KiB it is 900, an increase of 132.
      EXPECT_EQ(asked, tc.wantStreamSize * 3 / 2 - 768 * KiB);
    }
    // 384 KiB of the connection's 768 KiB are consumed, so its update is due.
    EXPECT_EQ(c.conn->GetWindowUpdate(start + tc.elapsed), 384 * KiB + tc.wantConnSize);
  }
}

// The window doubles from 100 to 200 KiB, then 400 is capped to 350, where it stays. The
// connection starts at 15 MiB, so it never limits the stream.
TEST(FlowControl, WindowGrowsRepeatedlyUpToItsMaximum) {
  Controllers c(100 * KiB, 350 * KiB, 15 * MiB, 15 * MiB);
  monotime::Time now = At(0s);
  ByteCount offset = 0;
  ByteCount window = 100 * KiB;
  const ByteCount want[] = {200 * KiB, 350 * KiB, 350 * KiB};
  for (ByteCount size : want) {
    // Read 3/4 of the current window quickly.
    offset += window * 3 / 4;
    ASSERT_FALSE(c.stream->UpdateHighestReceived(offset, false, now));
    (void)c.stream->AddBytesRead(window * 3 / 4);
    // One millisecond per round is far below the 60 ms that reading 3/4 of a window may take at a
    // 20 ms RTT.
    now = now + 1ms;
    const ByteCount limit = c.stream->GetWindowUpdate(now);
    EXPECT_EQ(limit, offset + size);
    window = size;
  }
}

TEST(FlowControl, EnsureMinimumWindowSizeNeverShrinks) {
  Controllers c;
  // A request below the current 768 KiB returns early; had it shrunk the window, the limit checked
  // at the end would be 300 KiB instead of 968.
  c.conn->EnsureMinimumWindowSize(100 * KiB, At(0s));
  ASSERT_FALSE(c.conn->IncrementHighestReceived(200 * KiB, At(0s)));
  (void)c.conn->AddBytesRead(200 * KiB);
  // 768 - 200 = 568 KiB left is not yet 3/4 of the unchanged 768 KiB window.
  EXPECT_EQ(c.conn->GetWindowUpdate(At(0s)), 200 * KiB + 768 * KiB);
}

TEST(FlowControl, AbandonCountsUnreadBytesForTheConnection) {
  Controllers c(512 * KiB, 6 * MiB, 4000);
  ASSERT_FALSE(c.stream->UpdateHighestReceived(1000, false, At(0s)));
  // Reading 400 leaves 3600 of 4000, above the threshold of 3000, so the connection owes no update
  // yet.
  EXPECT_FALSE(c.stream->AddBytesRead(400).Connection);
  EXPECT_EQ(c.conn->GetWindowUpdate(At(0s)), 0);
  // 600 more bytes count as read: 3000 of 4000 left makes the update due.
  c.stream->Abandon();
  EXPECT_EQ(c.conn->GetWindowUpdate(At(0s)), 1000 + 4000);
  // The limit has just moved to 5000 with 1000 read, and abandoning again makes no update due.
  c.stream->Abandon();
  EXPECT_EQ(c.conn->GetWindowUpdate(At(0s)), 0);
}

// A peer's offset beyond the window ends the connection; the stream keeps
// nothing of it, so abandoning the stream afterwards (its reader cancels)
// counts only what had arrived within the window.
TEST(FlowControl, OffsetBeyondTheWindowIsNotRecorded) {
  Controllers c(512 * KiB, 6 * MiB, 4000);
  ASSERT_FALSE(c.stream->UpdateHighestReceived(1000, false, At(0s)));
  // This is the largest value a QUIC variable-length integer can carry, far above the stream's 512
  // KiB window.
  const utils::Error err = c.stream->UpdateHighestReceived((ByteCount{1} << 62) - 1, false, At(0s));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("FLOW_CONTROL_ERROR"), std::string::npos) << err;
  c.stream->Abandon();
  EXPECT_EQ(c.conn->GetWindowUpdate(At(0s)), 1000 + 4000);
}

TEST(FlowControl, NewlyBlockedOncePerLimit) {
  Controllers c;
  ASSERT_TRUE(c.conn->UpdateSendWindow(10'000));
  // A lower limit arriving later is ignored, so 10,000 stays in force.
  EXPECT_FALSE(c.conn->UpdateSendWindow(5'000));
  // The stream's own limit is 1000.
  EXPECT_EQ(c.stream->SendWindowSize(), 1000);
  c.stream->AddBytesSent(600);
  EXPECT_FALSE(c.stream->IsNewlyBlocked());
  c.stream->AddBytesSent(400);
  EXPECT_EQ(c.stream->SendWindowSize(), 0);
  EXPECT_TRUE(c.stream->IsNewlyBlocked());
  // A second query for the same limit is false; only reaching a new limit, here 2000, reports
  // again.
  EXPECT_FALSE(c.stream->IsNewlyBlocked());
  ASSERT_TRUE(c.stream->UpdateSendWindow(2000));
  EXPECT_FALSE(c.stream->IsNewlyBlocked());
  c.stream->AddBytesSent(1000);
  EXPECT_TRUE(c.stream->IsNewlyBlocked());

  // The connection counted the stream's bytes and reports its own limit.
  EXPECT_EQ(c.conn->SendWindowSize(), 8000);
  // Sent on the connection directly, these bytes use up its window while the stream's own count
  // stays at 2000.
  c.conn->AddBytesSent(8000);
  NewlyBlocked b = c.conn->IsNewlyBlocked();
  EXPECT_TRUE(b.Blocked);
  EXPECT_EQ(b.Offset, 10'000);
  EXPECT_FALSE(c.conn->IsNewlyBlocked().Blocked);
  // The stream is limited by the connection now.
  ASSERT_TRUE(c.stream->UpdateSendWindow(5000));
  // The stream's own limit would leave 5000 - 2000 = 3000 bytes, but the connection has none left.
  EXPECT_EQ(c.stream->SendWindowSize(), 0);
}

TEST(FlowControl, ConnectionReset) {
  Controllers c;
  ASSERT_TRUE(c.conn->UpdateSendWindow(1000));
  c.conn->AddBytesSent(1000);
  EXPECT_TRUE(c.conn->IsNewlyBlocked().Blocked);
  ASSERT_FALSE(c.conn->Reset());
  EXPECT_EQ(c.conn->SendWindowSize(), 0);
  // The same limit counts as new only because Reset put the send window back to 0, and all 1000
  // bytes are free because the sent count was cleared too.
  ASSERT_TRUE(c.conn->UpdateSendWindow(1000));
  EXPECT_EQ(c.conn->SendWindowSize(), 1000);

  // A single byte received on the stream reaches the connection's count and starts its epoch,
  // which is enough for Reset to refuse.
  ASSERT_FALSE(c.stream->UpdateHighestReceived(1, false, At(0s)));
  utils::Error err = c.conn->Reset();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "flow controller reset after reading data");
}

}  // namespace
}  // namespace quic::flowcontrol
