// Search and ranking.
//
// Every occurrence of a query word in a document adds the weight of its field
// divided by the square of the number of occurrences the query word has in
// the whole index. AND and OR add up the words' scores; neighbouring query
// words that stand close in a document add, per occurrence, their two
// per-occurrence scores times 10 (adjacent), 5 (up to 9 apart), 2 (up to 99)
// or 1 (up to 999). Final ranks are divided by the best one and raised to the
// power 0.25, so the best document has rank 1.
//
// Inside a search every ranked list is sorted by ascending document ID; only
// the final result is ordered by rank. A query made only of exclusions finds
// nothing (there is nothing to exclude from).

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>

#include "engine/qie.h"
#include "engine/qie_io.h"
#include "engine/qie_query.h"
#include "engine/qie_text.h"

using namespace qie;

namespace {

using Flags = Wimbrel::SearchWordFlags;
using RankedDocs = std::vector<Wimbrel::RankedDoc>;
using Lists = std::vector<std::vector<CQIE::Occurrence>>;

// Sub-query searches may split their words again, but only this deep.
constexpr int kMaxSearchDepth = 4;
// Beyond this many occurrences of the neighbour word in a document, only the
// two nearest candidates are tried for the proximity bonus.
constexpr size_t kProximityScanLimit = 5;
constexpr int kNoProximity = 1000;
constexpr float kRankExponent = 0.25f;

bool Has(const Wimbrel::SearchWord& word, unsigned flags)
{
    return (word.flags & flags) != 0;
}

// The occurrences of one document in a list sorted by document.
std::pair<size_t, size_t> DocumentRange(const std::vector<CQIE::Occurrence>& list, int docID)
{
    const auto first = std::lower_bound(list.begin(), list.end(), docID,
                                        [](const CQIE::Occurrence& o, int id) { return o.docID < id; });
    const auto last = std::upper_bound(first, list.end(), docID,
                                       [](int id, const CQIE::Occurrence& o) { return id < o.docID; });
    return {static_cast<size_t>(first - list.begin()), static_cast<size_t>(last - list.begin())};
}

// DocumentRange for documents asked in ascending order: the search starts
// at cursor (which then moves past the document), galloping forward.
std::pair<size_t, size_t> DocumentRangeFrom(const std::vector<CQIE::Occurrence>& list, int docID, size_t& cursor)
{
    if (cursor > list.size() || (cursor > 0 && list[cursor - 1].docID >= docID))
        cursor = 0; // not ascending after all
    size_t low = cursor;
    size_t step = 1;
    size_t high = low;
    while (high < list.size() && list[high].docID < docID) {
        low = high + 1;
        high += step;
        step *= 2;
    }
    high = std::min(high, list.size());
    const auto from = std::lower_bound(list.begin() + static_cast<long>(low), list.begin() + static_cast<long>(high),
                                       docID, [](const CQIE::Occurrence& o, int id) { return o.docID < id; });
    size_t first = static_cast<size_t>(from - list.begin());
    size_t last = first;
    while (last < list.size() && list[last].docID == docID)
        ++last;
    cursor = last;
    return {first, last};
}

float ProximityFactor(int distance)
{
    if (distance == 1)
        return 10.0f;
    if (distance <= 9)
        return 5.0f;
    if (distance <= 99)
        return 2.0f;
    return 1.0f;
}

// The rank normalisation: the best becomes 1, the others (r / best) ^ 0.25.
void Normalise(RankedDocs& results)
{
    if (results.empty() || results.front().rank == 0.0f)
        return;
    const float best = results.front().rank;
    for (Wimbrel::RankedDoc& doc : results)
        doc.rank = std::pow(doc.rank / best, kRankExponent);
}

// Words that exclude: a word with the excluded flag, or a word of a phrase
// that opens with the excluded-phrase flag.
std::vector<char> ExcludedWords(const std::vector<Wimbrel::SearchWord>& words)
{
    std::vector<char> excluded(words.size());
    bool inExcludedPhrase = false;
    for (size_t k = 0; k < words.size(); ++k) {
        if (Has(words[k], Flags::kExcludedPhraseStart))
            inExcludedPhrase = true;
        excluded[k] = inExcludedPhrase || Has(words[k], Flags::kExcluded);
        if (Has(words[k], Flags::kPhraseEnd))
            inExcludedPhrase = false;
    }
    return excluded;
}

// Running AND / AND NOT of result lists sorted by document. Exclusions that
// come before the first required list wait for it; with no required list the
// total stays empty.
class BooleanTotal {
public:
    void Add(RankedDocs& current, bool excluded)
    {
        if (excluded) {
            if (mStarted)
                CQIE::PerformBooleanOperation(mDocs, current, CQIE::kAndNot);
            else
                mExclusions.push_back(std::move(current));
        } else if (!mStarted) {
            mDocs.swap(current);
            mStarted = true;
            for (RankedDocs& exclusion : mExclusions)
                CQIE::PerformBooleanOperation(mDocs, exclusion, CQIE::kAndNot);
            mExclusions.clear();
        } else {
            CQIE::PerformBooleanOperation(mDocs, current, CQIE::kAnd);
        }
    }
    RankedDocs& Docs() { return mDocs; }

private:
    RankedDocs mDocs;
    bool mStarted = false;
    std::vector<RankedDocs> mExclusions;
};

} // namespace

