/*
 * Turns a client's search element into engine queries and decides whether they may run.
 * ParseSearchRequest copies the XML into plain values; BuildEngineQuery then parses one query's
 * text into words, has ApplySearchOperator rewrite their flags in place, and sets the field
 * weights. SearchRefusal reads the finished queries, so it belongs after the operators, which
 * decide what words are excluded. No state is kept between calls.
 */
#include "indexer/searchrequest.h"

#include <algorithm>

#include "foundation/net/xmlhelper.h"
#include "indexer/wimbrelprotocol.h"

namespace {

// Default weight of each document field: content, file name, folder name,
// people, keywords, other metadata, title, tags.
constexpr float kFieldWeights[kSearchFieldCount] = {1, 8, 2, 4, 4, 2, 8, 8};
constexpr unsigned kStart = Wimbrel::kPhraseStart;
constexpr unsigned kEnd = Wimbrel::kPhraseEnd;
constexpr unsigned kOr = Wimbrel::kOrWithPrevious;
constexpr unsigned kExcluded = Wimbrel::kExcluded;
constexpr unsigned kExcludedStart = Wimbrel::kExcludedPhraseStart;
constexpr unsigned kWildcards = Wimbrel::kTrailingWildcard | Wimbrel::kLeadingWildcard;
constexpr unsigned kPhraseMarks = Wimbrel::kPhraseStart | Wimbrel::kPhraseEnd;

}  // namespace

// Rewrites the parsed words' flags by the query's operator.
void ApplySearchOperator(std::vector<Wimbrel::SearchWord>& words, int op, int proximity)
{
    const size_t n = words.size();
    if (n == 0 || op == kSearchPattern || op < 0 || op > kProximitySearch)
        return;
    // Each case below assigns the flags afresh, so the wildcard bits are set aside here and put
    // back at the end; otherwise a typed wildcard would be lost.
    std::vector<unsigned> wildcards(n);
    for (size_t k = 0; k < n; ++k)
        wildcards[k] = words[k].flags & kWildcards;
    switch (op) {
    case kAllWords:
        // Every word is required; a typed phrase stays a phrase (an
        // excluded one too, as a phrase to find).
        for (auto& w : words) {
            // Exclusion and OR marks are dropped, and an excluded phrase's start becomes a plain
            // start. A one-word phrase then carries both marks and is cleared to an ordinary word.
            w.flags = (w.flags & kPhraseMarks) | ((w.flags & kExcludedStart) ? kStart : 0u);
            if ((w.flags & kPhraseMarks) == kPhraseMarks)
                w.flags = 0;
        }
        break;
    case kAnyWord: {
        bool inPhrase = false;
        for (size_t k = 0; k < n; ++k) {
            const unsigned marks = words[k].flags & kPhraseMarks;
            // The OR mark ties a term to the one before it, so the first word and the later words
            // of a phrase get none. For a "b c" d the flags become none, kStart with kOr, kEnd,
            // kOr.
            const bool startsTerm = k > 0 && !inPhrase;
            words[k].flags = marks | (startsTerm ? kOr : 0u);
            if ((marks & kStart) && !(marks & kEnd))
                inPhrase = true;
            else if (marks & kEnd)
                inPhrase = false;
        }
        break;
    }
    case kExactPhrase:
        // Typed phrase marks give way to one phrase over all the words: three words get kStart,
        // none, kEnd.
        for (size_t k = 0; k < n; ++k)
            words[k].flags = n == 1 ? 0u : k == 0 ? kStart : k == n - 1 ? kEnd : 0u;
        break;
    case kNoneOfWords:
        for (auto& w : words)
            w.flags = kExcluded;
        break;
    case kNotExactPhrase:
        // Of several words only the first carries an exclusion mark; the rest, up to kEnd, are
        // excluded through it, which is why HasWordToFind has to follow the phrase.
        for (size_t k = 0; k < n; ++k)
            words[k].flags = n == 1                ? kExcluded
                             : k == 0              ? kExcludedStart
                             : k == n - 1          ? kEnd
                                                   : 0u;
        break;
    case kProximitySearch: {
        const bool typedPhrase =
            std::any_of(words.begin(), words.end(), [](const auto& w) { return w.flags & kStart; });
        // Without a typed phrase the words become one phrase, with the distance on its first word.
        // Otherwise typed phrases stay and the distance goes on every word.
        if (!typedPhrase) {
            for (size_t k = 0; k < n; ++k)
                words[k].flags = k == 0 ? kStart : k == n - 1 ? kEnd : 0u;
            words[0].phraseProximity = proximity;
        } else {
            bool inPhrase = false;
            for (auto& w : words) {
                const unsigned marks = w.flags & kPhraseMarks;
                if (inPhrase || (marks & kStart)) {
                    w.flags = marks;
                    inPhrase = (marks & kEnd) ? false : true;
                } else {
                    // A word outside the phrases becomes a phrase of its own: a "b c" gives both
                    // marks, kStart, kEnd.
                    w.flags = kPhraseMarks;
                }
                w.globalProximity = proximity;
            }
        }
        break;
    }
    default:
        break;
    }
    for (size_t k = 0; k < n; ++k)
        words[k].flags |= wildcards[k];
}


