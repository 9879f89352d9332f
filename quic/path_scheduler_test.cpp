/*
 * Checks the schedulers mainly through tables: a case lists paths with the packets already sent on
 * them and names the expected choice. runTable gives each case a new scheduler, replays the
 * packets through UpdateQuota and compares the answer of SelectPath. The Table tests join the
 * shared rules of commonCases with cases for their own policy. The remaining tests cover what one
 * selection cannot show: quotas that grow between calls, the statistics, and which schedulers
 * offer them.
 */
#include "quic/path_scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::PathID;

// Marks a case that expects a null answer, kept apart from every real path ID.
constexpr std::optional<PathID> kNone = std::nullopt;

// One path of a case: its ID, smoothed RTT (0 = no sample), the packets
// already reported through UpdateQuota, and its flags.
struct P {
  // Cases fill these fields by position, so their order matters: {1, 0ms, 0, false} is a path that
  // may not send, a fifth value of true makes it potentially failed, and {2} alone is an unused,
  // unmeasured path that may send.
  PathID id;
  monotime::Duration rtt = 0ms;
  uint64_t quota = 0;
  bool allowed = true;
  bool failed = false;
};

// One selection and its outcome. The order of paths is part of the input, since ties go to the
// earlier element.
struct Case {
  const char* name;
  std::vector<P> paths;
  bool retransmission;
  std::optional<PathID> want;
};

// Takes a factory because counts persist inside a scheduler: a shared instance would carry the
// packets of one case into the next.
void runTable(const std::function<std::shared_ptr<PathScheduler>()>& make, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make();
    std::vector<SchedulerPathInfo> list;
    for (const auto& p : c.paths) {
      // Quotas can be raised only one packet at a time. A path with quota 0 is never reported, so
      // SelectPath meets it for the first time. The size of 1200 does not affect any choice.
      for (uint64_t i = 0; i < p.quota; i++) s->UpdateQuota(p.id, 1200);
      SchedulerPathInfo info;
      info.PathID = p.id;
      info.RemoteAddr = "192.0.2.1:4433";
      info.SendingAllowed = p.allowed;
      info.PotentiallyFailed = p.failed;
      info.SmoothedRTT = p.rtt;
      list.push_back(info);
    }
    const SchedulerPathInfo* got = s->SelectPath(list, c.retransmission);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    // A failed ASSERT leaves runTable, so the null pointer is not dereferenced below, but the
    // remaining cases of the table do not run either.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->PathID, *c.want);
    // The answer is an element of the snapshot, not a copy.
    EXPECT_TRUE(got >= list.data() && got < list.data() + list.size());
  }
}

// Rules every scheduler shares: the empty and single-path cases and
// eligibility.
std::vector<Case> commonCases() {
  // These hold under every policy because eligibility leaves at most one candidate. In the last
  // case the retransmission lets both paths send, yet path 1 has potentially failed, so path 2
  // wins despite its higher RTT and nine packets.
  return {
      {"no paths", {}, false, kNone},
      {"single path", {{1}}, false, 1},
      {"single path that may not send", {{1, 0ms, 0, false}}, false, kNone},
      {"single path that may not send, retransmission waiting", {{1, 0ms, 0, false}}, true, 1},
      {"single potentially failed path", {{1, 0ms, 0, true, true}}, false, 1},
      {"none eligible", {{1, 10ms, 0, false}, {2, 10ms, 0, true, true}}, false, kNone},
      {"failed stays out with a retransmission", {{1, 10ms, 0, false, true}, {2, 50ms, 9, false}}, true, 2},
  };
}