void CQIE::PerformBooleanOperation(std::vector<RankedDoc>& a, std::vector<RankedDoc>& b, BooleanOperation op)
{
    RankedDocs out;
    out.reserve(op == kAnd ? std::min(a.size(), b.size()) : op == kAndNot ? a.size() : a.size() + b.size());
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].docID < b[j].docID) {
            if (op != kAnd)
                out.push_back(a[i]);
            ++i;
        } else if (b[j].docID < a[i].docID) {
            if (op == kOr)
                out.push_back(b[j]);
            ++j;
        } else {
            if (op == kAnd || op == kOr)
                out.push_back(RankedDoc{a[i].docID, a[i].rank + b[j].rank});
            ++i;
            ++j;
        }
    }
    if (op != kAnd)
        out.insert(out.end(), a.begin() + static_cast<long>(i), a.end());
    if (op == kOr)
        out.insert(out.end(), b.begin() + static_cast<long>(j), b.end());
    a.swap(out);
}

float CQIE::FieldWeight(const float* fieldWeights, int position) const
{
    const int field = position & mFieldMask;
    if (fieldWeights == nullptr)
        return 1.0f;
    return field < mFieldCount ? fieldWeights[field] : 0.0f;
}

bool CQIE::Search(const std::vector<SearchWord>& words, float* fieldWeights, bool sortByRank, bool includeUncommitted,
                  WimbrelProgress* progress, std::vector<RankedDoc>& results)
{
    return Locked(kWhenSearch, [&] {
        RequireOpen(kWhenSearch);
        SearchWordList(words, fieldWeights, sortByRank, includeUncommitted, progress, results, 0);
        SetLastActivityTime();
        return true;
    });
}

bool CQIE::Search(std::vector<Query>& queries, bool includeUncommitted, WimbrelProgress* progress,
                  std::vector<RankedDoc>& results)
{
    return Locked(kWhenSearch, [&] {
        RequireOpen(kWhenSearch);
        SearchSubQueries(queries, includeUncommitted, progress, results, 0);
        SetLastActivityTime();
        return true;
    });
}

