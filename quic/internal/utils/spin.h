// Spinning before sleeping.
//
// The threads of a connection hand work to each other about once per packet:
// a writer and the event loop, the event loop and its send queue, a stream
// reader and the event loop. Falling asleep on a futex and being woken costs
// several microseconds on each side, more than the work handed over, and it
// caps a connection's throughput. A waiter that will soon be woken therefore
// first watches its condition for a short while. The spin is bounded, and
// skipped where there is a single CPU (the waker cannot run meanwhile).
#pragma once

#include <chrono>
#include <thread>

namespace quic::utils {

// How long a waiter spins before it sleeps.
inline constexpr std::chrono::microseconds kSpinBeforeSleep{20};

inline void CPURelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Calls ready() until it returns true or kSpinBeforeSleep has passed, and
// returns its last result. ready() must be cheap and must not block: it
// typically reads an atomic.
template <class Ready>
bool SpinUntil(Ready&& ready) {
  static const bool multiCore = std::thread::hardware_concurrency() > 1;
  if (ready()) return true;
  if (!multiCore) return false;
  const auto end = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  for (unsigned i = 1;; ++i) {
    CPURelax();
    if (ready()) return true;
    // The clock is read now and then only: it costs more than a check.
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= end) return false;
  }
}

}  // namespace quic::utils
