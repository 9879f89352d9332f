/*
 * Checks the policy that decides which lost frames may be sent again, and the manager that keeps
 * records of lost packets until they are due. OnPacketLost stores a record, GetPendingReinjections
 * moves out those whose time has come, and MarkReinjected or deferReinjection then tells the
 * manager what became of them; OnPacketAcked and Reset make it forget. The fixture shares its
 * policy with the manager, so a setting changed in the middle of a test governs the manager calls
 * after it. Times are passed in as arguments, so no test has to sleep.
 */
#include "quic/multipath_reinjection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "quic/internal/wire/frames.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::Encryption1RTT;
using protocol::InvalidPathID;
using protocol::PacketNumber;
using protocol::PathID;

// Far from the zero WallClockTime, which the records and permissions below use for "no time", so
// no offset added here can be mistaken for it.
const WallClockTime kT = WallClockTime{} + std::chrono::hours(24 * 365 * 50);

// ---------------------------------------------------------------------------
// The policy

struct frameCase {
  std::string name;
  std::function<wire::FramePtr()> make;
  // Which setting makes the frame reinjectable: "always", "crypto",
  // "control" or "never".
  std::string rule;
};

// "always" still depends on the policy being enabled. The control setting reaches only the
// flow-control and stream-limit frames; others such as RESET_STREAM or NEW_TOKEN stay out whatever
// the settings.
std::vector<frameCase> frameCases() {
  return {
      {"Stream", [] { return std::make_shared<wire::StreamFrame>(4, 0, std::vector<uint8_t>{1}, false, true); },
       "always"},
      {"Crypto", [] { return std::make_shared<wire::CryptoFrame>(0, std::vector<uint8_t>{1}); }, "crypto"},
      {"MaxData", [] { return std::make_shared<wire::MaxDataFrame>(1); }, "control"},
      {"MaxStreamData", [] { return std::make_shared<wire::MaxStreamDataFrame>(4, 1); }, "control"},
      {"MaxStreams", [] { return std::make_shared<wire::MaxStreamsFrame>(); }, "control"},
      {"DataBlocked", [] { return std::make_shared<wire::DataBlockedFrame>(1); }, "control"},
      {"StreamDataBlocked", [] { return std::make_shared<wire::StreamDataBlockedFrame>(4, 1); }, "control"},
      {"StreamsBlocked", [] { return std::make_shared<wire::StreamsBlockedFrame>(); }, "control"},
      {"Ping", [] { return std::make_shared<wire::PingFrame>(); }, "never"},
      {"Ack", [] { return std::make_shared<wire::AckFrame>(); }, "never"},
      {"ResetStream", [] { return std::make_shared<wire::ResetStreamFrame>(4, 1, 10); }, "never"},
      {"StopSending", [] { return std::make_shared<wire::StopSendingFrame>(); }, "never"},
      {"NewToken", [] { return std::make_shared<wire::NewTokenFrame>(std::vector<uint8_t>{1}); }, "never"},
      {"NewConnectionID", [] { return std::make_shared<wire::NewConnectionIDFrame>(); }, "never"},
      {"RetireConnectionID", [] { return std::make_shared<wire::RetireConnectionIDFrame>(); }, "never"},
      {"PathChallenge", [] { return std::make_shared<wire::PathChallengeFrame>(); }, "never"},
      {"HandshakeDone", [] { return std::make_shared<wire::HandshakeDoneFrame>(); }, "never"},
      {"ConnectionClose", [] { return std::make_shared<wire::ConnectionCloseFrame>(); }, "never"},
  };
}

TEST(MultipathReinjectionPolicy, ReinjectableFramesByTypeAndSetting) {
  for (const frameCase& c : frameCases()) {
    const wire::FramePtr f = c.make();
    // The low three bits run through every combination of the switches. For example, 5 is binary
    // 101: enabled, control frames on, crypto frames off, so MaxData is wanted and Crypto is not.
    for (int settings = 0; settings < 8; settings++) {
      MultipathReinjectionPolicy::Settings s;
      s.Enabled = (settings & 1) != 0;
      s.ReinjectCryptoFrames = (settings & 2) != 0;
      s.ReinjectControlFrames = (settings & 4) != 0;
      MultipathReinjectionPolicy p(s);
      bool want = false;
      if (c.rule == "always") want = true;
      if (c.rule == "crypto") want = s.ReinjectCryptoFrames;
      if (c.rule == "control") want = s.ReinjectControlFrames;
      // The main switch overrides each rule, "always" included, so the four even values of
      // settings expect false for every frame.
      want = want && s.Enabled;
      EXPECT_EQ(p.ShouldReinjectFrame(*f), want) << c.name << " with settings " << settings;
    }
  }
}