void CQIE::SearchWordList(const std::vector<SearchWord>& words, const float* fieldWeights, bool sortByRank,
                          bool includeUncommitted, WimbrelProgress* progress, std::vector<RankedDoc>& results,
                          int depth)
{
    if (depth < kMaxSearchDepth) {
        std::vector<Query> queries;
        if (CQIEQuery::SplitExcludeQuoteQuery(words, fieldWeights, mFieldCount, queries) ||
            CQIEQuery::SplitOrQuotedStringQuery(words, fieldWeights, mFieldCount, queries)) {
            SearchSubQueries(queries, includeUncommitted, progress, results, depth + 1);
            return;
        }
    }
    const auto report = [&](int phase) {
        if (progress && !progress->SearchProgress(phase))
            Fail(kErrCancelled, kWhenSearch);
    };
    report(0);
    results.clear();
    const size_t count = words.size();
    const std::vector<char> excluded = ExcludedWords(words);
    if (std::all_of(excluded.begin(), excluded.end(), [](char e) { return e != 0; })) {
        report(2);
        return;
    }

    // Dictionary lookups: every matching word's map and ID.
    std::vector<std::vector<MapRef>> mapRefs(count);
    std::vector<std::vector<int>> wordIDs(count);
    unsigned char utf8[CQIEText::kMaxWordBytes + 1];
    for (size_t k = 0; k < count; ++k) {
        const SearchWord& word = words[k];
        CQIEText::WordToUTF8(word.word.data(), static_cast<unsigned>(word.word.size()), utf8);
        if (utf8[0] == 0)
            continue;
        FindWord(utf8, Has(word, Flags::kLeadingWildcard), Has(word, Flags::kTrailingWildcard), progress,
                 &mapRefs[k], &wordIDs[k]);
    }

    // An excluded word outside a phrase only removes documents: its
    // positions are never looked at (results never hold its documents).
    std::vector<char> documentsOnly(count);
    {
        bool open = false;
        for (size_t k = 0; k < count; ++k) {
            if (Has(words[k], Flags::kPhraseStart | Flags::kExcludedPhraseStart))
                open = true;
            documentsOnly[k] = !open && Has(words[k], Flags::kExcluded);
            if (Has(words[k], Flags::kPhraseEnd))
                open = false;
        }
    }
    Lists lists(count);
    GetOccurrences(mapRefs, fieldWeights, lists, &documentsOnly);
    if (includeUncommitted)
        GetTempOccurrences(wordIDs, fieldWeights, lists);

    // Boolean stage.
    // An excluded word only removes documents: its list gives them without scores.
    const auto score = [&](size_t k, bool documentsOnly) {
        RankedDocs scored;
        const std::vector<Occurrence>& list = lists[k];
        if (documentsOnly) {
            for (const Occurrence& o : list) {
                if (scored.empty() || scored.back().docID != o.docID)
                    scored.push_back(RankedDoc{o.docID, 0.0f});
            }
            return scored;
        }
        const float n = static_cast<float>(list.size());
        const float n2 = n * n;
        // The score of one occurrence in each field.
        std::vector<float> perField(static_cast<size_t>(mFieldMask) + 1);
        for (size_t f = 0; f < perField.size(); ++f)
            perField[f] = FieldWeight(fieldWeights, static_cast<int>(f)) / n2;
        RankedDoc* current = nullptr;
        for (const Occurrence& o : list) {
            const float s = perField[static_cast<size_t>(o.position & mFieldMask)];
            if (current != nullptr && current->docID == o.docID) {
                current->rank += s;
            } else {
                scored.push_back(RankedDoc{o.docID, s});
                current = &scored.back();
            }
        }
        return scored;
    };
    BooleanTotal combined;
    RankedDocs orGroup;
    bool inPhrase = false;
    for (size_t k = 0; k < count; ++k) {
        const SearchWord& word = words[k];
        if (Has(word, Flags::kPhraseStart | Flags::kExcludedPhraseStart))
            inPhrase = true;
        const bool phraseWord = inPhrase;
        if (Has(word, Flags::kPhraseEnd))
            inPhrase = false;
        if (phraseWord && Has(word, Flags::kExcluded))
            continue; // the phrase stage tests it
        const bool isExcluded = Has(word, Flags::kExcluded);
        const bool orWithPrevious = k > 0 && Has(word, Flags::kOrWithPrevious);
        const bool orWithNext = !isExcluded && k + 1 < count && Has(words[k + 1], Flags::kOrWithPrevious);
        RankedDocs current = score(k, isExcluded);
        if (orWithPrevious && !isExcluded) {
            PerformBooleanOperation(orGroup, current, kOr);
            current.swap(orGroup);
            orGroup.clear();
        }
        if (orWithNext) {
            orGroup.swap(current);
            continue;
        }
        combined.Add(current, isExcluded);
    }
    RankedDocs& total = combined.Docs();

    // Phrase stage.
    const int globalProximity = count > 0 ? words[0].globalProximity : -1;
    std::vector<CQIEQuery::QuotedString> phrases;
    CQIEQuery::ExtractQuotes(words, phrases, globalProximity >= 0);
    if (globalProximity >= 0) {
        // Under a proximity limit a plain required word is an item too, as
        // a one-word phrase; alternatives of an OR group are not.
        bool open = false;
        for (size_t k = 0; k < count; ++k) {
            const SearchWord& word = words[k];
            const bool opens = Has(word, Flags::kPhraseStart | Flags::kExcludedPhraseStart);
            if (!open && !opens && !excluded[k] && !Has(word, Flags::kOrWithPrevious) &&
                !(k + 1 < count && Has(words[k + 1], Flags::kOrWithPrevious)))
                phrases.push_back({static_cast<int>(k), static_cast<int>(k)});
            if (opens && !Has(word, Flags::kPhraseEnd))
                open = true;
            else if (Has(word, Flags::kPhraseEnd))
                open = false;
        }
        std::sort(phrases.begin(), phrases.end(),
                  [](const CQIEQuery::QuotedString& a, const CQIEQuery::QuotedString& b) { return a.first < b.first; });
    }
    if (!phrases.empty() && !total.empty()) {
        RankedDocs kept;
        std::vector<std::vector<int>> anchors(phrases.size());
        std::vector<size_t> cursors(count);
        std::vector<std::pair<size_t, size_t>> wordRanges;
        for (const RankedDoc& doc : total) {
            bool passes = true;
            for (size_t p = 0; p < phrases.size() && passes; ++p) {
                const CQIEQuery::QuotedString& phrase = phrases[p];
                anchors[p].clear();
                int anchor = phrase.first;
                while (anchor <= phrase.last && Has(words[static_cast<size_t>(anchor)], Flags::kExcluded))
                    ++anchor;
                if (anchor > phrase.last) {
                    passes = false;
                    break;
                }
                wordRanges.resize(static_cast<size_t>(phrase.last - phrase.first + 1));
                bool plain = globalProximity < 0 && words[static_cast<size_t>(phrase.first)].phraseProximity < 0;
                for (int k = phrase.first; k <= phrase.last; ++k) {
                    wordRanges[static_cast<size_t>(k - phrase.first)] =
                        DocumentRangeFrom(lists[static_cast<size_t>(k)], doc.docID, cursors[static_cast<size_t>(k)]);
                    plain = plain && !Has(words[static_cast<size_t>(k)], Flags::kExcluded);
                }
                if (plain) {
                    // Only whether it matches counts: try the word with the fewest
                    // occurrences in the document at its place in the phrase.
                    for (int k = phrase.first; k <= phrase.last; ++k) {
                        const auto& r = wordRanges[static_cast<size_t>(k - phrase.first)];
                        const auto& best = wordRanges[static_cast<size_t>(anchor - phrase.first)];
                        if (r.second - r.first < best.second - best.first)
                            anchor = k;
                    }
                }
                const std::vector<Occurrence>& list = lists[static_cast<size_t>(anchor)];
                const auto [from, to] = wordRanges[static_cast<size_t>(anchor - phrase.first)];
                for (size_t i = from; i < to; ++i) {
                    if (!SearchConsecutiveWordsIn(phrase.first, phrase.last, anchor, words, lists, wordRanges.data(),
                                                  list[i].position, doc.docID,
                                                  words[static_cast<size_t>(phrase.first)].phraseProximity))
                        continue;
                    anchors[p].push_back(list[i].position >> mFieldBits);
                    if (globalProximity < 0)
                        break;
                }
                passes = !anchors[p].empty();
            }
            if (passes && globalProximity >= 0 && phrases.size() >= 2) {
                for (size_t p = 0; p < phrases.size() && passes; ++p) {
                    for (size_t q = p + 1; q < phrases.size() && passes; ++q) {
                        const long long spanP = phrases[p].last - phrases[p].first;
                        const long long spanQ = phrases[q].last - phrases[q].first;
                        const std::vector<int>& later = anchors[q]; // ascending word numbers
                        bool close = false;
                        for (const int p1 : anchors[p]) {
                            // The nearest anchors on either side give the smallest gaps.
                            const auto at = std::lower_bound(later.begin(), later.end(), p1);
                            if (at != later.end()) {
                                const long long gap = *at == p1 ? -1 : static_cast<long long>(*at) - p1 - 1 - spanP;
                                close = gap <= globalProximity;
                            }
                            if (!close && at != later.begin()) {
                                const long long gap = static_cast<long long>(p1) - *(at - 1) - 1 - spanQ;
                                close = gap <= globalProximity;
                            }
                            if (close)
                                break;
                        }
                        passes = close;
                    }
                }
            }
            if (passes)
                kept.push_back(doc);
        }
        total.swap(kept);
    }

    if (count >= 2)
        IncreaseRankForProximityWords(words, fieldWeights, lists, total);

    SortDelDocsIfNeeded();
    const auto deletedEnd = mDeleted.ids.begin() + static_cast<long>(mDeleted.sortedCount);
    total.erase(std::remove_if(total.begin(), total.end(),
                               [&](const RankedDoc& d) {
                                   return std::binary_search(mDeleted.ids.begin(), deletedEnd, d.docID);
                               }),
                total.end());

    if (sortByRank) {
        std::reverse(total.begin(), total.end());
        std::stable_sort(total.begin(), total.end(), OrderRankedDocsByRank);
        Normalise(total);
    }
    results.swap(total);
    report(2);
}

