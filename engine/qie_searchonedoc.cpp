// Finding the words of a parsed query inside one text, for highlighting: no
// index is involved, the text is folded and split as a document would be.

#include <algorithm>

#include "engine/qie_text.h"
#include "engine/wimbrel.h"
#include "foundation/core/exceptions.h"

namespace {

constexpr long kWhenSearchOneDoc = 10;

using Flags = Wimbrel::SearchWordFlags;
using SearchWords = std::vector<Wimbrel::SearchWord>;

bool Has(const Wimbrel::SearchWord& word, unsigned flags)
{
    return (word.flags & flags) != 0;
}

// Compares a folded text word with a folded query word and its wildcards.
bool WordMatches(const unsigned short* text, unsigned length, const Wimbrel::SearchWord& word)
{
    const ustring& w = word.word;
    const bool trailing = Has(word, Flags::kTrailingWildcard);
    const bool leading = Has(word, Flags::kLeadingWildcard);
    // Also keeps length - w.size() below from wrapping around, since both are unsigned.
    if (w.size() > length)
        return false;
    if (!trailing && !leading)
        return w.size() == length && std::equal(w.begin(), w.end(), text);
    if (trailing && !leading)
        return std::equal(w.begin(), w.end(), text);
    if (leading && !trailing)
        return std::equal(w.begin(), w.end(), text + (length - w.size()));
    // With both wildcards the query word may sit anywhere inside the text word. Searching for an
    // empty pattern returns text itself, so w.empty() only decides the case of a zero-length text
    // word.
    return std::search(text, text + length, w.begin(), w.end()) != text + length || w.empty();
}

// The last word of the phrase that word `from` opens.
size_t PhraseEnd(const SearchWords& words, size_t from)
{
    // Stops at the first word flagged kPhraseEnd, which may be `from` itself, or at the last query
    // word when the phrase is never closed. LayOut treats an unclosed phrase the same way, and the
    // two must agree.
    size_t end = from;
    while (end + 1 < words.size() && !Has(words[end], Flags::kPhraseEnd))
        ++end;
    return end;
}

struct WordLayout {
    std::vector<int> item;           // query item of each word
    std::vector<size_t> phraseStart; // first word of the phrase holding each word, or the word itself
};

// Numbers the query's items: words outside phrases and whole phrases.
WordLayout LayOut(const SearchWords& words)
{
    // For the query a "b c" d this gives items 0, 1, 1, 2 and phrase starts 0, 1, 1, 3. Start
    // flags on words inside an open phrase are ignored, so phrases do not nest.
    WordLayout layout;
    layout.item.resize(words.size());
    layout.phraseStart.resize(words.size());
    int item = -1;
    bool open = false;
    size_t start = 0;
    for (size_t k = 0; k < words.size(); ++k) {
        if (open) {
            layout.item[k] = item;
            layout.phraseStart[k] = start;
            if (Has(words[k], Flags::kPhraseEnd))
                open = false;
            continue;
        }
        ++item;
        start = k;
        layout.item[k] = item;
        layout.phraseStart[k] = k;
        // A phrase that opens and closes on the same word must not stay open, or it would swallow
        // the words after it.
        if (Has(words[k], Flags::kPhraseStart | Flags::kExcludedPhraseStart))
            open = !Has(words[k], Flags::kPhraseEnd);
    }
    return layout;
}

} // namespace

