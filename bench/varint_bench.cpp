/*
 * Times appending, parsing and measuring varints over one set of 4096 values, rebuilt from a fixed
 * seed by each benchmark so that all three see the same data. That setup stays outside the timed
 * loops, and every result goes through DoNotOptimize so the work cannot be dropped. The item rate
 * counts values, not passes.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "quic/quicvarint/varint.h"
#include "quic/internal/utils/rand.h"

namespace {

using namespace quic;

std::vector<uint64_t> mixedValues() {
  // A mix of all four lengths, as frame fields are in practice.
  utils::PCG rng(1, 2);
  std::vector<uint64_t> v(4096);
  for (auto& x : v) {
    // The bases 64, 16384 and 1073741824 are the smallest values that need 2, 4 and 8 bytes, so
    // the four lengths come up about equally often.
    switch (rng.Uint64n(4)) {
      case 0: x = rng.Uint64n(64); break;
      case 1: x = 64 + rng.Uint64n(16383 - 64); break;
      case 2: x = 16384 + rng.Uint64n(1073741823 - 16384); break;
      default: x = 1073741824 + rng.Uint64n(quicvarint::Max - 1073741824); break;
    }
  }
  return v;
}

void BM_VarintAppend(benchmark::State& state) {
  std::vector<uint64_t> values = mixedValues();
  // Room for 4096 values at 8 bytes each, the longest encoding; a larger count in mixedValues
  // needs a larger buffer.
  uint8_t buf[8 * 4096];
  for (auto _ : state) {
    utils::ByteWriter w(buf);
    for (uint64_t v : values) quicvarint::Append(w, v);
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_VarintAppend);

void BM_VarintParse(benchmark::State& state) {
  std::vector<uint64_t> values = mixedValues();
  std::vector<uint8_t> encoded;
  for (uint64_t v : values) quicvarint::Append(encoded, v);
  for (auto _ : state) {
    // A new reader per pass starts at the front again; the loop ends when Read fails at the end of
    // the input.
    utils::ByteReader r(encoded);
    uint64_t sum = 0, v = 0;
    while (quicvarint::Read(r, v)) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_VarintParse);

void BM_VarintLen(benchmark::State& state) {
  std::vector<uint64_t> values = mixedValues();
  for (auto _ : state) {
    size_t total = 0;
    for (uint64_t v : values) total += quicvarint::Len(v);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_VarintLen);

}  // namespace
