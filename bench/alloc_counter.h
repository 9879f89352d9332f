// Counts the program's heap allocations, so benchmarks can report how many
// an operation makes. Linked into every benchmark program.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace quic::bench {

// operator new calls so far.
uint64_t AllocationCount();

// Sets counter `name` to the allocations since `before`, per iteration.
void ReportAllocations(benchmark::State& state, uint64_t before, const char* name = "allocs/iter");

}  // namespace quic::bench