TEST(MultipathReinjectionPolicy, AnUnsetPolicyIsDisabledWithEverythingZero) {
  MultipathReinjectionPolicy p;
  EXPECT_FALSE(p.IsEnabled());
  EXPECT_EQ(p.GetReinjectionDelay(), 0ns);
  EXPECT_EQ(p.GetMaxReinjections(), 0);
  EXPECT_EQ(p.GetMaxReinjectionQueuePerPath(), 0);
  EXPECT_EQ(p.GetMinReinjectionInterval(), 0ns);
  // With no table of preferred paths the answer is true for any id, even the invalid one.
  EXPECT_TRUE(p.IsPreferredPathForReinjection(0));
  EXPECT_TRUE(p.IsPreferredPathForReinjection(InvalidPathID));
}

TEST(MultipathReinjectionPolicy, PreferredPaths) {
  MultipathReinjectionPolicy p;
  // No table: every path.
  EXPECT_TRUE(p.IsPreferredPathForReinjection(7));

  // A table that is present but empty prefers no path.
  MultipathReinjectionPolicy::Settings s;
  // Puts an empty table into the setting. Without this call it would stay unset, and the policy
  // would prefer every path, as p does above.
  s.PreferredPathsForReinjection.emplace();
  MultipathReinjectionPolicy empty(s);
  EXPECT_FALSE(empty.IsPreferredPathForReinjection(0));
  EXPECT_FALSE(empty.IsPreferredPathForReinjection(7));

  // The first call gives p a table, and from then on only paths set to true are preferred. Path 3,
  // never mentioned, therefore changes from preferred to not preferred.
  p.SetPreferredPathForReinjection(1, true);
  p.SetPreferredPathForReinjection(2, false);
  EXPECT_TRUE(p.IsPreferredPathForReinjection(1));
  EXPECT_FALSE(p.IsPreferredPathForReinjection(2));
  EXPECT_FALSE(p.IsPreferredPathForReinjection(3));
  // Goes back to having no table, not to an empty one: path 2 is preferred again although it was
  // set to false.
  p.ClearPreferredPaths();
  EXPECT_TRUE(p.IsPreferredPathForReinjection(2));
}

// ---------------------------------------------------------------------------
// The manager

// Accepts every callback; the manager itself never calls one.
class quietHandler final : public ackhandler::FrameHandler {
 public:
  void OnAcked(const wire::FramePtr&) override {}
  void OnLost(const wire::FramePtr&) override {}
  void OnAcked(wire::StreamFrame*) override {}
  void OnLost(wire::StreamFrame*) override {}
};

// The numbers here carry through the tests: a loss at kT is due at kT + 10ms, and one reinjection
// uses up a packet number. Tests that need other limits change them through the policy.
class ReinjectionManagerTest : public ::testing::Test {
 protected:
  ReinjectionManagerTest() {
    MultipathReinjectionPolicy::Settings s;
    s.Enabled = true;
    s.ReinjectionDelay = 10ms;
    s.MaxReinjections = 1;
    policy = std::make_shared<MultipathReinjectionPolicy>(s);
    manager = NewMultipathReinjectionManager(policy);
    stream.StreamID = 4;
    stream.Data = {1, 2, 3};
  }

  // A lost packet with a PING and a STREAM frame.
  void loseStreamPacket(PathID path, PacketNumber pn, WallClockTime at) {
    // Both arrays end with this call while the tests read the record's frames later, so a record
    // cannot refer to the arrays. The stream frame itself is held by pointer and must outlive the
    // record, which is why it is a fixture member.
    const ackhandler::Frame frames[] = {{std::make_shared<wire::PingFrame>(), &handler}};
    const ackhandler::StreamFrame streams[] = {{&stream, &handler}};
    manager->OnPacketLost(path, pn, Encryption1RTT, frames, streams, at);
  }

