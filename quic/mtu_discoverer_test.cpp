#include "quic/mtu_discoverer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "quic/internal/wire/frames.h"
#include "quic/qlog/event.h"
#include "testing/recorder.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using monotime::Time;
using protocol::ByteCount;

const Time kStart = Time::FromNanos(int64_t{3600} * 1000 * 1000 * 1000);

class MTUDiscovererTest : public ::testing::Test {
 protected:
  MTUDiscovererTest() { rtt.UpdateRTT(10ms, 0ms); }

  std::unique_ptr<mtuDiscoverer> make(ByteCount start, ByteCount max) {
    return newMTUDiscoverer(&rtt, start, max, &recorder);
  }
  // The earliest instant after `t` at which the next probe may leave.
  Time due(Time t) const { return t + mtuProbeDelay * rtt.SmoothedRTT(); }

  utils::RTTStats rtt;
  testing::EventRecorder recorder;
};

// One probe of a search: the size it must have and whether it arrives.
struct step {
  ByteCount size;
  bool acked;
};

struct searchCase {
  std::string name;
  ByteCount start;
  ByteCount max;
  std::vector<step> steps;
  // The current size at the end; the search is then done.
  ByteCount final;
};

void PrintTo(const searchCase& c, std::ostream* os) { *os << c.name; }

class MTUSearch : public MTUDiscovererTest, public ::testing::WithParamInterface<searchCase> {};

