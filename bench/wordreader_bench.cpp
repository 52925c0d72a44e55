// Word text extraction speed: the reader's laid-out UTF-8 text of every
// committed fixture, and of a larger generated document (about 4 MB of
// text), at the crawler's settings (no line limit) and the probe's (76),
// and of a generated 20 MB document of many pieces and bin-table entries.
// Bytes processed are document bytes, so the rate is MB of documents per s.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "wordreader/plaintextwriter.h"
#include "wordreader/readererror.h"
#include "wordreader/readeroptions.h"

namespace {

const std::string kSource = WIMBREL_SOURCE_DIR_FOR_BENCH;

ReaderOptions Options(int width)
{
    ReaderMessages messages;
    return ReadOptions({"bench", "-m", "UTF-8", "-w", std::to_string(width), "-"}, messages).options;
}

void Extract(benchmark::State& state, const std::vector<std::string>& files, int width)
{
    const ReaderOptions options = Options(width);
    int64_t bytes = 0;
    for (const std::string& f : files)
        bytes += static_cast<int64_t>(std::filesystem::file_size(f));
    for (auto _ : state) {
        for (const std::string& f : files) {
            std::string text;
            std::vector<std::string> messages;
            try {
                benchmark::DoNotOptimize(DocumentText(f, options, text, messages));
            } catch (const WordReaderError&) {
            }
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

std::vector<std::string> Fixtures()
{
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(kSource + "/wordreader/tests/fixtures/docs"))
        files.push_back(e.path().string());
    return files;
}

std::vector<std::string> LargeDocument()
{
    const std::string folder = std::filesystem::temp_directory_path().string() + "/wimbrel-word-bench";
    const std::string file = folder + "/bench-large.doc";
    if (!std::filesystem::exists(file)) {
        const std::string command =
            "python3 '" + kSource + "/wordreader/tests/fixtures/make_fixtures.py' '" + folder + "' --bench";
        if (std::system(command.c_str()) != 0)
            return {};
    }
    return {file};
}

// About 20 MB of text in 200,000 pieces, with a paragraph bin table naming
// one page 200,000 times: the time grows with the size, not its square.
std::vector<std::string> HostileDocument()
{
    const std::string folder = std::filesystem::temp_directory_path().string() + "/wimbrel-word-bench";
    const std::string file = folder + "/hostile-large.doc";
    if (!std::filesystem::exists(file)) {
        const std::string command =
            "python3 '" + kSource + "/wordreader/tests/fixtures/make_fixtures.py' '" + folder + "' --hostile 20";
        if (std::system(command.c_str()) != 0)
            return {};
    }
    return {file};
}

void BM_WordFixtures(benchmark::State& state) { Extract(state, Fixtures(), static_cast<int>(state.range(0))); }
void BM_WordLargeDocument(benchmark::State& state)
{
    const std::vector<std::string> files = LargeDocument();
    if (files.empty()) {
        state.SkipWithError("the generator could not write the document");
        return;
    }
    Extract(state, files, static_cast<int>(state.range(0)));
}

void BM_WordHostileDocument(benchmark::State& state)
{
    const std::vector<std::string> files = HostileDocument();
    if (files.empty()) {
        state.SkipWithError("the generator could not write the document");
        return;
    }
    Extract(state, files, 0);
}

BENCHMARK(BM_WordFixtures)->Arg(0)->Arg(76)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordLargeDocument)->Arg(0)->Arg(76)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordHostileDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
