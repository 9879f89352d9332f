/*
 * Checks when a path counts as failed and when it recovers. The helpers build send and
 * acknowledgement events at fixed offsets from kT0, so the tests wait for nothing and can probe a
 * limit to the nanosecond. Each test feeds a fresh detector a sequence of events and compares the
 * returned updates with four constants. Order matters within a test, because later answers depend
 * on the acknowledgement time, RTT and mark left by earlier events.
 */
#include "quic/path_failure_detector.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::PathID;

// Lies far from WallClockTime{}, which the tests below use as the unset time, so no offset from
// kT0 can be mistaken for it.
const WallClockTime kT0 = WallClockTime{} + std::chrono::hours(24 * 365 * 50);

PathEvent sentAt(PathID id, WallClockTime t) {
  PathEvent ev;
  ev.PathID = id;
  ev.AckEliciting = true;
  ev.SentAt = t;
  ev.EventAt = t;
  return ev;
}

// The packet gets a send time 1 ms before its acknowledgement. An srtt of 0 stands for an event
// without an RTT estimate.
PathEvent ackedAt(PathID id, WallClockTime t, monotime::Duration srtt = 0ms) {
  PathEvent ev = sentAt(id, t - 1ms);
  ev.EventAt = t;
  ev.SmoothedRTT = srtt;
  return ev;
}

// The first value tells whether the event changed the mark, the second whether the path is marked
// afterwards.
constexpr pathFailureUpdate kMarked{true, true};
constexpr pathFailureUpdate kStillMarked{false, true};
constexpr pathFailureUpdate kCleared{true, false};
constexpr pathFailureUpdate kNoChange{false, false};

// The timeout is 4 smoothed RTTs but at least 500 ms: a send just past it
// marks the path, one exactly at it does not.
struct timeoutCase {
  std::string name;
  monotime::Duration srtt;
  monotime::Duration timeout;
};

void PrintTo(const timeoutCase& c, std::ostream* os) { *os << c.name; }

class PathFailureTimeout : public ::testing::TestWithParam<timeoutCase> {};

TEST_P(PathFailureTimeout, MarksOnlyPastTheTimeout) {
  const timeoutCase& c = GetParam();
  pathFailureDetector d;
  EXPECT_EQ(d.onPacketSent(sentAt(1, kT0)), kNoChange);
  const WallClockTime ack = kT0 + 10ms;
  EXPECT_EQ(d.onPacketAcked(ackedAt(1, ack, c.srtt)), kNoChange);
  // This send does not restart the wait: the limit runs from the acknowledgement, so the send 1 ns
  // later still marks the path.
  EXPECT_EQ(d.onPacketSent(sentAt(1, ack + c.timeout)), kNoChange);
  EXPECT_EQ(d.onPacketSent(sentAt(1, ack + c.timeout + 1ns)), kMarked);
}

// 125 ms is where 4 RTTs just equal the 500 ms floor; 126 ms is the first case above it, with 504
// ms. GoogleTest builds test names from the case names, so they must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Timeouts, PathFailureTimeout,
                         ::testing::Values(timeoutCase{"NoEstimate", 0ms, 500ms},
                                           timeoutCase{"Srtt50ms", 50ms, 500ms},
                                           timeoutCase{"Srtt125ms", 125ms, 500ms},
                                           timeoutCase{"Srtt126ms", 126ms, 504ms},
                                           timeoutCase{"Srtt200ms", 200ms, 800ms}),
                         [](const ::testing::TestParamInfo<timeoutCase>& info) { return info.param.name; });

TEST(PathFailureDetector, MarkIsReportedOnceAndClearedByTheNextAck) {
  pathFailureDetector d;
  EXPECT_EQ(d.onPacketSent(sentAt(2, kT0)), kNoChange);
  EXPECT_EQ(d.onPacketAcked(ackedAt(2, kT0 + 100ms)), kNoChange);
  EXPECT_EQ(d.onPacketSent(sentAt(2, kT0 + 700ms)), kMarked);
  EXPECT_EQ(d.onPacketSent(sentAt(2, kT0 + 800ms)), kStillMarked);

  EXPECT_EQ(d.onPacketAcked(ackedAt(2, kT0 + 900ms)), kCleared);
  EXPECT_EQ(d.onPacketAcked(ackedAt(2, kT0 + 901ms)), kNoChange);
  // Sends right after the acknowledgement are within the timeout again.
  EXPECT_EQ(d.onPacketSent(sentAt(2, kT0 + 1s)), kNoChange);
  // The acknowledgement at 901 ms puts the limit at 901 + 500 = 1401 ms.
  EXPECT_EQ(d.onPacketSent(sentAt(2, kT0 + 1401ms + 1ns)), kMarked);
}

