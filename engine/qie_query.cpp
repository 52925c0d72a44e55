/*
 * Turns a search string into a flat list of words whose flags carry the query syntax, and cuts
 * such lists into several queries. Parsing runs in stages: ideograph runs are quoted, the text is
 * folded by SimplifyText, words that would split are quoted, and ParseFolded then builds the list
 * and has ValidateWords check it. The early stages hand on plain text, so the quotes they add are
 * read exactly like the user's. The splitting methods work from the flags alone and give each
 * query they build its own copy of the field weights.
 */
#include "engine/qie_query.h"

#include <algorithm>

#include "engine/qie_text.h"
#include "foundation/core/exceptions.h"
#include "foundation/text/unicodecategorytable.h"

namespace {

constexpr unsigned short kQuote = 0x0022;
constexpr unsigned short kMinus = 0x002D;
constexpr unsigned short kBar = 0x007C;
constexpr unsigned short kStar = 0x002A;
constexpr unsigned short kOpenBrace = 0x007B;
constexpr unsigned short kCloseBrace = 0x007D;
constexpr unsigned short kSpace = 0x0020;

// When number of a failure while parsing a query.
constexpr long kWhenParse = 39;

using Flags = Wimbrel::SearchWordFlags;
using SearchWords = std::vector<Wimbrel::SearchWord>;

// Units of the ideographic and syllabic blocks that are word characters: a
// run of them outside quotes becomes a phrase.
bool IsIdeographic(unsigned short c)
{
    // The test sees single UTF-16 units, so ideographs stored as surrogate pairs never match.
    const bool inBlock = (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x2FDF) ||
                         (c >= 0x3040 && c <= 0x319F) || (c >= 0x31F0 && c <= 0x31FF) ||
                         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
                         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
    // The blocks also hold punctuation and symbols; the category table keeps those from opening a
    // run.
    return inBlock && CUnicodeCategoryTable::GetLetterNumberNSMTable()->IsInCategory(c);
}

// Puts quotes around every run of ideographs that stands outside the user's
// quotes.
ustring QuoteIdeographRuns(const ustring& text)
{
    ustring out;
    out.reserve(text.size() + 8);
    bool userQuoteOpen = false;
    bool autoQuoteOpen = false;
    for (const unsigned short c : text) {
        const bool ideographic = IsIdeographic(c);
        if (c == kQuote)
            userQuoteOpen = !userQuoteOpen;
        // A run is closed before the unit that ended it is copied, so a漢字b becomes a"漢字"b. If that
        // unit is the user's own quote, the added quote still comes first and the pairs do not
        // cross.
        if (autoQuoteOpen) {
            if (!ideographic) {
                out.push_back(kQuote);
                autoQuoteOpen = false;
            }
        } else if (!userQuoteOpen && ideographic) {
            out.push_back(kQuote);
            autoQuoteOpen = true;
        }
        out.push_back(c);
    }
    // A run that reaches the end of the text has no following unit to close it.
    if (autoQuoteOpen)
        out.push_back(kQuote);
    return out;
}

bool IsDigit(unsigned short c)
{
    return c >= '0' && c <= '9';
}

bool IsQuerySpace(unsigned short c)
{
    return c == kSpace || (c >= 0x09 && c <= 0x0D) || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Puts quotes around every query word outside the user's quotes that the
// word splitting cuts into several words ("os.path", "3.11", "foo/bar"), so
// that its pieces are searched as a phrase. A minus that would exclude its
// first piece then excludes the phrase, and stars at its ends stay on its
// first and last piece; a star between its pieces leaves it as it is. Other
// marks before its first piece ("--", "{") are left out, those after its last
// piece go after the quotes. A leading {N} is kept as it stands.
ustring QuoteJoinedWords(const unsigned short* p, unsigned n)
{
    ustring out;
    out.reserve(n + 8);
    unsigned i = 0;
    // This must accept the same {N} form as ParseFolded, at least one digit and a closing brace.
    // Copying it unquoted keeps it at position 0, the one place where ParseFolded reads it as the
    // global proximity.
    if (n >= 3 && p[0] == kOpenBrace) {
        unsigned j = 1;
        while (j < n && IsDigit(p[j]))
            ++j;
        if (j > 1 && j < n && p[j] == kCloseBrace)
            i = j + 1;
    }
    out.assign(p, p + i);
    bool userQuoteOpen = false;
    while (i < n) {
        const unsigned short c = p[i];
        // Separators and everything inside the user's quotes are copied unit by unit, so the code
        // below sees only chunks that start outside quotes.
        if (c == kQuote || c == kBar || IsQuerySpace(c) || userQuoteOpen) {
            if (c == kQuote)
                userQuoteOpen = !userQuoteOpen;
            out.push_back(c);
            ++i;
            continue;
        }
        unsigned end = i;
        // The unit at i is none of the stop characters, so the chunk is never empty and each pass
        // moves forward.
        while (end < n && p[end] != kQuote && p[end] != kBar && !IsQuerySpace(p[end]))
            ++end;
        unsigned words = 0;
        unsigned from = 0;
        unsigned to = 0;
        unsigned start = 0;
        unsigned length = 0;
        // Offsets come back relative to the chunk, hence the added i. After the loop, from is the
        // start of the first piece and to is just past the last one.
        while (CQIEText::GetNextWord(p + i, end - i, start, length)) {
            if (words++ == 0)
                from = i + start;
            to = i + start + length;
        }
        // A chunk with fewer than two pieces needs no phrase, and a star between pieces also
        // leaves it unquoted.
        if (words < 2 || std::find(p + from, p + to, kStar) != p + to) {
            out.append(p + i, p + end);
            i = end;
            continue;
        }
        // ParseFolded looks for a star directly beside the word, so one star at each end is drawn
        // inside the quotes: *os.path* becomes "*os.path*". Moving from back over the star also
        // lets the minus test below succeed for -*os.path.
        if (from > i && p[from - 1] == kStar)
            --from;
        if (to < end && p[to] == kStar)
            ++to;
        // As the parser reads a minus: first, or after a space or a quote.
        if (from == i + 1 && p[i] == kMinus && (i == 0 || p[i - 1] == kSpace || p[i - 1] == kQuote))
            out.push_back(kMinus);
        // With the minus already written, -os.path, comes out as -"os.path", and the trailing
        // comma stays outside.
        out.push_back(kQuote);
        out.append(p + from, p + to);
        out.push_back(kQuote);
        out.append(p + to, p + end);
        i = end;
    }
    return out;
}

bool AllDigits(const unsigned short* p, unsigned length)
{
    // An empty run is rejected explicitly, because all_of is true for an empty range.
    return length > 0 && std::all_of(p, p + length, IsDigit);
}

// The value of a run of decimal digits, clamped to the largest proximity.
int ProximityValue(const unsigned short* p, unsigned length)
{
    long long value = 0;
    for (unsigned i = 0; i < length; ++i) {
        value = value * 10 + (p[i] - '0');
        // Testing after each digit keeps value small however long the run is, so it cannot
        // overflow.
        if (value > CQIEQuery::kMaxProximity)
            return CQIEQuery::kMaxProximity;
    }
    return static_cast<int>(value);
}

// Counts the quotes in p[from, to) and notes whether the last one had a
// minus right before it.
void CountQuotes(const unsigned short* p, unsigned from, unsigned to, int& count, bool& minusBeforeLast)
{
    // Adds to count and leaves minusBeforeLast alone when the range has no quote, so ParseFolded
    // can call it twice for one word and combine the results.
    for (unsigned i = from; i < to; ++i) {
        if (p[i] != kQuote)
            continue;
        ++count;
        minusBeforeLast = i > 0 && p[i - 1] == kMinus;
    }
}

bool Has(const Wimbrel::SearchWord& word, unsigned flags)
{
    // True when at least one of the given flags is set, not only when all are.
    return (word.flags & flags) != 0;
}

// Checks the parsed list; stops at the first error.
bool ValidateWords(SearchWords& words)
{
    for (size_t i = 0; i < words.size(); ++i) {
        Wimbrel::SearchWord& word = words[i];
        // A plain phrase of one word is just a word, so "foo" loses both flags. An excluded one
        // keeps its flags, because its start flag is what marks the exclusion.
        if (Has(word, Flags::kPhraseStart) && Has(word, Flags::kPhraseEnd))
            word.flags &= ~(Flags::kPhraseStart | Flags::kPhraseEnd);
        if (Has(word, Flags::kOrWithPrevious)) {
            // An or needs a word on its left, and neither an excluded word nor the start of an
            // excluded phrase may be an alternative.
            if (i == 0 || Has(word, Flags::kExcluded | Flags::kExcludedPhraseStart))
                return false;
        }
        if (!Has(word, Flags::kPhraseStart | Flags::kExcludedPhraseStart))
            continue;
        size_t end = i;
        while (end + 1 < words.size() && !Has(words[end], Flags::kPhraseEnd))
            ++end;
        // Starting first beyond end makes it a marker: it stays there if every word of the phrase
        // is excluded, which is an error.
        size_t first = end + 1;
        size_t last = 0;
        for (size_t k = i; k <= end; ++k) {
            if (Has(words[k], Flags::kExcluded))
                continue;
            first = std::min(first, k);
            last = k;
        }
        if (first > end)
            return false;
        // Excluded words may stand only at the edges of a phrase: "-a b c" passes, while "a -b c"
        // fails because b lies between the kept words a and c.
        for (size_t k = first; k < last; ++k) {
            if (Has(words[k], Flags::kExcluded))
                return false;
        }
    }
    return true;
}

void ParseFolded(const unsigned short* p, unsigned n, SearchWords& words, bool& syntaxError)
{
    // Stays -1 when the query has no leading {N}; otherwise the value is copied to each word.
    int globalProximity = -1;
    unsigned scanStart = 0;
    if (n >= 3 && p[0] == kOpenBrace) {
        unsigned i = 1;
        while (i < n && IsDigit(p[i]))
            ++i;
        if (i > 1 && i < n && p[i] == kCloseBrace) {
            globalProximity = ProximityValue(p + 1, i - 1);
            scanStart = i + 1;
        }
    }

    unsigned scanned = 0; // end of the previous word
    int quotes = 0;
    unsigned start = scanStart;
    unsigned length = 0;
    while (CQIEText::GetNextWord(p, n, start, length)) {
        unsigned flags = 0;
        int phraseProximity = -1;

        int count = 0;
        bool minusBeforeQuote = false;
        CountQuotes(p, scanned, start, count, minusBeforeQuote);
        // The number in "{3}a b" arrives as a word of its own and is recognised by the units
        // around it. The word after it then takes its place; a group with no word after it is a
        // syntax error.
        if (start >= 2 && p[start - 2] == kQuote && p[start - 1] == kOpenBrace && start + length < n &&
            p[start + length] == kCloseBrace && AllDigits(p + start, length)) {
            phraseProximity = ProximityValue(p + start, length);
            const unsigned groupEnd = start + length;
            if (!CQIEText::GetNextWord(p, n, start, length)) {
                syntaxError = true;
                break;
            }
            CountQuotes(p, groupEnd, start, count, minusBeforeQuote);
        }

        const int quotesBefore = quotes;
        if (count > 0) {
            // A quote in the gap closes an open phrase on the previous word, before the gap's
            // quotes are added to the total. For "a" "b" the gap holds two: the first ends the
            // phrase at a, and the total going from 1 to 3 is odd, so b opens a new one.
            if ((quotes & 1) != 0 && !words.empty())
                words.back().flags |= Flags::kPhraseEnd;
            quotes += count;
            if ((quotes & 1) != 0)
                flags |= minusBeforeQuote ? Flags::kExcludedPhraseStart : Flags::kPhraseStart;
        }
        // A brace group counts only on the word that opens a phrase.
        if (!(flags & (Flags::kPhraseStart | Flags::kExcludedPhraseStart)))
            phraseProximity = -1;

        // Replays the gap's quotes so that a bar is judged where it stands: in "a" | "b" the
        // parity is back to 0 at the bar, while in "a | b" it is still 1 and the query is
        // rejected.
        int parity = quotesBefore & 1;
        for (unsigned i = scanned; i < start; ++i) {
            if (p[i] == kQuote) {
                parity ^= 1;
            } else if (p[i] == kBar) {
                flags |= Flags::kOrWithPrevious;
                if (parity != 0)
                    syntaxError = true; // a bar inside a phrase
                break;
            }
        }

        if (start + length < n && p[start + length] == kStar)
            flags |= Flags::kTrailingWildcard;
        if (start > 0 && p[start - 1] == kStar)
            flags |= Flags::kLeadingWildcard;

        // Steps over a leading star so that -*foo is excluded just like -foo.
        const unsigned k = (start > 0 && p[start - 1] == kStar) ? start - 1 : start;
        // The minus must open the text or follow a space or quote, so the hyphen in a-b does not
        // exclude b.
        if (k > 0 && p[k - 1] == kMinus && (k == 1 || p[k - 2] == kSpace || p[k - 2] == kQuote))
            flags |= Flags::kExcluded;

        Wimbrel::SearchWord word;
        word.word.assign(p + start, p + start + length);
        word.flags = flags;
        word.phraseProximity = phraseProximity;
        word.globalProximity = globalProximity;
        words.push_back(std::move(word));
        scanned = start + length;
    }
    // Only gaps before words are scanned, so a closing quote after the last word is never counted.
    // This ends that phrase, and equally one the user left open.
    if ((quotes & 1) != 0 && !words.empty())
        words.back().flags |= Flags::kPhraseEnd;

    // The words parsed so far stay in the list after an error, so callers must look at syntaxError
    // before using them.
    if (!syntaxError && !ValidateWords(words))
        syntaxError = true;
}

Wimbrel::Query MakeQuery(const float* fieldWeights, int fieldCount)
{
    Wimbrel::Query query;
    // Null weights or a count of zero or less leave the query's weights empty.
    if (fieldWeights != nullptr && fieldCount > 0)
        query.fieldWeights.assign(fieldWeights, fieldWeights + fieldCount);
    return query;
}

// Index of the last word of the phrase that word `from` opens: the first word
// from there with the phrase-end flag, or the last word.
size_t PhraseEndFrom(const SearchWords& words, size_t from)
{
    // The word at from is tested too, so a phrase that opens and closes there returns from itself.
    size_t end = from;
    while (end + 1 < words.size() && !Has(words[end], Flags::kPhraseEnd))
        ++end;
    return end;
}

bool StartsLongPhrase(const Wimbrel::SearchWord& word)
{
    // A one-word phrase carries both flags and fails this test; so does an excluded phrase, which
    // has a different start flag.
    return Has(word, Flags::kPhraseStart) && !Has(word, Flags::kPhraseEnd);
}

bool EndsLongPhrase(const Wimbrel::SearchWord& word)
{
    return Has(word, Flags::kPhraseEnd) && !Has(word, Flags::kPhraseStart);
}

} // namespace

void CQIEQuery::ParseSearchString(const ustring& text, std::vector<Wimbrel::SearchWord>& words, bool& syntaxError)
{
    words.clear();
    syntaxError = false;
    const ustring quoted = QuoteIdeographRuns(text);
    amortizedmemblock folded(2.0f);
    // Joined words are quoted after folding because QuoteJoinedWords has to cut the same text,
    // with the same GetNextWord, that ParseFolded reads next.
    CQIEText::SimplifyText(quoted.data(), static_cast<int>(quoted.size()), folded, nullptr);
    const ustring joined = QuoteJoinedWords(reinterpret_cast<const unsigned short*>(folded.data()),
                                            static_cast<unsigned>(folded.size() / 2));
    ParseFolded(joined.data(), static_cast<unsigned>(joined.size()), words, syntaxError);
}

// Gives inclusive index pairs: for a "b c" d the result is {1, 2}. A phrase with no end flag is
// not reported. In a validated list the one-word phrases are excluded ones, since ValidateWords
// clears the flags of the plain ones.
void CQIEQuery::ExtractQuotes(const std::vector<Wimbrel::SearchWord>& words, std::vector<QuotedString>& quotes,
                              bool includeOneWord)
{
    quotes.clear();
    int start = -1;
    for (int i = 0; i < static_cast<int>(words.size()); ++i) {
        const Wimbrel::SearchWord& word = words[static_cast<size_t>(i)];
        if (Has(word, Flags::kPhraseStart | Flags::kExcludedPhraseStart) && start == -1)
            start = i;
        if (Has(word, Flags::kPhraseEnd) && start != -1) {
            if (start < i || includeOneWord)
                quotes.push_back({start, i});
            // A one-word phrase left out still ends here.
            start = -1;
        }
    }
}

// Puts each excluded phrase in a query of its own: a -"b c" d gives three queries. The result is
// true when there are at least two, but queries is filled either way.
bool CQIEQuery::SplitExcludeQuoteQuery(const std::vector<Wimbrel::SearchWord>& words, const float* fieldWeights,
                                       int fieldCount, std::vector<Wimbrel::Query>& queries)
{
    queries.clear();
    Wimbrel::Query current = MakeQuery(fieldWeights, fieldCount);
    bool inExcludedPhrase = false;
    const auto close = [&] {
        // Keeps an empty query from appearing when an excluded phrase stands first or last, or
        // right after another.
        if (current.words.empty())
            return;
        queries.push_back(std::move(current));
        // The move leaves current without dependable contents, so it is rebuilt with its weights
        // before more words are added.
        current = MakeQuery(fieldWeights, fieldCount);
    };
    for (const Wimbrel::SearchWord& word : words) {
        if (Has(word, Flags::kExcludedPhraseStart)) {
            close();
            inExcludedPhrase = true;
        }
        current.words.push_back(word);
        if (Has(word, Flags::kPhraseEnd) && inExcludedPhrase) {
            close();
            inExcludedPhrase = false;
        }
    }
    close();
    return queries.size() >= 2;
}

// Each pass finds the first or-group that contains a phrase of several words, emits the words
// before it as one query and each alternative as its own, then goes on with the rest. For x a | "b
// c" y the queries are x, a, "b c" and y. Words are copied with their flags, so b still carries
// kOrWithPrevious although it now comes first.
bool CQIEQuery::SplitOrQuotedStringQuery(const std::vector<Wimbrel::SearchWord>& words, const float* fieldWeights,
                                         int fieldCount, std::vector<Wimbrel::Query>& queries)
{
    queries.clear();
    const auto appendRange = [&](const SearchWords& source, size_t from, size_t to) {
        Wimbrel::Query query = MakeQuery(fieldWeights, fieldCount);
        query.words.assign(source.begin() + static_cast<long>(from), source.begin() + static_cast<long>(to));
        queries.push_back(std::move(query));
    };

    SearchWords rest = words;
    while (!rest.empty()) {
        const size_t count = rest.size();
        bool found = false;
        size_t groupStart = 0;
        size_t groupEnd = 0;
        for (size_t i = 1; i < count && !found; ++i) {
            if (!Has(rest[i], Flags::kOrWithPrevious))
                continue;
            bool phraseTaken = false;
            size_t a = i - 1;
            // When the left alternative is a phrase, j walks back until the word before it is the
            // opening one. If there is none, everything left becomes a single query.
            if (EndsLongPhrase(rest[i - 1]) && i - 1 > 0) {
                size_t j = i - 1;
                while (j > 0 && !Has(rest[j - 1], Flags::kPhraseStart))
                    --j;
                if (j == 0) {
                    appendRange(rest, 0, count);
                    return queries.size() >= 2;
                }
                a = j - 1;
                phraseTaken = true;
            }
            size_t b = i;
            // Extends the group to the right over chained alternatives, passing over each phrase
            // whole so that b ends on the last word of the last alternative.
            for (;;) {
                if (StartsLongPhrase(rest[b]) && b + 1 < count) {
                    b = PhraseEndFrom(rest, b + 1);
                    phraseTaken = true;
                }
                if (b + 1 < count && Has(rest[b + 1], Flags::kOrWithPrevious)) {
                    ++b;
                    continue;
                }
                break;
            }
            // A group of single words, such as a | b, is not split and stays with its neighbours
            // in one query.
            if (phraseTaken) {
                found = true;
                groupStart = a;
                groupEnd = b;
            }
        }
        if (!found) {
            appendRange(rest, 0, count);
            break;
        }
        if (groupStart > 0)
            appendRange(rest, 0, groupStart);
        Wimbrel::Query current = MakeQuery(fieldWeights, fieldCount);
        bool inPhrase = false;
        for (size_t k = groupStart; k <= groupEnd; ++k) {
            const Wimbrel::SearchWord& word = rest[k];
            if (StartsLongPhrase(word))
                inPhrase = true;
            current.words.push_back(word);
            // Outside a phrase each word is a complete alternative; inside one, words collect
            // until the end flag.
            if (!inPhrase || Has(word, Flags::kPhraseEnd)) {
                queries.push_back(std::move(current));
                current = MakeQuery(fieldWeights, fieldCount);
                inPhrase = false;
            }
        }
        // Catches a phrase that reached the end of the group without an end flag.
        if (!current.words.empty())
            queries.push_back(std::move(current));
        // The group's last word goes too, so rest shrinks on each pass and the loop ends.
        rest.erase(rest.begin(), rest.begin() + static_cast<long>(groupEnd) + 1);
    }
    return queries.size() >= 2;
}

void Wimbrel::ParseSearchString(const unsigned short* text, std::vector<SearchWord>& words, bool& syntaxError)
{
    ExceptionGuard(kClassEngine, kWhenParse, [&] {
        ustring string;
        // Null is parsed as an empty string; other text must end with a zero unit, since no length
        // is passed.
        if (text != nullptr) {
            const unsigned short* end = text;
            while (*end != 0)
                ++end;
            string.assign(text, end);
        }
        CQIEQuery::ParseSearchString(string, words, syntaxError);
    });
}

void Wimbrel::ResetStopWords()
{
    CQIEText::ResetStopWords();
}

void Wimbrel::AddStopWord(const ustring& word)
{
    CQIEText::AddStopWord(word);
}