bool CQIE::SearchConsecutiveWords(int first, int last, int anchorIndex, const std::vector<SearchWord>& words,
                                  const std::vector<std::vector<Occurrence>>& lists, int anchorPosition, int docID,
                                  int proximity)
{
    std::vector<std::pair<size_t, size_t>> ranges;
    for (int k = first; k <= last; ++k)
        ranges.push_back(DocumentRange(lists[static_cast<size_t>(k)], docID));
    return SearchConsecutiveWordsIn(first, last, anchorIndex, words, lists, ranges.data(), anchorPosition, docID,
                                    proximity);
}

bool CQIE::SearchConsecutiveWordsIn(int first, int last, int anchorIndex, const std::vector<SearchWord>& words,
                                    const std::vector<std::vector<Occurrence>>& lists,
                                    const std::pair<size_t, size_t>* ranges, int anchorPosition, int docID,
                                    int proximity)
{
    return Guard(kWhenPhrase, [&] {
        const long long anchor = anchorPosition >> mFieldBits;
        const int field = anchorPosition & mFieldMask;
        const long long limit = std::min(proximity, CQIEQuery::kMaxProximity);
        long long expected = anchor;
        for (int k = first; k <= last; ++k) {
            if (k == anchorIndex) {
                expected = anchor + 1;
                continue;
            }
            // Leading excluded words are each tested right before the phrase,
            // as trailing ones are right after it.
            if (k < anchorIndex)
                expected = anchor - 1;
            const std::vector<Occurrence>& all = lists[static_cast<size_t>(k)];
            // Only the document's own occurrences: a neighbour outside them
            // is in another document and matches nothing.
            const std::pair<size_t, size_t>& range = ranges[k - first];
            const std::span<const Occurrence> list(all.data() + range.first, range.second - range.first);
            const long long target = proximity < 0 ? expected : anchor;
            const auto at = std::lower_bound(list.begin(), list.end(), std::make_pair(docID, target),
                                             [&](const Occurrence& o, const std::pair<int, long long>& key) {
                                                 if (o.docID != key.first)
                                                     return o.docID < key.first;
                                                 return static_cast<long long>(o.position >> mFieldBits) < key.second;
                                             });
            const auto inDocAndField = [&](const Occurrence& o) {
                return o.docID == docID && (o.position & mFieldMask) == field;
            };
            bool found = false;
            if (proximity < 0) {
                found = at != list.end() && inDocAndField(*at) && (at->position >> mFieldBits) == expected;
            } else {
                found = at != list.end() && inDocAndField(*at) && (at->position >> mFieldBits) <= anchor + limit + 1;
                if (!found && at != list.begin()) {
                    const Occurrence& before = *(at - 1);
                    found = inDocAndField(before) && (before.position >> mFieldBits) >= anchor - limit - 1;
                }
            }
            const bool isExcluded = Has(words[static_cast<size_t>(k)], Flags::kExcluded);
            if (found && isExcluded)
                return false;
            if (found)
                ++expected;
            else if (!isExcluded)
                return false;
        }
        return true;
    });
}

