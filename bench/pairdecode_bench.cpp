// Decoding of occurrence pairs into positions, as the exact bonus stage does
// it: entries of 64-463 pairs, a one-byte document number and a position of
// one byte or, for the given per cent of pairs, of two.
//   BM_PairByPair: the arithmetic pair-at-a-time loop
//   BM_EntryPositions: DecodeEntryPositions (64-byte blocks for these)

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/qie_pairs.h"

namespace {

struct Entries {
    std::vector<std::vector<unsigned char>> bytes;
    std::vector<uint32_t> pairs;
    size_t total = 0;
};

Entries Make(int twoBytePercent)
{
    std::mt19937 random(1);
    Entries e;
    for (int k = 0; k < 200; ++k) {
        std::vector<unsigned char> b;
        const uint32_t n = 64 + random() % 400;
        for (uint32_t i = 0; i < n; ++i) {
            b.push_back(0);
            const bool two = static_cast<int>(random() % 100) < twoBytePercent;
            const unsigned int v = two ? 128 + random() % 2000 : 1 + random() % 127;
            if (v >= 128)
                b.push_back(static_cast<unsigned char>(0x80 | (v >> 7)));
            b.push_back(static_cast<unsigned char>(v & 0x7F));
        }
        e.bytes.push_back(b);
        e.pairs.push_back(n);
        e.total += n;
    }
    return e;
}

template <bool kBlocks>
void Decode(benchmark::State& state)
{
    const Entries e = Make(static_cast<int>(state.range(0)));
    std::vector<int32_t> out(512);
    for (auto _ : state) {
        for (size_t k = 0; k < e.bytes.size(); ++k) {
            const std::vector<unsigned char>& b = e.bytes[k];
            bool ok = false;
            if (kBlocks) {
                ok = qie::DecodeEntryPositions(b.data(), b.size(), e.pairs[k],
                                               [to = out.data()](int32_t p) mutable { *to++ = p; });
            } else {
                size_t at = 0;
                uint32_t position = 0;
                uint32_t i = 0;
                ok = qie::DecodeEntryPairs<true>(b.data(), b.size(), e.pairs[k],
                                                 [to = out.data()](int32_t p) mutable { *to++ = p; }, at, position, i);
            }
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(e.total));
}

void BM_PairByPair(benchmark::State& state)
{
    Decode<false>(state);
}

void BM_EntryPositions(benchmark::State& state)
{
    Decode<true>(state);
}

} // namespace

BENCHMARK(BM_PairByPair)->Arg(5)->Arg(30)->Arg(60);
BENCHMARK(BM_EntryPositions)->Arg(5)->Arg(30)->Arg(60);

BENCHMARK_MAIN();
