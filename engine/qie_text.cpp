/*
 * Folds UTF-16 text through the default mapping table, splits it into words while passing over
 * stop words, and encodes words as UTF-8. Text goes through SimplifyText before GetNextWord,
 * because stop words are stored folded and are compared unit by unit. The stop list is one static
 * vector shared by all callers; AddStopWord keeps it sorted and IsStopWord relies on that order
 * for its binary search. Changes to the list must therefore not overlap with lookups on other
 * threads.
 */
#include "engine/qie_text.h"

#include <algorithm>
#include <cstring>

#include "foundation/text/unicodemappingtable.h"
#include "foundation/text/unicodeworddelimiter.h"

namespace {

// Room for the first folding attempt: 1.1 output units per input unit.
constexpr double kFirstFoldingRoom = 1.1;
// Growth of the room when the folded text did not fit.
constexpr double kFoldingGrowth = 1.25;

constexpr unsigned short kApostrophe = 0x0027;
constexpr unsigned short kTypesetApostrophe = 0x2019;

std::vector<ustring>& StopWords()
{
    static std::vector<ustring> words;
    return words;
}

// Insertion and lookup must both use this order of raw unit values, in which a prefix comes before
// the longer word.
bool LessUnits(const unsigned short* a, size_t aLength, const unsigned short* b, size_t bLength)
{
    return std::lexicographical_compare(a, a + aLength, b, b + bLength);
}

} // namespace

void CQIEText::SimplifyText(const unsigned short* text, int length, amortizedmemblock& out,
                            std::vector<int>* offsets)
{
    // Null text or a negative length is treated as empty text.
    if (length < 0 || text == nullptr)
        length = 0;
    const CUnicodeMappingTable* table = CUnicodeMappingTable::GetDefaultTable();
    // Sizes are in bytes, two per unit: 100 input units ask for 220 bytes, room for 110 folded
    // units. The next line takes up whatever capacity was allocated, rounded down to whole units.
    out.resize(static_cast<unsigned long>(static_cast<double>(length) * 2.0 * kFirstFoldingRoom));
    out.resize(out.capacity() & ~1UL);
    int sourcePos = 0;
    int targetPos = 0;
    for (;;) {
        const int room = static_cast<int>(out.size() / 2);
        // One entry more than the units, for the position just past the end of the text.
        if (offsets)
            offsets->resize(static_cast<size_t>(room) + 1, 0);
        // The mapping resumes where it stopped, so a retry only maps the rest.
        if (table->MapText(text, length, sourcePos, reinterpret_cast<unsigned short*>(out.data()), room, targetPos,
                           offsets ? offsets->data() : nullptr))
            break;
        const unsigned long grown = static_cast<unsigned long>(static_cast<double>(out.size()) * kFoldingGrowth);
        // The fixed step guarantees progress where a quarter more is little or nothing, as for an
        // empty block; from 256 bytes on the factor is at least as large.
        out.resize(std::max(grown, out.size() + 64));
        out.resize(out.capacity() & ~1UL);
    }
    out.resize(static_cast<unsigned long>(targetPos) * 2);
    // The typeset apostrophe is the apostrophe: "don\u2019t" and "don't" are one word.
    auto* units = reinterpret_cast<unsigned short*>(out.data());
    // A one-for-one replacement, so the offsets stay valid.
    std::replace(units, units + targetPos, kTypesetApostrophe, kApostrophe);
    if (offsets)
        offsets->resize(static_cast<size_t>(targetPos) + 1);
}

bool CQIEText::GetNextWord(const unsigned short* text, unsigned length, unsigned& start, unsigned& wordLength)
{
    // start and wordLength carry the position from call to call. A stop word's own position is
    // handed back to the delimiter to move on past it, so callers see the words on either side as
    // neighbours and a phrase can match across it.
    const CUnicodeWordDelimiter* delimiter = CUnicodeWordDelimiter::GetDefaultDelimiter();
    for (;;) {
        if (!delimiter->GetNextWord(text, length, start, wordLength))
            return false;
        if (!IsStopWord(text + start, wordLength))
            return true;
    }
}

// Returns the byte count without the closing zero. out needs room for kMaxWordBytes + 1 bytes.
int CQIEText::WordToUTF8(const unsigned short* word, unsigned length, unsigned char* out)
{
    int n = 0;
    for (unsigned i = 0; i < length; ++i) {
        unsigned long c = word[i];
        unsigned units = 1;
        // Joins a surrogate pair into one code point: D83D DE00 becomes 0x1F600, written as F0 9F
        // 98 80. The length test keeps the look-ahead inside the word.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && word[i + 1] >= 0xDC00 && word[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (word[i + 1] - 0xDC00);
            units = 2;
        }
        const int bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        // A word that is too long is cut before the character that does not fit, never in the
        // middle of its bytes.
        if (n + bytes > kMaxWordBytes)
            break;
        switch (bytes) {
        case 1:
            out[n++] = static_cast<unsigned char>(c);
            break;
        case 2:
            out[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
            out[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            break;
        case 3:
            out[n++] = static_cast<unsigned char>(0xE0 | (c >> 12));
            out[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            break;
        default:
            out[n++] = static_cast<unsigned char>(0xF0 | (c >> 18));
            out[n++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            out[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            break;
        }
        i += units - 1;
    }
    out[n] = 0;
    return n;
}

void CQIEText::AddStopWord(const ustring& word)
{
    amortizedmemblock folded(2.0f);
    SimplifyText(word.data(), static_cast<int>(word.size()), folded, nullptr);
    // A word that folds to nothing is not stored. A word added twice is stored twice, which does
    // not change lookups.
    if (folded.size() == 0)
        return;
    const auto* units = reinterpret_cast<const unsigned short*>(folded.data());
    ustring entry(units, units + folded.size() / 2);
    // Kept sorted here, so that lookups never change the list.
    auto& words = StopWords();
    const auto at = std::lower_bound(words.begin(), words.end(), entry, [](const ustring& a, const ustring& b) {
        return LessUnits(a.data(), a.size(), b.data(), b.size());
    });
    words.insert(at, std::move(entry));
}

void CQIEText::ResetStopWords()
{
    // Swapping with an empty vector also releases the storage, which clear() need not do.
    std::vector<ustring>().swap(StopWords());
}

bool CQIEText::IsStopWord(const unsigned short* word, unsigned length)
{
    const auto& words = StopWords();
    if (words.empty())
        return false;
    // The 0 is a placeholder; the comparison reads the captured word, so no ustring has to be
    // built for each lookup.
    const auto at = std::lower_bound(words.begin(), words.end(), 0, [&](const ustring& entry, int) {
        return LessUnits(entry.data(), entry.size(), word, length);
    });
    // lower_bound only gives the first entry not below the word, so equality is still to be
    // checked, length first to keep std::equal within the entry.
    return at != words.end() && at->size() == length && std::equal(word, word + length, at->data());
}