// Walks the folded text once, testing every query word or phrase at each text word; matches go to
// found in source positions and update satisfied. The OR groups are settled only after the walk,
// because any member may still be met late in the text. found is cleared first and keeps its
// matches even when the lambda returns false. An empty query leaves nothing unsatisfied and yields
// true.
bool Wimbrel::SearchOneDoc(const unsigned short* text, int length, const std::vector<SearchWord>& words,
                           std::vector<FoundWord>& found)
{
    return ExceptionGuard(kClassEngine, kWhenSearchOneDoc, [&] {
        found.clear();
        const size_t count = words.size();
        const WordLayout layout = LayOut(words);

        // A bit per query word: set when the text satisfies it. Excluded
        // words, and the words of an excluded phrase, hold until they are met.
        std::vector<char> satisfied(count);
        for (size_t k = 0; k < count; ++k) {
            satisfied[k] = Has(words[k], Flags::kExcluded) ||
                           Has(words[layout.phraseStart[k]], Flags::kExcludedPhraseStart);
        }

        amortizedmemblock foldedBlock(2.0f);
        std::vector<int> offsets;
        CQIEText::SimplifyText(text, length, foldedBlock, &offsets);
        const auto* folded = reinterpret_cast<const unsigned short*>(foldedBlock.data());
        const unsigned n = static_cast<unsigned>(foldedBlock.size() / 2);

        // Takes a range of folded units, end exclusive, and maps it back to the source text.
        // offsets has n + 1 entries, so offsets[end] is readable even for a word that ends the
        // text. The range must not be empty, as offsets[end - 1] is read too.
        const auto record = [&](size_t k, unsigned start, unsigned end) {
            const int unfoldedStart = offsets[start];
            int unfoldedEnd = offsets[end];
            // A word ending inside the expansion of one unit still covers it.
            if (unfoldedEnd <= offsets[end - 1])
                unfoldedEnd = offsets[end - 1] + 1;
            // Keeps the starts in found strictly rising: when several query words match at one
            // place, the first in query order is recorded. The caller still updates satisfied for
            // the others.
            if (!found.empty() && found.back().start >= unfoldedStart)
                return;
            found.push_back({static_cast<int>(k), layout.item[k], unfoldedStart, unfoldedEnd - unfoldedStart});
        };

        unsigned start = 0;
        unsigned wordLength = 0;
        while (CQIEText::GetNextWord(folded, n, start, wordLength)) {
            // The walk continues from the furthest phrase match made here, so text words inside a
            // matched phrase do not start matches of their own.
            unsigned resumeStart = start;
            unsigned resumeLength = wordLength;
            for (size_t k = 0; k < count;) {
                const SearchWord& word = words[k];
                const bool excludedPhrase = Has(word, Flags::kExcludedPhraseStart);
                // Only a negative phraseProximity asks for consecutive words. Otherwise the
                // phrase's words are tested one by one further down.
                const bool phraseMode = Has(word, Flags::kPhraseStart | Flags::kExcludedPhraseStart) &&
                                        word.phraseProximity < 0;
                if (phraseMode) {
                    const size_t end = PhraseEnd(words, k);
                    // A match has to be anchored on a word that is present, so leading excluded
                    // words are passed over. If all are excluded, first runs past end and the
                    // phrase cannot match.
                    size_t first = k;
                    while (first <= end && Has(words[first], Flags::kExcluded))
                        ++first;
                    if (first <= end && WordMatches(folded + start, wordLength, words[first])) {
                        unsigned lastStart = start;
                        unsigned lastLength = wordLength;
                        bool matched = true;
                        for (size_t m = first + 1; m <= end && matched; ++m) {
                            unsigned nextStart = lastStart;
                            unsigned nextLength = lastLength;
                            const bool more = CQIEText::GetNextWord(folded, n, nextStart, nextLength);
                            const bool hit = more && WordMatches(folded + nextStart, nextLength, words[m]);
                            // An excluded word forbids the next text word but does not consume it,
                            // so lastStart stays put. For the phrase a -b c, the text "a c"
                            // matches: c is checked once against b and again against c. The text
                            // "a b c" fails at b. Reaching the end of the text satisfies an
                            // excluded word but fails a required one.
                            if (Has(words[m], Flags::kExcluded)) {
                                matched = !hit;
                                continue;
                            }
                            if (!hit) {
                                matched = false;
                                continue;
                            }
                            lastStart = nextStart;
                            lastLength = nextLength;
                        }
                        if (matched) {
                            record(first, start, lastStart + lastLength);
                            for (size_t m = k; m <= end; ++m)
                                satisfied[m] = !excludedPhrase;
                            if (lastStart > resumeStart) {
                                resumeStart = lastStart;
                                resumeLength = lastLength;
                            }
                        }
                    }
                    // The phrase was judged as a whole, so its words are not tried singly.
                    k = end + 1;
                    continue;
                }
                if (WordMatches(folded + start, wordLength, word)) {
                    record(k, start, start + wordLength);
                    if (Has(word, Flags::kExcluded))
                        satisfied[k] = false;
                    else if (!Has(words[layout.phraseStart[k]], Flags::kExcludedPhraseStart))
                        satisfied[k] = true;
                }
                ++k;
            }
            start = resumeStart;
            wordLength = resumeLength;
        }

        // Runs backwards so that a match travels down a whole chain: in a OR b OR c, a hit on c
        // marks b, which then marks a. Only the head of the chain is checked afterwards. Word 0
        // has no predecessor and is left out.
        for (size_t k = count; k-- > 1;) {
            if (Has(words[k], Flags::kOrWithPrevious) && satisfied[k])
                satisfied[k - 1] = true;
        }
        for (size_t k = 0; k < count; ++k) {
            if (!satisfied[k] && !Has(words[k], Flags::kOrWithPrevious))
                return false;
        }
        return true;
    });
}
