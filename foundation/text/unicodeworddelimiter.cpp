#include "foundation/text/unicodeworddelimiter.h"

#include "foundation/text/unicodecategorytable.h"

namespace {

struct UnitRange {
    unsigned short first;
    unsigned short last;
};

constexpr UnitRange kCJKRanges[] = {
    {0x1100, 0x11FF}, // Hangul jamo
    {0x2E80, 0x2FDF}, // radicals
    {0x3040, 0x319F}, // kana, bopomofo, compatibility jamo, kanbun
    {0x31F0, 0x31FF}, // katakana extensions
    {0x3400, 0x4DBF}, // ideographs extension A
    {0x4E00, 0x9FFF}, // unified ideographs
    {0xAC00, 0xD7AF}, // Hangul syllables
    {0xF900, 0xFAFF}, // compatibility ideographs
};

// U+2019 (right single quotation mark) is the apostrophe of typeset text.
bool IsApostrophe(unsigned short c) { return c == 0x0027 || c == 0x02BC || c == 0x2019 || c == 0xFF07; }

bool IsLowerConsonant(unsigned short c)
{
    return c >= 'b' && c <= 'z' && c != 'e' && c != 'i' && c != 'o' && c != 'u';
}

bool IsAsciiLetter(unsigned short c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The marks a one-letter word keeps ("C++", "C#", "F#"): how many of the
// units at text[at] belong to the word.
unsigned int LanguageNameSuffix(const unsigned short* text, unsigned int count, unsigned int at)
{
    if (at + 1 < count && text[at] == '+' && text[at + 1] == '+')
        return 2;
    if (at < count && text[at] == '#')
        return 1;
    return 0;
}

} // namespace

CUnicodeWordDelimiter::~CUnicodeWordDelimiter() = default;

std::unique_ptr<CUnicodeWordDelimiter> CUnicodeWordDelimiter::CreateDelimiter()
{
    return std::make_unique<CUnicodeWordDelimiterStub>();
}

const CUnicodeWordDelimiter* CUnicodeWordDelimiter::GetDefaultDelimiter()
{
    static const CUnicodeWordDelimiter* const delimiter = new CUnicodeWordDelimiterStub;
    return delimiter;
}

CUnicodeWordDelimiterStub::CUnicodeWordDelimiterStub()
    : mWordUnits(CUnicodeCategoryTable::GetLetterNumberNSMTable())
{
}

bool CUnicodeWordDelimiterStub::IsCJK(unsigned short c)
{
    if (c < kCJKRanges[0].first)
        return false;
    for (const UnitRange& range : kCJKRanges)
        if (c >= range.first && c <= range.last)
            return true;
    return false;
}

bool CUnicodeWordDelimiterStub::GetNextWord(const unsigned short* text, unsigned int count, unsigned int& start,
                                            unsigned int& length) const
{
    unsigned int pos = count;
    if (start <= count && length <= count - start)
        pos = start + length;
    while (pos < count && !mWordUnits->IsInCategory(text[pos]))
        ++pos;
    if (pos >= count) {
        start = count;
        length = 0;
        return false;
    }
    start = pos;
    if (IsCJK(text[pos])) {
        length = 1;
        return true;
    }

    // Scans a run of word units from `from`, stopping early before a CJK unit.
    bool cutAtCJK = false;
    auto runEnd = [&](unsigned int from) {
        unsigned int end = from;
        while (end < count && mWordUnits->IsInCategory(text[end])) {
            if (IsCJK(text[end])) {
                cutAtCJK = true;
                break;
            }
            ++end;
        }
        return end;
    };

    unsigned int end = runEnd(pos + 1);
    if (!cutAtCJK && end + 1 < count && IsApostrophe(text[end]) && IsLowerConsonant(text[end + 1]))
        end = runEnd(end + 2);
    if (end == pos + 1 && IsAsciiLetter(text[pos]))
        end += LanguageNameSuffix(text, count, end);
    length = end - start;
    return true;
}
