/*
 * Counts heap allocations by replacing the global operator new and delete with versions built on
 * malloc and free. Both throwing forms of new end in one relaxed atomic increment, since the array
 * form forwards to the scalar one. Benchmarks read the total before a loop and report the growth
 * afterwards.
 */
#include "bench/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> gAllocs{0};
}

// Out of line, so that the compiler does not pair these with the malloc and
// free inside them.
[[gnu::noinline]] void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for exhaustion, so zero asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quic::bench {

uint64_t AllocationCount() { return gAllocs.load(std::memory_order_relaxed); }

void ReportAllocations(benchmark::State& state, uint64_t before, const char* name) {
  state.counters[name] =
      benchmark::Counter(static_cast<double>(AllocationCount() - before), benchmark::Counter::kAvgIterations);
}

}  // namespace quic::bench
