// The reinjection manager and the policies under concurrent use: connections
// on several event loops share one policy while the application changes
// it. The manager takes its lock before the policy's; ThreadSanitizer
// reports a data race or a lock-order inversion if any operation breaks
// that.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "quic/internal/wire/frames.h"
#include "quic/multipath_duplication_policy.h"
#include "quic/multipath_reinjection.h"
#include "quic/path_failure_detector.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::PacketNumber;
using protocol::PathID;

constexpr int kLoops = 3;
constexpr int kPacketsPerLoop = 2000;
constexpr int kPolicyChanges = 2000;

const WallClockTime kT = WallClockTime{} + std::chrono::hours(24 * 365 * 50);

void waitFor(const std::atomic<bool>& go) {
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
}

TEST(MultipathReinjectionConcurrency, ManagersShareAPolicyThatChanges) {
  MultipathReinjectionPolicy::Settings s;
  s.Enabled = true;
  s.ReinjectionDelay = 1ms;
  s.MaxReinjections = 2;
  auto policy = std::make_shared<MultipathReinjectionPolicy>(s);

  std::vector<std::unique_ptr<MultipathReinjectionManager>> managers;
  for (int i = 0; i < kLoops; i++) managers.push_back(NewMultipathReinjectionManager(policy));

  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // One event loop per manager: losses, due records, reinjections,
  // deferrals and acknowledgements, as a connection makes them.
  for (int l = 0; l < kLoops; l++) {
    threads.emplace_back([&, l] {
      MultipathReinjectionManager& m = *managers[l];
      const ackhandler::Frame frames[] = {{std::make_shared<wire::MaxDataFrame>(1000), nullptr},
                                          {std::make_shared<wire::CryptoFrame>(0, std::vector<uint8_t>{1}), nullptr}};
      wire::StreamFrame stream;
      stream.StreamID = 4;
      const ackhandler::StreamFrame streams[] = {{&stream, nullptr}};
      waitFor(go);
      for (int i = 0; i < kPacketsPerLoop; i++) {
        const WallClockTime now = kT + i * 1ms;
        const PathID path = static_cast<PathID>(i % 3);
        const PacketNumber pn = i % 64;
        // Some losses carry only control frames, which count only while the
        // application allows them.
        m.OnPacketLost(path, pn, protocol::Encryption1RTT, frames,
                       i % 2 == 0 ? std::span<const ackhandler::StreamFrame>(streams)
                                  : std::span<const ackhandler::StreamFrame>(),
                       now);
        for (auto& info : m.GetPendingReinjections(now)) {
          if (info == nullptr) {
            bad++;
            continue;
          }
          if (info->PacketNumber < 0 || info->PacketNumber >= 64) bad++;
          const PathID target = (path + 1) % 3;
          const reinjectionPermission r = m.canReinjectOnPath(target, now);
          if (!r.allowed) {
            if (r.next <= now) bad++;
            m.deferReinjection(std::move(info), r.next);
            continue;
          }
          m.MarkReinjected(info->PacketNumber, target, now);
        }
        if (i % 5 == 0) m.OnPacketAcked((pn + 32) % 64);
        if (i % 500 == 499) m.Reset();
      }
    });
  }
  // The application changes the shared policy meanwhile.
  threads.emplace_back([&] {
    waitFor(go);
    for (int i = 0; i < kPolicyChanges; i++) {
      policy->SetReinjectControlFrames(i % 2 == 0);
      policy->SetReinjectCryptoFrames(i % 3 == 0);
      policy->SetMinReinjectionInterval(i % 4 == 0 ? 0ms : 2ms);
      policy->SetMaxReinjections(1 + i % 3);
      policy->SetReinjectionDelay(std::chrono::milliseconds(i % 3));
      policy->SetPreferredPathForReinjection(static_cast<PathID>(i % 3), i % 2 == 0);
      if (i % 100 == 0) policy->ClearPreferredPaths();
      if (i % 250 == 0) policy->SetEnabled(i % 500 == 0);
    }
    policy->SetEnabled(true);
  });
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);

  // Every record left comes out once, under its own packet number.
  for (auto& m : managers) {
    std::set<PacketNumber> seen;
    for (auto& info : m->GetPendingReinjections(kT + 24h)) {
      EXPECT_TRUE(seen.insert(info->PacketNumber).second) << info->PacketNumber;
    }
    EXPECT_EQ(m->PendingCount(), 0u);
  }
}

TEST(MultipathReinjectionConcurrency, DuplicationPolicyReadersAndAWriter) {
  auto policy = std::make_shared<MultipathDuplicationPolicy>();
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kLoops; r++) {
    threads.emplace_back([&] {
      waitFor(go);
      for (int i = 0; i < kPacketsPerLoop; i++) {
        // Only counts the writer set are ever seen.
        const int64_t count = policy->GetDuplicatePathCount();
        if (count < 0 || count > 3) bad++;
        (void)policy->ShouldDuplicateStream(static_cast<protocol::StreamID>(i % 8) * 4);
        (void)policy->ShouldDuplicateCrypto();
        (void)policy->ShouldDuplicateReset();
        (void)policy->IsEnabled();
      }
    });
  }
  threads.emplace_back([&] {
    waitFor(go);
    for (int i = 0; i < kPolicyChanges; i++) {
      policy->SetEnabled(i % 3 != 0);
      policy->SetStreamDuplication(static_cast<protocol::StreamID>(i % 8) * 4, i % 2 == 0);
      policy->SetDuplicateCryptoFrames(i % 2 == 1);
      policy->SetDuplicateResets(i % 5 == 0);
      policy->SetDuplicatePathCount(i % 4);
    }
  });
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(MultipathReinjectionConcurrency, FailureDetectorGuardsItsTable) {
  pathFailureDetector d;
  std::atomic<bool> go{false};
  std::atomic<int> marks{0};
  std::atomic<int> clears{0};
  std::vector<std::thread> threads;
  // Senders and an acknowledger on the same paths; each path's mark is set
  // and cleared alternately, so the counts of changes stay close.
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&, t] {
      waitFor(go);
      for (int i = 0; i < kPacketsPerLoop; i++) {
        PathEvent ev;
        ev.PathID = static_cast<PathID>(i % 4);
        ev.AckEliciting = true;
        ev.EventAt = kT + (i + t) * 100ms;
        if (d.onPacketSent(ev).changed) marks++;
      }
    });
  }
  threads.emplace_back([&] {
    waitFor(go);
    for (int i = 0; i < kPacketsPerLoop; i++) {
      PathEvent ev;
      ev.PathID = static_cast<PathID>(i % 4);
      ev.EventAt = kT + i * 10ms;
      ev.SmoothedRTT = 20ms;
      if (d.onPacketAcked(ev).changed) clears++;
    }
  });
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  // Every clear undoes an earlier mark; at most one mark per path remains.
  EXPECT_LE(clears.load(), marks.load());
  EXPECT_LE(marks.load() - clears.load(), 4);
}

}  // namespace
}  // namespace quic
