// Speed of the index engine's storage: dictionary lookups and creation, the
// occurrence buffer, appending chunks to maps, and the block cache.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/cachedfile.h"
#include "engine/qie.h"

namespace {

// Owns a private temporary folder: the constructor creates it and the destructor deletes it with
// all it holds. Each benchmark declares it before the engine or cached file that uses it, so that
// reverse destruction order removes the folder last.
class Scratch {
public:
    Scratch()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/wimbrel-bench-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable,
        // null-terminated copy of the pattern.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        mPath = mkdtemp(buffer.data());
    }
    ~Scratch()
    {
        // With an error code, remove_all reports file system errors without throwing; an exception
        // leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

// The common setup of the engine benchmarks: the same buffer and cache settings each time, so that
// their figures can be compared.
void OpenIndex(CQIE& engine, const std::string& folder)
{
    unsigned major = 2;
    unsigned minor = 3;
    engine.Open(0x5762726C, 0x496E6478, major, minor, folder.c_str(), "Index", true, 8, 0, nullptr, nullptr, false);
    engine.SetTempBufSize(16 * 1024 * 1024);
    engine.SetNormalCacheSettings(4096, 128, 4096, 1024);
}

// Words of 3 to 12 letters; the vocabulary of a corpus.
std::vector<std::string> Vocabulary(size_t count, unsigned seed)
{
    // A fixed seed gives the same words on each run, which keeps results comparable between runs.
    std::mt19937 random(seed);
    std::vector<std::string> words;
    words.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string w;
        // random() % 10 gives 0 to 9, hence 3 to 12 letters.
        const int length = 3 + static_cast<int>(random() % 10);
        for (int k = 0; k < length; ++k)
            w.push_back(static_cast<char>('a' + random() % 26));
        // The suffix repeats every 97 words (words 0 and 97 both end in "0"), so it does not make
        // words unique. It adds one or two digits to the letters.
        w += std::to_string(i % 97);
        words.push_back(std::move(w));
    }
    return words;
}

// The pointer leads into the string itself and is valid only while that string lives unchanged.
const unsigned char* U(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.c_str());
}