  // Every record due at `at`, sorted by packet number.
  std::vector<std::unique_ptr<PacketReinjectionInfo>> due(WallClockTime at) {
    // Asking also takes: the records returned leave the manager, so a second call for the same
    // time finds them gone. Sorting lets tests index the result without relying on the manager's
    // order.
    auto v = manager->GetPendingReinjections(at);
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a->PacketNumber < b->PacketNumber; });
    return v;
  }

  // The handler and the stream are declared before the manager and so destroyed after it, since
  // pending records hold raw pointers to both.
  quietHandler handler;
  wire::StreamFrame stream;
  std::shared_ptr<MultipathReinjectionPolicy> policy;
  std::unique_ptr<MultipathReinjectionManager> manager;
};

TEST_F(ReinjectionManagerTest, ALossIsRecordedWithEveryFrame) {
  loseStreamPacket(1, 42, kT);
  ASSERT_EQ(manager->PendingCount(), 1u);
  auto got = due(kT + 10ms);
  ASSERT_EQ(got.size(), 1u);
  const PacketReinjectionInfo& info = *got[0];
  EXPECT_EQ(info.OriginalPathID, 1u);
  EXPECT_EQ(info.PacketNumber, 42);
  EXPECT_EQ(info.EncryptionLevel, Encryption1RTT);
  ASSERT_EQ(info.Frames.size(), 1u);
  EXPECT_EQ(info.Frames[0].WireFrame->Kind(), wire::FrameKind::Ping) << "non-reinjectable frames are kept too";
  EXPECT_EQ(info.Frames[0].Handler, &handler);
  ASSERT_EQ(info.StreamFrames.size(), 1u);
  EXPECT_EQ(info.StreamFrames[0].WireFrame, &stream);
  EXPECT_EQ(info.LostTime, kT);
  EXPECT_EQ(info.NextAttemptAt, kT + 10ms);
  // These are the values of a record that was never reinjected: count zero, zero time and no
  // target path.
  EXPECT_EQ(info.ReinjectionCount, 0);
  EXPECT_EQ(info.LastReinjectedAt, WallClockTime{});
  EXPECT_EQ(info.TargetPathID, InvalidPathID);
  EXPECT_EQ(manager->PendingCount(), 0u) << "due records are moved out";
}

TEST_F(ReinjectionManagerTest, PacketsWithoutReinjectableFramesAreNotRecorded) {
  // A PING alone does not earn a record, though it is kept in one when a reinjectable frame
  // travels in the same packet.
  const ackhandler::Frame ackAndPing[] = {{std::make_shared<wire::AckFrame>(), nullptr},
                                          {std::make_shared<wire::PingFrame>(), &handler}};
  manager->OnPacketLost(1, 1, Encryption1RTT, ackAndPing, {}, kT);
  // Records without a frame count for nothing.
  const ackhandler::Frame noFrame[] = {{nullptr, &handler}};
  const ackhandler::StreamFrame noStream[] = {{nullptr, &handler}};
  manager->OnPacketLost(1, 2, Encryption1RTT, noFrame, noStream, kT);
  // MAX_DATA only with the control-frame setting.
  const ackhandler::Frame maxData[] = {{std::make_shared<wire::MaxDataFrame>(100), &handler}};
  manager->OnPacketLost(1, 3, Encryption1RTT, maxData, {}, kT);
  EXPECT_EQ(manager->PendingCount(), 0u);

  // The same loss is reported again under number 3: the setting is consulted at each loss, and an
  // ignored loss does not block a later one.
  policy->SetReinjectControlFrames(true);
  manager->OnPacketLost(1, 3, Encryption1RTT, maxData, {}, kT);
  EXPECT_EQ(manager->PendingCount(), 1u);
}

TEST_F(ReinjectionManagerTest, ADisabledPolicyRecordsNothing) {
  policy->SetEnabled(false);
  loseStreamPacket(1, 1, kT);
  EXPECT_EQ(manager->PendingCount(), 0u);
  EXPECT_TRUE(due(kT + 1h).empty());
}