TEST_P(MTUSearch, ProbesHalveTheIntervalUntilDone) {
  const searchCase& c = GetParam();
  auto d = make(c.start, c.max);
  Time now = kStart;
  d->Start(now);
  ByteCount current = c.start;
  size_t acks = 0;
  for (size_t i = 0; i < c.steps.size(); i++) {
    SCOPED_TRACE("probe " + std::to_string(i));
    now = due(now);
    ASSERT_TRUE(d->ShouldSendProbe(now));
    mtuProbe p = d->GetPing(now);
    ASSERT_EQ(p.Size, c.steps[i].size);
    ASSERT_NE(p.Ping.WireFrame, nullptr);
    EXPECT_EQ(p.Ping.WireFrame->Kind(), wire::FrameKind::Ping);
    ASSERT_NE(p.Ping.Handler, nullptr);
    // One probe at a time.
    EXPECT_FALSE(d->ShouldSendProbe(due(now) + 1h));
    if (c.steps[i].acked) {
      p.Ping.Handler->OnAcked(p.Ping.WireFrame);
      current = p.Size;
      acks++;
    } else {
      p.Ping.Handler->OnLost(p.Ping.WireFrame);
    }
    EXPECT_EQ(d->CurrentSize(), current);
  }
  EXPECT_EQ(d->CurrentSize(), c.final);
  EXPECT_FALSE(d->ShouldSendProbe(due(now) + 1h)) << "the search should be done";

  // Every acknowledged probe is traced; only the last can end the search.
  const auto events = recorder.Events<qlog::MTUUpdated>();
  ASSERT_EQ(events.size(), acks);
  for (size_t i = 0; i < events.size(); i++) {
    const bool last = i + 1 == events.size();
    EXPECT_EQ(events[i]->Done, last && c.steps.back().acked) << "event " << i;
  }
  if (!events.empty()) {
    EXPECT_EQ(events.back()->Value, c.final);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Searches, MTUSearch,
    ::testing::Values(
        searchCase{"EveryProbeAcked", 1280, 1452, {{1366, true}, {1409, true}, {1430, true}, {1441, true}}, 1441},
        // 1366 lost: failed [1366, 1452]. 1323 acked: aim below 1452 again.
        // 1387 lost: [1366, 1387, 1452]. 1398 lost: [1366, 1387, 1398], the
        // largest falls out, so after 1355 the probe aims below 1398. 1376
        // acked drops 1366 from the failed sizes: 1398 - 1376 = 22 is not
        // done yet; 1387 acked ends it.
        searchCase{"LossesNarrowTheSearch",
                   1280,
                   1452,
                   {{1366, false},
                    {1323, true},
                    {1387, false},
                    {1344, true},
                    {1398, false},
                    {1355, true},
                    {1376, true},
                    {1387, true}},
                   1387},
        // As above, but the last probe is lost: the acknowledged 1376 had
        // dropped the failed 1366, so the next probe aims between 1376 and
        // 1387 (failed [1387, 1387, 1398]).
        searchCase{"LossAfterAnAckAboveAFailedSize",
                   1280,
                   1452,
                   {{1366, false},
                    {1323, true},
                    {1387, false},
                    {1344, true},
                    {1398, false},
                    {1355, true},
                    {1376, true},
                    {1387, false},
                    {1381, true}},
                   1381},
        // Five losses: failed [1285, 1290, 1301], 1301 - 1280 = 21 is done.
        searchCase{"EveryProbeLost",
                   1280,
                   1452,
                   {{1366, false}, {1323, false}, {1301, false}, {1290, false}, {1285, false}},
                   1280},
        // The peer allows less than the start size: nothing to search.
        searchCase{"CeilingBelowStart", 1280, 1250, {}, 1280},
        searchCase{"CeilingWithinMaxDiff", 1280, 1301, {}, 1280},
        searchCase{"CeilingJustAboveMaxDiff", 1280, 1302, {{1291, true}}, 1291}),
    [](const ::testing::TestParamInfo<searchCase>& info) { return info.param.name; });

TEST_F(MTUDiscovererTest, ProbesWaitForStartAndFiveSmoothedRTTs) {
  auto d = make(1280, 1452);
  // Not started: never due.
  EXPECT_FALSE(d->ShouldSendProbe(kStart));
  EXPECT_FALSE(d->ShouldSendProbe(kStart + 24h));

  d->Start(kStart);
  EXPECT_FALSE(d->ShouldSendProbe(kStart));
  EXPECT_FALSE(d->ShouldSendProbe(due(kStart) - 1ns));
  EXPECT_TRUE(d->ShouldSendProbe(due(kStart)));

  // The wait counts from the last probe, with the smoothed RTT of the time
  // of asking.
  const Time sent = due(kStart) + 3ms;
  mtuProbe p = d->GetPing(sent);
  p.Ping.Handler->OnAcked(p.Ping.WireFrame);
  EXPECT_FALSE(d->ShouldSendProbe(due(sent) - 1ns));
  EXPECT_TRUE(d->ShouldSendProbe(due(sent)));
  rtt.UpdateRTT(200ms, 0ms);
  ASSERT_GT(rtt.SmoothedRTT(), 10ms);
  EXPECT_FALSE(d->ShouldSendProbe(sent + 50ms));
  EXPECT_TRUE(d->ShouldSendProbe(due(sent)));
}

TEST_F(MTUDiscovererTest, ResetStartsANewSearchAndProbing) {
  auto d = make(1280, 1452);
  // Reset alone starts probing.
  d->Reset(kStart, 1200, 1400);
  EXPECT_EQ(d->CurrentSize(), 1200);
  EXPECT_FALSE(d->ShouldSendProbe(due(kStart) - 1ns));
  EXPECT_TRUE(d->ShouldSendProbe(due(kStart)));
  EXPECT_EQ(d->GetPing(due(kStart)).Size, 1300);
}

TEST_F(MTUDiscovererTest, ProbesOfAnEarlierSearchAreIgnored) {
  auto d = make(1280, 1452);
  d->Start(kStart);
  Time now = due(kStart);
  mtuProbe lost = d->GetPing(now);
  lost.Ping.Handler->OnLost(lost.Ping.WireFrame);
  now = due(now);
  mtuProbe old = d->GetPing(now);
  ASSERT_EQ(old.Size, 1323);

  // A new search with a probe of its own in flight.
  d->Reset(now, 1280, 1452);
  now = due(now);
  mtuProbe current = d->GetPing(now);
  EXPECT_EQ(current.Size, 1366) << "a loss of the earlier search must not steer the new one";
  EXPECT_NE(current.Ping.Handler, old.Ping.Handler);

  old.Ping.Handler->OnAcked(old.Ping.WireFrame);
  EXPECT_EQ(d->CurrentSize(), 1280);
  EXPECT_TRUE(recorder.Events<qlog::MTUUpdated>().empty());
  EXPECT_FALSE(d->ShouldSendProbe(due(now) + 1h)) << "the new probe is still in flight";
  lost.Ping.Handler->OnLost(lost.Ping.WireFrame);

  current.Ping.Handler->OnAcked(current.Ping.WireFrame);
  EXPECT_EQ(d->CurrentSize(), 1366);

  // Nothing in flight now: an old probe is still ignored, not a broken
  // invariant.
  old.Ping.Handler->OnLost(old.Ping.WireFrame);
  EXPECT_EQ(d->CurrentSize(), 1366);
  EXPECT_TRUE(d->ShouldSendProbe(due(now)));
}

TEST_F(MTUDiscovererTest, HandlerOffersTheFinderOperations) {
  auto d = make(1280, 1452);
  d->Start(kStart);
  mtuProbe p = d->GetPing(due(kStart));
  auto* h = dynamic_cast<mtuDiscoverer*>(p.Ping.Handler);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->ShouldSendProbe(due(kStart) + 1h));
  p.Ping.Handler->OnAcked(p.Ping.WireFrame);
  EXPECT_EQ(h->CurrentSize(), 1366);
  h->Reset(kStart, 1250, 1452);
  EXPECT_EQ(d->CurrentSize(), 1250);
}

TEST_F(MTUDiscovererTest, WorksWithoutATracer) {
  auto d = newMTUDiscoverer(&rtt, 1280, 1452, nullptr);
  d->Start(kStart);
  mtuProbe p = d->GetPing(due(kStart));
  p.Ping.Handler->OnAcked(p.Ping.WireFrame);
  EXPECT_EQ(d->CurrentSize(), 1366);
}

using MTUDiscovererDeathTest = MTUDiscovererTest;

TEST_F(MTUDiscovererDeathTest, AFateReportedTwiceIsABrokenInvariant) {
  auto d = make(1280, 1452);
  d->Start(kStart);
  mtuProbe p = d->GetPing(due(kStart));
  p.Ping.Handler->OnAcked(p.Ping.WireFrame);
  EXPECT_DEATH(p.Ping.Handler->OnAcked(p.Ping.WireFrame),
               "OnAcked callback called although there's no MTU probe packet in flight");
  EXPECT_DEATH(p.Ping.Handler->OnLost(p.Ping.WireFrame),
               "OnLost callback called although there's no MTU probe packet in flight");
}

}  // namespace
}  // namespace quic