// Creating a vocabulary of range(0) words, each looked up first as the
// indexing path does.
void BM_CreateVocabulary(benchmark::State& state)
{
    const auto words = Vocabulary(static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state) {
        // Each iteration needs an empty index: in a reused one, every word would be found and none
        // created. Opening it is kept out of the timing.
        state.PauseTiming();
        Scratch folder;
        CQIE engine;
        OpenIndex(engine, folder.Path());
        state.ResumeTiming();
        for (const auto& w : words)
            if (engine.FindWord(U(w)) < 0)
                engine.CreateWord(U(w));
        state.PauseTiming();
        engine.Close();
        state.ResumeTiming();
    }
    // Counts words, not iterations, so the reported rate is words per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateVocabulary)->Arg(10000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);

// Indexing occurrences: exact lookup of a Zipf-distributed word in a
// vocabulary of range(0) words, creation when missing, buffering.
void BM_IndexOccurrences(benchmark::State& state)
{
    const auto words = Vocabulary(static_cast<size_t>(state.range(0)), 2);
    Scratch folder;
    CQIE engine;
    OpenIndex(engine, folder.Path());
    // Only every second word exists beforehand, so the timed loop meets both hits and misses. A
    // missing word is created at its first pick, so misses get rarer as the run goes on.
    for (size_t i = 0; i < words.size(); i += 2)
        engine.CreateWord(U(words[i]));
    std::mt19937 random(3);
    // 65536 picks, a power of two, so that n & 0xFFFF wraps around the table. Drawing them here
    // keeps the random numbers and pow out of the timing.
    std::vector<size_t> picks(1 << 16);
    for (auto& p : picks) {
        // Zipf-like: small indexes much more often.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        // The power runs from 1 to below the vocabulary size, so minus 1 it is a valid index. With
        // 10000 words, u = 0.5 gives 100 and index 99: half of the picks fall among the first
        // hundred words.
        p = static_cast<size_t>(std::pow(static_cast<double>(words.size()), u)) - 1;
    }
    size_t n = 0;
    int doc = 0;
    for (auto _ : state) {
        const std::string& w = words[picks[n++ & 0xFFFF]];
        int id = engine.FindWord(U(w));
        if (id < 0)
            id = engine.CreateWord(U(w));
        engine.AddOccurrenceToTemp(id, doc, static_cast<int>(n & 0xFFFF) << 3);
        // A new document starts after every 1024 occurrences, so document numbers never go down.
        if ((n & 1023) == 0)
            ++doc;
    }
    state.SetItemsProcessed(state.iterations());
    engine.Close();
}
BENCHMARK(BM_IndexOccurrences)->Arg(10000)->Arg(200000);

// Appending one chunk to the map of one of range(0) words, in ascending map
// order as a commit does.
void BM_AddOccurrences(benchmark::State& state)
{
    Scratch folder;
    CQIE engine;
    OpenIndex(engine, folder.Path());
    engine.EnableTemporaryBlockSizeSetting({262144, 256, 262144, 4, 16384, 64});
    const auto words = Vocabulary(static_cast<size_t>(state.range(0)), 4);
    std::vector<int> ids;
    for (const auto& w : words)
        ids.push_back(engine.CreateWord(U(w)));
    std::vector<CQIE::Occurrence> chunk;
    // Positions 3, 43, 83 and 123; they stay the same for each append, and only the document
    // number changes.
    for (int i = 0; i < 4; ++i)
        chunk.push_back({0, i * 40 + 3});
    size_t n = 0;
    int doc = 0;
    for (auto _ : state) {
        const int id = ids[n % ids.size()];
        // The document number rises by 3 once per round over the words, never within a round. With
        // 1000 words, appends 0 to 999 use document 3 and appends 1000 to 1999 use document 6.
        if (n % ids.size() == 0)
            doc += 3;
        for (auto& o : chunk)
            o.docID = doc;
        engine.AddOccurrences(id, chunk.data(), static_cast<unsigned>(chunk.size()));
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
    engine.DisableTemporaryBlockSizeSetting();
    engine.Close();
}
BENCHMARK(BM_AddOccurrences)->Arg(1000)->Arg(100000);

// Writing the occurrence buffer as temporary blocks.
void BM_FlushTempBlock(benchmark::State& state)
{
    Scratch folder;
    CQIE engine;
    OpenIndex(engine, folder.Path());
    const auto words = Vocabulary(50000, 5);
    std::vector<int> ids;
    for (const auto& w : words)
        ids.push_back(engine.CreateWord(U(w)));
    std::mt19937 random(6);
    const int items = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Filling the buffer is paused, so only the flush is timed. Each document gets 500
        // occurrences: item 1234 goes to document 2 with position 234 << 3 = 1872.
        state.PauseTiming();
        for (int i = 0; i < items; ++i)
            engine.AddOccurrenceToTemp(ids[random() % ids.size()], i / 500, (i % 500) << 3);
        state.ResumeTiming();
        engine.FlushTempBlock();
    }
    state.SetItemsProcessed(state.iterations() * items);
    engine.Close();
}
BENCHMARK(BM_FlushTempBlock)->Arg(349525)->Unit(benchmark::kMillisecond);

void BM_CachedFileSequentialWrite(benchmark::State& state)
{
    Scratch folder;
    const std::string path = folder.Path() + "/seq";
    CFile(CFileSpec(path, false)).Create();
    CCachedFile file(static_cast<unsigned>(state.range(0)), 64);
    file.Open(CFile(CFileSpec(path, false)), CBasicFile::kReadWritePrivileges, CCachedFile::kWholeBlocksEOF, true);
    // 37 divides neither 4096 nor 262144, so the writes do not line up with either size.
    std::vector<char> record(37, 'x');
    long long written = 0;
    for (auto _ : state) {
        file.Write(record.data(), static_cast<long long>(record.size()));
        written += static_cast<long long>(record.size());
        // Past 256 MiB the cursor goes back to the start, which bounds the file's size however
        // many iterations are run. From then on, writes replace existing data instead of extending
        // the file.
        if (written > (256LL << 20)) {
            file.SetCursorPos(0, basic_binstream::kFromStart);
            written = 0;
        }
    }
    // This last flush comes after the timed loop, so its cost is not in the figures.
    file.Flush(true);
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(record.size()));
}
BENCHMARK(BM_CachedFileSequentialWrite)->Arg(4096)->Arg(262144);

} // namespace

BENCHMARK_MAIN();
