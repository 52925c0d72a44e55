// test-labels: tsan
// The shared tables and splitter are built on first use by whichever thread
// comes first; several threads arriving together must all get the same,
// fully built objects.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/core/ustring.h"
#include "foundation/text/unicodecategorytable.h"
#include "foundation/text/unicodemappingtable.h"
#include "foundation/text/unicodeworddelimiter.h"

namespace {

// Each thread fills one element of its own, so nothing here needs a lock; the elements are
// compared only after the joins.
struct Seen {
    const CUnicodeMappingTable* mapping = nullptr;
    const CUnicodeCategoryTable* letters = nullptr;
    const CUnicodeWordDelimiter* delimiter = nullptr;
    ustring folded;
    int words = 0;
};

TEST(SharedUnicodeTables, FirstUseFromManyThreadsGivesOneObjectEach)
{
    const std::u16string_view literal = u"Stra\u00DFe d\u00E9j\u00E0 vu, don't \u6F22\u5B57 \uFB01n";
    const ustring text(literal.begin(), literal.end());
    constexpr int kThreads = 8;
    // Sized once before any thread starts: every lambda holds a reference to its element, which a
    // later reallocation would leave dangling.
    std::vector<Seen> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&text, &s = seen[i]] {
            s.mapping = CUnicodeMappingTable::GetDefaultTable();
            s.letters = CUnicodeCategoryTable::GetLetterNumberNSMTable();
            s.delimiter = CUnicodeWordDelimiter::GetDefaultDelimiter();
            s.mapping->MapText(text, s.folded);
            // Zero for both starts the scan; GetNextWord updates them in place, so they must live
            // outside the loop.
            unsigned int start = 0;
            unsigned int length = 0;
            while (s.delimiter->GetNextWord(s.folded.data(), static_cast<unsigned int>(s.folded.size()), start,
                                            length))
                ++s.words;
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Folding drops case and accents and may lengthen the text: U+00DF becomes "ss" and the
    // ligature U+FB01 becomes "fi". The apostrophe and the two ideographs pass through.
    const std::u16string_view expected = u"strasse deja vu, don't \u6F22\u5B57 fin";
    for (const Seen& s : seen) {
        EXPECT_EQ(s.mapping, seen[0].mapping);
        EXPECT_EQ(s.letters, seen[0].letters);
        EXPECT_EQ(s.delimiter, seen[0].delimiter);
        EXPECT_EQ(s.folded, ustring(expected.begin(), expected.end()));
        // The seven are strasse, deja, vu, don't, each ideograph by itself, and fin.
        EXPECT_EQ(s.words, 7);
    }
}

} // namespace
