#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "quic/internal/utils/latch.h"
#include "testing/race.h"

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

monotime::Time hangGuard() { return monotime::Now() + 10s; }

using quic::testing::stagger;
using quic::testing::startGate;

TEST(LatchConcurrency, SetWakesEveryWaiter) {
  constexpr int kWaiters = 8;
  Latch l;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (l.WaitUntil(hangGuard())) ++woken;
    });
  }
  l.Set();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(LatchConcurrency, CallbackRunsOnTheSettersThread) {
  Latch l;
  std::thread::id ranOn;
  Latch::Subscription s = l.Subscribe([&] { ranOn = std::this_thread::get_id(); });
  std::thread::id setter;
  std::thread t([&] {
    setter = std::this_thread::get_id();
    l.Set();
  });
  t.join();
  EXPECT_EQ(ranOn, setter);
}

// However Subscribe and Set interleave, each callback runs exactly once.
TEST(LatchConcurrency, SetRacingSubscribeRunsEachCallbackOnce) {
  constexpr int kRounds = 300;
  constexpr int kSubscribers = 3;
  for (int r = 0; r < kRounds; ++r) {
    Latch l;
    std::atomic<int> runs[kSubscribers] = {};
    std::optional<Latch::Subscription> subs[kSubscribers];
    startGate gate;
    std::vector<std::thread> threads;
    for (int i = 0; i < kSubscribers; ++i) {
      threads.emplace_back([&, i] {
        gate.Pass();
        subs[i] = l.Subscribe([&runs, i] { ++runs[i]; });
      });
    }
    threads.emplace_back([&] {
      gate.Pass();
      stagger(r % 32 * 8);
      l.Set();
    });
    gate.Open(kSubscribers + 1);
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kSubscribers; ++i) ASSERT_EQ(runs[i].load(), 1) << "round " << r << " subscriber " << i;
  }
}

// After the Subscription is gone the callback neither runs nor is running:
// the callback touches an object that is freed right after unsubscribing.
TEST(LatchConcurrency, UnsubscribeRacingSetNeverRunsLate) {
  constexpr int kRounds = 500;
  int ran = 0;
  for (int r = 0; r < kRounds; ++r) {
    Latch l;
    auto target = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* raw = target.get();
    Latch::Subscription s = l.Subscribe([raw] {
      // Stay a while so that the unsubscriber often finds it running.
      for (int i = 0; i < 2000; ++i) raw->fetch_add(1, std::memory_order_relaxed);
    });
    startGate gate;
    std::thread setter([&] {
      gate.Pass();
      l.Set();
    });
    gate.Open(1);
    stagger(r % 64 * 100);  // sometimes before the Set, sometimes during or after
    s.Reset();
    const int seen = target->load();
    EXPECT_TRUE(seen == 0 || seen == 2000) << "callback still running after Reset: " << seen;
    if (seen != 0) ++ran;
    target.reset();  // use after this is a sanitizer error
    setter.join();
  }
  // Either outcome is fine; the count shows how often the callback won.
  RecordProperty("callbacksRun", ran);
}

// Reset from another thread while the callback runs returns only after the
// callback has finished.
TEST(LatchConcurrency, UnsubscribeWaitsForARunningCallback) {
  Latch l;
  std::atomic<bool> running{false}, resetting{false}, finished{false};
  Latch::Subscription s = l.Subscribe([&] {
    running = true;
    for (int i = 0; i < 10'000'000 && !resetting; ++i) std::this_thread::yield();
    stagger(100000);  // still running while Reset is under way
    finished = true;
  });
  std::thread setter([&] { l.Set(); });
  for (int i = 0; i < 10'000'000 && !running; ++i) std::this_thread::yield();
  EXPECT_TRUE(running);
  resetting = true;
  s.Reset();
  EXPECT_TRUE(finished);
  setter.join();
}

TEST(LatchConcurrency, ConcurrentSetCallsRunCallbacksOnce) {
  constexpr int kRounds = 300;
  for (int r = 0; r < kRounds; ++r) {
    Latch l;
    std::atomic<int> runs{0};
    Latch::Subscription s = l.Subscribe([&] { ++runs; });
    startGate gate;
    std::thread a([&] {
      gate.Pass();
      l.Set();
    });
    std::thread b([&] {
      gate.Pass();
      l.Set();
    });
    gate.Open(2);
    a.join();
    b.join();
    ASSERT_EQ(runs.load(), 1);
  }
}

}  // namespace
}  // namespace quic::utils
