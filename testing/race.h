// Helpers for tests that make threads race.
#pragma once

#include <atomic>
#include <thread>

namespace quic::testing {

// Releases racing threads together, so that the race is not decided by the
// order in which they were started.
class startGate {
 public:
  // Waits (bounded) until `threads` threads have reached Pass, then lets
  // them through.
  void Open(int threads) {
    for (int i = 0; i < 10'000'000 && arrived_.load(std::memory_order_acquire) < threads; ++i) {
      std::this_thread::yield();
    }
    open_.store(true, std::memory_order_release);
  }
  void Pass() {
    arrived_.fetch_add(1, std::memory_order_acq_rel);
    for (int i = 0; i < 10'000'000 && !open_.load(std::memory_order_acquire); ++i) std::this_thread::yield();
  }

 private:
  std::atomic<int> arrived_{0};
  std::atomic<bool> open_{false};
};

// Spins for about n steps: staggers one side of a race by a varying amount.
inline void stagger(int n) {
  std::atomic<int> sink{0};
  for (int i = 0; i < n; ++i) sink.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace quic::testing