void CQIE::IncreaseRankForProximityWords(const std::vector<SearchWord>& words, const float* fieldWeights,
                                         const std::vector<std::vector<Occurrence>>& lists,
                                         std::vector<RankedDoc>& results)
{
    if (words.size() < 2)
        return;
    const auto wordNumber = [&](const Occurrence& o) { return o.position >> mFieldBits; };
    // Results come by ascending ID: each list is walked forward once.
    std::vector<size_t> cursors(words.size());
    std::vector<std::pair<size_t, size_t>> ranges(words.size());
    // Each neighbour pair's bonus before its distance factor, for each field.
    const size_t fields = static_cast<size_t>(mFieldMask) + 1;
    std::vector<float> pairBonuses((words.size() - 1) * fields);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        const float nA = static_cast<float>(lists[i].size());
        const float nB = static_cast<float>(lists[i + 1].size());
        for (size_t f = 0; f < fields; ++f) {
            const float weight = FieldWeight(fieldWeights, static_cast<int>(f));
            pairBonuses[i * fields + f] = weight / (nA * nA) + weight / (nB * nB);
        }
    }
    for (RankedDoc& doc : results) {
        for (size_t k = 0; k < words.size(); ++k)
            ranges[k] = DocumentRangeFrom(lists[k], doc.docID, cursors[k]);
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            const std::vector<Occurrence>& listA = lists[i];
            const std::vector<Occurrence>& listB = lists[i + 1];
            const auto [fromA, toA] = ranges[i];
            const auto [fromB, toB] = ranges[i + 1];
            if (fromA == toA || fromB == toB)
                continue;
            size_t nearest = fromB; // first of word i + 1 at or after o, o ascending
            const float* pairBonus = &pairBonuses[i * fields];
            bool hasPrevious = false;
            size_t previousC = 0;
            int previousDistance = 0;
            float previousBonus = 0;
            for (size_t a = fromA; a < toA; ++a) {
                const Occurrence& o = listA[a];
                const int wo = wordNumber(o);
                size_t candidateFrom = fromB;
                size_t candidateTo = toB;
                if (toB - fromB > kProximityScanLimit) {
                    while (nearest < toB && wordNumber(listB[nearest]) < wo)
                        ++nearest;
                    const size_t atIndex = nearest;
                    candidateFrom = atIndex > fromB ? atIndex - 1 : atIndex;
                    candidateTo = std::min(atIndex + 1, toB);
                }
                int distance = kNoProximity;
                size_t best = toB;
                for (size_t c = candidateFrom; c < candidateTo; ++c) {
                    const Occurrence& candidate = listB[c];
                    int dist = kNoProximity;
                    if ((candidate.position & mFieldMask) == (o.position & mFieldMask)) {
                        const long long d = static_cast<long long>(wordNumber(candidate)) - wo;
                        const long long value = d >= 0 ? d : 1 - d;
                        dist = static_cast<int>(std::min<long long>(value, kNoProximity));
                    }
                    if (dist < distance) {
                        distance = dist;
                        best = c;
                    }
                }
                if (distance >= kNoProximity) {
                    hasPrevious = false;
                    continue;
                }
                const float bonus =
                    pairBonus[static_cast<size_t>(o.position & mFieldMask)] * ProximityFactor(distance);
                if (hasPrevious && previousC == best) {
                    if (distance < previousDistance) {
                        doc.rank += bonus - previousBonus;
                        previousDistance = distance;
                        previousBonus = bonus;
                    } else {
                        hasPrevious = false;
                    }
                    continue;
                }
                doc.rank += bonus;
                hasPrevious = true;
                previousC = best;
                previousDistance = distance;
                previousBonus = bonus;
            }
        }
    }
}