TEST(PathFailureDetector, AnRTTLearnedEarlierStaysUntilReplaced) {
  pathFailureDetector d;
  EXPECT_EQ(d.onPacketAcked(ackedAt(1, kT0, 300ms)), kNoChange);
  // An acknowledgement without an estimate keeps the 300 ms: 1.2 s timeout.
  EXPECT_EQ(d.onPacketAcked(ackedAt(1, kT0 + 10ms, 0ms)), kNoChange);
  // The limit is 10 + 4 * 300 = 1210 ms. Had the second acknowledgement wiped the estimate, the
  // 500 ms floor would mark the path here.
  EXPECT_EQ(d.onPacketSent(sentAt(1, kT0 + 1210ms)), kNoChange);
  EXPECT_EQ(d.onPacketSent(sentAt(1, kT0 + 1211ms)), kMarked);
}

TEST(PathFailureDetector, PathsNeverAcknowledgedAreNeverMarked) {
  pathFailureDetector d;
  for (int i = 0; i < 5; i++) EXPECT_EQ(d.onPacketSent(sentAt(1, kT0 + i * 1s)), kNoChange);
  // Acknowledged, but nothing sent since then.
  EXPECT_EQ(d.onPacketAcked(ackedAt(1, kT0 + 10s)), kNoChange);
  EXPECT_EQ(d.onPacketSent(sentAt(1, WallClockTime{})), kNoChange) << "an unset send time checks nothing";
  // The ack is the latest event on the path: a send at the same instant is
  // not later than it.
  EXPECT_EQ(d.onPacketSent(sentAt(1, kT0 + 10s)), kNoChange);
}

TEST(PathFailureDetector, SendTimeFallsBackToSentAt) {
  pathFailureDetector d;
  EXPECT_EQ(d.onPacketAcked(ackedAt(1, kT0)), kNoChange);
  PathEvent ev = sentAt(1, kT0 + 501ms);
  // With EventAt unset, only SentAt can show that 501 ms have passed.
  ev.EventAt = WallClockTime{};
  EXPECT_EQ(d.onPacketSent(ev), kMarked);
}

TEST(PathFailureDetector, AnAckWithoutATimeStillClearsTheMark) {
  pathFailureDetector d;
  EXPECT_EQ(d.onPacketAcked(ackedAt(1, kT0)), kNoChange);
  EXPECT_EQ(d.onPacketSent(sentAt(1, kT0 + 600ms)), kMarked);
  PathEvent ack = ackedAt(1, kT0 + 700ms);
  // SentAt still holds 699 ms, and it must not serve as the acknowledgement time: the send at 800
  // ms would then be only 101 ms late and leave the path unmarked.
  ack.EventAt = WallClockTime{};
  EXPECT_EQ(d.onPacketAcked(ack), kCleared);
  // The last acknowledgement time stayed: the next send marks again.
  EXPECT_EQ(d.onPacketSent(sentAt(1, kT0 + 800ms)), kMarked);
}

TEST(PathFailureDetector, PathsAreTrackedApart) {
  pathFailureDetector d;
  EXPECT_EQ(d.onPacketAcked(ackedAt(1, kT0)), kNoChange);
  EXPECT_EQ(d.onPacketAcked(ackedAt(2, kT0 + 400ms)), kNoChange);
  // Path 1 has waited 600 ms, path 2 only 200 ms since its acknowledgement at 400 ms.
  EXPECT_EQ(d.onPacketSent(sentAt(1, kT0 + 600ms)), kMarked);
  EXPECT_EQ(d.onPacketSent(sentAt(2, kT0 + 600ms)), kNoChange);
  EXPECT_EQ(d.onPacketAcked(ackedAt(2, kT0 + 650ms)), kNoChange) << "path 2 was not marked";
  EXPECT_EQ(d.onPacketSent(sentAt(1, kT0 + 700ms)), kStillMarked);
}

TEST(PathFailureDetector, TheDefaultPathIsIgnored) {
  pathFailureDetector d;
  const PathID def = protocol::InvalidPathID;
  EXPECT_EQ(d.onPacketAcked(ackedAt(def, kT0)), kNoChange);
  // On a tracked path, 10 s without an acknowledgement would give kMarked, and the next
  // acknowledgement kCleared.
  EXPECT_EQ(d.onPacketSent(sentAt(def, kT0 + 10s)), kNoChange);
  EXPECT_EQ(d.onPacketAcked(ackedAt(def, kT0 + 11s)), kNoChange);
}

}  // namespace
}  // namespace quic
