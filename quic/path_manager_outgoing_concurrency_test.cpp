#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quic/path_manager_outgoing.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

// Application threads add paths, ask for probes and wait on their signals
// while the event loop hands out probes, answers them as the peer would and
// performs the switches.
TEST(PathManagerOutgoingConcurrency, ProbeValidateSwitch) {
  constexpr int kPaths = 4;
  constexpr int kRounds = 3;
  std::shared_ptr<char[]> storage(new char[kPaths]);
  auto tr = [&](int i) { return std::shared_ptr<Transport>(storage, reinterpret_cast<Transport*>(storage.get() + i)); };

  std::atomic<int> enabled{0};
  pathManagerOutgoing m([](pathID p) { return protocol::ParseConnectionID(std::vector<uint8_t>(4, uint8_t(p))); },
                        [](pathID) {});
  std::atomic<int> done{0};
  std::atomic<int> switchesWanted{0};
  std::vector<std::thread> apps;
  std::vector<int> validatedRounds(kPaths, 0);
  for (int i = 0; i < kPaths; ++i) {
    apps.emplace_back([&, i] {
      const auto deadline = [] { return monotime::Now() + 5s; };
      for (int round = 0; round < kRounds; ++round) {
        auto sig = m.AddPath(i, tr(i), [&] { enabled++; });
        ASSERT_NE(sig, nullptr);
        ASSERT_TRUE(m.ProbePath(i));
        ASSERT_TRUE(sig->probeSent.WaitUntil(deadline()));
        ASSERT_TRUE(sig->validated.WaitUntil(deadline()));
        validatedRounds[static_cast<size_t>(i)]++;
        if (m.SwitchToPath(i)) switchesWanted++;
        m.RemovePath(i);
      }
      done++;
    });
  }

  int probes = 0;
  int switches = 0;
  const monotime::Time giveUp = monotime::Now() + 10s;
  while (done.load() < kPaths && monotime::Now() < giveUp) {
    if (auto p = m.NextPathToProbe()) {
      ++probes;
      m.HandlePathResponseFrame(
          wire::PathResponseFrame(wire::FrameAs<wire::PathChallengeFrame>(*p->frame.WireFrame)->Data));
    }
    if (m.ShouldSwitchPath()) ++switches;
    std::this_thread::yield();
  }
  for (auto& t : apps) t.join();
  EXPECT_EQ(done.load(), kPaths);
  EXPECT_EQ(probes, kPaths * kRounds);
  EXPECT_EQ(enabled.load(), kPaths * kRounds);
  for (int v : validatedRounds) EXPECT_EQ(v, kRounds);
  // A switch is handed out at most once per request, and not after its path
  // was removed.
  EXPECT_LE(switches, switchesWanted.load());
}

}  // namespace
}  // namespace quic
