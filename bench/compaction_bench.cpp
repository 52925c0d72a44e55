// Compaction speed: an index of N documents (Zipf-like words, a record
// each) with one in ten removed is compacted step by step to the end.
// Reported: MB/s of index (size before the compaction over the time of the
// whole compaction, final flush and switch included), the sizes before and
// after, and the steps taken.
//
//   compaction_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/qie.h"
#include "foundation/text/utfconverter.h"

namespace {

// Creates a new folder on each call. mkdtemp writes the chosen name over the X characters, hence
// the writable buffer with its own terminating zero. An unset or empty TMPDIR means /tmp.
std::string ScratchPath()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/wimbrel-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data());
}

// Build and BM_Compaction both open through here, so an index is compacted under the cache
// settings it was built with.
void OpenIndex(CQIE& engine, const std::string& folder)
{
    unsigned major = 2, minor = 3;
    engine.Open(0x5762726C, 0x496E6478, major, minor, folder.c_str(), "Index", true, 8, -1, nullptr, nullptr, false);
    engine.SetTempBufSize(16 * 1024 * 1024);
    engine.SetNormalCacheSettings(4096, 128, 4096, 1024);
}

void Build(const std::string& folder, int docs)
{
    CQIE engine;
    OpenIndex(engine, folder);
    // A fixed seed gives the same documents in each run.
    std::mt19937 random(12345);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 20000; ++i)
        vocabulary.push_back("w" + std::to_string(i));
    for (int d = 0; d < docs; ++d) {
        std::string text;
        for (int k = 0; k < 200; ++k) {
            // Rank r with probability about 1/r.
            const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
            // The power lies between 1 and 20000, so the rank starts at 0 and stays inside the
            // vocabulary. A u of 0.5 gives 141.4, hence rank 140: about half the words drawn come
            // from the first 141.
            const size_t rank = static_cast<size_t>(std::pow(20000.0, u)) - 1;
            text += vocabulary[rank] + " ";
        }
        ustring utf16;
        CUTFConverter::ConvertUTF8toUTF16(text, utf16);
        const int id = engine.AddDoc(utf16.data(), static_cast<int>(utf16.size()));
        const std::string record = "/some/folder/document-" + std::to_string(id) + ".txt";
        engine.SetDocData(id, record.data(), static_cast<int>(record.size()));
    }
    engine.Commit(nullptr);
    // For 2000 documents this removes 200, from 0 to 1990.
    for (int d = 0; d < docs; d += 10)
        engine.RemoveDoc(d);
    engine.Close();
}

// The index is built once, and each iteration compacts its own copy, because compacting changes
// the files.
void BM_Compaction(benchmark::State& state)
{
    const int docs = static_cast<int>(state.range(0));
    const std::string source = ScratchPath();
    Build(source, docs);
    double before = 0, after = 0, seconds = 0, steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = ScratchPath();
        std::filesystem::copy(source, folder, std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
        CQIE engine;
        OpenIndex(engine, folder);
        int docCount = 0, deleted = 0, words = 0;
        long long size = 0, compactionSize = 0;
        engine.Statistics(docCount, deleted, words, size, compactionSize);
        // The sum of both sizes is taken before and after, so the two figures compare like with
        // like.
        before = static_cast<double>(size + compactionSize);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        steps = 0;
        // The last call, which returns false, is timed but not counted as a step.
        while (engine.PartialCompact())
            ++steps;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        engine.Statistics(docCount, deleted, words, size, compactionSize);
        after = static_cast<double>(size + compactionSize);
        // Closed before its folder is deleted.
        engine.Close();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(source);
    // The counters describe the last iteration, as each one overwrites the values. 50000000 bytes
    // in 2 seconds give 25.
    state.counters["MB/s"] = before / 1e6 / seconds;
    state.counters["MB_before"] = before / 1e6;
    state.counters["MB_after"] = after / 1e6;
    state.counters["steps"] = steps;
}

// Fixes two compactions for each size instead of letting the library choose the number.
BENCHMARK(BM_Compaction)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