TEST_F(ReinjectionManagerTest, ALossBecomesDueAfterTheDelay) {
  loseStreamPacket(1, 5, kT);
  EXPECT_TRUE(due(kT + 9ms).empty());
  // The due time is inclusive: one nanosecond before kT + 10ms yields nothing, and exactly kT +
  // 10ms yields the record.
  EXPECT_TRUE(due(kT + 10ms - 1ns).empty());
  EXPECT_EQ(due(kT + 10ms).size(), 1u);
  EXPECT_TRUE(due(kT + 1h).empty()) << "a record is handed out once";
}

TEST_F(ReinjectionManagerTest, ReinjectionsPerPacketNumberAreBounded) {
  // maxReinjections 1: recorded, reinjected once, then further losses of the
  // number are ignored until it is acknowledged.
  loseStreamPacket(1, 7, kT);
  ASSERT_EQ(due(kT + 10ms).size(), 1u);
  // The record has already been moved out, so the manager must keep the count by packet number,
  // apart from the record.
  manager->MarkReinjected(7, 2, kT + 10ms);
  // The limit belongs to the packet number, not to the path: a loss reported from path 2 is
  // refused as well.
  loseStreamPacket(2, 7, kT + 20ms);
  EXPECT_EQ(manager->PendingCount(), 0u);

  manager->OnPacketAcked(7);
  loseStreamPacket(1, 7, kT + 30ms);
  auto got = due(kT + 40ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->ReinjectionCount, 0) << "the acknowledgement reset the count";
}

TEST_F(ReinjectionManagerTest, EarlierReinjectionsAreCarriedIntoANewRecord) {
  policy->SetMaxReinjections(3);
  // The count read in each round is that of the marks before it: 0, 1, 2. The third mark makes it
  // 3, which equals the maximum, so the loss after the loop is refused. Marks count even without a
  // target path.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    loseStreamPacket(1, 9, kT);
    auto got = due(kT + 10ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->ReinjectionCount, round);
    manager->MarkReinjected(9, InvalidPathID, kT + 10ms);
  }
  loseStreamPacket(1, 9, kT);
  EXPECT_EQ(manager->PendingCount(), 0u) << "three reinjections reached the maximum";
}

TEST_F(ReinjectionManagerTest, ZeroMaxReinjectionsStillRecordsANewPacketNumberOnce) {
  // A maximum of 0 acts like 1 here: a number without earlier reinjections is recorded regardless,
  // and the limit takes hold once it has been marked.
  policy->SetMaxReinjections(0);
  loseStreamPacket(1, 3, kT);
  ASSERT_EQ(due(kT + 10ms).size(), 1u);
  manager->MarkReinjected(3, 1, kT + 10ms);
  loseStreamPacket(1, 3, kT + 20ms);
  EXPECT_EQ(manager->PendingCount(), 0u);
}

TEST_F(ReinjectionManagerTest, OnePacketNumberKeepsOneRecordTheLatest) {
  loseStreamPacket(1, 11, kT);
  loseStreamPacket(2, 11, kT + 1ms);
  // An hour is past both due times, kT + 10ms and kT + 11ms, so a first record that had survived
  // would show up too.
  auto got = due(kT + 1h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->OriginalPathID, 2u);
  EXPECT_EQ(got[0]->LostTime, kT + 1ms);
}

TEST_F(ReinjectionManagerTest, AnAcknowledgementForgetsTheRecord) {
  loseStreamPacket(1, 1, kT);
  loseStreamPacket(1, 2, kT);
  manager->OnPacketAcked(1);
  auto got = due(kT + 1h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->PacketNumber, 2);
}

TEST_F(ReinjectionManagerTest, DeferredRecordsComeBackAtTheirNewTime) {
  loseStreamPacket(1, 4, kT);
  auto got = due(kT + 10ms);
  ASSERT_EQ(got.size(), 1u);
  // Ownership goes back to the manager, and the given time replaces the one computed from the
  // delay.
  manager->deferReinjection(std::move(got[0]), kT + 50ms);
  // A null record is ignored, so the count below stays at 1.
  manager->deferReinjection(nullptr, kT);
  EXPECT_EQ(manager->PendingCount(), 1u);
  EXPECT_TRUE(due(kT + 50ms - 1ns).empty());
  got = due(kT + 50ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->NextAttemptAt, kT + 50ms);

  // A record put back without a time gets the loss time plus the delay.
  manager->deferReinjection(std::move(got[0]), WallClockTime{});
  // The fallback time is kT + 10ms, counted from the loss and not from the kT + 50ms of the last
  // attempt, so 5 ms is still too early.
  EXPECT_TRUE(due(kT + 5ms).empty());
  got = due(kT + 10ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->NextAttemptAt, kT + 10ms);
}

