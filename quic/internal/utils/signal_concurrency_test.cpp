#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "quic/internal/utils/signal.h"

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

// Generous: only reached when a wake-up was lost.
monotime::Time hangGuard() { return monotime::Now() + 10s; }

TEST(WakeSetConcurrency, SeveralNotifiersOneWaiter) {
  constexpr int kSources = 4;
  constexpr int kRounds = 2000;
  WakeSet loop;
  // Source i notifies bit 2i repeatedly, then bit 2i+1 once to say it is done.
  std::vector<std::thread> sources;
  for (int i = 0; i < kSources; ++i) {
    sources.emplace_back([&loop, i] {
      for (int r = 0; r < kRounds; ++r) loop.Notify(uint64_t{1} << (2 * i));
      loop.Notify(uint64_t{1} << (2 * i + 1));
    });
  }
  uint64_t seen = 0;
  uint64_t finished = 0;
  const uint64_t allFinished = 0xAA;  // bits 1, 3, 5, 7
  while (finished != allFinished) {
    const uint64_t bits = loop.Wait(hangGuard());
    ASSERT_NE(bits, 0u) << "lost wake-up";
    seen |= bits;
    finished |= bits & allFinished;
  }
  for (std::thread& t : sources) t.join();
  // Each source's data bit was sent before its done bit, so it was seen.
  EXPECT_EQ(seen | loop.TryTake(), 0xFFu);
}

TEST(SignalConcurrency, PingPongLosesNoWakeUp) {
  constexpr int kRounds = 2000;
  Signal ping, pong;
  std::atomic<bool> failed{false};
  std::thread peer([&] {
    for (int r = 0; r < kRounds; ++r) {
      if (!ping.WaitUntil(hangGuard())) {
        failed = true;
        return;
      }
      pong.Notify();
    }
  });
  for (int r = 0; r < kRounds && !failed; ++r) {
    ping.Notify();
    ASSERT_TRUE(pong.WaitUntil(hangGuard())) << "round " << r;
  }
  peer.join();
  EXPECT_FALSE(failed);
}

// The waiter may destroy a signal as soon as its wait returns, even while
// the notifier is still inside Notify (sanitizers catch a violation).
TEST(SignalConcurrency, WaiterMayDestroyTheSignalAfterWaking) {
  for (int r = 0; r < 300; ++r) {
    auto s = std::make_unique<Signal>();
    Signal* raw = s.get();
    std::thread notifier([raw] { raw->Notify(); });
    ASSERT_TRUE(s->WaitUntil(hangGuard()));
    s.reset();
    notifier.join();
  }
}

TEST(SignalConcurrency, BoundSignalsShareTheLoopsSet) {
  constexpr int kRounds = 1000;
  WakeSet loop;
  Signal receive(loop, 1 << 0);
  Signal send(loop, 1 << 1);
  std::thread a([&] {
    for (int r = 0; r < kRounds; ++r) receive.Notify();
  });
  std::thread b([&] {
    for (int r = 0; r < kRounds; ++r) send.Notify();
  });
  a.join();
  b.join();
  EXPECT_EQ(loop.Wait(hangGuard()), 3u);
}

}  // namespace
}  // namespace quic::utils
