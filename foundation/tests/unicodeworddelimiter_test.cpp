/*
 * Checks how text is cut into words by driving GetNextWord from a start and length of zero until
 * it returns false. The caller keeps the position: each call reads the last word's start and
 * length and overwrites them with the next, so the splitter can be shared. Split wraps that loop,
 * and a table of texts with their expected words fixes the rules for apostrophes, ideographs,
 * marks, surrogates and names such as C++. Further tests compare a newly created splitter with the
 * shared one, feed in positions beyond the text, and probe the edges of the CJK ranges.
 */
#include "foundation/text/unicodeworddelimiter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"
#include "foundation/tests/support/utf16text.h"

namespace {

// Collects the words in order while checking that each is non-empty and lies within the text.
std::vector<ustring> Split(const CUnicodeWordDelimiter& delimiter, const ustring& text)
{
    std::vector<ustring> words;
    unsigned int start = 0;
    unsigned int length = 0;
    while (delimiter.GetNextWord(text.data(), static_cast<unsigned int>(text.size()), start, length)) {
        EXPECT_GT(length, 0u);
        EXPECT_LE(start + length, text.size());
        words.push_back(text.substr(start, length));
        // Non-empty words that don't overlap can't outnumber the units of the text, so a larger
        // count means the scan isn't advancing; leaving here turns an endless loop into a failed
        // comparison.
        if (words.size() > text.size())
            break;
    }
    return words;
}

// The views point at string literals, which outlive the tests, so cases can be copied freely.
struct SplitCase {
    std::u16string_view text;
    std::vector<std::u16string_view> words;
};

// Names the case by its text, non-ASCII units as uXXXX.
void PrintTo(const SplitCase& c, std::ostream* os)
{
    // A space counts as unprintable here and comes out as u20. The number isn't padded, so U+00E9
    // gives uE9, and std::dec puts the stream back for whatever is printed next.
    for (char16_t ch : c.text) {
        if (ch > 0x20 && ch < 0x7F)
            *os << static_cast<char>(ch);
        else
            *os << 'u' << std::hex << std::uppercase << static_cast<unsigned>(ch) << std::dec;
    }
}

class WordSplitting : public testing::TestWithParam<SplitCase> {};

TEST_P(WordSplitting, GivesTheExpectedWords)
{
    const SplitCase& c = GetParam();
    std::vector<ustring> expected;
    for (std::u16string_view w : c.words)
        expected.push_back(U(w));
    EXPECT_EQ(Split(*CUnicodeWordDelimiter::GetDefaultDelimiter(), U(c.text)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WordSplitting,
    testing::Values(
        SplitCase{u"", {}},
        SplitCase{u" ,.;-- \u00B7 \u2019 ", {}},
        SplitCase{u"hello world", {u"hello", u"world"}},
        SplitCase{u"abc\u6F22\u5B57def", {u"abc", u"\u6F22", u"\u5B57", u"def"}},
        SplitCase{u"don't stop", {u"don't", u"stop"}},
        SplitCase{u"aujourd'hui", {u"aujourd'hui"}},
        SplitCase{u"it's", {u"it's"}},
        SplitCase{u"O'Neil", {u"O", u"Neil"}},
        SplitCase{u"l'amour", {u"l", u"amour"}},
        SplitCase{u"L'Homme", {u"L", u"Homme"}},
        SplitCase{u"dogs'", {u"dogs"}},
        SplitCase{u"dogs' bones", {u"dogs", u"bones"}},
        // The apostrophe joins once per word.
        SplitCase{u"rock'n'roll", {u"rock'n", u"roll"}},
        SplitCase{u"don\uFF07t", {u"don\uFF07t"}},
        SplitCase{u"don\u02BCt", {u"don\u02BCt"}},
        SplitCase{u"don't\u6F22", {u"don't", u"\u6F22"}},
        SplitCase{u"e\u0301t\u00E9", {u"e\u0301t\u00E9"}},
        SplitCase{u"a\u00B7b a\u2019b a-b", {u"a", u"b", u"a\u2019b", u"a", u"b"}},
        // The typeset apostrophe follows the same rule.
        SplitCase{u"don\u2019t O\u2019Neil dogs\u2019 it\u2019s", {u"don\u2019t", u"O", u"Neil", u"dogs", u"it\u2019s"}},
        SplitCase{u"\u2019twas", {u"twas"}},
        SplitCase{u"x\u00B2 42 \u2167", {u"x\u00B2", u"42", u"\u2167"}},
        SplitCase{u"\u3072\u3089\u304C\u306A", {u"\u3072", u"\u3089", u"\u304C", u"\u306A"}},
        SplitCase{u"\uD55C\uAD6D\uC5B4", {u"\uD55C", u"\uAD6D", u"\uC5B4"}},
        SplitCase{u"\u0391\u03B8\u03AE\u03BD\u03B1 \u041C\u043E\u0441\u043A\u0432\u0430",
                  {u"\u0391\u03B8\u03AE\u03BD\u03B1", u"\u041C\u043E\u0441\u043A\u0432\u0430"}},
        // Surrogates are never word units.
        SplitCase{u"a\U0001F600b", {u"a", u"b"}},
        // A spacing mark (Mc) ends a word.
        SplitCase{u"\u0915\u093E\u0916", {u"\u0915", u"\u0916"}},
        // One letter keeps a "++" or "#" after it: language names stay words.
        SplitCase{u"C++ and C# or F#.", {u"C++", u"and", u"C#", u"or", u"F#"}},
        SplitCase{u"c++, (c#) g++-12 Objective-C++/CLI", {u"c++", u"c#", u"g++", u"12", u"Objective", u"C++", u"CLI"}},
        SplitCase{u"C+++ C+ C## C#5 c++11", {u"C++", u"C", u"C#", u"C#", u"5", u"c++", u"11"}},
        // Longer words, digits and letters beyond ASCII keep none.
        SplitCase{u"Go++ ab# 1++ 9# \u00E9++ \u6F22#", {u"Go", u"ab", u"1", u"9", u"\u00E9", u"\u6F22"}},
        SplitCase{u"C", {u"C"}},
        SplitCase{u"C+", {u"C"}}));

TEST(WordDelimiter, CreatedSplitterAgreesWithTheSharedOne)
{
    const ustring text = U(u"Don't split l'amour \u6F22\u5B57 here");
    EXPECT_EQ(Split(*CUnicodeWordDelimiter::CreateDelimiter(), text),
              Split(*CUnicodeWordDelimiter::GetDefaultDelimiter(), text));
}

TEST(WordDelimiter, PositionsOutsideTheTextGiveNoWord)
{
    const ustring text = U(u"abc def");
    const CUnicodeWordDelimiter* delimiter = CUnicodeWordDelimiter::GetDefaultDelimiter();
    const unsigned int count = static_cast<unsigned int>(text.size());
    // With seven units, {2, count} resumes at 9, past the end. The last two pairs wrap in 32 bits:
    // 1 + 0xFFFFFFFF gives 0 and 0xFFFFFFFF + 2 gives 1, so an unchecked sum would land back
    // inside the text and yield a word.
    struct {
        unsigned int start, length;
    } cases[] = {{count, 0}, {count + 5, 0}, {2, count}, {1, 0xFFFFFFFFu}, {0xFFFFFFFFu, 2}};
    for (auto c : cases) {
        unsigned int start = c.start;
        unsigned int length = c.length;
        EXPECT_FALSE(delimiter->GetNextWord(text.data(), count, start, length));
        // The end state is itself the first case above, so calling again after the last word still
        // gives none.
        EXPECT_EQ(start, count);
        EXPECT_EQ(length, 0u);
    }
}

TEST(WordDelimiter, CJKSetBoundaries)
{
    // First and last unit of each of eight ranges, in pairs; the other list holds the units just
    // outside them, so a bound moved by one fails on one side or the other.
    const unsigned short inside[] = {0x1100, 0x11FF, 0x2E80, 0x2FDF, 0x3040, 0x319F, 0x31F0, 0x31FF,
                                     0x3400, 0x4DBF, 0x4E00, 0x9FFF, 0xAC00, 0xD7AF, 0xF900, 0xFAFF};
    const unsigned short outside[] = {0x10FF, 0x1200, 0x2E7F, 0x2FE0, 0x303F, 0x31A0, 0x31EF,
                                      0x3200, 0x33FF, 0x4DC0, 0x4DFF, 0xA000, 0xABFF, 0xD7B0, 0xF8FF, 0xFB00};
    for (unsigned short c : inside)
        EXPECT_TRUE(CUnicodeWordDelimiterStub::IsCJK(c)) << std::hex << c;
    for (unsigned short c : outside)
        EXPECT_FALSE(CUnicodeWordDelimiterStub::IsCJK(c)) << std::hex << c;
}

} // namespace