SearchRequest ParseSearchRequest(mxml_node_t* search)
{
    SearchRequest request;
    for (mxml_node_t* q = XMLHelper::GetElement(search, WimbrelProtocol::query); q;
         q = XMLHelper::GetNextTwinElement(q)) {
        SearchQuery query;
        XMLHelper::GetString(q, WimbrelProtocol::string, query.text, true);
        XMLHelper::GetInt(q, WimbrelProtocol::fields, query.fields);
        XMLHelper::GetInt(q, WimbrelProtocol::searchOperator, query.op);
        XMLHelper::GetInt(q, WimbrelProtocol::proximity, query.proximity);
        request.queries.push_back(query);
    }
    XMLHelper::GetInt(search, WimbrelProtocol::maxResults, request.maxResults);
    XMLHelper::GetBool(search, WimbrelProtocol::wantDocData, request.wantDocData);
    return request;
}

Wimbrel::Query BuildEngineQuery(const SearchQuery& query, bool& syntaxError)
{
    Wimbrel::Query engineQuery;
    syntaxError = false;
    // A syntax error does not stop the build: a query is returned all the same, so the caller has
    // to check the flag.
    Wimbrel::ParseSearchString(query.text.c_str(), engineQuery.words, syntaxError);
    ApplySearchOperator(engineQuery.words, query.op, query.proximity);
    engineQuery.fieldWeights.assign(kFieldWeights, kFieldWeights + kSearchFieldCount);
    // Bit i of the mask keeps field i. With fields 2 only the file name keeps its weight, 8; the
    // default of -1 has every bit set and keeps all weights.
    for (int i = 0; i < kSearchFieldCount; ++i)
        if (!(query.fields & (1 << i)))
            engineQuery.fieldWeights[static_cast<size_t>(i)] = 0;
    return engineQuery;
}

bool HasWordToFind(const Wimbrel::Query& query)
{
    // True from an excluded phrase's start until its kEnd. With flags kExcludedStart, none, kEnd,
    // none, the first three words are passed over and the fourth is found.
    bool inExcludedPhrase = false;
    for (const Wimbrel::SearchWord& word : query.words) {
        if (word.flags & kExcludedStart)
            inExcludedPhrase = !(word.flags & kEnd);
        else if (inExcludedPhrase)
            inExcludedPhrase = !(word.flags & kEnd);
        else if (!(word.flags & kExcluded))
            return true;
    }
    return false;
}

int SearchRefusal(const std::vector<Wimbrel::Query>& queries)
{
    size_t words = 0;
    bool wordToFind = false;
    for (const Wimbrel::Query& query : queries) {
        words += query.words.size();
        wordToFind = wordToFind || HasWordToFind(query);
    }
    // Excluded words count too, and this test comes first: 1025 of them are too broad, while 1024
    // have nothing to find. An empty list also has nothing to find.
    if (words > kMaxSearchWords)
        return WimbrelProtocol::errorTooBroad;
    return wordToFind ? 0 : WimbrelProtocol::errorNothingToFind;
}
