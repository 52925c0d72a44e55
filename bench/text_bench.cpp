// Text throughput on a large UTF-8 document: conversion to UTF-16, folding,
// word splitting, and the three together as the index engine runs them.
// Figures are MB/s of UTF-8 input.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"
#include "foundation/text/unicodemappingtable.h"
#include "foundation/text/unicodeworddelimiter.h"
#include "foundation/text/utfconverter.h"

namespace {

// Times UTF-8 to UTF-16 conversion, folding and word splitting on two generated documents, one per
// Mix. The registrations at the end pass the Mix as the benchmark argument, and each benchmark
// casts it back from range(0). Fold and Split convert their input before the timed loop, while the
// combined benchmark runs all three stages inside it. All of them finish in SetLabel, which counts
// UTF-8 bytes even for stages that read UTF-16, so their rates can be compared.
constexpr size_t kTextBytes = 8 << 20;

// The values serve both as benchmark arguments and as indexes into the array in Text, so they must
// stay 0 and 1 in that order.
enum Mix { kLatin = 0, kWorld = 1 };

// Words drawn at random from a small vocabulary: mostly English, French and
// German for kLatin; with Greek, Russian, Chinese, Japanese and Korean
// for kWorld.
std::string MakeText(Mix mix)
{
    // Some literals are split, as in "Stra\xC3\x9F" "e", because a hex escape takes in every hex
    // digit after it and would swallow the e.
    const std::vector<std::string> latin = {
        "the", "index", "engine", "folds", "and", "splits", "every", "document", "into", "words", "Search",
        "don't", "it's", "aujourd'hui", "l'\xC3\xA9t\xC3\xA9", "d\xC3\xA9j\xC3\xA0", "vu", "na\xC3\xAFve",
        "caf\xC3\xA9", "Stra\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e", "\xC3\x9C" "bung", "\xEF\xAC\x81" "le",
        "r\xC3\xA9sum\xC3\xA9", "2024", "ACME", "O'Neil", "co\xC3\xB6perate", "\xC5\x93uvre", "e\xCC\x81t\xC3\xA9"};
    const std::vector<std::string> world = {
        "\xCE\xB1\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1", "\xCE\x9B\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82",
        "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", "\xD0\xBF\xD0\xBE\xD0\xB8\xD1\x81\xD0\xBA",
        "\xE6\xBC\xA2\xE5\xAD\x97\xE6\xA4\x9C\xE7\xB4\xA2", "\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA",
        "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
        "\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3"};
    const std::vector<std::string> separators = {" ", " ", " ", ", ", ". ", "\n", " - ", " (", ") ", "; "};
    // The fixed seed, with plain remainders instead of library distributions, gives the same text
    // on every run.
    std::mt19937 rng(42);
    std::string text;
    // The last word and separator may pass the limit: at most 12 + 2 bytes added to kTextBytes -
    // 1, so 64 spare bytes avoid a reallocation.
    text.reserve(kTextBytes + 64);
    while (text.size() < kTextBytes) {
        // About one word in three comes from the world list. For kLatin the short circuit draws no
        // number here, so the two texts follow different sequences.
        const bool worldWord = mix == kWorld && rng() % 3 == 0;
        const auto& words = worldWord ? world : latin;
        text += words[rng() % words.size()];
        text += separators[rng() % separators.size()];
    }
    return text;
}

const std::string& Text(Mix mix)
{
    // The first call builds both texts, whichever is asked for; later calls return references to
    // the same strings.
    static const std::string texts[] = {MakeText(kLatin), MakeText(kWorld)};
    return texts[mix];
}

ustring Utf16(Mix mix)
{
    ustring u;
    CUTFConverter::ConvertUTF8toUTF16(Text(mix), u);
    return u;
}

long CountWords(const CUnicodeWordDelimiter& delimiter, const ustring& text)
{
    // The delimiter is const and the other arguments repeat, so start and length are what carry
    // the scan from one word to the next.
    unsigned int start = 0;
    unsigned int length = 0;
    long words = 0;
    while (delimiter.GetNextWord(text.data(), static_cast<unsigned int>(text.size()), start, length))
        ++words;
    return words;
}

void SetLabel(benchmark::State& state, Mix mix)
{
    state.SetLabel(mix == kLatin ? "latin" : "world");
    // This needs the final iteration count, so SetLabel is called after the loop: 10 iterations
    // over 8 MiB report about 84 million bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Text(mix).size()));
}

void ConvertUtf8ToUtf16(benchmark::State& state)
{
    const Mix mix = static_cast<Mix>(state.range(0));
    ustring out;
    for (auto _ : state) {
        CUTFConverter::ConvertUTF8toUTF16(Text(mix), out);
        benchmark::DoNotOptimize(out.data());
    }
    SetLabel(state, mix);
}

// Folding into a caller's buffer with the positions array, as the engine does.
void Fold(benchmark::State& state)
{
    const Mix mix = static_cast<Mix>(state.range(0));
    const ustring source = Utf16(mix);
    const CUnicodeMappingTable* table = CUnicodeMappingTable::GetDefaultTable();
    std::vector<unsigned short> target(source.size() * 2);
    std::vector<int> positions(target.size() + 1);
    for (auto _ : state) {
        // Resetting both positions makes every iteration map the text from its beginning into the
        // same buffers.
        int sourcePos = 0;
        int targetPos = 0;
        table->MapText(source.data(), static_cast<int>(source.size()), sourcePos, target.data(),
                       static_cast<int>(target.size()), targetPos, positions.data());
        benchmark::DoNotOptimize(targetPos);
    }
    SetLabel(state, mix);
}

void Split(benchmark::State& state)
{
    const Mix mix = static_cast<Mix>(state.range(0));
    const ustring text = Utf16(mix);
    const CUnicodeWordDelimiter* delimiter = CUnicodeWordDelimiter::GetDefaultDelimiter();
    for (auto _ : state)
        benchmark::DoNotOptimize(CountWords(*delimiter, text));
    SetLabel(state, mix);
}

void ConvertFoldAndSplit(benchmark::State& state)
{
    const Mix mix = static_cast<Mix>(state.range(0));
    const CUnicodeMappingTable* table = CUnicodeMappingTable::GetDefaultTable();
    const CUnicodeWordDelimiter* delimiter = CUnicodeWordDelimiter::GetDefaultDelimiter();
    ustring utf16;
    ustring folded;
    for (auto _ : state) {
        CUTFConverter::ConvertUTF8toUTF16(Text(mix), utf16);
        // This call fills a string instead of a caller's buffer with positions, and the split then
        // reads folded text, so the time need not equal the sum of the separate benchmarks.
        table->MapText(utf16, folded);
        benchmark::DoNotOptimize(CountWords(*delimiter, folded));
    }
    SetLabel(state, mix);
}

} // namespace

BENCHMARK(ConvertUtf8ToUtf16)->Arg(kLatin)->Arg(kWorld)->Unit(benchmark::kMillisecond);
BENCHMARK(Fold)->Arg(kLatin)->Arg(kWorld)->Unit(benchmark::kMillisecond);
BENCHMARK(Split)->Arg(kLatin)->Arg(kWorld)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvertFoldAndSplit)->Arg(kLatin)->Arg(kWorld)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
