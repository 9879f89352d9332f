// Several event loops share one controller: selectors race a thread that
// keeps adding and updating paths.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "quic/default_multipath_controller.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::InvalidPathID;
using protocol::PathID;
using utils::IPAddr;
using utils::NetAddr;

constexpr int kSelectors = 4;
constexpr int kSelectsPerThread = 3000;
// Together with path 0 the table holds at most 41 paths. IDs are handed out in sequence from 1, so
// they stay below the 64 that the final tally walks.
constexpr int kAddedPaths = 40;

// Runs the race with one scheduler and checks totals only after all threads are joined. While they
// run, the selectors merely tally violations in atomics, since the outcome of a single selection
// depends on timing.
void race(std::shared_ptr<PathScheduler> scheduler) {
  auto c = NewDefaultMultipathController(scheduler);
  const NetAddr local = NetAddr::UDP(IPAddr::V4(192, 0, 2, 7), 4433);
  PathInfo zero;
  zero.ID = 0;
  zero.LocalAddr = local;
  zero.RemoteAddr = NetAddr::UDP(IPAddr::V4(198, 51, 100, 1), 443);
  // Path 0 is registered with a local address before any thread starts, because ADD_ADDRESS frames
  // are ignored without one.
  c->RegisterPath(zero);

  std::atomic<bool> go{false};
  std::atomic<uint64_t> sentOnKnown{0};
  std::atomic<int> bad{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kSelectors; t++) {
    // t is captured by value because the loop variable changes while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined in this function.
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      PathSelectionContext ctx;
      for (int i = 0; i < kSelectsPerThread; i++) {
        ctx.HasRetransmission = (i + t) % 7 == 0;
        auto p = c->SelectPath(ctx);
        // A round without a path sends nothing, so it must not raise sentOnKnown either.
        if (!p) continue;
        if (p->ID == InvalidPathID || !p->RemoteAddr.IsSet()) bad++;
        // The chosen path is in the table and its addresses lead back to it.
        if (c->PathIDForPacket(p->RemoteAddr, p->LocalAddr) != p->ID) bad++;
        c->OnPacketSent(p->ID, 1200);
        sentOnKnown++;
        if (i % 64 == 0) c->OnPacketLost(p->ID);
        if (i % 256 == 0) (void)c->GetAvailablePaths();
      }
    });
  }

  // Only the writer touches this vector until it is joined, so it needs no lock.
  std::vector<PathID> added;
  std::thread writer([&] {
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    for (int i = 1; i <= kAddedPaths; i++) {
      if (i % 2 == 0) {
        PathInfo p;
        p.ID = InvalidPathID;
        p.LocalAddr = NetAddr::UDP(IPAddr::V4(192, 0, 2, 7), static_cast<uint16_t>(5000 + i));
        p.RemoteAddr = NetAddr::UDP(IPAddr::V4(198, 51, 100, static_cast<uint8_t>(i)), 443);
        auto r = c->AddPath(p);
        if (r.Added) added.push_back(r.ID);
      } else {
        c->HandleAddAddressFrame(wire::AddAddressFrame(1, static_cast<uint64_t>(i), 4,
                                                       {203, 0, 113, static_cast<uint8_t>(i)}, 4433));
      }
      PathStateUpdate u;
      // Both fields are set on each round, so a later update can also clear a failure. For
      // example, i = 5 marks path 5 as failed and i = 13 brings it back.
      u.SmoothedRTT = std::chrono::milliseconds(5 + i % 9);
      u.PotentiallyFailed = i % 5 == 0;
      c->UpdatePathState(static_cast<PathID>(i % 8), u);
      std::this_thread::yield();
    }
  });

  // Released only once all threads exist, so that they overlap as much as possible.
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  writer.join();

  EXPECT_EQ(bad.load(), 0);
  // Every path ID is distinct and every sent packet was counted once.
  EXPECT_EQ(std::set<PathID>(added.begin(), added.end()).size(), added.size());
  uint64_t counted = 0;
  for (PathID id = 0; id < 64; id++) {
    if (auto s = c->PathStatusForID(id)) counted += s->PacketsSent;
  }
  EXPECT_EQ(counted, sentOnKnown.load());
  // Schedulers without statistics skip this check. For the others, one sent packet must raise
  // exactly one quota by one.
  if (auto* stats = dynamic_cast<schedulerStatisticsProvider*>(scheduler.get())) {
    uint64_t quotas = 0;
    for (const auto& [id, s] : stats->GetStatistics()) quotas += s.Quota;
    EXPECT_EQ(quotas, sentOnKnown.load());
  }
}

TEST(DefaultMultipathControllerConcurrency, RoundRobin) { race(NewRoundRobinScheduler()); }
TEST(DefaultMultipathControllerConcurrency, LowLatency) { race(NewLowLatencyScheduler()); }
TEST(DefaultMultipathControllerConcurrency, MinRTT) { race(NewMinRTTScheduler()); }

}  // namespace
}  // namespace quic