TEST(RoundRobinScheduler, Table) {
  std::vector<Case> cases = commonCases();
  // The two cases with quotas 5 and 0 and a blocked second path differ only in the waiting
  // retransmission: without it path 1 is the sole candidate, with it path 2 competes and its quota
  // of 0 wins.
  std::vector<Case> own = {
      {"equal quotas: earlier element", {{1, 0ms, 3}, {2, 0ms, 3}}, false, 1},
      {"equal quotas, other order", {{2, 0ms, 3}, {1, 0ms, 3}}, false, 2},
      {"lowest quota", {{1, 0ms, 5}, {2, 0ms, 2}, {3, 0ms, 4}}, false, 2},
      {"first sight counts as 0", {{1, 0ms, 1}, {2}}, false, 2},
      {"RTT plays no part", {{1, 5ms, 1}, {2, 90ms, 0}}, false, 2},
      {"lowest may not send", {{1, 0ms, 5}, {2, 0ms, 0, false}}, false, 1},
      {"lowest may not send, retransmission waiting", {{1, 0ms, 5}, {2, 0ms, 0, false}}, true, 2},
      {"lowest potentially failed", {{1, 0ms, 5}, {2, 0ms, 0, true, true}}, false, 1},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  runTable([] { return NewRoundRobinScheduler(); }, cases);
}

TEST(RoundRobinScheduler, AlternatesAsQuotasGrow) {
  auto s = NewRoundRobinScheduler();
  std::vector<SchedulerPathInfo> list(2);
  list[0].PathID = 1;
  list[1].PathID = 2;
  // SendingAllowed defaults to false; left so, SelectPath would return null and the checks below
  // would dereference it.
  for (auto& p : list) p.SendingAllowed = true;
  // Brings both quotas to 3, a tie that goes to path 1. One more packet there makes it 4 against
  // 3, and the choice moves to path 2.
  for (int i = 0; i < 3; i++) {
    s->UpdateQuota(1, 1200);
    s->UpdateQuota(2, 1200);
  }
  ASSERT_EQ(s->SelectPath(list, false)->PathID, 1u);
  s->UpdateQuota(1, 1200);
  EXPECT_EQ(s->SelectPath(list, false)->PathID, 2u);
  s->Reset();
  s->UpdateQuota(2, 1200);
  EXPECT_EQ(s->SelectPath(list, false)->PathID, 1u);
}

TEST(LowLatencyScheduler, Table) {
  std::vector<Case> cases = commonCases();
  // Measured and unmeasured paths appear in both orders because the single scan treats them in
  // different branches: a later measured path replaces an unmeasured choice, while a later
  // unmeasured one is passed over. With the 10 ms path ineligible, no eligible path is measured,
  // and quotas 4 and 1 decide for path 3.
  std::vector<Case> own = {
      {"equal RTT: lower quota", {{1, 30ms, 5}, {2, 30ms, 2}}, false, 2},
      {"equal RTT and quota: earlier element", {{1, 30ms, 2}, {2, 30ms, 2}}, false, 1},
      {"lower RTT wins regardless of quota", {{1, 30ms, 5}, {2, 30ms, 2}, {3, 10ms, 100}}, false, 3},
      {"measured beats unmeasured before it", {{1, 0ms, 0}, {2, 30ms, 9}}, false, 2},
      {"unmeasured never after a measured one", {{1, 30ms, 9}, {2, 0ms, 0}}, false, 1},
      {"no samples: fewest packets", {{1, 0ms, 3}, {2, 0ms, 1}, {3, 0ms, 2}}, false, 2},
      {"no samples, equal quotas: earlier element", {{3, 0ms, 1}, {1, 0ms, 1}}, false, 3},
      {"ineligible measured path does not shut out the rest",
       {{1, 10ms, 0, false}, {2, 0ms, 4}, {3, 0ms, 1}},
       false,
       3},
      {"faster path potentially failed", {{1, 10ms, 0, true, true}, {2, 40ms, 7}}, false, 2},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  runTable([] { return NewLowLatencyScheduler(); }, cases);
}

TEST(MinRTTScheduler, Table) {
  std::vector<Case> cases = commonCases();
  // With no samples, quotas 6, 3 and 5 score 0, 0.5 and about 0.17, so path 2 wins. In the last
  // case the failed 1 ms path still sets minRTT: both 40 ms paths get 0.025 x 0.8 = 0.02 for RTT,
  // and the quota part adds 0 for path 2 but about 0.133 for path 3.
  std::vector<Case> own = {
      // 20 ms, quota 10: 1 x 0.8 + 0 x 0.2 = 0.8; 25 ms, quota 0:
      // 0.8 x 0.8 + 1 x 0.2 = 0.84.
      {"worked example", {{1, 20ms, 10}, {2, 25ms, 0}}, false, 2},
      // 40 ms, quota 0: 0.5 x 0.8 + 0.2 = 0.6 < 0.8.
      {"worked example, slow second path", {{1, 20ms, 10}, {2, 40ms, 0}}, false, 1},
      {"no samples, all quotas 0: first eligible", {{4, 0ms, 0, false}, {2}, {3}}, false, 2},
      {"no samples: quota share decides", {{1, 0ms, 6}, {2, 0ms, 3}, {3, 0ms, 5}}, false, 2},
      // Alone, 20 ms (0.8) would beat 30 ms (0.733); the ineligible 5 ms
      // path makes the RTT part small for both: 0.2 against 0.333.
      {"ineligible path sets minRTT", {{1, 5ms, 0, false}, {2, 20ms, 10}, {3, 30ms, 0}}, false, 3},
      // maxQuota 10 from the ineligible path: 0.8 + 0.5 x 0.2 = 0.9 beats
      // 0.84; with maxQuota 5 it would be 0.8 and lose.
      {"ineligible path's quota sets maxQuota", {{1, 0ms, 10, false}, {2, 20ms, 5}, {3, 25ms, 0}}, false, 2},
      {"potentially failed fast path", {{1, 1ms, 0, true, true}, {2, 40ms, 9}, {3, 40ms, 3}}, false, 3},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  runTable([] { return NewMinRTTScheduler(); }, cases);
}

TEST(MinRTTScheduler, Statistics) {
  auto s = NewMinRTTScheduler();
  EXPECT_TRUE(s->GetStatistics().empty());
  for (int i = 0; i < 3; i++) s->UpdateQuota(1, 1200);
  s->UpdateQuota(2, 50);
  auto stats = s->GetStatistics();
  ASSERT_EQ(stats.size(), 2u);
  // Quota equals PacketsSent here since UpdateQuota raises both by one; the bytes are 3 x 1200 =
  // 3600.
  EXPECT_EQ(stats[1].PacketsSent, 3u);
  EXPECT_EQ(stats[1].BytesSent, 3600);
  EXPECT_EQ(stats[1].Quota, 3u);
  EXPECT_EQ(stats[2].BytesSent, 50);

  // Selecting inserts nothing: an unseen path stays out of the statistics.
  std::vector<SchedulerPathInfo> list(2);
  list[0].PathID = 1;
  list[1].PathID = 9;
  for (auto& p : list) p.SendingAllowed = true;
  // Neither path has an RTT, so quota alone decides: with maxQuota 3, path 1 scores 1 - 3/3 = 0
  // and the unseen path 9 scores 1.
  EXPECT_EQ(s->SelectPath(list, false)->PathID, 9u);
  EXPECT_EQ(s->GetStatistics().count(9), 0u);

  s->Reset();
  EXPECT_TRUE(s->GetStatistics().empty());
}

// GetStatistics is not part of PathScheduler, so a holder of the base pointer must ask with
// dynamic_cast, which yields null for a scheduler that does not also derive from the provider.
TEST(PathScheduler, OnlyMinRTTOffersStatistics) {
  std::shared_ptr<PathScheduler> rr = NewRoundRobinScheduler();
  std::shared_ptr<PathScheduler> ll = NewLowLatencyScheduler();
  std::shared_ptr<PathScheduler> mr = NewMinRTTScheduler();
  EXPECT_EQ(dynamic_cast<schedulerStatisticsProvider*>(rr.get()), nullptr);
  EXPECT_EQ(dynamic_cast<schedulerStatisticsProvider*>(ll.get()), nullptr);
  EXPECT_NE(dynamic_cast<schedulerStatisticsProvider*>(mr.get()), nullptr);
}

}  // namespace
}  // namespace quic
