// Appends to byte blocks and typed writes/reads on memory binstreams.

#include "foundation/core/membinstream.h"
#include "foundation/core/memblock.h"

#include <benchmark/benchmark.h>

#include <string>

static void AmortizedAppend(benchmark::State& state) {
  const std::string chunk(state.range(0), 'x');
  for (auto _ : state) {
    // A new block for each iteration keeps the growth from empty in the measured time.
    amortizedmemblock b;
    for (int i = 0; i < 10000; ++i) b.append(chunk.data(), chunk.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * 10000 * state.range(0));
}
BENCHMARK(AmortizedAppend)->Arg(8)->Arg(256);

static void BinStreamInts(benchmark::State& state) {
  const int32_t order = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    membinstream s(order);
    for (int i = 0; i < 10000; ++i) s << i;
    // Back to the start, so the reads below return the integers just written.
    s.SetCursorPos(0, basic_binstream::kFromStart);
    int v = 0;
    long long sum = 0;
    for (int i = 0; i < 10000; ++i) { s >> v; sum += v; }
    benchmark::DoNotOptimize(sum);
  }
  // Counts 10000 writes and 10000 reads.
  state.SetItemsProcessed(state.iterations() * 20000);
}
// On a little-endian machine the gap between the two results shows the cost of swapping bytes.
BENCHMARK(BinStreamInts)->Arg(basic_binstream::kNativeOrder)->Arg(basic_binstream::kBigEndian);

static void BinStreamStrings(benchmark::State& state) {
  const std::string text(state.range(0), 's');
  for (auto _ : state) {
    membinstream s;
    for (int i = 0; i < 1000; ++i) s << text;
    s.SetCursorPos(0, basic_binstream::kFromStart);
    std::string back;
    for (int i = 0; i < 1000; ++i) s >> back;
    benchmark::DoNotOptimize(back.data());
  }
  // Counts the characters only, once written and once read: 1000 strings of 16 give 32000 bytes an
  // iteration.
  state.SetBytesProcessed(state.iterations() * 2000 * state.range(0));
}
BENCHMARK(BinStreamStrings)->Arg(16)->Arg(4096);

BENCHMARK_MAIN();