TEST_F(ReinjectionManagerTest, MarkingAPendingRecordUpdatesIt) {
  policy->SetMaxReinjections(5);
  loseStreamPacket(1, 6, kT);
  // Marking does not take the record out: it is still handed out later, now with the target, time
  // and count filled in.
  manager->MarkReinjected(6, 3, kT + 2ms);
  auto got = due(kT + 1h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->TargetPathID, 3u);
  EXPECT_EQ(got[0]->LastReinjectedAt, kT + 2ms);
  EXPECT_EQ(got[0]->ReinjectionCount, 1);
}

TEST_F(ReinjectionManagerTest, MinimumIntervalPerPath) {
  policy->SetMinReinjectionInterval(20ms);
  EXPECT_TRUE(manager->canReinjectOnPath(2, kT).allowed) << "no reinjection onto the path yet";
  // No loss of packet 1 was reported, yet the mark still starts the interval for path 2.
  manager->MarkReinjected(1, 2, kT);

  struct {
    PathID path;
    monotime::Duration at;
    bool allowed;
  } cases[] = {
      {2, 5ms, false}, {2, 20ms - 1ns, false}, {2, 20ms, true}, {3, 5ms, true}, {InvalidPathID, 5ms, true},
  };
  // With the mark at kT and an interval of 20 ms, path 2 is refused up to kT + 20ms - 1ns and
  // allowed at kT + 20ms exactly. Path 3 has no mark, and the invalid path is not limited.
  for (const auto& c : cases) {
    const reinjectionPermission r = manager->canReinjectOnPath(c.path, kT + c.at);
    EXPECT_EQ(r.allowed, c.allowed) << "path " << c.path << " at +" << c.at.count() << "ns";
    // A refusal names the earliest time that will be allowed, which can serve as the new time for
    // deferReinjection; a permission leaves it zero.
    EXPECT_EQ(r.next, c.allowed ? WallClockTime{} : kT + 20ms);
  }

  // A reinjection without a target records no path time.
  manager->MarkReinjected(2, InvalidPathID, kT + 30ms);
  // Path 2 was last marked at kT, 30 ms ago. Had the mark without a target counted for it, this
  // would be refused.
  EXPECT_TRUE(manager->canReinjectOnPath(2, kT + 30ms).allowed);

  // An interval of zero lifts the limit even at kT + 1ms, which 20 ms would have refused.
  policy->SetMinReinjectionInterval(0ms);
  EXPECT_TRUE(manager->canReinjectOnPath(2, kT + 1ms).allowed);
}

TEST_F(ReinjectionManagerTest, ResetForgetsEverything) {
  policy->SetMinReinjectionInterval(20ms);
  loseStreamPacket(1, 1, kT);
  loseStreamPacket(1, 2, kT);
  ASSERT_EQ(due(kT + 10ms).size(), 2u);
  // Together with the next loss this leaves one of each kind of state for Reset to clear: a count
  // for number 1, a time for path 2 and a pending record for number 3.
  manager->MarkReinjected(1, 2, kT + 10ms);
  loseStreamPacket(1, 3, kT + 10ms);
  manager->Reset();
  EXPECT_EQ(manager->PendingCount(), 0u);
  // Without the reset, path 2 would be closed until kT + 30ms.
  EXPECT_TRUE(manager->canReinjectOnPath(2, kT + 11ms).allowed);
  // The maximum is 1 and number 1 was already marked once, so this loss is recorded only because
  // its count is gone.
  loseStreamPacket(1, 1, kT + 12ms);
  EXPECT_EQ(manager->PendingCount(), 1u) << "the reinjection count was forgotten";
}

}  // namespace
}  // namespace quic
