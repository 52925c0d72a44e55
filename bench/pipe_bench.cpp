// Throughput of CPipe between two threads: one producer puts, the calling
// thread takes. Arguments: the pipe's maximum size (-1 unbounded) and, for
// the timed variant, the consumer's TimedGet time-out in microseconds.

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "foundation/platform/pipe.h"

namespace {

constexpr int kItemsPerRound = 100000;

template <class Take>
void Transfer(benchmark::State& state, int maximumSize, Take take)
{
    for (auto _ : state) {
        CPipe<long> pipe(maximumSize);
        std::thread producer([&pipe] {
            for (long i = 0; i < kItemsPerRound; ++i)
                pipe.Put(i);
        });
        long item = 0;
        long sum = 0;
        for (int i = 0; i < kItemsPerRound; ++i) {
            take(pipe, &item);
            sum += item;
        }
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItemsPerRound);
}

void BM_PipeGet(benchmark::State& state)
{
    Transfer(state, static_cast<int>(state.range(0)), [](CPipe<long>& pipe, long* out) { pipe.Get(out); });
}
BENCHMARK(BM_PipeGet)->Arg(-1)->Arg(1024)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PipeTimedGet(benchmark::State& state)
{
    long long timeout = state.range(0);
    Transfer(state, -1, [timeout](CPipe<long>& pipe, long* out) {
        while (!pipe.TimedGet(out, timeout)) {
        }
    });
}
BENCHMARK(BM_PipeTimedGet)->Arg(0)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Items the size of a short command, copied in and moved out.
void BM_PipeStringItems(benchmark::State& state)
{
    const std::string command(64, 'x');
    for (auto _ : state) {
        CPipe<std::string> pipe(-1);
        std::thread producer([&] {
            for (int i = 0; i < kItemsPerRound; ++i)
                pipe.Put(command);
        });
        std::string item;
        for (int i = 0; i < kItemsPerRound; ++i)
            pipe.Get(&item);
        producer.join();
        benchmark::DoNotOptimize(item);
    }
    state.SetItemsProcessed(state.iterations() * kItemsPerRound);
}
BENCHMARK(BM_PipeStringItems)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