void CQIE::GetOccurrences(const std::vector<std::vector<MapRef>>& mapRefs, const float* fieldWeights,
                          std::vector<std::vector<Occurrence>>& lists, const std::vector<char>* documentsOnly)
{
    Locked(kWhenReadOccurrences, [&] {
        lists.assign(mapRefs.size(), {});
        std::vector<MapRefPattern> patterns;
        for (size_t k = 0; k < mapRefs.size(); ++k) {
            for (const MapRef& ref : mapRefs[k]) {
                if (ref.offset >= 0)
                    patterns.push_back(MapRefPattern{ref, static_cast<int32_t>(k)});
            }
        }
        std::sort(patterns.begin(), patterns.end(), OrderMapRefPatterns);
        std::vector<DataBlock> blocks;
        std::vector<std::pair<int32_t, int64_t>> chunks;
        for (const MapRefPattern& pattern : patterns) {
            ReadMapChunks(pattern.ref, chunks);
            for (const auto& [length, offset] : chunks)
                blocks.push_back(DataBlock{pattern.wordIndex, length, pattern.ref.set, offset});
        }
        std::sort(blocks.begin(), blocks.end(), OrderDataBlocks);
        // A pair takes at least two bytes.
        std::vector<size_t> expected(lists.size());
        for (const DataBlock& block : blocks)
            expected[static_cast<size_t>(block.wordIndex)] += static_cast<size_t>(std::max(block.length, 0)) / 2;
        for (size_t k = 0; k < lists.size(); ++k)
            if (documentsOnly == nullptr || (*documentsOnly)[k] == 0)
                lists[k].reserve(expected[k]);
        std::vector<unsigned char> bytes;
        // Each chunk decodes to a sorted run of its list.
        std::vector<std::vector<std::pair<size_t, size_t>>> runs(lists.size());
        std::vector<char> unordered(lists.size()); // some chunk's pairs out of order
        bool ascending = true;
        std::vector<Occurrence> scratch;
        for (const DataBlock& block : blocks) {
            OccurrenceSet& set = mSets[block.set];
            if (block.length < 0 || block.offset < 0 || block.offset + block.length > set.dataEnd)
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            bytes.resize(static_cast<size_t>(block.length));
            set.data->SetCursorPos(set.dataInfo.headerLength + block.offset, basic_binstream::kFromStart);
            set.data->Read(reinterpret_cast<char*>(bytes.data()), block.length, true);
            std::vector<Occurrence>& list = lists[static_cast<size_t>(block.wordIndex)];
            const size_t from = list.size();
            const bool onlyDocuments =
                documentsOnly != nullptr && (*documentsOnly)[static_cast<size_t>(block.wordIndex)] != 0;
            try {
                DecodeOccurrences(bytes.data(), bytes.size(), onlyDocuments ? scratch : list, &ascending);
            } catch (const std::length_error&) {
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            }
            if (onlyDocuments) {
                for (const Occurrence& o : scratch) {
                    if ((list.size() == from || list.back().docID != o.docID) &&
                        (!fieldWeights || FieldWeight(fieldWeights, o.position) != 0.0f))
                        list.push_back(o);
                }
                scratch.clear();
            }
            if (!ascending)
                unordered[static_cast<size_t>(block.wordIndex)] = 1;
            if (fieldWeights) {
                list.erase(std::remove_if(list.begin() + static_cast<long>(from), list.end(),
                                          [&](const Occurrence& o) { return FieldWeight(fieldWeights, o.position) == 0.0f; }),
                           list.end());
            }
            if (list.size() > from)
                runs[static_cast<size_t>(block.wordIndex)].emplace_back(from, list.size());
        }
        const int bits = mFieldBits;
        const auto order = [bits](const Occurrence& a, const Occurrence& b) {
            return a.docID != b.docID ? a.docID < b.docID : (a.position >> bits) < (b.position >> bits);
        };
        std::vector<Occurrence> joined;
        for (size_t k = 0; k < lists.size(); ++k) {
            std::vector<Occurrence>& list = lists[k];
            if (unordered[k]) {
                std::stable_sort(list.begin(), list.end(), order);
                continue;
            }
            // Runs in order themselves: the list is sorted when each run
            // starts after the one before it ends.
            bool sorted = true;
            for (size_t r = 1; r < runs[k].size() && sorted; ++r)
                sorted = !order(list[runs[k][r].first], list[runs[k][r - 1].second - 1]);
            if (sorted)
                continue;
            // Chunks merged out of document order: when the sorted runs do
            // not overlap, putting them in order sorts the list.
            std::vector<std::pair<size_t, size_t>>& parts = runs[k];
            std::sort(parts.begin(), parts.end(),
                      [&](const auto& a, const auto& b) { return order(list[a.first], list[b.first]); });
            bool apart = true;
            for (size_t r = 0; r < parts.size() && apart; ++r) {
                apart = r == 0 || order(list[parts[r - 1].second - 1], list[parts[r].first]);
            }
            if (!apart) {
                std::stable_sort(list.begin(), list.end(), order);
                continue;
            }
            joined.clear();
            joined.reserve(list.size());
            for (const auto& [from, to] : parts)
                joined.insert(joined.end(), list.begin() + static_cast<long>(from), list.begin() + static_cast<long>(to));
            list.swap(joined);
        }
    });
}

void CQIE::GetTempOccurrences(const std::vector<std::vector<int>>& wordIDs, const float* fieldWeights,
                              std::vector<std::vector<Occurrence>>& lists)
{
    Locked(kWhenReadOccurrences, [&] {
        if (wordIDs.size() != lists.size())
            Fail(kErrWordLists, kWhenReadOccurrences);
        Flush(true);
        std::unordered_map<int32_t, std::vector<size_t>> wanted;
        for (size_t k = 0; k < wordIDs.size(); ++k) {
            for (const int id : wordIDs[k])
                wanted[id].push_back(k);
        }
        if (wanted.empty())
            return;
        std::vector<size_t> committed(lists.size());
        for (size_t k = 0; k < lists.size(); ++k)
            committed[k] = lists[k].size();

        const long long header = mTempInfo.headerLength;
        std::vector<unsigned char> area;
        std::vector<Occurrence> decoded;
        int64_t position = 0;
        while (position < mTempDataSize) {
            const int32_t lengthField = CachedGet32(*mTemp, header + position);
            int32_t merged = mTempInfo.major >= 3 ? CachedGet32(*mTemp, header + position + 4) : 0;
            const int64_t end = mTempInfo.major < 2 ? lengthField : position + lengthField;
            const int64_t bodyStart = position + kTempBlockHeader;
            if (end < bodyStart || end > mTempDataSize)
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            // A running commit knows better what it has merged.
            if (mPartialCommitRunning) {
                for (const TempBlock& block : mCommit.blocks) {
                    if (block.bodyStart == bodyStart)
                        merged = block.merged;
                }
            }
            if (mTempInfo.major < 3 || merged < 0 || merged > end - bodyStart)
                merged = mTempInfo.major < 3 ? 0 : static_cast<int32_t>(end - bodyStart);
            area.resize(static_cast<size_t>(end - bodyStart - merged));
            if (!area.empty()) {
                mTemp->SetCursorPos(header + bodyStart + merged, basic_binstream::kFromStart);
                mTemp->Read(reinterpret_cast<char*>(area.data()), static_cast<long long>(area.size()), true);
            }
            size_t at = 0;
            while (at < area.size()) {
                unsigned int wordID = 0;
                unsigned int length = 0;
                const unsigned char a = BoundedUncompactLong(area.data() + at, area.size() - at, wordID);
                const unsigned char b =
                    a == 0 ? 0 : BoundedUncompactLong(area.data() + at + a, area.size() - at - a, length);
                if (b == 0 || length > area.size() - at - a - b)
                    Fail(kErrDamagedMap, kWhenReadOccurrences);
                const size_t body = at + a + b;
                at = body + length;
                const auto found = wanted.find(static_cast<int32_t>(wordID));
                if (found == wanted.end())
                    continue;
                decoded.clear();
                try {
                    DecodeOccurrences(area.data() + body, length, decoded);
                } catch (const std::length_error&) {
                    Fail(kErrDamagedMap, kWhenReadOccurrences);
                }
                for (const Occurrence& o : decoded) {
                    if (FieldWeight(fieldWeights, o.position) == 0.0f || IsDocRemoved(o.docID))
                        continue;
                    for (const size_t k : found->second)
                        lists[k].push_back(o);
                }
            }
            position = end;
        }
        const int bits = mFieldBits;
        const auto order = [bits](const Occurrence& a, const Occurrence& b) {
            return a.docID != b.docID ? a.docID < b.docID : (a.position >> bits) < (b.position >> bits);
        };
        for (size_t k = 0; k < lists.size(); ++k) {
            std::vector<Occurrence>& list = lists[k];
            const auto middle = list.begin() + static_cast<long>(committed[k]);
            std::stable_sort(middle, list.end(), order);
            std::inplace_merge(list.begin(), middle, list.end(), order);
        }
    });
}

void CQIE::SearchSubQueries(std::vector<Query>& queries, bool includeUncommitted, WimbrelProgress* progress,
                            std::vector<RankedDoc>& results, int depth)
{
    results.clear();
    const auto firstFlags = [](const Query& q) { return q.words.empty() ? 0u : q.words.front().flags; };

    // Sub-queries stay as given when a phrase is combined by OR with its
    // neighbour; otherwise plain ones with the same weights are put together.
    bool keepAsGiven = false;
    for (size_t i = 0; i < queries.size(); ++i) {
        const unsigned flags = firstFlags(queries[i]);
        const bool orWithNeighbour =
            (flags & Flags::kOrWithPrevious) || (i + 1 < queries.size() && (firstFlags(queries[i + 1]) & Flags::kOrWithPrevious));
        if ((flags & Flags::kPhraseStart) && orWithNeighbour)
            keepAsGiven = true;
    }
    std::vector<Query> work;
    if (keepAsGiven) {
        work = queries;
    } else {
        const auto mergeable = [](const Query& q) {
            return q.words.empty() ||
                   (!(q.words.front().flags & Flags::kExcludedPhraseStart) && q.words.front().globalProximity < 0);
        };
        for (const Query& q : queries) {
            bool merged = false;
            if (mergeable(q)) {
                for (Query& earlier : work) {
                    if (mergeable(earlier) && earlier.fieldWeights == q.fieldWeights) {
                        earlier.words.insert(earlier.words.end(), q.words.begin(), q.words.end());
                        merged = true;
                        break;
                    }
                }
            }
            if (!merged)
                work.push_back(q);
        }
    }
    work.erase(std::remove_if(work.begin(), work.end(), [](const Query& q) { return q.words.empty(); }), work.end());

    BooleanTotal combined;
    RankedDocs orGroup;
    std::vector<float> weights;
    for (size_t i = 0; i < work.size(); ++i) {
        std::vector<SearchWord> words = work[i].words;
        const bool orWithPrevious = (words.front().flags & Flags::kOrWithPrevious) != 0;
        words.front().flags &= ~Flags::kOrWithPrevious;
        const bool orWithNext = i + 1 < work.size() && (firstFlags(work[i + 1]) & Flags::kOrWithPrevious);

        BooleanOperation op = kAnd;
        if ((words.front().flags & Flags::kExcludedPhraseStart) && (words.back().flags & Flags::kPhraseEnd)) {
            words.front().flags = (words.front().flags & ~(Flags::kPhraseStart | Flags::kExcludedPhraseStart)) |
                                  Flags::kPhraseStart;
            op = kAndNot;
        } else if (std::all_of(words.begin(), words.end(),
                               [](const SearchWord& w) { return (w.flags & Flags::kExcluded) != 0; })) {
            for (size_t k = 0; k < words.size(); ++k) {
                words[k].flags &= ~Flags::kExcluded;
                if (k > 0)
                    words[k].flags |= Flags::kOrWithPrevious;
            }
            op = kAndNot;
        }

        // One weight per field: missing ones weigh 1.
        const float* fieldWeights = nullptr;
        if (!work[i].fieldWeights.empty()) {
            weights.assign(static_cast<size_t>(mFieldCount), 1.0f);
            std::copy_n(work[i].fieldWeights.begin(),
                        std::min(work[i].fieldWeights.size(), static_cast<size_t>(mFieldCount)), weights.begin());
            fieldWeights = weights.data();
        }
        RankedDocs current;
        SearchWordList(words, fieldWeights, false, includeUncommitted, progress, current, depth);
        std::sort(current.begin(), current.end(), OrderRankedDocsByID);

        if (orWithNext && !orWithPrevious) {
            orGroup.swap(current);
        } else if (orWithNext && orWithPrevious) {
            PerformBooleanOperation(orGroup, current, kOr);
        } else if (orWithPrevious) {
            PerformBooleanOperation(current, orGroup, kOr);
            orGroup.clear();
        }
        if (orWithNext)
            continue;
        combined.Add(current, op == kAndNot);
    }
    RankedDocs& total = combined.Docs();
    // Equal ranks: the higher document ID first, as in a word-list search.
    std::reverse(total.begin(), total.end());
    std::stable_sort(total.begin(), total.end(), OrderRankedDocsByRank);
    Normalise(total);
    results.swap(total);
}
