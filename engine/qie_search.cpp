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
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "engine/qie.h"
#include "engine/qie_io.h"
#include "engine/qie_pairs.h"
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
// Entries of a word this few bytes apart in .data are read together.
constexpr int64_t kReadGap = 512;
// A chunk whose bytes are not kept is read in parts of about this many
// bytes (to the file block's end): small enough to stay in the cache.
constexpr size_t kScanPartBytes = 64 << 10;
// A word read in parts copies aside up to this many bytes of the entries
// its scores read again (see DocumentPostings::aside).
constexpr size_t kAsideBytes = 64 << 10;
// Sums of a field's score added up to this many times are kept in a table;
// past it, every so many.
constexpr size_t kDenseSums = 4096;
constexpr size_t kFarSumsStep = 256;
// Kept bytes of a word this long get their memory in one call before they
// are read (below it, the heap's pages are mostly at hand already).
constexpr size_t kPrefaultFrom = 128 << 10;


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

// Counts below which BestBonusesOnly's factors come in whole numbers:
// every term then stays under 2^53.
constexpr size_t kWholeCounts = size_t{1} << 40;

// The most distance factors n occurrences of a word can earn beside m of
// the next. Words of one map (distinct) hold each place once; an
// occurrence with a bonus has its own place, at most 1, 18, 198 and 1998
// places lie within distance 1, 9, 99 and 999 of one neighbour, none
// beyond.
template <class T>
T DistanceFactors(T n, T m, bool distinct)
{
    if (!distinct)
        return T(10) * n;
    const T near1 = std::min(n, m);
    const T near9 = std::min(n, T(18) * m);
    const T near99 = std::min(n, T(198) * m);
    const T near999 = std::min(n, T(1998) * m);
    return T(10) * near1 + T(5) * (near9 - near1) + T(2) * (near99 - near9) + (near999 - near99);
}

// With the kept occurrences of both words in one field, each at a position
// of its own, a word's occurrences in one entry come in ascending order,
// and each takes the nearest of the next word's (ascending too) in a way
// that never goes back. Those nearest one neighbour c form a run whose
// distances fall, then rise (before c, after c). The falling part
// collapses into one bonus (at most 10); of the rising part after it only
// every second earns, the t-th of them at a distance of 2t + 1 or more: at
// most 4 at 5, 45 at 2, 450 at 1, each taking two occurrences. So n
// occurrences beside m earn at most RunFactors(n, m). Term by term it is
// never above DistanceFactors(n, m, true): the first min(n, m) earn 10 in
// both, and of the others each earns per occurrence at most 2.5 (the first
// 8m), 1 (the next 90m), 0.5 (the next 900m), against 5 (17m), 2 (180m),
// 1 (1800m).
template <class T>
T RunFactors(T n, T m)
{
    const T first = std::min(n, m);
    T pairs;
    if constexpr (std::is_floating_point_v<T>)
        pairs = std::floor((n - first) / 2.0);
    else
        pairs = (n - first) / 2;
    const T at5 = std::min(pairs, T(4) * m);
    const T at2 = std::min(pairs - at5, T(45) * m);
    const T at1 = std::min(pairs - at5 - at2, T(450) * m);
    return T(10) * first + T(5) * at5 + T(2) * at2 + at1;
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

// Results by ascending ID put best first; equal ranks: the higher ID first.
// With top > 0 only the first top are put in order.
void OrderByRank(RankedDocs& docs, size_t top)
{
    if (std::any_of(docs.begin(), docs.end(), [](const Wimbrel::RankedDoc& d) { return std::isnan(d.rank); })) {
        // No strict order: as ever, a stable sort of the reversed list.
        std::reverse(docs.begin(), docs.end());
        std::stable_sort(docs.begin(), docs.end(), CQIE::OrderRankedDocsByRank);
        return;
    }
    // IDs are unique: this order is total and gives the stable sort's result.
    const auto better = [](const Wimbrel::RankedDoc& a, const Wimbrel::RankedDoc& b) {
        return a.rank > b.rank || (a.rank == b.rank && a.docID > b.docID);
    };
    if (top > 0 && top < docs.size())
        std::partial_sort(docs.begin(), docs.begin() + static_cast<long>(top), docs.end(), better);
    else
        std::sort(docs.begin(), docs.end(), better);
}

// The rank normalisation: the best becomes 1, the others (r / best) ^ 0.25.
// With top > 0 only the first top are normalised (the others keep their raw
// ranks: out of order, they are not shown).
void Normalise(RankedDocs& results, size_t top = 0)
{
    if (results.empty() || results.front().rank == 0.0f)
        return;
    const float best = results.front().rank;
    const size_t count = top > 0 ? std::min(top, results.size()) : results.size();
    for (size_t i = 0; i < count; ++i)
        results[i].rank = std::pow(results[i].rank / best, kRankExponent);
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
    // A required list was added (exclusions apply at once since): a later
    // required list may be ANDed into Docs() directly.
    bool Started() const { return mStarted; }

private:
    RankedDocs mDocs;
    bool mStarted = false;
    std::vector<RankedDocs> mExclusions;
};

// Keeps the documents of docs that within holds (both by ascending ID).
void KeepOnly(RankedDocs& docs, const RankedDocs& within)
{
    size_t left = 0;
    size_t j = 0;
    for (const Wimbrel::RankedDoc& doc : docs) {
        while (j < within.size() && within[j].docID < doc.docID)
            ++j;
        if (j < within.size() && within[j].docID == doc.docID)
            docs[left++] = doc;
    }
    docs.resize(left);
}

// Sorts list made of sorted runs (ascending ranges of it, together all of
// it) as std::stable_sort would: runs that already follow each other are
// joined, then neighbours are merged pairwise, the left one first where
// elements are equal, until one run is left. buffer is scratch.
template <class T, class Order>
void MergeRuns(std::vector<T>& list, std::vector<std::pair<size_t, size_t>>& runs, std::vector<T>& buffer,
               const Order& order)
{
    size_t kept = 0;
    size_t covered = 0;
    for (const auto& [from, to] : runs)
        covered = from == covered && to >= from ? to : list.size() + 1;
    if (covered != list.size()) {
        std::stable_sort(list.begin(), list.end(), order);
        return;
    }
    for (size_t r = 0; r < runs.size(); ++r) {
        if (runs[r].first == runs[r].second)
            continue;
        if (kept > 0 && !order(list[runs[r].first], list[runs[kept - 1].second - 1]))
            runs[kept - 1].second = runs[r].second;
        else
            runs[kept++] = runs[r];
    }
    runs.resize(kept);
    buffer.resize(list.size());
    while (runs.size() > 1) {
        size_t joined = 0;
        for (size_t r = 0; r < runs.size(); r += 2) {
            const auto [from, middle] = runs[r];
            const size_t to = r + 1 < runs.size() ? runs[r + 1].second : middle;
            std::merge(std::make_move_iterator(list.begin() + static_cast<long>(from)),
                       std::make_move_iterator(list.begin() + static_cast<long>(middle)),
                       std::make_move_iterator(list.begin() + static_cast<long>(middle)),
                       std::make_move_iterator(list.begin() + static_cast<long>(to)),
                       buffer.begin() + static_cast<long>(from), order);
            runs[joined++] = {from, to};
        }
        runs.resize(joined);
        list.swap(buffer);
    }
}

} // namespace

// The buffers of one BestBonusesOnly and one AddNeighbourBonuses call.
struct CQIE::BonusBuffers {
    // BestBonusesOnly's
    std::vector<double> perOccurrence, inField, pairBound, pairAdditions, batchBound, batchAdditions;
    std::vector<size_t> listCursors, batch, batchFirstEntry;
    ScratchVector<size_t> firstEntry; // each written before read
    struct WordCursor {
        bool postings = false; // the word comes as postings, else as its list
        // With positions kept: its entries [begin, end), from a document on at at.
        const DocumentPostings::Entry* begin = nullptr;
        const DocumentPostings::Entry* at = nullptr;
        const DocumentPostings::Entry* end = nullptr;
    };
    std::vector<WordCursor> wordCursors;
    struct Bounded {
        double bound; // of results[d]
        size_t d;
    };
    ScratchVector<Bounded> order; // each written before read
    std::vector<Bounded> rest;
    std::vector<float> highest; // a heap of the top highest ranks
    RankedDocs best, part;
    // AddNeighbourBonuses'
    std::vector<float> pairBonuses;
    std::vector<std::vector<size_t>> wanted;
    std::vector<std::vector<const unsigned char*>> bytes;
    std::vector<ScratchVector<unsigned char>> buffers;
    std::vector<std::pair<size_t, uint64_t>> views;
    std::vector<size_t> cursors, wordsInDoc;
    std::vector<std::pair<size_t, size_t>> ranges;
    std::vector<ScratchVector<int32_t>> all;
    std::vector<int> fieldOf;
    std::vector<int32_t> near;
    struct Done {
        uint32_t before; // the rank's bits without the bonuses
        float after;
        bool ranked; // after and its ranks after each pair are known
        size_t aloneOf; // the pair whose bonus alone (from 0) is alone; 0: none
        float alone;
    };
    std::vector<Done> done;                             // the last few documents done
    std::vector<std::pair<size_t, size_t>> doneRanges; // theirs, count a document
    std::vector<float> doneRanks; // theirs after each pair, count - 1 a document
    std::vector<float> ranksNow;  // the document's so far, as doneRanks
    ScratchVector<uint64_t> wordsOfB;
    ScratchVector<uint32_t> nearestFound;
    std::vector<double> bound;

    // Bytes held by all the buffers.
    size_t Held() const
    {
        const auto bytesOf = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
        const auto bytesOfEach = [&](const auto& vs) {
            size_t bytes = bytesOf(vs);
            for (const auto& v : vs)
                bytes += bytesOf(v);
            return bytes;
        };
        return bytesOf(perOccurrence) + bytesOf(inField) + bytesOf(pairBound) + bytesOf(pairAdditions) +
               bytesOf(batchBound) + bytesOf(batchAdditions) + bytesOf(listCursors) + bytesOf(batch) +
               bytesOf(batchFirstEntry) + bytesOf(firstEntry) + bytesOf(wordCursors) + bytesOf(order) +
               bytesOf(rest) + bytesOf(highest) + bytesOf(best) + bytesOf(part) + bytesOf(pairBonuses) +
               bytesOfEach(wanted) + bytesOfEach(bytes) + bytesOfEach(buffers) + bytesOf(views) + bytesOf(cursors) +
               bytesOf(wordsInDoc) + bytesOf(ranges) + bytesOfEach(all) + bytesOf(fieldOf) + bytesOf(near) +
               bytesOf(done) + bytesOf(doneRanges) + bytesOf(doneRanks) + bytesOf(ranksNow) + bytesOf(wordsOfB) + bytesOf(nearestFound) + bytesOf(bound);
    }
};

void CQIE::BonusBuffersFree::operator()(BonusBuffers* buffers) const
{
    delete buffers;
}

// A free BonusBuffers (a new one when none is), put back when done.
class CQIE::BorrowedBonusBuffers {
public:
    explicit BorrowedBonusBuffers(CQIE& engine) : mEngine(engine)
    {
        if (engine.mBonusBuffers.empty()) {
            mBuffers.reset(new BonusBuffers);
        } else {
            mBuffers = std::move(engine.mBonusBuffers.back());
            engine.mBonusBuffers.pop_back();
        }
    }
    ~BorrowedBonusBuffers()
    {
        // Kept while all the free ones stay within kBonusBytesKept: fresh
        // pages for a long document's positions cost more than its walk.
        size_t held = mBuffers->Held();
        for (const BonusBuffersPtr& kept : mEngine.mBonusBuffers)
            held += kept->Held();
        if (held > kBonusBytesKept)
            *mBuffers = BonusBuffers{};
        try {
            mEngine.mBonusBuffers.push_back(std::move(mBuffers));
        } catch (...) {
            // Not kept: the next search makes new ones.
        }
    }
    BorrowedBonusBuffers(const BorrowedBonusBuffers&) = delete;
    BorrowedBonusBuffers& operator=(const BorrowedBonusBuffers&) = delete;
    BonusBuffers& operator*() const { return *mBuffers; }

private:
    CQIE& mEngine;
    BonusBuffersPtr mBuffers;
};

size_t CQIE::DocumentEntries(const DocumentPostings& postings, int32_t docID, size_t& cursor, size_t& to)
{
    const std::vector<DocumentPostings::Entry>& entries = postings.Entries();
    if (cursor > entries.size() || (cursor > 0 && entries[cursor - 1].docID >= docID))
        cursor = 0; // not ascending after all
    // Galloping: few documents may be asked of many entries.
    size_t low = cursor;
    size_t step = 1;
    size_t high = low;
    while (high < entries.size() && entries[high].docID < docID) {
        low = high + 1;
        high += step;
        step *= 2;
    }
    high = std::min(high, entries.size());
    const size_t from = static_cast<size_t>(
        std::lower_bound(entries.begin() + static_cast<long>(low), entries.begin() + static_cast<long>(high), docID,
                         [](const DocumentPostings::Entry& x, int id) { return x.docID < id; }) -
        entries.begin());
    to = from;
    while (to < entries.size() && entries[to].docID == docID)
        ++to;
    cursor = to;
    return from;
}

// Bytes [begin, end) of an entry of a document list kept in the data file,
// read into scratch.
const unsigned char* CQIE::ReadSharedEntry(const DocumentPostings& postings, const DocumentPostings::Entry& entry,
                                           uint32_t begin, uint32_t end, std::vector<unsigned char>& scratch)
{
    const OccurrenceSet& set = mSets[postings.set];
    if (entry.fileOffset < 0 || entry.fileOffset + entry.length > set.dataEnd)
        Fail(kErrDamagedMap, kWhenReadOccurrences);
    if (scratch.size() < end - begin)
        scratch.resize(end - begin);
    set.data->SetCursorPos(set.dataInfo.headerLength + entry.fileOffset + begin, basic_binstream::kFromStart);
    set.data->Read(reinterpret_cast<char*>(scratch.data()), end - begin, true);
    return scratch.data();
}

bool CQIE::HasPosition(const DocumentPostings& postings, size_t from, size_t to, int32_t position,
                       std::vector<unsigned char>& scratch)
{
    const std::vector<DocumentPostings::Entry>& entries = postings.Entries();
    const std::vector<DocumentPostings::Skip>& skips = postings.Skips();
    for (size_t e = from; e < to; ++e) {
        const DocumentPostings::Entry& entry = entries[e];
        // Positions ascend in an entry: start after the last skip point
        // below the position, stop at the next one.
        const size_t count = entry.pairs == 0 ? 0 : (entry.pairs - 1) / DocumentPostings::kSkipPairs;
        if (entry.skips > skips.size() || count > skips.size() - entry.skips)
            Fail(kErrDamagedMap, kWhenReadOccurrences);
        const auto first = skips.begin() + static_cast<long>(entry.skips);
        const auto after = std::lower_bound(first, first + static_cast<long>(count), position,
                                            [](const DocumentPostings::Skip& s, int32_t p) { return s.position < p; });
        uint32_t pair = 0;
        uint32_t begin = 0;
        int32_t at = 0;
        if (after != first) {
            pair = (after - 1)->pair;
            begin = (after - 1)->offset;
            at = (after - 1)->position;
        }
        const uint32_t lastPair = after != first + static_cast<long>(count) ? after->pair : entry.pairs;
        const uint32_t end = after != first + static_cast<long>(count) ? after->offset : entry.length;
        if (begin > end || end > entry.length)
            Fail(kErrDamagedMap, kWhenReadOccurrences);
        const unsigned char* base = postings.shared ? ReadSharedEntry(postings, entry, begin, end, scratch)
                                                    : postings.Bytes().data() + entry.offset + begin;
        size_t offset = 0;
        for (; pair < lastPair; ++pair) {
            unsigned int docDelta = 0;
            unsigned int positionDelta = 0;
            const size_t length = NextPair(base, offset, end - begin, docDelta, positionDelta);
            if (length == 0)
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            offset += length;
            at = pair == 0 ? static_cast<int32_t>(positionDelta)
                           : static_cast<int32_t>(static_cast<uint32_t>(at) + positionDelta);
            if (at >= position)
                break;
        }
        if (pair < lastPair && at == position)
            return true;
    }
    return false;
}

template <class Visit>
bool CQIE::VisitDocumentPositions(const DocumentPostings& postings, size_t from, size_t to, const float* fieldWeights,
                                  std::vector<unsigned char>& scratch, Visit&& visit)
{
    const std::vector<DocumentPostings::Entry>& entries = postings.Entries();
    for (size_t e = from; e < to; ++e) {
        const DocumentPostings::Entry& entry = entries[e];
        const unsigned char* base = nullptr;
        size_t at = 0;
        size_t end = 0;
        if (postings.shared || postings.Bytes().empty()) { // bytes not kept: copied aside, or from the file
            const unsigned char* copied = postings.shared ? nullptr : postings.CopiedAside(entry);
            base = copied ? copied : ReadSharedEntry(postings, entry, 0, entry.length, scratch);
            end = entry.length;
        } else {
            base = postings.Bytes().data();
            at = entry.offset;
            end = postings.Bytes().size();
        }
        int32_t position = 0;
        for (uint32_t i = 0; i < entry.pairs; ++i) {
            unsigned int docDelta = 0;
            unsigned int positionDelta = 0;
            // The scan checked every pair: each ends inside the bytes.
            at += NextPair(base, at, end, docDelta, positionDelta);
            position = i == 0 ? static_cast<int32_t>(positionDelta)
                              : static_cast<int32_t>(static_cast<uint32_t>(position) + positionDelta);
            if ((fieldWeights == nullptr || FieldWeight(fieldWeights, position) != 0.0f) && !visit(position))
                return false;
        }
    }
    return true;
}

void CQIE::PerformBooleanOperation(std::vector<RankedDoc>& a, std::vector<RankedDoc>& b, BooleanOperation op)
{
    // Written through a pointer into room for the most there can be: no
    // test of the room per document.
    RankedDocs out(op == kAnd ? std::min(a.size(), b.size()) : op == kAndNot ? a.size() : a.size() + b.size());
    RankedDoc* to = out.data();
    const auto merge = [&]<BooleanOperation kOp>() {
        const RankedDoc* x = a.data();
        const RankedDoc* y = b.data();
        const RankedDoc* const xEnd = x + a.size();
        const RankedDoc* const yEnd = y + b.size();
        while (x != xEnd && y != yEnd) {
            if (x->docID < y->docID) {
                if constexpr (kOp != kAnd)
                    *to++ = *x;
                ++x;
            } else if (y->docID < x->docID) {
                if constexpr (kOp == kOr)
                    *to++ = *y;
                ++y;
            } else {
                if constexpr (kOp == kAnd || kOp == kOr)
                    *to++ = RankedDoc{x->docID, x->rank + y->rank};
                ++x;
                ++y;
            }
        }
        if constexpr (kOp != kAnd)
            to = std::copy(x, xEnd, to);
        if constexpr (kOp == kOr)
            to = std::copy(y, yEnd, to);
    };
    if (op == kAnd)
        merge.template operator()<kAnd>();
    else if (op == kOr)
        merge.template operator()<kOr>();
    else
        merge.template operator()<kAndNot>();
    out.resize(static_cast<size_t>(to - out.data()));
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
                  std::vector<RankedDoc>& results, size_t top)
{
    return Locked(kWhenSearch, [&] {
        RequireOpen(kWhenSearch);
        SearchSubQueries(queries, includeUncommitted, progress, results, 0, top);
        SetLastActivityTime();
        return true;
    });
}

void CQIE::SearchWordList(const std::vector<SearchWord>& words, const float* fieldWeights, bool sortByRank,
                          bool includeUncommitted, WimbrelProgress* progress, std::vector<RankedDoc>& results,
                          int depth, size_t top, const std::vector<RankedDoc>* within)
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
    if (std::all_of(excluded.begin(), excluded.end(), [](char e) { return e != 0; }) ||
        (within != nullptr && within->empty())) {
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
    // Without uncommitted occurrences, words come as postings: positions
    // are decoded after the boolean stage, for the documents left.
    // Positions count for phrases, proximity limits and neighbour bonuses
    // (of neighbouring words that are not documents-only).
    bool neighbours = false;
    for (size_t k = 0; k + 1 < count; ++k)
        neighbours = neighbours || (!documentsOnly[k] && !documentsOnly[k + 1]);
    const bool positionsNeeded =
        (neighbours && within == nullptr) || words[0].globalProximity >= 0 ||
        std::any_of(words.begin(), words.end(),
                    [](const SearchWord& w) { return Has(w, Flags::kPhraseStart | Flags::kExcludedPhraseStart); });
    // A word with occurrences not yet merged may come as postings as the
    // others do, those occurrences as entries of their own: entries without
    // bytes where its positions are never read (its documents only, or with
    // fields of even weights a score that counts them alone), else pairs
    // encoded after its bytes (when its occurrences ascend in each
    // document, as added; a lone word scored by fields of uneven weights
    // keeps its bytes for them). Else it comes as a list, those
    // occurrences merged into it.
    std::vector<std::vector<Occurrence>> pending(includeUncommitted ? count : 0);
    if (includeUncommitted)
        GetTempOccurrences(wordIDs, fieldWeights, pending);
    bool evenWeights = true;
    float weight = 0.0f;
    for (int f = 0; f <= mFieldMask; ++f) {
        const float w = FieldWeight(fieldWeights, f);
        if (w == 0.0f)
            continue;
        evenWeights = evenWeights && (weight == 0.0f || w == weight);
        weight = w;
    }
    std::vector<char> pendingAsPostings(pending.size());
    std::vector<char> pairsForFields(pending.size());
    for (size_t k = 0; k < pending.size(); ++k) {
        const std::vector<Occurrence>& own = pending[k];
        bool ascending = true;
        for (size_t o = 1; o < own.size() && ascending; ++o)
            ascending = own[o].docID > own[o - 1].docID ||
                        (own[o].docID == own[o - 1].docID && own[o].position > own[o - 1].position);
        pairsForFields[k] = count == 1 && within == nullptr && !positionsNeeded && !evenWeights && !documentsOnly[k] &&
                            ascending;
        pendingAsPostings[k] = !own.empty() && !mPendingWordsAsLists &&
                               (documentsOnly[k] || pairsForFields[k] || (positionsNeeded ? ascending : evenWeights));
    }
    // Entries of a word are left out only where no word has uncommitted
    // occurrences (the documents of those are not among the ones read).
    const bool nonePending =
        std::all_of(pending.begin(), pending.end(), [](const std::vector<Occurrence>& own) { return own.empty(); });
    // Phrases and proximity limits look positions up by place.
    const bool lookups = words[0].globalProximity >= 0 ||
                         std::any_of(words.begin(), words.end(), [](const SearchWord& w) {
                             return Has(w, Flags::kPhraseStart | Flags::kExcludedPhraseStart);
                         });
    std::vector<DocumentPostings> postings(count);
    for (size_t k = 0; k < postings.size(); ++k) {
        postings[k].narrows = nonePending;
        postings[k].wanted = pending.empty() || pending[k].empty() || pendingAsPostings[k];
        postings[k].keepsPositions = positionsNeeded || (k < pending.size() && pendingAsPostings[k] && pairsForFields[k]);
        postings[k].lookups = lookups;
        postings[k].required = !excluded[k] && !Has(words[k], Flags::kOrWithPrevious) &&
                               !(k + 1 < count && Has(words[k + 1], Flags::kOrWithPrevious));
    }
    GetOccurrences(mapRefs, fieldWeights, lists, &documentsOnly, &postings);
    // Views whose lists a commit or merge replaced go first.
    DropPendingViewsOfGoneLists();
    for (size_t k = 0; k < pending.size(); ++k) {
        DocumentPostings& words = postings[k];
        if (!pendingAsPostings[k] || !words.used)
            continue;
        if ((words.keepsBytes && words.shared) || (pairsForFields[k] && !words.keepsBytes)) {
            // A list kept without its bytes (too large to keep them), or
            // pairs wanted without them: positions from the file, the word
            // as its list.
            RankedDocs documents;
            for (const DocumentPostings::Entry& entry : words.Entries())
                if (documents.empty() || documents.back().docID != entry.docID)
                    documents.push_back(RankedDoc{entry.docID, 0.0f});
            DecodePositions(words, documents, fieldWeights, lists[k]);
            words.used = false;
            continue;
        }
        if (words.keepsBytes)
            AddPendingPairs(words, pending[k]);
        else
            AddPendingEntries(words, pending[k]);
        std::vector<Occurrence>().swap(pending[k]);
    }
    MergePendingOccurrences(pending, lists);
    const auto asPostings = [&](size_t k) { return k < postings.size() && postings[k].used; };
    std::vector<size_t> counts(count);
    for (size_t k = 0; k < count; ++k)
        counts[k] = asPostings(k) ? postings[k].kept : lists[k].size();

    // Boolean stage.
    // An excluded word only removes documents: its list gives them without scores.
    // andWith: the documents so far, kept where the word's list holds them
    // with its score added (as PerformBooleanOperation's AND would).
    std::vector<float> perField;
    std::vector<std::vector<float>> fieldSums; // of each field, as sums below
    std::vector<std::vector<float>> fieldFarSums; // of each field, past fieldSums (see copiesSum)
    std::vector<unsigned char> byteScratch;
    const auto score = [&](size_t k, bool documentsOnly, RankedDocs* andWith = nullptr) {
        RankedDocs scored;
        if (asPostings(k)) {
            const DocumentPostings& words = postings[k];
            const std::vector<DocumentPostings::Entry>& entries = words.Entries();
            // Every weighing field weighs the same: a document's score is
            // its count of that one score, added up one by one.
            const float n = static_cast<float>(words.kept);
            const float n2 = n * n;
            float s = 0.0f;
            for (int f = 0; f <= mFieldMask && s == 0.0f; ++f)
                s = FieldWeight(fieldWeights, f) / n2;
            std::vector<float>& sums = ScoreSums(s); // sums[c]: c scores added
            // Weighing fields of uneven weights: a document's entries all in
            // one field score as c of that field's score; the others add
            // their pairs' scores in stored order, as a list would.
            bool even = true;
            for (int f = 0; f <= mFieldMask; ++f) {
                const float w = FieldWeight(fieldWeights, f) / n2;
                even = even && (w == 0.0f || w == s);
            }
            if (!even && !documentsOnly) {
                perField.resize(static_cast<size_t>(mFieldMask) + 1);
                fieldSums.resize(perField.size());
                for (std::vector<float>& own : fieldSums)
                    own.assign(1, 0.0f);
                fieldFarSums.assign(perField.size(), {});
                for (size_t f = 0; f < perField.size(); ++f)
                    perField[f] = FieldWeight(fieldWeights, static_cast<int>(f)) / n2;
            }
            // c scores of field f added one by one: from a table up to
            // kDenseSums, past it from the sum every kFarSumsStep scores (a
            // document of many occurrences makes no table as long).
            const auto copiesSum = [&](size_t f, size_t c) {
                std::vector<float>& own = fieldSums[f];
                const float add = perField[f];
                const size_t dense = std::min(c, kDenseSums - 1);
                while (own.size() <= dense)
                    own.push_back(own.size() == 1 ? add : own.back() + add);
                if (c < kDenseSums)
                    return own[c];
                // far[j]: kDenseSums - 1 + j * kFarSumsStep scores.
                std::vector<float>& far = fieldFarSums[f];
                const size_t j = (c - (kDenseSums - 1)) / kFarSumsStep;
                if (far.empty())
                    far.push_back(own.back());
                while (far.size() <= j) {
                    float sum = far.back();
                    for (size_t k = 0; k < kFarSumsStep; ++k)
                        sum = sum + add;
                    far.push_back(sum);
                }
                float sum = far[j];
                for (size_t n = kDenseSums - 1 + j * kFarSumsStep; n < c; ++n)
                    sum = sum + add;
                return sum;
            };
            // The score of the document of entries [from, to), c of its pairs kept.
            const auto docScore = [&](size_t from, size_t to, size_t c) __attribute__((always_inline)) {
                if (even) {
                    while (sums.size() <= c)
                        sums.push_back(sums.size() == 1 ? s : sums.back() + s);
                    return sums[c];
                }
                const int32_t field = entries[from].field;
                bool oneField = field != DocumentPostings::kNoField;
                for (size_t e = from + 1; e < to && oneField; ++e)
                    oneField = entries[e].field == field;
                if (oneField) {
                    const size_t f = static_cast<size_t>(field);
                    return c < fieldSums[f].size() ? fieldSums[f][c] : copiesSum(f, c);
                }
                float rank = 0.0f;
                bool started = false;
                VisitDocumentPositions(words, from, to, fieldWeights, byteScratch, [&](int32_t position) {
                    const float add = perField[static_cast<size_t>(position & mFieldMask)];
                    rank = started ? rank + add : add;
                    started = true;
                    return true;
                });
                return rank;
            };
            if (andWith != nullptr) {
                // Both by ascending ID: the same merge, a document's entries
                // counted only when it comes up.
                RankedDocs& a = *andWith;
                size_t left = 0;
                size_t i = 0;
                for (size_t e = 0; i < a.size() && e < entries.size();) {
                    const int32_t doc = entries[e].docID;
                    if (a[i].docID < doc) {
                        ++i;
                        continue;
                    }
                    size_t c = 0;
                    const size_t from = e;
                    for (; e < entries.size() && entries[e].docID == doc; ++e)
                        c += entries[e].kept;
                    if (doc < a[i].docID)
                        continue;
                    a[left++] = RankedDoc{doc, a[i].rank + docScore(from, e, c)};
                    ++i;
                }
                a.resize(left);
                return scored;
            }
            // A document at most per entry, written through a pointer; the
            // entries read through locals (no write reloads them).
            scored.resize(entries.size());
            RankedDoc* to = scored.data();
            const DocumentPostings::Entry* const entry = entries.data();
            const size_t entryCount = entries.size();
            for (size_t e = 0; e < entryCount;) {
                const int32_t doc = entry[e].docID;
                size_t c = 0;
                const size_t from = e;
                for (; e < entryCount && entry[e].docID == doc; ++e)
                    c += entry[e].kept;
                *to++ = RankedDoc{doc, documentsOnly ? 0.0f : docScore(from, e, c)};
            }
            scored.resize(static_cast<size_t>(to - scored.data()));
            return scored;
        }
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
        if (!isExcluded && !orWithPrevious && !orWithNext && combined.Started() && asPostings(k)) {
            score(k, false, &combined.Docs()); // ANDed in place
            continue;
        }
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
    if (within != nullptr)
        KeepOnly(total, *within);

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
    // With top asked, positions are read document by document for the
    // phrase tests, and decoded for neighbour bonuses only for the
    // documents that may reach the top.
    const bool onlyBonuses = top > 0 && count >= 2 && total.size() > top;
    // Positions of the documents left, for phrases and neighbour bonuses;
    // a documents-only word has none of them.
    if (!total.empty() && positionsNeeded && !onlyBonuses && within == nullptr) {
        for (size_t k = 0; k < count; ++k) {
            if (asPostings(k) && postings[k].keepsPositions)
                DecodePositions(postings[k], total, fieldWeights, lists[k]);
        }
    }
    if (!phrases.empty() && !total.empty()) {
        RankedDocs kept;
        std::vector<std::vector<int>> anchors(phrases.size());
        std::vector<size_t> cursors(count); // into lists, or into entries when read here
        // For each word of a phrase: its range of occurrences in lists, or of
        // entries when its positions are read here, document by document;
        // sizes: its occurrences in the document.
        std::vector<std::pair<size_t, size_t>> wordRanges;
        std::vector<size_t> sizes;
        const auto readHere = [&](size_t k) {
            return (onlyBonuses || within != nullptr) && asPostings(k) && postings[k].keepsPositions;
        };
        bool readAny = false;
        for (size_t k = 0; k < count; ++k)
            readAny = readAny || readHere(k);
        Lists own(readAny ? count : 0);
        std::vector<unsigned char> scratch;
        std::vector<int64_t> places;
        std::vector<int> others;
        std::vector<char> confirmed;
        std::vector<std::vector<unsigned char>> stepScratch;
        // {N} of two plain words read here: the rarer word's positions, then
        // the other's only within N + 1 words of them.
        const bool twoWords = globalProximity >= 0 && phrases.size() == 2 &&
                              phrases[0].first == phrases[0].last && phrases[1].first == phrases[1].last &&
                              phrases[0].first != phrases[1].first;
        const size_t wordA = twoWords ? static_cast<size_t>(phrases[0].first) : 0;
        const size_t wordB = twoWords ? static_cast<size_t>(phrases[1].first) : 0;
        const bool near = twoWords && readHere(wordA) && readHere(wordB) && !Has(words[wordA], Flags::kExcluded) &&
                          !Has(words[wordB], Flags::kExcluded) && globalProximity < std::numeric_limits<int>::max();
        std::vector<size_t> nearCursors(near ? 2 : 0);
        std::vector<int32_t> centers;
        std::vector<int32_t> nearPositions;
        for (const RankedDoc& doc : total) {
            if (near) {
                size_t toA = 0;
                size_t toB = 0;
                const size_t fromA = DocumentEntries(postings[wordA], doc.docID, nearCursors[0], toA);
                const size_t fromB = DocumentEntries(postings[wordB], doc.docID, nearCursors[1], toB);
                size_t inA = 0;
                size_t inB = 0;
                for (size_t e = fromA; e < toA; ++e)
                    inA += postings[wordA].Entries()[e].kept;
                for (size_t e = fromB; e < toB; ++e)
                    inB += postings[wordB].Entries()[e].kept;
                const bool close = inA <= inB ? PositionsWithin(postings[wordA], fromA, toA, postings[wordB], fromB, toB,
                                                                globalProximity + 1, fieldWeights, scratch, centers,
                                                                nearPositions)
                                              : PositionsWithin(postings[wordB], fromB, toB, postings[wordA], fromA, toA,
                                                                globalProximity + 1, fieldWeights, scratch, centers,
                                                                nearPositions);
                if (close)
                    kept.push_back(doc);
                continue;
            }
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
                const size_t span = static_cast<size_t>(phrase.last - phrase.first + 1);
                wordRanges.resize(span);
                sizes.resize(span);
                bool plain = globalProximity < 0 && words[static_cast<size_t>(phrase.first)].phraseProximity < 0;
                for (int k = phrase.first; k <= phrase.last; ++k) {
                    const size_t w = static_cast<size_t>(k);
                    const size_t at = static_cast<size_t>(k - phrase.first);
                    if (readHere(w)) {
                        wordRanges[at].first = DocumentEntries(postings[w], doc.docID, cursors[w], wordRanges[at].second);
                        const std::vector<DocumentPostings::Entry>& entries = postings[w].Entries();
                        sizes[at] = 0;
                        for (size_t e = wordRanges[at].first; e < wordRanges[at].second; ++e)
                            sizes[at] += entries[e].kept;
                    } else {
                        wordRanges[at] = DocumentRangeFrom(lists[w], doc.docID, cursors[w]);
                        sizes[at] = wordRanges[at].second - wordRanges[at].first;
                    }
                    plain = plain && !Has(words[w], Flags::kExcluded);
                }
                // A word's positions in the document, in stored order, until visit says stop.
                const auto visitWord = [&](size_t w, auto&& visit) {
                    const auto [from, to] = wordRanges[w - static_cast<size_t>(phrase.first)];
                    if (readHere(w))
                        return VisitDocumentPositions(postings[w], from, to, fieldWeights, scratch, visit);
                    for (size_t i = from; i < to; ++i)
                        if (!visit(lists[w][i].position))
                            return false;
                    return true;
                };
                if (plain && span >= 2) {
                    // Each word read here: all read in step, up to the first
                    // match. A document list's entries are read whole, so only
                    // when the words' counts are alike (else the rarest word's
                    // places are looked up). Entries out of order: as below.
                    bool inStep = true;
                    size_t fewest = std::numeric_limits<size_t>::max();
                    size_t most = 0;
                    bool shared = false;
                    for (size_t at = 0; at < span && inStep; ++at) {
                        const size_t w = static_cast<size_t>(phrase.first) + at;
                        inStep = readHere(w);
                        fewest = std::min(fewest, sizes[at]);
                        most = std::max(most, sizes[at]);
                        shared = shared || (inStep && postings[w].shared);
                    }
                    if (inStep && (!shared || most <= fewest * DocumentPostings::kSkipPairs)) {
                        const int found = fewest == 0 ? 0
                                                      : PhraseInEntries(postings, static_cast<size_t>(phrase.first),
                                                                        wordRanges.data(), span, fieldWeights, stepScratch);
                        if (found >= 0) {
                            passes = found > 0;
                            continue;
                        }
                    }
                }
                if (plain) {
                    // Only whether it matches counts: try the word with the fewest
                    // occurrences in the document at its place in the phrase,
                    // then keep the places the others confirm, the most
                    // frequent word last (its reading stops at the first match).
                    for (int k = phrase.first; k <= phrase.last; ++k)
                        if (sizes[static_cast<size_t>(k - phrase.first)] < sizes[static_cast<size_t>(anchor - phrase.first)])
                            anchor = k;
                    places.clear();
                    visitWord(static_cast<size_t>(anchor), [&](int32_t position) {
                        places.push_back(position);
                        return true;
                    });
                    if (!std::is_sorted(places.begin(), places.end()))
                        std::sort(places.begin(), places.end());
                    others.clear();
                    for (int k = phrase.first; k <= phrase.last; ++k)
                        if (k != anchor)
                            others.push_back(k);
                    std::stable_sort(others.begin(), others.end(), [&](int a, int b) {
                        return sizes[static_cast<size_t>(a - phrase.first)] < sizes[static_cast<size_t>(b - phrase.first)];
                    });
                    for (size_t o = 0; o < others.size() && !places.empty(); ++o) {
                        // Same field, (k - anchor) words on: a position that far on.
                        const int64_t shift = static_cast<int64_t>(others[o] - anchor) * (int64_t{1} << mFieldBits);
                        const bool last = o + 1 == others.size();
                        const size_t w = static_cast<size_t>(others[o]);
                        const size_t at = w - static_cast<size_t>(phrase.first);
                        if (readHere(w) && places.size() * DocumentPostings::kSkipPairs < sizes[at]) {
                            // Few places among many positions: look each up.
                            size_t left = 0;
                            for (size_t i = 0; i < places.size(); ++i) {
                                const int64_t wanted = places[i] + shift;
                                if (wanted >= 0 && wanted <= std::numeric_limits<int32_t>::max() &&
                                    HasPosition(postings[w], wordRanges[at].first, wordRanges[at].second,
                                                static_cast<int32_t>(wanted), scratch)) {
                                    places[left++] = places[i];
                                    if (last)
                                        break;
                                }
                            }
                            places.resize(left);
                            continue;
                        }
                        confirmed.assign(places.size(), 0);
                        bool any = false;
                        size_t next = 0; // first place not below the last position's
                        int64_t previous = std::numeric_limits<int64_t>::min();
                        // Word numbers never go down in a list or in one entry:
                        // past the last place's, nothing more can confirm.
                        const bool ascending = !readHere(w) || wordRanges[at].second - wordRanges[at].first == 1;
                        const int64_t lastWord = places.back() >> mFieldBits;
                        visitWord(static_cast<size_t>(others[o]), [&](int32_t position) {
                            const int64_t place = position - shift;
                            if (ascending && (place >> mFieldBits) > lastWord)
                                return false;
                            if (place < previous) // out of order: search again from the start
                                next = 0;
                            previous = place;
                            while (next < places.size() && places[next] < place)
                                ++next;
                            if (next == places.size() || places[next] != place)
                                return true;
                            confirmed[next] = 1;
                            any = true;
                            return !last;
                        });
                        if (!any) {
                            places.clear();
                            break;
                        }
                        size_t left = 0;
                        for (size_t i = 0; i < places.size(); ++i)
                            if (confirmed[i])
                                places[left++] = places[i];
                        places.resize(left);
                    }
                    passes = !places.empty();
                    continue;
                }
                // Two words within N of each other, both read here, each
                // of one entry whose pairs all weigh and lie in one field,
                // the same, each at a position of its own (as
                // CloseInOneField tests): the rarer word's positions, then
                // the other's only within N + 1 words of them.
                if (globalProximity < 0 && words[static_cast<size_t>(phrase.first)].phraseProximity >= 0 &&
                    span == 2 && anchor == phrase.first && !Has(words[static_cast<size_t>(phrase.last)], Flags::kExcluded) &&
                    readHere(static_cast<size_t>(phrase.first)) && readHere(static_cast<size_t>(phrase.last)) &&
                    wordRanges[0].second - wordRanges[0].first == 1 && wordRanges[1].second - wordRanges[1].first == 1) {
                    const DocumentPostings& a = postings[static_cast<size_t>(phrase.first)];
                    const DocumentPostings& b = postings[static_cast<size_t>(phrase.last)];
                    const DocumentPostings::Entry& entryA = a.Entries()[wordRanges[0].first];
                    const DocumentPostings::Entry& entryB = b.Entries()[wordRanges[1].first];
                    if (entryA.field != DocumentPostings::kNoField && entryA.field == entryB.field &&
                        entryA.kept == entryA.pairs && entryB.kept == entryB.pairs &&
                        FieldWeight(fieldWeights, entryA.field) != 0.0f) {
                        const int within =
                            std::min(words[static_cast<size_t>(phrase.first)].phraseProximity, CQIEQuery::kMaxProximity) + 1;
                        const auto [fromA, toA] = wordRanges[0];
                        const auto [fromB, toB] = wordRanges[1];
                        passes = sizes[0] <= sizes[1] ? PositionsWithin(a, fromA, toA, b, fromB, toB, within, fieldWeights,
                                                                        scratch, centers, nearPositions)
                                                      : PositionsWithin(b, fromB, toB, a, fromA, toA, within, fieldWeights,
                                                                        scratch, centers, nearPositions);
                        continue;
                    }
                }
                // The phrase's words' occurrences in the document, in own
                // when read here.
                const Lists* source = &lists;
                if (readAny) {
                    source = &own;
                    for (int k = phrase.first; k <= phrase.last; ++k) {
                        const size_t w = static_cast<size_t>(k);
                        own[w].clear();
                        visitWord(w, [&](int32_t position) {
                            own[w].push_back(Occurrence{doc.docID, position});
                            return true;
                        });
                        wordRanges[w - static_cast<size_t>(phrase.first)] = {0, own[w].size()};
                    }
                }
                const std::vector<Occurrence>& list = (*source)[static_cast<size_t>(anchor)];
                const auto [from, to] = wordRanges[static_cast<size_t>(anchor - phrase.first)];
                const int proximity = words[static_cast<size_t>(phrase.first)].phraseProximity;
                if (globalProximity < 0 && proximity >= 0 && span == 2 && anchor == phrase.first &&
                    !Has(words[static_cast<size_t>(phrase.last)], Flags::kExcluded)) {
                    const auto [fromB, toB] = wordRanges[1];
                    const int near = CloseInOneField(list.data() + from, to - from,
                                                     (*source)[static_cast<size_t>(phrase.last)].data() + fromB,
                                                     toB - fromB, std::min(proximity, CQIEQuery::kMaxProximity) + 1);
                    if (near >= 0) {
                        passes = near > 0;
                        continue;
                    }
                }
                if (phrase.first == phrase.last) {
                    // One word: each of its places.
                    for (size_t i = from; i < to && (i == from || globalProximity >= 0); ++i)
                        anchors[p].push_back(list[i].position >> mFieldBits);
                } else {
                    for (size_t i = from; i < to; ++i) {
                        if (!SearchConsecutiveWordsIn(phrase.first, phrase.last, anchor, words, *source,
                                                      wordRanges.data(), list[i].position, doc.docID,
                                                      words[static_cast<size_t>(phrase.first)].phraseProximity))
                            continue;
                        anchors[p].push_back(list[i].position >> mFieldBits);
                        if (globalProximity < 0)
                            break;
                    }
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

    SortDelDocsIfNeeded();
    if (mDeleted.sortedCount > 0 || !mUnseenDocs.empty()) { // else none to take out
        const auto deletedEnd = mDeleted.ids.begin() + static_cast<long>(mDeleted.sortedCount);
        total.erase(std::remove_if(total.begin(), total.end(),
                                   [&](const RankedDoc& d) {
                                       return std::binary_search(mDeleted.ids.begin(), deletedEnd, d.docID) ||
                                              IsDocUnseen(d.docID);
                                   }),
                    total.end());
    }

    if (count >= 2 && within == nullptr && !(onlyBonuses && BestBonusesOnly(words, fieldWeights, postings, lists, counts, top, total))) {
        if (onlyBonuses) {
            for (size_t k = 0; k < count; ++k) {
                if (asPostings(k) && postings[k].keepsPositions)
                    DecodePositions(postings[k], total, fieldWeights, lists[k]);
            }
        }
        IncreaseRankForProximityWords(words, fieldWeights, lists, counts, total);
    }

    if (sortByRank) {
        OrderByRank(total, 0);
        Normalise(total);
    }
    results.swap(total);
    report(2);
}

void CQIE::PrefaultEntries(DocumentPostings& postings)
{
    // Steps that double up to 64 KB: few calls, and no more room given
    // beyond the last entry than the entries before it take.
    constexpr size_t kFirstStep = (16 << 10) / sizeof(DocumentPostings::Entry);
    constexpr size_t kMostStep = (64 << 10) / sizeof(DocumentPostings::Entry);
    std::vector<DocumentPostings::Entry>& entries = postings.entries;
    const size_t step = std::clamp(entries.size(), kFirstStep, kMostStep);
    const size_t to = std::min(entries.capacity(), entries.size() + step);
    if (to > entries.size())
        Prefault(entries.data() + entries.size(), (to - entries.size()) * sizeof(DocumentPostings::Entry));
    postings.entriesPrefaulted = std::max(to, entries.size() + 1); // full: the vector grows, then again
}

bool CQIE::BestBonusesOnly(const std::vector<SearchWord>& words, const float* fieldWeights,
                           const std::vector<DocumentPostings>& postings, std::vector<std::vector<Occurrence>>& lists,
                           const std::vector<size_t>& counts, size_t top, std::vector<RankedDoc>& results)
{
    const size_t count = words.size();
    if (top == 0 || results.size() <= top || count < 2)
        return false;
    const size_t fields = static_cast<size_t>(mFieldMask) + 1;
    for (size_t f = 0; f < fields; ++f) {
        const float w = FieldWeight(fieldWeights, static_cast<int>(f));
        if (!(w >= 0.0f) || std::isinf(w))
            return false;
    }
    if (std::any_of(results.begin(), results.end(), [](const RankedDoc& d) { return !std::isfinite(d.rank); }))
        return false;
    const auto asPostings = [&](size_t k) { return k < postings.size() && postings[k].used; };
    const BorrowedBonusBuffers held(*this);
    BonusBuffers& buffers = *held;
    // Each occurrence of a word gets at most one bonus with its next word:
    // its distance factor times the pair's two per-occurrence scores.
    std::vector<double>& perOccurrence = buffers.perOccurrence;
    perOccurrence.assign(count - 1, 0.0);
    for (size_t i = 0; i + 1 < count; ++i) {
        const double nA = static_cast<double>(counts[i]);
        const double nB = static_cast<double>(counts[i + 1]);
        double best = 0.0;
        for (size_t f = 0; f < fields && nA > 0 && nB > 0; ++f) {
            const double w = FieldWeight(fieldWeights, static_cast<int>(f));
            best = std::max(best, w / (nA * nA) + w / (nB * nB));
        }
        perOccurrence[i] = best;
    }
    // The most distance factors n occurrences of a word can earn beside m
    // of the next (DistanceFactors), and with both in one field and one
    // entry (RunFactors). Every term is a whole number: for counts under
    // kWholeCounts whole numbers give the same values, exactly.
    const auto factors = [](size_t n, size_t m, bool distinct) {
        if (n < kWholeCounts && m < kWholeCounts)
            return static_cast<double>(DistanceFactors<uint64_t>(n, m, distinct));
        return DistanceFactors(static_cast<double>(n), static_cast<double>(m), distinct);
    };
    const auto runFactors = [](size_t n, size_t m) {
        if (n < kWholeCounts && m < kWholeCounts)
            return static_cast<double>(RunFactors<uint64_t>(n, m));
        return RunFactors(static_cast<double>(n), static_cast<double>(m));
    };
    // The same for occurrences all in field f: its weight only
    // ([i * fields + f]).
    std::vector<double>& inField = buffers.inField;
    inField.assign((count - 1) * fields, 0.0);
    for (size_t i = 0; i + 1 < count; ++i) {
        const double nA = static_cast<double>(counts[i]);
        const double nB = static_cast<double>(counts[i + 1]);
        for (size_t f = 0; f < fields && nA > 0 && nB > 0; ++f) {
            const double w = FieldWeight(fieldWeights, static_cast<int>(f));
            inField[i * fields + f] = w / (nA * nA) + w / (nB * nB);
        }
    }
    // Bonuses only add to a rank: the top ends at or above the top-th
    // highest rank so far, and a document whose bound stays under that
    // cannot enter it (it is left out of the order, never ranked).
    std::vector<float>& highest = buffers.highest; // a heap, the least first
    highest.clear();
    for (const RankedDoc& doc : results) {
        if (highest.size() < top) {
            highest.push_back(doc.rank);
            std::push_heap(highest.begin(), highest.end(), std::greater<float>());
        } else if (doc.rank > highest.front()) {
            std::pop_heap(highest.begin(), highest.end(), std::greater<float>());
            highest.back() = doc.rank;
            std::push_heap(highest.begin(), highest.end(), std::greater<float>());
        }
    }
    const double least = highest.front();
    // A bound of each document's rank that reaches least: its rank so far
    // plus its words' most bonus; order's memory given as it fills, in
    // steps that double up to 64 KB (few documents may reach least).
    ScratchVector<BonusBuffers::Bounded>& order = buffers.order;
    order.resize(results.size());
    size_t ordered = 0;
    size_t prefaulted = order.size() * sizeof(BonusBuffers::Bounded) >= kPrefaultFrom ? 0 : order.size();
    const auto put = [&](double bound, size_t d) __attribute__((always_inline)) {
        if (bound < least)
            return;
        if (ordered == prefaulted) [[unlikely]] {
            constexpr size_t kFirstStep = (4 << 10) / sizeof(BonusBuffers::Bounded);
            constexpr size_t kMostStep = (64 << 10) / sizeof(BonusBuffers::Bounded);
            prefaulted = std::min(order.size(), ordered + std::clamp(ordered, kFirstStep, kMostStep));
            Prefault(order.data() + ordered, (prefaulted - ordered) * sizeof(BonusBuffers::Bounded));
        }
        order[ordered++] = {bound, d};
    };
    std::vector<BonusBuffers::WordCursor>& cursors = buffers.wordCursors;
    cursors.assign(count, {});
    for (size_t i = 0; i < count; ++i) {
        cursors[i].postings = asPostings(i);
        if (cursors[i].postings && postings[i].keepsPositions) { // else no positions: never a bonus
            const std::vector<DocumentPostings::Entry>& entries = postings[i].Entries();
            cursors[i].begin = entries.data();
            cursors[i].at = entries.data();
            cursors[i].end = entries.data() + entries.size();
        }
    }
    std::vector<size_t>& listCursors = buffers.listCursors;
    listCursors.assign(count, 0);
    // Documents by ascending number (as they come): what AddNeighbourBonuses
    // needs of one is found again for the few it ranks, else it is kept for
    // every document.
    const bool ascending =
        std::adjacent_find(results.begin(), results.end(), [](const RankedDoc& a, const RankedDoc& b) {
            return a.docID >= b.docID;
        }) == results.end();
    const size_t stored = ascending ? 0 : results.size(); // documents whose bounds are kept
    // With three words or more: each document's bound of each pair and its
    // float steps, [d * (count - 1) + i].
    const size_t pairs = count - 1;
    const bool cuts = pairs > 1;
    std::vector<double>& pairBound = buffers.pairBound;
    pairBound.assign(cuts ? stored * pairs : 0, 0.0);
    std::vector<double>& pairAdditions = buffers.pairAdditions;
    pairAdditions.assign(pairBound.size(), 0.0);
    // Each document's first entry of each word with positions as postings
    // (or the next document's when it has none there), for
    // AddNeighbourBonuses: [d * count + i].
    ScratchVector<size_t>& firstEntry = buffers.firstEntry;
    firstEntry.resize(stored * count);
    using Entry = DocumentPostings::Entry;
    // A word in document doc, its entries from at on (at moves to the
    // first of them, or past): its occurrences with positions there, its
    // entries, and the one field of its kept occurrences (each at a
    // position of its own), else kNoField. distinct: each occurrence at a
    // place of its own (postings come from one map).
    struct InDoc {
        size_t n = 0;
        size_t entries = 0;
        int32_t field = DocumentPostings::kNoField;
        bool distinct = true;
    };
    const auto scan = [](const Entry*& at, const Entry* end, int32_t doc) __attribute__((always_inline)) {
        InDoc in;
        const Entry* e = at;
        while (e != end && e->docID < doc)
            ++e;
        at = e;
        const Entry* x = e;
        if (x != end && x->docID == doc)
            in.field = x->field;
        for (; x != end && x->docID == doc; ++x) {
            in.n += x->kept;
            if (x->field != in.field)
                in.field = DocumentPostings::kNoField;
        }
        in.entries = static_cast<size_t>(x - e);
        return in;
    };
    // A word as its list, occurrences [from, to): positions strictly
    // ascending hold each place once and come in order as one entry does;
    // all in one field besides, as an entry of that field.
    const int32_t fieldMask = mFieldMask;
    const auto scanList = [fieldMask](const std::vector<Occurrence>& list, size_t from, size_t to) {
        InDoc in;
        in.n = to - from;
        if (in.n == 0)
            return in;
        const int32_t first = list[from].position;
        bool ascending = true;
        int32_t other = 0;
        for (size_t o = from + 1; o < to; ++o) {
            ascending = ascending && list[o].position > list[o - 1].position;
            other |= (list[o].position ^ first) & fieldMask;
        }
        in.distinct = ascending;
        in.entries = 1;
        if (ascending && other == 0)
            in.field = first & fieldMask;
        return in;
    };
    // The most bonus of pair p, its words a and b both in the document.
    // Distinct: both hold each place once (postings of one map, a list's
    // ascending positions). Each word's kept occurrences in one field: a
    // bonus needs both in the same (none else), of that field's weight; the
    // pair walk then sees that field alone, as with one weighing field. In
    // one entry each, runFactors bounds it, never above factors.
    const auto pairMost = [&](size_t p, const InDoc& a, const InDoc& b) __attribute__((always_inline)) {
        const bool distinct = a.distinct && b.distinct;
        const bool oneField = a.field >= 0 && b.field >= 0;
        const bool run = oneField && distinct && a.entries == 1 && b.entries == 1;
        double most = run ? runFactors(a.n, b.n) : factors(a.n, b.n, distinct);
        double each = perOccurrence[p];
        if (oneField) {
            if (b.field != a.field)
                most = 0.0;
            each = inField[p * fields + static_cast<size_t>(a.field)];
        }
        return most * each;
    };
    // Float sums of positive terms round at each step: a margin of twice
    // the unit roundoff for each step.
    const auto boundOfRank = [](float rank, double bonus, double additions) __attribute__((always_inline)) {
        const double bound = (static_cast<double>(rank) + bonus) * (1.0 + 1.2e-7 * additions);
        // A rank past the float range sums to infinity: such a document is always ranked.
        return bound > static_cast<double>(std::numeric_limits<float>::max()) ? std::numeric_limits<double>::infinity()
                                                                               : bound;
    };
    const auto boundOf = [&](size_t d, double bonus, double additions) __attribute__((always_inline)) {
        return boundOfRank(results[d].rank, bonus, additions);
    };
    // A document that earns no bonus reaches least from this rank on (its
    // bound grows with its rank): one under it is passed by without its
    // bound.
    constexpr double kBareAdditions = 4.0;
    constexpr float kBelowAll = -std::numeric_limits<float>::infinity();
    float bareFrom = static_cast<float>(least / (1.0 + 1.2e-7 * kBareAdditions));
    while (bareFrom > kBelowAll && boundOfRank(std::nextafter(bareFrom, kBelowAll), 0.0, kBareAdditions) >= least)
        bareFrom = std::nextafter(bareFrom, kBelowAll);
    while (boundOfRank(bareFrom, 0.0, kBareAdditions) < least)
        bareFrom = std::nextafter(bareFrom, std::numeric_limits<float>::infinity());
    const auto putBare = [&](size_t d) __attribute__((always_inline)) {
        if (results[d].rank >= bareFrom)
            put(boundOf(d, 0.0, kBareAdditions), d);
    };
    if (count == 2 && cursors[0].at != nullptr && cursors[1].at != nullptr) {
        // Two words as postings with positions: the same, held at hand.
        const Entry* a = cursors[0].at;
        const Entry* b = cursors[1].at;
        const Entry* const aEnd = cursors[0].end;
        const Entry* const bEnd = cursors[1].end;
        for (size_t d = 0; d < results.size(); ++d) {
            const int32_t doc = results[d].docID;
            while (a != aEnd && a->docID < doc)
                ++a;
            while (b != bEnd && b->docID < doc)
                ++b;
            if (!ascending) {
                firstEntry[2 * d] = static_cast<size_t>(a - cursors[0].begin);
                firstEntry[2 * d + 1] = static_cast<size_t>(b - cursors[1].begin);
            }
            // A document without both words earns no bonus.
            if (a == aEnd || a->docID != doc || b == bEnd || b->docID != doc) {
                putBare(d);
                continue;
            }
            const InDoc first = scan(a, aEnd, doc);
            const InDoc second = scan(b, bEnd, doc);
            double bonus = 0.0;
            double additions = 4.0;
            if (first.n != 0 && second.n != 0) {
                bonus += pairMost(0, first, second);
                additions += 6.0 * static_cast<double>(first.n);
            }
            put(boundOf(d, bonus, additions), d);
        }
    } else {
        // By ascending number, a document that holds no two neighbouring
        // words earns no bonus: the rarer word of each pair is looked for
        // first (a pair with a word without positions earns none), and
        // only a document that has one of them is scanned for every word.
        struct Telling {
            size_t word;
            const Entry* at; // postings, else a list's cursor in next
            size_t next;
        };
        std::vector<Telling> telling;
        const auto size = [&](size_t i) {
            return cursors[i].at != nullptr ? static_cast<size_t>(cursors[i].end - cursors[i].begin) : lists[i].size();
        };
        for (size_t i = 0; i + 1 < count && ascending; ++i) {
            const bool positionsA = cursors[i].at != nullptr || !cursors[i].postings;
            const bool positionsB = cursors[i + 1].at != nullptr || !cursors[i + 1].postings;
            if (!positionsA || !positionsB)
                continue;
            const size_t rarer = size(i + 1) < size(i) ? i + 1 : i;
            if (telling.empty() || telling.back().word != rarer)
                telling.push_back(Telling{rarer, cursors[rarer].at, 0});
        }
        // Worth it where those words leave most documents out.
        size_t tellingSize = 0;
        for (const Telling& t : telling)
            tellingSize += size(t.word);
        const bool sparse = ascending && 2 * tellingSize < results.size();
        const auto mayEarn = [&](int32_t doc) {
            bool any = false;
            for (Telling& t : telling) {
                if (t.at != nullptr) {
                    const Entry* const end = cursors[t.word].end;
                    while (t.at != end && t.at->docID < doc)
                        ++t.at;
                    any = any || (t.at != end && t.at->docID == doc);
                } else {
                    const std::vector<Occurrence>& list = lists[t.word];
                    while (t.next < list.size() && list[t.next].docID < doc)
                        ++t.next;
                    any = any || (t.next < list.size() && list[t.next].docID == doc);
                }
            }
            return any;
        };
        // The least document the telling words hold from where mayEarn left
        // them: the documents before it earn nothing, and are passed by
        // without asking mayEarn (which would leave the words as they are).
        const auto nextTelling = [&] {
            int64_t least = std::numeric_limits<int64_t>::max();
            for (const Telling& t : telling) {
                if (t.at != nullptr) {
                    if (t.at != cursors[t.word].end)
                        least = std::min<int64_t>(least, t.at->docID);
                } else if (t.next < lists[t.word].size()) {
                    least = std::min<int64_t>(least, lists[t.word][t.next].docID);
                }
            }
            return least;
        };
        int64_t tellingFrom = std::numeric_limits<int64_t>::min();
        for (size_t d = 0; d < results.size(); ++d) {
            const int32_t doc = results[d].docID;
            if (sparse && (doc < tellingFrom || !mayEarn(doc))) {
                if (doc >= tellingFrom)
                    tellingFrom = nextTelling();
                putBare(d);
                continue;
            }
            double bonus = 0.0;
            double additions = 4.0;
            InDoc before; // word i - 1 in the document
            for (size_t i = 0; i < count; ++i) {
                BonusBuffers::WordCursor& word = cursors[i];
                InDoc in;
                if (word.at != nullptr) {
                    in = scan(word.at, word.end, doc);
                } else if (!word.postings) {
                    const auto [from, to] = DocumentRangeFrom(lists[i], doc, listCursors[i]);
                    in = scanList(lists[i], from, to);
                }
                if (!ascending)
                    firstEntry[d * count + i] = static_cast<size_t>(word.at - word.begin); // 0 without positions
                if (i > 0 && before.n != 0 && in.n != 0) {
                    const size_t p = i - 1;
                    const double most = pairMost(p, before, in);
                    const double n = static_cast<double>(before.n);
                    bonus += most;
                    additions += 6.0 * n;
                    if (cuts && !ascending) {
                        pairBound[d * pairs + p] = most;
                        pairAdditions[d * pairs + p] = 6.0 * n;
                    }
                }
                before = in;
            }
            put(boundOf(d, bonus, additions), d);
        }
    }
    // At least the top documents of the highest ranks reach least.
    if (ordered < top)
        return false;
    order.resize(ordered);
    std::vector<RankedDoc>& best = buffers.best; // the best top exact ranks so far
    best.clear();
    std::vector<double>& batchBound = buffers.batchBound;
    std::vector<double>& batchAdditions = buffers.batchAdditions;
    const auto rank = [&](const std::vector<size_t>& which) {
        RankedDocs& part = buffers.part;
        part.clear();
        batchBound.clear();
        batchAdditions.clear();
        std::vector<size_t>& batchFirstEntry = buffers.batchFirstEntry;
        batchFirstEntry.resize(which.size() * count);
        if (ascending) {
            batchBound.assign(cuts ? which.size() * pairs : 0, 0.0);
            batchAdditions.assign(batchBound.size(), 0.0);
        }
        for (size_t j = 0; j < which.size(); ++j) {
            const size_t d = which[j];
            part.push_back(results[d]);
            if (ascending) {
                // As the bounds above, of this document alone.
                const int32_t doc = results[d].docID;
                InDoc before;
                for (size_t i = 0; i < count; ++i) {
                    const BonusBuffers::WordCursor& word = cursors[i];
                    InDoc in;
                    size_t first = 0;
                    if (word.begin != nullptr) {
                        const Entry* at = std::lower_bound(word.begin, word.end, doc,
                                                           [](const Entry& e, int32_t id) { return e.docID < id; });
                        in = scan(at, word.end, doc);
                        first = static_cast<size_t>(at - word.begin);
                    } else if (!word.postings) {
                        const auto [from, to] = DocumentRange(lists[i], doc);
                        in = scanList(lists[i], from, to);
                    }
                    batchFirstEntry[j * count + i] = first;
                    if (cuts && i > 0 && before.n != 0 && in.n != 0) {
                        const size_t p = i - 1;
                        batchBound[j * pairs + p] = pairMost(p, before, in);
                        batchAdditions[j * pairs + p] = 6.0 * static_cast<double>(before.n);
                    }
                    before = in;
                }
                continue;
            }
            for (size_t i = 0; i < count; ++i)
                batchFirstEntry[j * count + i] = firstEntry[d * count + i];
            if (!cuts)
                continue;
            batchBound.insert(batchBound.end(), pairBound.begin() + static_cast<long>(d * pairs),
                              pairBound.begin() + static_cast<long>((d + 1) * pairs));
            batchAdditions.insert(batchAdditions.end(), pairAdditions.begin() + static_cast<long>(d * pairs),
                                  pairAdditions.begin() + static_cast<long>((d + 1) * pairs));
        }
        // Once the top is full, a document stops at the pair where its rank
        // so far and the bound of the pairs left fall under the threshold.
        const BonusCut cut{best.size() >= top ? static_cast<double>(best.back().rank) : 0.0, batchBound.data(),
                           batchAdditions.data()};
        AddNeighbourBonuses(words, fieldWeights, postings, lists, counts, part,
                            cuts && best.size() >= top ? &cut : nullptr, batchFirstEntry.data());
        for (size_t j = 0; j < which.size(); ++j)
            results[which[j]].rank = part[j].rank;
    };
    const auto better = [](const RankedDoc& a, const RankedDoc& b) {
        return a.rank > b.rank || (a.rank == b.rank && a.docID > b.docID);
    };
    // Highest bounds first, in batches: after each, the worst of the best
    // top exact ranks so far is the threshold; a document whose bound stays
    // under it cannot enter the top. The first batch is the top with the
    // highest bounds; only those whose bound reaches its threshold are
    // sorted for the next.
    const auto add = [&](std::vector<size_t>& batch) {
        std::sort(batch.begin(), batch.end());
        rank(batch);
        for (const size_t d : batch)
            best.push_back(results[d]);
        std::sort(best.begin(), best.end(), better);
        if (best.size() > top)
            best.resize(top);
    };
    using Bounded = BonusBuffers::Bounded;
    const auto higher = [](const Bounded& a, const Bounded& b) {
        return a.bound > b.bound || (a.bound == b.bound && a.d < b.d);
    };
    std::nth_element(order.begin(), order.begin() + static_cast<long>(top - 1), order.end(), higher);
    std::vector<size_t>& batch = buffers.batch;
    batch.clear();
    for (size_t i = 0; i < top; ++i)
        batch.push_back(order[i].d);
    add(batch);
    const auto reaches = [&](const Bounded& b) { return b.bound >= static_cast<double>(best.back().rank); };
    std::vector<Bounded>& rest = buffers.rest;
    rest.clear();
    for (size_t i = top; i < order.size(); ++i)
        if (reaches(order[i]))
            rest.push_back(order[i]);
    std::sort(rest.begin(), rest.end(), higher);
    constexpr size_t kBatch = 16;
    for (size_t next = 0; next < rest.size() && reaches(rest[next]);) {
        // Only those still reaching the threshold: it rises batch by batch.
        batch.clear();
        for (; next < rest.size() && batch.size() < kBatch && reaches(rest[next]); ++next)
            batch.push_back(rest[next].d);
        add(batch);
    }
    return true;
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

int CQIE::CloseInOneField(const Occurrence* a, size_t countA, const Occurrence* b, size_t countB,
                          long long words) const
{
    if (countA == 0 || countB == 0)
        return 0;
    // All in one field, ascending: whether two lie within words of each
    // other (as SearchConsecutiveWordsIn finds from either side).
    const int field = a[0].position & mFieldMask;
    for (size_t i = 0; i < countA; ++i)
        if ((a[i].position & mFieldMask) != field || (i > 0 && a[i].position <= a[i - 1].position))
            return -1;
    for (size_t j = 0; j < countB; ++j)
        if ((b[j].position & mFieldMask) != field || (j > 0 && b[j].position <= b[j - 1].position))
            return -1;
    size_t i = 0;
    size_t j = 0;
    while (i < countA && j < countB) {
        const long long wordA = a[i].position >> mFieldBits;
        const long long wordB = b[j].position >> mFieldBits;
        if (wordA - wordB <= words && wordB - wordA <= words)
            return 1;
        if (wordA < wordB)
            ++i;
        else
            ++j;
    }
    return 0;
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
            // as trailing ones are right after it; other words before the
            // anchor at their own place.
            if (k < anchorIndex)
                expected = Has(words[static_cast<size_t>(k)], Flags::kExcluded) ? anchor - 1 : anchor - (anchorIndex - k);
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

namespace {

// Each neighbour pair's bonus before its distance factor, for each field:
// [pair * fields + field]. counts: each word's count in the index.
template <class Weight>
void PairBonuses(const std::vector<size_t>& counts, size_t fields, Weight&& weight, std::vector<float>& bonuses)
{
    bonuses.resize((counts.size() - 1) * fields);
    for (size_t i = 0; i + 1 < counts.size(); ++i) {
        const float nA = static_cast<float>(counts[i]);
        const float nB = static_cast<float>(counts[i + 1]);
        for (size_t f = 0; f < fields; ++f)
            bonuses[i * fields + f] = weight(f) / (nA * nA) + weight(f) / (nB * nB);
    }
}

// One neighbour pair's bonuses in one document, added to rank. a holds the first word's
// positions, or at least those within 999 words of an occurrence of b (the
// others earn nothing; those between two with the same nearest neighbour
// would be as near). b holds the second word's, or, when manyB (more than
// kProximityScanLimit in the document), at least those within 999 words of
// an occurrence of a (an occurrence's nearest on either side is then among
// them when it earns a bonus).
inline int32_t PositionOf(int32_t position)
{
    return position;
}

inline int32_t PositionOf(const CQIE::Occurrence& o)
{
    return o.position;
}

// oneField: a's and b's positions all lie in one field; pairBonus is that
// field's and fieldMask goes unused (the field test always passes).
template <class A, class B, bool oneField = false>
void AddPairBonuses(std::span<const A> a, std::span<const B> b, bool manyB, const float* pairBonus, int fieldBits,
                    int fieldMask, float& rank)
{
    if constexpr (oneField)
        fieldMask = 0;
    size_t nearest = 0; // first of b at or after the occurrence of a
    bool hasPrevious = false;
    size_t previousC = 0;
    int previousDistance = 0;
    float previousBonus = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int32_t o = PositionOf(a[i]);
        const int wo = o >> fieldBits;
        const int32_t field = o & fieldMask;
        int distance = kNoProximity;
        size_t best = b.size();
        const auto consider = [&](size_t c) {
            const int32_t candidate = PositionOf(b[c]);
            if ((candidate & fieldMask) != field)
                return;
            const long long d = static_cast<long long>(candidate >> fieldBits) - wo;
            const long long value = d >= 0 ? d : 1 - d;
            const int dist = static_cast<int>(std::min<long long>(value, kNoProximity));
            if (dist < distance) {
                distance = dist;
                best = c;
            }
        };
        if (manyB) {
            // Only the nearest on either side.
            while (nearest < b.size() && (PositionOf(b[nearest]) >> fieldBits) < wo)
                ++nearest;
            if (nearest > 0)
                consider(nearest - 1);
            if (nearest < b.size())
                consider(nearest);
        } else {
            for (size_t c = 0; c < b.size(); ++c)
                consider(c);
        }
        if (distance >= kNoProximity) {
            hasPrevious = false;
            continue;
        }
        const float bonus = pairBonus[static_cast<size_t>(o & fieldMask)] * ProximityFactor(distance);
        if (hasPrevious && previousC == best) {
            if (distance < previousDistance) {
                rank += bonus - previousBonus;
                previousDistance = distance;
                previousBonus = bonus;
            } else {
                hasPrevious = false;
            }
            continue;
        }
        rank += bonus;
        hasPrevious = true;
        previousC = best;
        previousDistance = distance;
        previousBonus = bonus;
    }
}

// The field of positions all in one field and strictly ascending; -1 for
// any other (or none).
int OneFieldAscending(std::span<const int32_t> positions, int fieldMask)
{
    if (positions.empty())
        return -1;
    const int32_t first = positions[0];
    int other = 0; // tested without branches
    for (size_t i = 1; i < positions.size(); ++i)
        other |= static_cast<int>(positions[i] <= positions[i - 1]) |
                 static_cast<int>(((positions[i] ^ first) & fieldMask) != 0);
    return other != 0 ? -1 : first & fieldMask;
}

// AddPairBonuses for a and b each strictly ascending and all in one field,
// whose pair bonus (pairBonus) is finite and not negative, for a finite
// rank other than -0: the same rank bits. words, found: room for b's word
// numbers and each occurrence's nearest and distance.
//
// Why: in one field with ascending word numbers, an occurrence's nearest
// neighbour is the last of b before it or the first at or after it, the one
// before on a tie; AddPairBonuses finds the same one by either of its
// searches (the full scan keeps the first of equal distances). Then the same
// float steps follow in the same order, and +0 is added where AddPairBonuses
// adds nothing (no branch to mispredict). rank + +0 is rank for any rank but
// -0, and the rank never becomes -0: nothing added is -0.
void AddPairBonusesOneField(std::span<const int32_t> a, std::span<const int32_t> b, float pairBonus, int fieldBits,
                            ScratchVector<uint64_t>& words, ScratchVector<uint32_t>& found, float& rank)
{
    // By band, the products AddPairBonuses forms; then +0.
    const float bonuses[5] = {pairBonus * ProximityFactor(1), pairBonus * ProximityFactor(2),
                              pairBonus * ProximityFactor(10), pairBonus * ProximityFactor(100), 0.0f};
    // What each occurrence adds, by [same nearest as the one before (it
    // had a bonus)][nearer than it][band][its band]: a new bonus, the
    // difference to the bonus before, or +0.
    float adds[2][2][4][4];
    for (int band = 0; band < 4; ++band) {
        for (int before = 0; before < 4; ++before) {
            adds[0][0][band][before] = bonuses[band] - bonuses[4];
            adds[0][1][band][before] = bonuses[band] - bonuses[4]; // never asked
            adds[1][0][band][before] = bonuses[4] - bonuses[4];
            adds[1][1][band][before] = bonuses[band] - bonuses[before];
        }
    }
    // The band of each distance below kNoProximity.
    static const std::array<unsigned char, kNoProximity> bands = [] {
        std::array<unsigned char, kNoProximity> table{};
        for (int d = 0; d < kNoProximity; ++d)
            table[static_cast<size_t>(d)] = static_cast<unsigned char>((d != 1) + (d > 9) + (d > 99));
        return table;
    }();
    if (a.empty())
        return;
    // b's word numbers between two far ends (four after it, for the steps
    // below): no bound test in the walk. Held kFar up, so that all are
    // above 0 and unsigned compares (carries) order them.
    constexpr uint64_t kFar = uint64_t{1} << 40;
    constexpr size_t kAhead = 4;
    words.resize(b.size() + 1 + kAhead);
    words[0] = 0;
    size_t j = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Four at a time: shifted, widened with their sign and held up.
    const __m128i shift = _mm_cvtsi32_si128(fieldBits);
    const __m128i far = _mm_set1_epi64x(static_cast<long long>(kFar));
    for (; j + 4 <= b.size(); j += 4) {
        const __m128i word = _mm_sra_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + j)), shift);
        const __m128i sign = _mm_cmpgt_epi32(_mm_setzero_si128(), word);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words.data() + j + 1),
                         _mm_add_epi64(_mm_unpacklo_epi32(word, sign), far));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words.data() + j + 3),
                         _mm_add_epi64(_mm_unpackhi_epi32(word, sign), far));
    }
#endif
    for (; j < b.size(); ++j)
        words[j + 1] = static_cast<uint64_t>(b[j] >> fieldBits) + kFar;
    std::fill(words.begin() + static_cast<long>(b.size()) + 1, words.end(), 3 * kFar);
    const uint64_t* w = words.data();
    // First each occurrence's nearest and distance (kNoProximity: none
    // near), the two halves of a side by side: two searches that do not
    // wait for each other.
    const size_t n = a.size();
    found.resize(2 * n);
    uint32_t* nearestOf = found.data();
    uint32_t* distanceOf = found.data() + n;
    const auto locate = [&](size_t i, size_t& nearest) { // nearest: first of words at or after the one before
        const uint64_t wo = static_cast<uint64_t>(a[i] >> fieldBits) + kFar;
        // Up to four steps at once (words ascend), then one by one.
        const uint64_t* at = w + nearest;
        nearest += static_cast<size_t>(at[0] < wo);
        nearest += static_cast<size_t>(at[1] < wo);
        nearest += static_cast<size_t>(at[2] < wo);
        nearest += static_cast<size_t>(at[3] < wo);
        while (w[nearest] < wo)
            ++nearest;
        const long long before = static_cast<long long>(1 + wo - w[nearest - 1]);
        const long long after = static_cast<long long>(w[nearest] - wo);
        const bool useAfter = after < before;
        const long long distance = useAfter ? after : before;
        nearestOf[i] = static_cast<uint32_t>(nearest - 1 + static_cast<size_t>(useAfter));
        distanceOf[i] = static_cast<uint32_t>(std::min<long long>(distance, kNoProximity));
    };
    const size_t half = n / 2;
    size_t first = 1;
    size_t second = static_cast<size_t>(
        std::lower_bound(w + 1, w + 1 + b.size(), static_cast<uint64_t>(a[half] >> fieldBits) + kFar) - w);
    for (size_t i = 0; i < half; ++i) {
        locate(i, first);
        locate(half + i, second);
    }
    if (n % 2 != 0)
        locate(n - 1, second);
    // Then the runs, in order.
    float sum = rank;
    unsigned hasPrevious = 0;
    // Of the occurrence before, when hasPrevious: its nearest, distance, band.
    uint32_t previousC = 0;
    uint32_t previousDistance = 0;
    unsigned previousBand = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t distance = distanceOf[i];
        if (distance >= kNoProximity) { // far from b: mostly all or none of a
            hasPrevious = 0;
            continue;
        }
        const unsigned band = bands[distance];
        // The steps chosen by arithmetic: they follow the text unpredictably.
        // A run goes on with the same nearest: the bonus only grows, when
        // nearer; else the run ends (hasPrevious). While hasPrevious, the
        // previous values are those of the occurrence before.
        const unsigned same = hasPrevious & static_cast<unsigned>(previousC == nearestOf[i]);
        const unsigned nearer = same & static_cast<unsigned>(distance < previousDistance);
        sum += adds[same][nearer][band][previousBand];
        hasPrevious = (same ^ 1u) | nearer;
        previousC = nearestOf[i];
        previousDistance = distance;
        previousBand = band;
    }
    rank = sum;
}

// AddPairBonusesOneField (the same conditions but -0, the same rank bits)
// found from b's occurrences, for a b much sparser than a. The occurrences of a
// whose nearest neighbour is b[j] lie together: those up to it come nearer,
// those after it go away. A run that comes nearer adds its first bonus,
// then only at each change of band (the +0 steps left out). Going away, the
// distance grows, so AddPairBonuses ends the run at each occurrence after
// a bonus and starts a new one at the next: every other occurrence adds its
// band's bonus, unless the first after b[j] came nearer than the last before
// it (one more step of the run). An occurrence with no neighbour within 999
// words ends the run; the first whose nearest is b[j] starts one whatever
// came before, as the run before had another neighbour.
void AddPairBonusesBySparseNeighbour(std::span<const int32_t> a, std::span<const int32_t> b, float pairBonus,
                                     int fieldBits, float& rank)
{
    const float bonuses[4] = {pairBonus * ProximityFactor(1), pairBonus * ProximityFactor(2),
                              pairBonus * ProximityFactor(10), pairBonus * ProximityFactor(100)};
    const auto bandOf = [](long long distance) {
        return static_cast<int>(distance != 1) + static_cast<int>(distance > 9) + static_cast<int>(distance > 99);
    };
    const auto wordOf = [&](int32_t position) { return static_cast<long long>(position >> fieldBits); };
    const size_t countA = a.size();
    if (countA == 0)
        return;
    const long long field = a[0] & ((1 << fieldBits) - 1);
    // The first of a from `from` on at word number `word` or after.
    const auto firstFrom = [&](size_t from, long long word) {
        const long long key = (std::max(word, 0LL) << fieldBits) | field;
        if (from >= countA || a[from] >= key)
            return from;
        size_t low = from; // below key
        size_t step = 1;
        while (low + step < countA && a[low + step] < key) {
            low += step;
            step *= 2;
        }
        const size_t high = std::min(low + step, countA);
        return static_cast<size_t>(std::lower_bound(a.begin() + static_cast<long>(low) + 1,
                                                    a.begin() + static_cast<long>(high), key) -
                                   a.begin());
    };
    size_t i = 0; // the first occurrence of a not yet passed
    for (size_t j = 0; j < b.size() && i < countA; ++j) {
        const long long at = wordOf(b[j]);
        // Nearer to b[j] than to b[j - 1] (which wins a tie) and within 999 words.
        long long from = at - (kNoProximity - 1);
        if (j > 0)
            from = std::max(from, (at + wordOf(b[j - 1]) - 1) / 2 + 1);
        // After it: distance 1 + words apart, up to the tie with b[j + 1].
        long long to = at + (kNoProximity - 2);
        if (j + 1 < b.size())
            to = std::min(to, (wordOf(b[j + 1]) + at - 1) / 2);
        const size_t nearerFrom = firstFrom(i, from);
        const size_t awayFrom = firstFrom(nearerFrom, at + 1);
        const size_t awayTo = firstFrom(awayFrom, to + 1);
        i = awayTo;
        int band = 0;
        long long distance = 0;
        if (nearerFrom < awayFrom) {
            distance = at - wordOf(a[nearerFrom]);
            band = bandOf(distance);
            rank += bonuses[band];
            // Bands change only at the first within 99, 9, 1 and 0 words.
            size_t k = nearerFrom + 1;
            for (const long long edge : {99LL, 9LL, 1LL, 0LL}) {
                k = firstFrom(k, at - edge);
                if (k >= awayFrom)
                    break;
                const int next = bandOf(at - wordOf(a[k]));
                if (next != band)
                    rank += bonuses[next] - bonuses[band];
                band = next;
            }
            distance = at - wordOf(a[awayFrom - 1]);
        }
        if (awayFrom == awayTo)
            continue;
        const long long first = 1 + wordOf(a[awayFrom]) - at;
        const int firstBand = bandOf(first);
        bool hasPrevious = true;
        if (nearerFrom == awayFrom)
            rank += bonuses[firstBand];
        else if (first < distance && firstBand != band)
            rank += bonuses[firstBand] - bonuses[band];
        else if (first >= distance)
            hasPrevious = false;
        // Then every other one: distance 2-9, 10-99, 100-999.
        size_t next = awayFrom + (hasPrevious ? 2 : 1);
        const size_t band2 = std::min(firstFrom(awayFrom, at + 9), awayTo);
        const size_t band3 = std::min(firstFrom(band2, at + 99), awayTo);
        for (; next < band2; next += 2)
            rank += bonuses[1];
        for (; next < band3; next += 2)
            rank += bonuses[2];
        for (; next < awayTo; next += 2)
            rank += bonuses[3];
    }
}

} // namespace

void CQIE::IncreaseRankForProximityWords(const std::vector<SearchWord>& words, const float* fieldWeights,
                                         const std::vector<std::vector<Occurrence>>& lists,
                                         const std::vector<size_t>& counts, std::vector<RankedDoc>& results)
{
    if (words.size() < 2)
        return;
    // Results come by ascending ID: each list is walked forward once.
    std::vector<size_t> cursors(words.size());
    std::vector<std::pair<size_t, size_t>> ranges(words.size());
    const size_t fields = static_cast<size_t>(mFieldMask) + 1;
    std::vector<float> pairBonuses;
    PairBonuses(counts, fields, [&](size_t f) { return FieldWeight(fieldWeights, static_cast<int>(f)); }, pairBonuses);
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
            AddPairBonuses(std::span<const Occurrence>(listA.data() + fromA, toA - fromA),
                           std::span<const Occurrence>(listB.data() + fromB, toB - fromB),
                           toB - fromB > kProximityScanLimit, &pairBonuses[i * fields], mFieldBits, mFieldMask,
                           doc.rank);
        }
    }
}

void CQIE::ReadEntryNear(const DocumentPostings& postings, size_t e, const unsigned char* base,
                         std::span<const int32_t> centers, int before, int after, std::vector<int32_t>& positions)
{
    positions.clear();
    const DocumentPostings::Entry& entry = postings.Entries()[e];
    const std::vector<DocumentPostings::Skip>& allSkips = postings.Skips();
    // Without skip points the entry is read from its start.
    const size_t skipCount =
        entry.pairs == 0 || !postings.skipPoints ? 0 : (entry.pairs - 1) / DocumentPostings::kSkipPairs;
    if (entry.skips > allSkips.size() || skipCount > allSkips.size() - entry.skips)
        Fail(kErrDamagedMap, kWhenReadOccurrences);
    const DocumentPostings::Skip* skips = allSkips.data() + entry.skips;
    uint32_t next = 0; // the next pair to read
    size_t offset = 0; // where it starts
    int32_t last = 0;  // the position of the pair before it
    size_t skip = 0;   // the first skip point not below the window
    bool held = false; // a pair read, not yet taken or passed over
    const auto read = [&] {
        unsigned int docDelta = 0;
        unsigned int positionDelta = 0;
        const size_t length = NextPair(base, offset, entry.length, docDelta, positionDelta);
        if (length == 0)
            Fail(kErrDamagedMap, kWhenReadOccurrences);
        offset += length;
        last = next == 0 ? static_cast<int32_t>(positionDelta)
                         : static_cast<int32_t>(static_cast<uint32_t>(last) + positionDelta);
        ++next;
        held = true;
    };
    for (const int32_t center : centers) {
        const int64_t word = center >> mFieldBits;
        const int64_t low = std::max<int64_t>(0, word - before) << mFieldBits;
        const int64_t high = ((word + after) << mFieldBits) | mFieldMask;
        if (!held || last < low) {
            held = false;
            // Pairs below the window: jump to the last skip point below it.
            while (skip < skipCount && skips[skip].position < low)
                ++skip;
            if (skip > 0 && skips[skip - 1].pair > next) {
                const DocumentPostings::Skip& s = skips[skip - 1];
                if (s.offset > entry.length)
                    Fail(kErrDamagedMap, kWhenReadOccurrences);
                next = s.pair;
                offset = s.offset;
                last = s.position;
            }
            while (next < entry.pairs) {
                read();
                if (last >= low)
                    break;
                held = false;
            }
            if (!held)
                break; // no pair left
        }
        while (held && last <= high) {
            positions.push_back(last);
            held = false;
            if (next < entry.pairs)
                read();
        }
    }
}

bool CQIE::PositionsWithin(const DocumentPostings& a, size_t fromA, size_t toA, const DocumentPostings& b,
                           size_t fromB, size_t toB, int words, const float* fieldWeights,
                           std::vector<unsigned char>& scratch, std::vector<int32_t>& centers,
                           std::vector<int32_t>& near)
{
    centers.clear();
    VisitDocumentPositions(a, fromA, toA, fieldWeights, scratch, [&](int32_t position) {
        centers.push_back(position);
        return true;
    });
    if (centers.empty())
        return false;
    std::sort(centers.begin(), centers.end());
    const std::vector<DocumentPostings::Entry>& entries = b.Entries();
    for (size_t e = fromB; e < toB; ++e) {
        const DocumentPostings::Entry& entry = entries[e];
        const unsigned char* base = nullptr;
        if (b.shared) {
            base = ReadSharedEntry(b, entry, 0, entry.length, scratch);
        } else {
            if (entry.offset > b.Bytes().size() || entry.length > b.Bytes().size() - entry.offset)
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            base = b.Bytes().data() + entry.offset;
        }
        ReadEntryNear(b, e, base, centers, words, words, near);
        for (const int32_t position : near)
            if (fieldWeights == nullptr || FieldWeight(fieldWeights, position) != 0.0f)
                return true;
    }
    return false;
}

namespace {

// A word's positions in one document, in ascending order, entry by entry.
// Without initializers: only the cursors used are set (to EntryCursor{}, all 0).
struct EntryCursor {
    size_t entry, entryEnd; // the entry read, the end of the document's
    bool loaded;            // the entry's bytes are at base
    const unsigned char* base;
    uint32_t length;
    uint32_t pairs;
    const CQIE::DocumentPostings::Skip* skips;
    size_t skipCount;
    size_t skip;   // the first skip point not below the last target
    uint32_t next; // the next pair of the entry to read
    size_t offset; // where it starts
    int32_t position;
    bool any; // a position read: the last is position
};

} // namespace

int CQIE::PhraseInEntries(const std::vector<DocumentPostings>& postings, size_t first,
                          const std::pair<size_t, size_t>* entries, size_t span, const float* fieldWeights,
                          std::vector<std::vector<unsigned char>>& scratch)
{
    if (span == 0)
        return 0;
    if (scratch.size() < span)
        scratch.resize(span);
    EntryCursor cursors[8];
    std::vector<EntryCursor> more(span > 8 ? span : 0);
    EntryCursor* cursor = span > 8 ? more.data() : cursors;
    for (size_t k = 0; k < span; ++k) {
        cursor[k] = EntryCursor{};
        cursor[k].entry = entries[k].first;
        cursor[k].entryEnd = entries[k].second;
    }
    // The entry's bytes and skip points, when first needed.
    const auto load = [&](size_t k) {
        EntryCursor& c = cursor[k];
        const DocumentPostings& word = postings[first + k];
        const DocumentPostings::Entry& entry = word.Entries()[c.entry];
        const std::vector<DocumentPostings::Skip>& skips = word.Skips();
        c.skipCount = entry.pairs == 0 ? 0 : (entry.pairs - 1) / DocumentPostings::kSkipPairs;
        if (entry.skips > skips.size() || c.skipCount > skips.size() - entry.skips)
            Fail(kErrDamagedMap, kWhenReadOccurrences);
        c.skips = skips.data() + entry.skips;
        c.skip = 0;
        c.length = entry.length;
        c.pairs = entry.pairs;
        c.next = 0;
        c.offset = 0;
        if (word.shared) {
            c.base = ReadSharedEntry(word, entry, 0, entry.length, scratch[k]);
        } else {
            if (entry.offset > word.Bytes().size() || entry.length > word.Bytes().size() - entry.offset)
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            c.base = word.Bytes().data() + entry.offset;
        }
        c.loaded = true;
    };
    bool disorder = false;
    // The first position at or after target: 1, 0 when none is left, -1
    // when an entry starts below the one before it ends.
    const auto seek = [&](size_t k, int64_t target) {
        EntryCursor& c = cursor[k];
        if (c.any && c.position >= target)
            return 1;
        while (c.entry < c.entryEnd) {
            if (!c.loaded)
                load(k);
            const auto read = [&] {
                unsigned int docDelta = 0;
                unsigned int positionDelta = 0;
                const size_t length = NextPair(c.base, c.offset, c.length, docDelta, positionDelta);
                if (length == 0)
                    Fail(kErrDamagedMap, kWhenReadOccurrences);
                c.offset += length;
                c.position = static_cast<int32_t>(static_cast<uint32_t>(c.position) + positionDelta);
                ++c.next;
            };
            if (c.next == 0 && c.pairs > 0) {
                // An entry's first pair: at or after the last position before it.
                const int32_t last = c.position;
                c.position = 0;
                read();
                if (c.any && c.position < last) {
                    disorder = true;
                    return -1;
                }
                c.any = true;
                if (c.position >= target)
                    return 1;
            }
            while (c.skip < c.skipCount && c.skips[c.skip].position < target)
                ++c.skip;
            if (c.skip > 0 && c.skips[c.skip - 1].pair > c.next) {
                // Every pair before this skip point lies below target.
                const DocumentPostings::Skip& s = c.skips[c.skip - 1];
                if (s.offset > c.length || s.pair > c.pairs)
                    Fail(kErrDamagedMap, kWhenReadOccurrences);
                c.next = s.pair;
                c.offset = s.offset;
                c.position = s.position;
            }
            // While the longest pair fits: no bound test per number, the
            // cursor held at hand (as read() would, pair by pair).
            if (c.length >= 2 * kMaxCompactLong) {
                const unsigned char* const base = c.base;
                const size_t safe = c.length - 2 * kMaxCompactLong;
                size_t at = c.offset;
                uint32_t position = static_cast<uint32_t>(c.position);
                uint32_t next = c.next;
                bool reached = false;
                while (next < c.pairs && at <= safe) {
                    // A one-byte document delta and a position delta of one
                    // or two bytes: no branch on the length, which a dense
                    // word's deltas mix unpredictably.
                    const unsigned int first = base[at + 1];
                    const unsigned int second = base[at + 2];
                    const unsigned int twoBytes = first >> 7;
                    if ((base[at] | (first & second)) < 0x80) {
                        position += first + twoBytes * ((((first & 0x7F) << 7) | second) - first);
                        at += 2 + twoBytes;
                    } else {
                        unsigned int docDelta = 0;
                        unsigned int positionDelta = 0;
                        const unsigned char* p = UncompactUnchecked(base + at, kMaxCompactLong, docDelta);
                        const unsigned char* q = p ? UncompactUnchecked(p, kMaxCompactLong, positionDelta) : nullptr;
                        if (q == nullptr)
                            Fail(kErrDamagedMap, kWhenReadOccurrences);
                        at = static_cast<size_t>(q - base);
                        position += positionDelta;
                    }
                    ++next;
                    if (static_cast<int32_t>(position) >= target) {
                        reached = true;
                        break;
                    }
                }
                c.offset = at;
                c.position = static_cast<int32_t>(position);
                c.next = next;
                if (reached)
                    return 1;
            }
            while (c.next < c.pairs) {
                read();
                if (c.position >= target)
                    return 1;
            }
            ++c.entry; // its last position stays, for the order test
            c.loaded = false;
        }
        return 0;
    };
    // place: the first word's position of a candidate; word k stands k
    // words on in the same field.
    const int64_t step = int64_t{1} << mFieldBits;
    int64_t place = 0;
    for (;;) {
        size_t k = 0;
        while (k < span) {
            const int64_t shift = static_cast<int64_t>(k) * step;
            const int found = seek(k, place + shift);
            if (found <= 0)
                return disorder ? -1 : 0;
            const int64_t at = static_cast<int64_t>(cursor[k].position) - shift;
            if (at != place) {
                place = at; // further on: every word again
                k = k == 0 ? 1 : 0;
                continue;
            }
            ++k;
        }
        if (fieldWeights == nullptr || FieldWeight(fieldWeights, static_cast<int>(place & mFieldMask)) != 0.0f)
            return 1;
        ++place;
    }
}

void CQIE::AddNeighbourBonuses(const std::vector<SearchWord>& words, const float* fieldWeights,
                               const std::vector<DocumentPostings>& postings,
                               const std::vector<std::vector<Occurrence>>& lists, const std::vector<size_t>& counts,
                               std::vector<RankedDoc>& docs, const BonusCut* cut, const size_t* firstEntries)
{
    const size_t count = words.size();
    if (count < 2)
        return;
    const size_t fields = static_cast<size_t>(mFieldMask) + 1;
    const BorrowedBonusBuffers held(*this);
    BonusBuffers& scratch = *held;
    std::vector<float>& pairBonuses = scratch.pairBonuses;
    PairBonuses(counts, fields, [&](size_t f) { return FieldWeight(fieldWeights, static_cast<int>(f)); }, pairBonuses);
    const auto asPostings = [&](size_t k) { return k < postings.size() && postings[k].used && postings[k].keepsPositions; };
    // AddPairBonusesOneField serves pairs of one field when every bonus is
    // finite and not negative (and ranks finite, as BestBonusesOnly asks).
    const bool oneFieldBonuses = std::all_of(pairBonuses.begin(), pairBonuses.end(), [](float bonus) {
        return !std::signbit(bonus) && std::isfinite(bonus * ProximityFactor(1));
    }) && std::all_of(docs.begin(), docs.end(), [](const RankedDoc& d) { return std::isfinite(d.rank); });
    // Each postings word's entries of the documents, in document order, and
    // their bytes (entries of a document list: read from the .data file,
    // neighbouring ones in one read).
    std::vector<std::vector<size_t>>& wanted = scratch.wanted;
    std::vector<std::vector<const unsigned char*>>& bytes = scratch.bytes;
    std::vector<ScratchVector<unsigned char>>& buffers = scratch.buffers;
    if (wanted.size() < count)
        wanted.resize(count);
    if (bytes.size() < count)
        bytes.resize(count);
    if (buffers.size() < count)
        buffers.resize(count);
    for (size_t k = 0; k < count; ++k)
        wanted[k].clear();
    // The bytes of word k's entries of a document list, from the .data file:
    // entries at most kReadGap bytes apart come in one read (the bytes
    // between are passed over), seen in place in the file's cache where one
    // read lies in one block (with inPlace), else copied; all reads checked
    // before the buffer grows.
    std::vector<std::pair<size_t, uint64_t>>& views = scratch.views; // word, its file's ReleaseCount
    views.clear();
    const auto readShared = [&](size_t k, bool inPlace) {
        const std::vector<DocumentPostings::Entry>& entries = postings[k].Entries();
        const OccurrenceSet& set = mSets[postings[k].set];
        // A read ends before an entry past limit, unless that is its first.
        const auto readEnd = [&](size_t w, int64_t& to, int64_t limit = std::numeric_limits<int64_t>::max()) {
            size_t last = w;
            to = entries[wanted[k][w]].fileOffset;
            for (; last < wanted[k].size(); ++last) {
                const DocumentPostings::Entry& entry = entries[wanted[k][last]];
                if (entry.fileOffset < to || entry.fileOffset - to > kReadGap)
                    break;
                const int64_t end = entry.fileOffset + static_cast<int64_t>(entry.length);
                if (end > limit && last > w)
                    break;
                to = end;
            }
            return last;
        };
        size_t total = 0;
        for (size_t w = 0; w < wanted[k].size();) {
            const int64_t from = entries[wanted[k][w]].fileOffset;
            int64_t to = 0;
            w = readEnd(w, to);
            if (from < 0 || to > set.dataEnd)
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            total += static_cast<size_t>(to - from);
        }
        ScratchVector<unsigned char>& buffer = buffers[k];
        buffer.resize(total);
        size_t at = 0;
        bool viewed = false;
        const long long blockSize = set.data->GetBlockSize();
        for (size_t w = 0; w < wanted[k].size();) {
            const int64_t from = entries[wanted[k][w]].fileOffset;
            const long long position = set.dataInfo.headerLength + from;
            int64_t to = 0;
            size_t last = readEnd(w, to);
            const unsigned char* base = nullptr;
            if (inPlace) {
                base = reinterpret_cast<const unsigned char*>(set.data->View(position, to - from));
                // Across a block's end: the entries up to it in place (a
                // part of the read counted above: the copies fit the buffer).
                if (base == nullptr) {
                    last = readEnd(w, to, (position / blockSize + 1) * blockSize - set.dataInfo.headerLength);
                    base = reinterpret_cast<const unsigned char*>(set.data->View(position, to - from));
                }
            }
            if (base != nullptr && !viewed) {
                views.emplace_back(k, set.data->ReleaseCount());
                viewed = true;
            } else if (base == nullptr) {
                set.data->SetCursorPos(position, basic_binstream::kFromStart);
                set.data->Read(reinterpret_cast<char*>(buffer.data() + at), to - from, true);
                base = buffer.data() + at;
                at += static_cast<size_t>(to - from);
            }
            for (; w < last; ++w)
                bytes[k][w] = base + (entries[wanted[k][w]].fileOffset - from);
        }
    };
    for (size_t k = 0; k < count; ++k) {
        if (!asPostings(k))
            continue;
        const DocumentPostings& word = postings[k];
        const std::vector<DocumentPostings::Entry>& entries = word.Entries();
        size_t cursor = 0;
        for (size_t j = 0; j < docs.size(); ++j) {
            const int32_t id = docs[j].docID;
            if (firstEntries != nullptr) {
                for (size_t e = firstEntries[j * count + k]; e < entries.size() && entries[e].docID == id; ++e)
                    wanted[k].push_back(e);
                continue;
            }
            size_t to = 0;
            for (size_t e = DocumentEntries(word, id, cursor, to); e < to; ++e)
                wanted[k].push_back(e);
        }
        bytes[k].resize(wanted[k].size());
        if (!word.shared) {
            for (size_t w = 0; w < wanted[k].size(); ++w) {
                const DocumentPostings::Entry& entry = entries[wanted[k][w]];
                if (entry.offset > word.Bytes().size() || entry.length > word.Bytes().size() - entry.offset)
                    Fail(kErrDamagedMap, kWhenReadOccurrences);
                bytes[k][w] = word.Bytes().data() + entry.offset;
            }
            continue;
        }
        readShared(k, true);
    }
    // Bytes seen in place hold while their file dropped no block since the
    // first was seen; else every document list is read again, copied.
    bool dropped = false;
    for (const auto& [k, releases] : views)
        dropped = dropped || mSets[postings[k].set].data->ReleaseCount() != releases;
    if (dropped) {
        for (size_t k = 0; k < count; ++k)
            if (asPostings(k) && postings[k].shared)
                readShared(k, false);
    }
    std::vector<size_t>& cursors = scratch.cursors;
    cursors.assign(count, 0);
    std::vector<std::pair<size_t, size_t>>& ranges = scratch.ranges; // into wanted, or occurrences of lists
    ranges.assign(count, {0, 0});
    std::vector<size_t>& inDoc = scratch.wordsInDoc;
    inDoc.assign(count, 0);
    std::vector<ScratchVector<int32_t>>& all = scratch.all; // each word's positions in the document
    if (all.size() < count)
        all.resize(count);
    constexpr int kUnread = -2;
    constexpr int kUntested = -3;
    std::vector<int>& fieldOf = scratch.fieldOf; // of all[k]: OneFieldAscending's answer
    fieldOf.assign(count, kUnread);
    std::vector<int32_t>& near = scratch.near;
    const auto positionsOf = [&](size_t k) -> const ScratchVector<int32_t>& {
        if (fieldOf[k] != kUnread)
            return all[k];
        all[k].clear();
        if (!asPostings(k)) {
            for (size_t o = ranges[k].first; o < ranges[k].second; ++o)
                all[k].push_back(lists[k][o].position);
            fieldOf[k] = OneFieldAscending(all[k], mFieldMask);
            return all[k];
        }
        const std::vector<DocumentPostings::Entry>& entries = postings[k].Entries();
        ScratchVector<int32_t>& out = all[k];
        out.resize(inDoc[k]); // the kept pairs
        size_t n = 0;
        for (size_t w = ranges[k].first; w < ranges[k].second; ++w) {
            const DocumentPostings::Entry& entry = entries[wanted[k][w]];
            bool ok = false;
            if (entry.kept == entry.pairs) {
                if (entry.pairs > out.size() - n)
                    Fail(kErrDamagedMap, kWhenReadOccurrences);
                ok = DecodeEntryPositions(bytes[k][w], entry.length, entry.pairs,
                                          [to = out.data() + n](int32_t position) mutable { *to++ = position; });
                n += entry.pairs;
            } else {
                ok = DecodeEntryPositions(bytes[k][w], entry.length, entry.pairs, [&](int32_t position) {
                    if (FieldWeight(fieldWeights, position) == 0.0f)
                        return;
                    if (n == out.size())
                        Fail(kErrDamagedMap, kWhenReadOccurrences);
                    out[n++] = position;
                });
            }
            if (!ok)
                Fail(kErrDamagedMap, kWhenReadOccurrences);
        }
        if (n != out.size())
            Fail(kErrDamagedMap, kWhenReadOccurrences);
        // One entry whose kept pairs lie in one field, each at a position of
        // its own: they ascend (the scan checked the order), no test needed.
        if (ranges[k].second == ranges[k].first + 1 && n > 0 && out[0] >= 0) {
            const int32_t field = entries[wanted[k][ranges[k].first]].field;
            if (field >= 0) {
                fieldOf[k] = field;
                return out;
            }
        }
        // Long lists: OneFieldAscending's test now, in a pass of its own (a
        // first position of the least int32_t counts as out of order);
        // short ones are tested when needed.
        if (n < 64) {
            fieldOf[k] = kUntested;
            return out;
        }
        int32_t anyBits = 0;
        int32_t allBits = 0;
        const bool ascending = AscendingWithBits(out.data(), n, anyBits, allBits);
        fieldOf[k] = !ascending || ((anyBits ^ allBits) & mFieldMask) != 0 ? -1 : allBits & mFieldMask;
        return out;
    };
    // Only a word of one entry whose pairs all weigh, not yet read, is read
    // near its neighbour, and only when that neighbour is much rarer there:
    // a pair read near costs about four decoded in a row, and about
    // kSkipPairs are read about each occurrence of the neighbour.
    const auto readsNear = [&](size_t k, size_t other) {
        if (!asPostings(k) || ranges[k].second != ranges[k].first + 1 || fieldOf[k] != kUnread)
            return false;
        const DocumentPostings::Entry& entry = postings[k].Entries()[wanted[k][ranges[k].first]];
        return entry.kept == entry.pairs && entry.pairs > 2 * DocumentPostings::kSkipPairs &&
               4 * inDoc[other] * DocumentPostings::kSkipPairs < entry.pairs;
    };
    ScratchVector<uint64_t>& wordsOfB = scratch.wordsOfB; // AddPairBonusesOneField's
    ScratchVector<uint32_t>& nearestFound = scratch.nearestFound;
    const auto oneField = [&](size_t k) {
        positionsOf(k);
        if (fieldOf[k] == kUntested)
            fieldOf[k] = OneFieldAscending(all[k], mFieldMask);
        return fieldOf[k];
    };
    // fieldA, fieldB: OneFieldAscending's answers for a and b, asked only
    // when a walk for one field would serve, or else for AddPairBonuses
    // without its field test.
    const auto addPair = [&](std::span<const int32_t> a, auto&& fieldA, std::span<const int32_t> b, auto&& fieldB,
                             bool manyB, const float* pairBonus, float& rank) {
        // Per occurrence of b the sparse walk costs about what the walk
        // over every occurrence spends on 4 of a; over tens of thousands
        // of a, whose branches the processor no longer foresees, on 24.
        constexpr size_t kLongWalk = 32768;
        const bool sparse = a.size() >= (a.size() >= kLongWalk ? 24 : 4) * b.size();
        // Short lists: the branches of AddPairBonuses are learnt, cheaper.
        const bool walk = a.size() + b.size() >= 128 && !(rank == 0.0f && std::signbit(rank));
        int field = -1;
        const bool tested = oneFieldBonuses && (sparse || walk);
        if (tested) {
            field = fieldA();
            if (field >= 0 && fieldB() != field)
                field = -1;
        }
        if (field >= 0 && sparse)
            AddPairBonusesBySparseNeighbour(a, b, pairBonus[field], mFieldBits, rank);
        else if (field >= 0)
            AddPairBonusesOneField(a, b, pairBonus[field], mFieldBits, wordsOfB, nearestFound, rank);
        else if (!tested && (field = fieldA()) >= 0 && fieldB() == field)
            // Both strictly ascending in one field: an occurrence's nearest
            // is the last of b before it or the first at or after it, and
            // the walk to them finds the one the scan of all b would (the
            // one before on a tie), at a cost of a.size() + b.size().
            AddPairBonuses<int32_t, int32_t, true>(a, b, true, pairBonus + field, mFieldBits, mFieldMask, rank);
        else
            AddPairBonuses<int32_t, int32_t>(a, b, manyB, pairBonus, mFieldBits, mFieldMask, rank);
    };
    // A document whose words hold the same positions as one of the last few
    // done (copies of one file) and the same rank gets the same rank after
    // each pair, and the same bonus of a pair alone: the walks below depend
    // on nothing else. Same positions: entries alike but for the document
    // number that starts each (it goes unread), words without positions
    // kept or as postings, none read near its neighbour.
    constexpr size_t kRemembered = 4;
    constexpr size_t kRememberedFrom = 8; // positions in the document
    std::vector<BonusBuffers::Done>& done = scratch.done;
    std::vector<std::pair<size_t, size_t>>& doneRanges = scratch.doneRanges;
    std::vector<float>& doneRanks = scratch.doneRanks;
    std::vector<float>& ranksNow = scratch.ranksNow;
    done.resize(kRemembered);
    doneRanges.resize(kRemembered * count);
    doneRanks.resize(kRemembered * (count - 1));
    ranksNow.resize(count - 1);
    size_t filled = 0; // of done
    size_t next = 0;   // the slot to fill next
    bool remembers = true;
    for (size_t k = 0; k < count; ++k)
        remembers = remembers && k < postings.size() && postings[k].used;
    // The bytes of an entry from its first pair's position on; null when
    // its document number does not end in the first kMaxCompactLong.
    const auto positionBytes = [&](size_t k, size_t w, const DocumentPostings::Entry& entry,
                                   size_t& length) -> const unsigned char* {
        const unsigned char* at = bytes[k][w];
        const size_t most = std::min<size_t>(entry.length, kMaxCompactLong);
        for (size_t b = 0; b < most; ++b) {
            if (at[b] < 0x80) {
                length = entry.length - b - 1;
                return at + b + 1;
            }
        }
        return nullptr;
    };
    const auto samePositions = [&](size_t r) {
        for (size_t k = 0; k < count; ++k) {
            if (!asPostings(k))
                continue;
            const std::pair<size_t, size_t> other = doneRanges[r * count + k];
            if (other.second - other.first != ranges[k].second - ranges[k].first)
                return false;
            const std::vector<DocumentPostings::Entry>& entries = postings[k].Entries();
            for (size_t j = 0; j < other.second - other.first; ++j) {
                const size_t w = ranges[k].first + j;
                const size_t v = other.first + j;
                const DocumentPostings::Entry& here = entries[wanted[k][w]];
                const DocumentPostings::Entry& there = entries[wanted[k][v]];
                if (here.pairs != there.pairs || here.kept != there.kept || here.field != there.field)
                    return false;
                size_t hereLength = 0;
                size_t thereLength = 0;
                const unsigned char* a = positionBytes(k, w, here, hereLength);
                const unsigned char* b = positionBytes(k, v, there, thereLength);
                if (a == nullptr || b == nullptr || hereLength != thereLength || std::memcmp(a, b, hereLength) != 0)
                    return false;
            }
        }
        return true;
    };
    // Whether a word may be read near a neighbour (before any is read).
    const auto nearPossible = [&] {
        for (size_t i = 0; i + 1 < count; ++i)
            if (readsNear(i, i + 1) || readsNear(i + 1, i))
                return true;
        return false;
    };
    std::vector<double>& bound = scratch.bound; // with cut: the document's pair bounds
    for (RankedDoc& doc : docs) {
        for (size_t k = 0; k < count; ++k) {
            fieldOf[k] = kUnread;
            inDoc[k] = 0;
            if (asPostings(k)) {
                // Entries of the documents in order: this one's come next.
                const std::vector<DocumentPostings::Entry>& entries = postings[k].Entries();
                size_t& w = cursors[k];
                ranges[k].first = w;
                for (; w < wanted[k].size() && entries[wanted[k][w]].docID == doc.docID; ++w)
                    inDoc[k] += entries[wanted[k][w]].kept;
                ranges[k].second = w;
            } else if (k < postings.size() && postings[k].used) {
                ranges[k] = {0, 0}; // no positions kept: never a bonus
            } else {
                ranges[k] = DocumentRangeFrom(lists[k], doc.docID, cursors[k]);
                inDoc[k] = ranges[k].second - ranges[k].first;
            }
        }
        // Pair i's bonus added to rank, in the order and the float steps of
        // every walk.
        const auto addPairBonuses = [&](size_t i, float& rank) {
            const float* pairBonus = &pairBonuses[i * fields];
            const bool manyB = inDoc[i + 1] > kProximityScanLimit;
            if (readsNear(i, i + 1)) {
                // The first word only near the second's occurrences.
                const ScratchVector<int32_t>& b = positionsOf(i + 1);
                if (std::is_sorted(b.begin(), b.end())) {
                    const size_t w = ranges[i].first;
                    ReadEntryNear(postings[i], wanted[i][w], bytes[i][w], b, kNoProximity - 1, kNoProximity - 2, near);
                    addPair(near, [&] { return OneFieldAscending(near, mFieldMask); }, b, [&] { return oneField(i + 1); },
                            manyB, pairBonus, rank);
                    return;
                }
            }
            if (manyB && readsNear(i + 1, i)) {
                // The second word only near the first's: its nearest
                // occurrences on either side are then among those read.
                const ScratchVector<int32_t>& a = positionsOf(i);
                if (std::is_sorted(a.begin(), a.end())) {
                    const size_t w = ranges[i + 1].first;
                    ReadEntryNear(postings[i + 1], wanted[i + 1][w], bytes[i + 1][w], a, kNoProximity - 2,
                                  kNoProximity - 1, near);
                    addPair(a, [&] { return oneField(i); }, near, [&] { return OneFieldAscending(near, mFieldMask); }, true,
                            pairBonus, rank);
                    return;
                }
            }
            addPair(positionsOf(i), [&] { return oneField(i); }, positionsOf(i + 1), [&] { return oneField(i + 1); },
                    manyB, pairBonus, rank);
        };
        const uint32_t before = std::bit_cast<uint32_t>(doc.rank);
        // Few positions are walked sooner than compared.
        size_t positions = 0;
        for (size_t k = 0; k < count; ++k)
            positions += inDoc[k];
        const bool remember = remembers && positions >= kRememberedFrom;
        BonusBuffers::Done* like = nullptr; // a document done like it
        const float* likeRanks = nullptr;
        if (remember) {
            size_t r = 0;
            while (r < filled && !(done[r].before == before && samePositions(r)))
                ++r;
            if (r < filled && !nearPossible()) {
                like = &done[r];
                likeRanks = &doneRanks[r * (count - 1)];
            }
        }
        // Pair i's bonus added to rank, or the rank the document like it
        // had then.
        const auto addOrRecall = [&](size_t i, float& rank) {
            if (like != nullptr && like->ranked)
                rank = likeRanks[i];
            else
                addPairBonuses(i, rank);
            ranksNow[i] = rank;
        };
        // ranked: walked through every pair (else only its pair alone).
        const auto rememberIt = [&](bool ranked, size_t aloneOf, float alone) {
            if (!remember)
                return;
            if (like != nullptr) {
                if (ranked && !like->ranked) {
                    like->ranked = true;
                    like->after = doc.rank;
                    std::copy_n(ranksNow.begin(), count - 1, doneRanks.begin() + (likeRanks - doneRanks.data()));
                }
                return;
            }
            // Also one that may be read near: a document like it is then
            // too, and is walked.
            done[next] = {before, doc.rank, ranked, aloneOf, alone};
            std::copy_n(ranges.begin(), count, doneRanges.begin() + static_cast<long>(next * count));
            std::copy_n(ranksNow.begin(), count - 1, doneRanks.begin() + static_cast<long>(next * (count - 1)));
            next = next + 1 == kRemembered ? 0 : next + 1;
            filled = std::min(filled + 1, kRemembered);
        };
        if (cut == nullptr) {
            if (like != nullptr && like->ranked) {
                doc.rank = like->after;
                continue;
            }
            for (size_t i = 0; i + 1 < count; ++i)
                if (inDoc[i] != 0 && inDoc[i + 1] != 0)
                    addOrRecall(i, doc.rank);
            rememberIt(true, 0, 0.0f);
            continue;
        }
        const size_t d = static_cast<size_t>(&doc - docs.data());
        bound.assign(cut->pairBound + d * (count - 1), cut->pairBound + (d + 1) * (count - 1));
        const double* additions = cut->pairAdditions + d * (count - 1);
        // Under the threshold from rank with pairs `from` on still to add: as
        // BestBonusesOnly bounds it.
        const auto under = [&](float rank, size_t from) {
            double most = 0.0;
            double steps = 4.0;
            for (size_t i = from; i + 1 < count; ++i) {
                most += bound[i];
                steps += additions[i];
            }
            return (static_cast<double>(rank) + most) * (1.0 + 1.2e-7 * steps) < cut->threshold;
        };
        // Of the pairs after the first, the one with the loosest bound: its
        // bonus alone first (the first pair's positions are often dearer).
        // Its steps add no negative number, whatever the rank they start
        // from: summed from 0, they bound the real sum of the steps, with
        // the rounding of each.
        size_t loosest = 0;
        for (size_t i = 1; i + 1 < count; ++i)
            if (inDoc[i] != 0 && inDoc[i + 1] != 0 && (loosest == 0 || bound[i] > bound[loosest]))
                loosest = i;
        float alone = 0.0f;
        if (loosest > 0) {
            if (like != nullptr && like->aloneOf == loosest) {
                alone = like->alone;
            } else {
                addPairBonuses(loosest, alone);
                if (like != nullptr) {
                    like->aloneOf = loosest;
                    like->alone = alone;
                }
            }
            bound[loosest] = std::min(bound[loosest],
                                      static_cast<double>(alone) * (1.0 + 1.2e-7 * (4.0 + additions[loosest])));
            if (under(doc.rank, 0)) {
                rememberIt(false, loosest, alone);
                continue; // its rank stays without bonus
            }
        }
        const float withoutBonus = doc.rank;
        bool whole = true;
        for (size_t i = 0; i + 1 < count; ++i) {
            if (inDoc[i] == 0 || inDoc[i + 1] == 0)
                continue;
            if (i > 0 && under(doc.rank, i)) {
                doc.rank = withoutBonus;
                whole = false;
                break;
            }
            addOrRecall(i, doc.rank);
        }
        rememberIt(whole, loosest, alone);
    }
}


void CQIE::GetOccurrences(const std::vector<std::vector<MapRef>>& mapRefs, const float* fieldWeights,
                          std::vector<std::vector<Occurrence>>& lists, const std::vector<char>* documentsOnly,
                          std::vector<DocumentPostings>* postings)
{
    Locked(kWhenReadOccurrences, [&] {
        lists.assign(mapRefs.size(), {});
        if (postings != nullptr && postings->size() != mapRefs.size())
            postings = nullptr;
        std::vector<MapRefPattern> patterns;
        for (size_t k = 0; k < mapRefs.size(); ++k) {
            for (const MapRef& ref : mapRefs[k]) {
                if (ref.offset >= 0)
                    patterns.push_back(MapRefPattern{ref, static_cast<int32_t>(k)});
            }
        }
        std::sort(patterns.begin(), patterns.end(), OrderMapRefPatterns);
        std::vector<int> maps(lists.size());
        for (const MapRefPattern& pattern : patterns)
            ++maps[static_cast<size_t>(pattern.wordIndex)];
        std::vector<DataBlock> blocks;
        std::vector<std::pair<int32_t, int64_t>> chunks;
        // The map and chunks (by offset) of each word of one map, for its
        // document list.
        std::vector<MapRef> wordRefs(lists.size(), MapRef{0, -1});
        std::vector<std::vector<std::pair<int32_t, int64_t>>> wordChunks(lists.size());
        for (const MapRefPattern& pattern : patterns) {
            ReadMapChunks(pattern.ref, chunks);
            for (const auto& [length, offset] : chunks)
                blocks.push_back(DataBlock{pattern.wordIndex, length, pattern.ref.set, offset});
            const size_t k = static_cast<size_t>(pattern.wordIndex);
            if (maps[k] != 1)
                continue;
            wordRefs[k] = pattern.ref;
            wordChunks[k] = chunks;
            std::sort(wordChunks[k].begin(), wordChunks[k].end(),
                      [](const auto& a, const auto& b) { return a.second < b.second; });
        }
        std::sort(blocks.begin(), blocks.end(), OrderDataBlocks);
        const auto weighs = [&](int32_t position) {
            return fieldWeights == nullptr || FieldWeight(fieldWeights, position) != 0.0f;
        };
        const auto onlyDocuments = [&](size_t k) { return documentsOnly != nullptr && (*documentsOnly)[k] != 0; };
        // Whether every weighing field weighs the same: a scoring word's
        // score then depends on counts only, else its bytes are kept.
        bool evenWeights = true;
        if (fieldWeights != nullptr) {
            float seen = 0.0f;
            for (int f = 0; f <= mFieldMask; ++f) {
                const float w = FieldWeight(fieldWeights, f);
                if (w == 0.0f)
                    continue;
                evenWeights = evenWeights && (seen == 0.0f || w == seen);
                seen = w;
            }
        }
        std::vector<char> asPostings(lists.size());
        std::vector<size_t> expected(lists.size()); // bytes
        for (const DataBlock& block : blocks)
            expected[static_cast<size_t>(block.wordIndex)] += static_cast<size_t>(std::max(block.length, 0));
        size_t shortestRequired = std::numeric_limits<size_t>::max();
        for (size_t k = 0; k < lists.size() && postings != nullptr; ++k)
            if ((*postings)[k].required)
                shortestRequired = std::min(shortestRequired, expected[k]);
        constexpr size_t kLongerThanShortest = 4;
        // The weighing fields, as a mask of field numbers.
        const bool maskable = mFieldMask < 64;
        uint64_t weighMask = 0;
        for (int f = 0; maskable && f <= mFieldMask; ++f)
            if (weighs(f))
                weighMask |= uint64_t{1} << f;
        const auto weighsByMask = [weighMask, fieldMask = mFieldMask](int32_t position) {
            return ((weighMask >> (position & fieldMask)) & 1) != 0;
        };
        // Where every field weighs, the scans take each pair without a test.
        const bool everyFieldWeighs = maskable && weighMask == (uint64_t{2} << mFieldMask) - 1;
        const WeighsAll weighsAll;
        const auto listKey = [&](size_t k) {
            return std::make_tuple(static_cast<int>(wordRefs[k].set), wordRefs[k].offset, weighMask);
        };
        // Words whose document list is made (listed) or taken (fromList) here.
        std::vector<char> listed(lists.size());
        std::vector<char> fromList(lists.size());
        for (size_t k = 0; k < lists.size(); ++k) {
            if (postings != nullptr) {
                DocumentPostings& words = (*postings)[k];
                const bool selective = words.required && shortestRequired < std::numeric_limits<size_t>::max() &&
                                       expected[k] / kLongerThanShortest > shortestRequired;
                const bool eligible = words.wanted && maps[k] == 1;
                listed[k] = eligible && maskable && expected[k] >= kDocumentListFrom;
                if (listed[k]) {
                    const auto found = mDocumentLists.find(listKey(k));
                    // A word that needs its positions takes a list kept
                    // without its bytes (by a search that only scored it)
                    // whole again, bytes and all, rather than its
                    // documents one by one from the file, then and later
                    // (such a list has no skip points either).
                    const bool bytesWanted = words.keepsPositions && !onlyDocuments(k);
                    if (found != mDocumentLists.end() && found->second.chunks == wordChunks[k] &&
                        !(bytesWanted && !found->second.bytes)) {
                        fromList[k] = 1;
                        const DocumentList& list = found->second;
                        // Positions wanted and the bytes kept: as when the
                        // list was made, no reads of the file.
                        const bool wantsBytes =
                            words.wanted && !onlyDocuments(k) && (words.keepsPositions || !evenWeights);
                        if (wantsBytes && list.bytes) {
                            words.keptBytes = list.bytes;
                            words.keptEntries = list.entries;
                            words.keptSkips = list.skips;
                        } else {
                            words.shared = list.entries;
                            words.sharedSkips = list.skips;
                        }
                        words.kept = found->second.kept;
                        words.set = wordRefs[k].set;
                        words.used = true;
                    }
                }
                asPostings[k] = eligible && (listed[k] || onlyDocuments(k) || !words.keepsPositions || selective);
                // A word that only scores reads the few documents it has
                // in several fields again from the file (VisitDocumentPositions).
                words.keepsBytes = asPostings[k] && !onlyDocuments(k) && words.keepsPositions;
                words.keepsPositions = words.keepsPositions && asPostings[k] && !onlyDocuments(k);
                if (words.keepsBytes && !fromList[k]) {
                    words.bytes.reserve(expected[k]);
                    if (expected[k] >= kPrefaultFrom)
                        Prefault(words.bytes.data(), expected[k]);
                }
                if (asPostings[k] && !fromList[k]) {
                    // As many as there may be (an entry holds a pair, of two
                    // bytes at least, each a document of a chunk; a skip
                    // point each kSkipPairs pairs), so that none is copied as
                    // they grow.
                    constexpr size_t kMostReserved = size_t{1} << 20;
                    const size_t documents = static_cast<size_t>(std::max(mNextDocID, 0)) + wordChunks[k].size();
                    words.entries.reserve(std::min({expected[k] / 2, documents, kMostReserved}));
                    if (words.keepsBytes) // else no skip points (scanned in parts)
                        words.skips.reserve(std::min(expected[k] / 2 / DocumentPostings::kSkipPairs, kMostReserved));
                }
            }
            // A pair takes at least two bytes.
            if (!onlyDocuments(k) && !asPostings[k])
                lists[k].reserve(expected[k] / 2);
        }
        std::vector<char> scanned = asPostings;
        for (size_t k = 0; k < lists.size(); ++k)
            if (fromList[k])
                scanned[k] = asPostings[k] = 0;
        std::vector<std::vector<ChunkRun>> chunkRuns(lists.size());
        // Each chunk decodes to a sorted run of its list.
        std::vector<std::vector<std::pair<size_t, size_t>>> runs(lists.size());
        std::vector<char> unordered(lists.size()); // some chunk's pairs out of order
        std::vector<Occurrence> scratch;
        const auto decodeChunk = [&](size_t k, const unsigned char* bytes, size_t length) {
            std::vector<Occurrence>& list = lists[k];
            const size_t from = list.size();
            bool ascending = true;
            try {
                DecodeOccurrences(bytes, length, onlyDocuments(k) ? scratch : list, &ascending);
            } catch (const std::length_error&) {
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            }
            if (onlyDocuments(k)) {
                for (const Occurrence& o : scratch) {
                    if ((list.size() == from || list.back().docID != o.docID) && weighs(o.position))
                        list.push_back(o);
                }
                scratch.clear();
            }
            if (!ascending)
                unordered[k] = 1;
            if (fieldWeights) {
                list.erase(std::remove_if(list.begin() + static_cast<long>(from), list.end(),
                                          [&](const Occurrence& o) { return !weighs(o.position); }),
                           list.end());
            }
            if (list.size() > from)
                runs[k].emplace_back(from, list.size());
        };
        ScratchVector<unsigned char> bytes;
        const auto readChunk = [&](const DataBlock& block, ScratchVector<unsigned char>& into) {
            OccurrenceSet& set = mSets[block.set];
            if (block.length < 0 || block.offset < 0 || block.offset + block.length > set.dataEnd)
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            const size_t at = into.size();
            into.resize(at + static_cast<size_t>(block.length));
            set.data->SetCursorPos(set.dataInfo.headerLength + block.offset, basic_binstream::kFromStart);
            set.data->Read(reinterpret_cast<char*>(into.data() + at), block.length, true);
            return at;
        };
        // A chunk whose bytes are not kept is read and scanned a part at a
        // time into one small buffer, which stays in the processor's cache;
        // parts end on the file's blocks, so that each is read straight.
        // Its entries' offsets count from its start; false when its pairs
        // are not in order.
        const auto scanInParts = [&](const DataBlock& block, DocumentPostings& words, ChunkRun& run,
                                     DocumentFilter* only) {
            OccurrenceSet& set = mSets[block.set];
            if (block.length < 0 || block.offset < 0 || block.offset + block.length > set.dataEnd)
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            const long long start = set.dataInfo.headerLength + block.offset;
            const long long fileBlock = std::max<long long>(set.data->GetBlockSize(), 1);
            const size_t length = static_cast<size_t>(block.length);
            run.entryFrom = words.entries.size();
            ChunkScanState state;
            bytes.clear();
            size_t aside = run.entryFrom; // the first entry not yet looked at for a copy
            size_t origin = 0; // the chunk's byte at bytes[0]
            size_t read = 0;
            size_t at = 0;
            set.data->SetCursorPos(start, basic_binstream::kFromStart);
            for (;;) {
                const long long here = start + static_cast<long long>(read);
                const long long aligned = (here + static_cast<long long>(kScanPartBytes)) / fileBlock * fileBlock;
                const long long partEnd = aligned > here ? aligned : here + static_cast<long long>(kScanPartBytes);
                const size_t piece = std::min(length - read, static_cast<size_t>(partEnd - here));
                const size_t held = bytes.size();
                bytes.resize(held + piece);
                set.data->Read(reinterpret_cast<char*>(bytes.data() + held), static_cast<long long>(piece), true);
                read += piece;
                const bool last = read == length;
                // Its positions are never looked up: no skip points.
                const bool inOrder =
                    only != nullptr && everyFieldWeighs
                        ? ScanChunkPart<false, true>(bytes.data(), at, bytes.size(), last, origin, mFieldBits, weighsAll,
                                                     words, run, state, only)
                    : only != nullptr ? ScanChunkPart<false, true>(bytes.data(), at, bytes.size(), last, origin,
                                                                   mFieldBits, weighsByMask, words, run, state, only)
                    : everyFieldWeighs ? ScanChunkPart<false>(bytes.data(), at, bytes.size(), last, origin, mFieldBits,
                                                              weighsAll, words, run, state)
                    : maskable         ? ScanChunkPart<false>(bytes.data(), at, bytes.size(), last, origin, mFieldBits,
                                                              weighsByMask, words, run, state)
                                       : ScanChunkPart<false>(bytes.data(), at, bytes.size(), last, origin, mFieldBits,
                                                              weighs, words, run, state);
                if (!inOrder)
                    return false;
                // The entries the part ended (the last may go on in the next)
                // whose kept pairs lie in several fields are copied aside
                // when whole in the part, up to a bound.
                const size_t ended = last || words.entries.empty() ? words.entries.size() : words.entries.size() - 1;
                for (; aside < ended; ++aside) {
                    const DocumentPostings::Entry& entry = words.entries[aside];
                    if (entry.field != DocumentPostings::kNoField || entry.kept == 0 || entry.offset < origin)
                        continue;
                    const size_t end =
                        aside + 1 < words.entries.size() ? words.entries[aside + 1].offset : origin + bytes.size();
                    const size_t held = words.asideBytes.size();
                    if (end - entry.offset > kAsideBytes - held)
                        continue;
                    words.aside.push_back(DocumentPostings::Aside{block.offset + static_cast<int64_t>(entry.offset),
                                                                  static_cast<uint32_t>(end - entry.offset), held});
                    words.asideBytes.insert(words.asideBytes.end(), bytes.data() + (entry.offset - origin),
                                            bytes.data() + (end - origin));
                }
                if (last)
                    break;
                // The bytes of the pair the part stopped at go first.
                std::memmove(bytes.data(), bytes.data() + at, bytes.size() - at);
                bytes.resize(bytes.size() - at);
                origin += at;
                at = 0;
            }
            run.entryTo = words.entries.size();
            return true;
        };
        // A required word longer than the shortest required one, read
        // whole, fills entries only for that word's documents (no other can
        // be found), once it is read; the others' pairs are only counted
        // (where every field weighs). Not for a list kept for later searches.
        std::vector<char> narrowed(lists.size());
        size_t shortest = lists.size();
        for (size_t k = 0; k < lists.size() && postings != nullptr; ++k)
            if ((*postings)[k].required && (shortest == lists.size() || expected[k] < expected[shortest]))
                shortest = k;
        for (size_t k = 0; k < lists.size() && postings != nullptr && shortest < lists.size(); ++k) {
            const DocumentPostings& words = (*postings)[k];
            narrowed[k] = everyFieldWeighs && words.narrows && words.required && asPostings[k] && words.keepsBytes &&
                          !fromList[k] &&
                          !(listed[k] && mKeepsDocumentLists) && expected[k] > expected[shortest];
            // A word that only takes documents out needs none that the
            // shortest required word lacks, read in parts as it is.
            narrowed[k] = narrowed[k] || (everyFieldWeighs && words.narrows && onlyDocuments(k) && asPostings[k] &&
                                          !words.keepsBytes && !fromList[k] && !(listed[k] && mKeepsDocumentLists) &&
                                          expected[k] > expected[shortest]);
        }
        // The narrowed words' chunks last, once the shortest word's are read.
        std::vector<const DataBlock*> sequence;
        for (const bool last : {false, true})
            for (const DataBlock& block : blocks)
                if ((narrowed[static_cast<size_t>(block.wordIndex)] != 0) == last)
                    sequence.push_back(&block);
        std::vector<int32_t> wantedDocuments;
        DocumentFilter filter;
        bool filtered = false;
        for (const DataBlock* next : sequence) {
            const DataBlock& block = *next;
            const size_t k = static_cast<size_t>(block.wordIndex);
            if (narrowed[k] && !filtered) {
                filtered = true;
                // The shortest word's documents, as read (entries or list; in
                // any order); when it is read again as a list below, none narrowed.
                const DocumentPostings& words = (*postings)[shortest];
                bool known = true;
                if (fromList[shortest]) {
                    for (const DocumentPostings::Entry& entry : words.Entries())
                        wantedDocuments.push_back(entry.docID);
                } else if (scanned[shortest]) {
                    known = asPostings[shortest] != 0;
                    for (const DocumentPostings::Entry& entry : words.entries)
                        wantedDocuments.push_back(entry.docID);
                } else {
                    for (const Occurrence& o : lists[shortest])
                        wantedDocuments.push_back(o.docID);
                }
                // Mostly in order already (chunks read by ascending documents).
                if (!std::is_sorted(wantedDocuments.begin(), wantedDocuments.end()))
                    std::sort(wantedDocuments.begin(), wantedDocuments.end());
                wantedDocuments.erase(std::unique(wantedDocuments.begin(), wantedDocuments.end()), wantedDocuments.end());
                filter.ids = wantedDocuments.data();
                filter.count = wantedDocuments.size();
                filter.everyFieldWeighs = true;
                if (!known)
                    narrowed.assign(narrowed.size(), 0);
            }
            if (fromList[k])
                continue;
            if (!scanned[k]) {
                bytes.clear();
                readChunk(block, bytes);
                decodeChunk(k, bytes.data(), bytes.size());
                continue;
            }
            if (!asPostings[k])
                continue; // read again below
            DocumentPostings& words = (*postings)[k];
            ChunkRun& run = chunkRuns[k].emplace_back();
            DocumentFilter* only = narrowed[k] ? &filter : nullptr;
            // Where the chunk starts and ends in its entries' offsets.
            size_t at = 0;
            size_t end = static_cast<size_t>(std::max(block.length, 0));
            try {
                bool inOrder = true;
                if (words.keepsBytes) {
                    // Skip points serve lookups by place, and a list kept
                    // for later searches.
                    const bool skips = words.lookups || (listed[k] && mKeepsDocumentLists);
                    words.skipPoints = words.skipPoints && skips;
                    at = readChunk(block, words.bytes);
                    end = words.bytes.size();
                    inOrder = everyFieldWeighs
                                  ? ScanChunk(words.bytes.data(), at, end, mFieldBits, weighsAll, words, run, only, skips)
                              : maskable
                                  ? ScanChunk(words.bytes.data(), at, end, mFieldBits, weighsByMask, words, run, only, skips)
                                  : ScanChunk(words.bytes.data(), at, end, mFieldBits, weighs, words, run, only, skips);
                } else {
                    inOrder = scanInParts(block, words, run, only);
                }
                if (!inOrder)
                    asPostings[k] = 0;
            } catch (const std::length_error&) {
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            }
            words.set = block.set;
            for (size_t e = run.entryFrom; e < run.entryTo && asPostings[k]; ++e) {
                DocumentPostings::Entry& entry = words.entries[e];
                const size_t next = e + 1 < run.entryTo ? words.entries[e + 1].offset : end;
                entry.length = static_cast<uint32_t>(next - entry.offset);
                entry.fileOffset = block.offset + static_cast<int64_t>(entry.offset - at);
            }
        }
        // Postings whose chunks follow each other (or can be put so without
        // overlapping) stay postings; the others are read again and decoded.
        for (size_t k = 0; k < lists.size(); ++k) {
            if (!scanned[k])
                continue;
            DocumentPostings& words = (*postings)[k];
            // Looked up by offset and length: chunks may come in any order.
            if (!std::is_sorted(words.aside.begin(), words.aside.end()))
                std::sort(words.aside.begin(), words.aside.end());
            std::vector<ChunkRun> filled;
            for (const ChunkRun& run : chunkRuns[k])
                if (run.any)
                    filled.push_back(run);
            bool sorted = asPostings[k] != 0;
            for (size_t r = 1; r < filled.size() && sorted; ++r)
                sorted = filled[r].first >= filled[r - 1].last;
            if (asPostings[k] && !sorted) {
                std::sort(filled.begin(), filled.end(), [](const ChunkRun& a, const ChunkRun& b) { return a.first < b.first; });
                bool apart = true;
                for (size_t r = 1; r < filled.size() && apart; ++r)
                    apart = filled[r - 1].last < filled[r].first;
                if (apart) {
                    std::vector<DocumentPostings::Entry> entries;
                    entries.reserve(words.entries.size());
                    for (const ChunkRun& run : filled)
                        entries.insert(entries.end(), words.entries.begin() + static_cast<long>(run.entryFrom),
                                       words.entries.begin() + static_cast<long>(run.entryTo));
                    words.entries.swap(entries);
                    sorted = true;
                }
            }
            if (!sorted) {
                words.bytes.clear();
                words.entries.clear();
                words.skips.clear();
                for (const DataBlock& block : blocks) {
                    if (static_cast<size_t>(block.wordIndex) != k)
                        continue;
                    bytes.clear();
                    readChunk(block, bytes);
                    decodeChunk(k, bytes.data(), bytes.size());
                }
                continue;
            }
            words.entries.erase(std::remove_if(words.entries.begin(), words.entries.end(),
                                               [](const DocumentPostings::Entry& e) { return e.kept == 0; }),
                                words.entries.end());
            words.kept = 0;
            for (const DocumentPostings::Entry& e : words.entries)
                words.kept += e.kept;
            for (const ChunkRun& run : chunkRuns[k])
                words.kept += run.dropped;
            words.used = true;
            if (listed[k] && mKeepsDocumentLists) {
                // Bytes read whole (all the word's chunks) are kept with it.
                const bool withBytes = words.keepsBytes;
                const size_t size = words.entries.capacity() * sizeof(DocumentPostings::Entry) +
                                    words.skips.capacity() * sizeof(DocumentPostings::Skip) +
                                    (withBytes ? words.bytes.capacity() : 0);
                if (mDocumentListsBytes + size > kDocumentListsBudget)
                    DropDocumentLists();
                if (size <= kDocumentListsBudget) {
                    DocumentList& list = mDocumentLists[listKey(k)];
                    if (list.entries)
                        mDocumentListsBytes -= list.Bytes();
                    list.chunks = wordChunks[k];
                    words.keptEntries =
                        std::make_shared<const std::vector<DocumentPostings::Entry>>(std::move(words.entries));
                    words.keptSkips = std::make_shared<const std::vector<DocumentPostings::Skip>>(std::move(words.skips));
                    words.entries.clear();
                    words.skips.clear();
                    list.entries = words.keptEntries;
                    list.skips = words.keptSkips;
                    // The search reads them there too: moved, not copied.
                    list.bytes = withBytes ? std::make_shared<const ScratchVector<unsigned char>>(std::move(words.bytes))
                                           : nullptr;
                    words.keptBytes = list.bytes;
                    words.bytes = {};
                    list.kept = words.kept;
                    mDocumentListsBytes += size;
                }
            }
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
            if (!apart && mListsSortedWhole) {
                std::stable_sort(list.begin(), list.end(), order);
                continue;
            }
            if (!apart) {
                // Overlapping runs (a wildcard's words share documents):
                // merged, neighbours first, as a stable sort would order them.
                std::sort(parts.begin(), parts.end());
                MergeRuns(list, parts, joined, order);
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

std::vector<float>& CQIE::ScoreSums(float score)
{
    // Counted as they grow: a culler that indexes meets a new score (a
    // word's count changed) at nearly every search, and the map grows long.
    if (mScoreSumsLast)
        mScoreSumsBytes += (mScoreSumsLast->size() - mScoreSumsLastSize) * sizeof(float);
    if (mScoreSumsBytes > kScoreSumsKept) {
        mScoreSums.clear();
        mScoreSumsBytes = 0;
    }
    uint32_t bits = 0;
    std::memcpy(&bits, &score, sizeof bits);
    std::vector<float>& sums = mScoreSums[bits];
    if (sums.empty()) {
        sums.push_back(0.0f);
        mScoreSumsBytes += sizeof(float) + 64; // and the map's node
    }
    mScoreSumsLast = &sums;
    mScoreSumsLastSize = sums.size();
    return sums;
}

void CQIE::DropDocumentLists()
{
    mDocumentLists.clear();
    mDocumentListsBytes = 0;
    mPendingViews.clear();
    mPendingViewsBytes = 0;
}

void CQIE::ReleaseSearchBuffers()
{
    mBonusBuffers.clear();
    mBonusBuffers.shrink_to_fit();
    mPositionBytes.clear();
    mPositionBytes.shrink_to_fit();
    mScoreSums.clear();
    mScoreSumsBytes = 0;
    mScoreSumsLast = nullptr;
}

void CQIE::DecodePositions(const DocumentPostings& postings, const std::vector<RankedDoc>& docs,
                           const float* fieldWeights, std::vector<Occurrence>& list)
{
    // The entries of the documents asked for, found first so that the list
    // is allocated once.
    const std::vector<DocumentPostings::Entry>& entries = postings.Entries();
    std::vector<const DocumentPostings::Entry*> wanted;
    size_t pairs = 0;
    size_t e = 0;
    for (const RankedDoc& doc : docs) {
        // Galloping: few documents may pass of many entries.
        size_t step = 1;
        size_t high = e;
        while (high < entries.size() && entries[high].docID < doc.docID) {
            e = high + 1;
            high += step;
            step *= 2;
        }
        high = std::min(high, entries.size());
        e = static_cast<size_t>(std::lower_bound(entries.begin() + static_cast<long>(e),
                                                 entries.begin() + static_cast<long>(high), doc.docID,
                                                 [](const DocumentPostings::Entry& x, int id) { return x.docID < id; }) -
                                entries.begin());
        for (; e < entries.size() && entries[e].docID == doc.docID; ++e) {
            wanted.push_back(&entries[e]);
            pairs += entries[e].pairs;
        }
    }
    list.clear();
    list.reserve(pairs);
    // Entries of a document list: their pairs are read from the .data file,
    // neighbouring ones in one read.
    std::vector<size_t> starts; // of each wanted entry in bytes
    std::vector<unsigned char>& read = mPositionBytes;
    size_t total = 0;
    if (postings.shared) {
        const OccurrenceSet& set = mSets[postings.set];
        starts.reserve(wanted.size());
        for (const DocumentPostings::Entry* entry : wanted)
            total += entry->length;
        if (read.size() < total)
            read.resize(total);
        size_t at = 0;
        for (size_t w = 0; w < wanted.size();) {
            const int64_t from = wanted[w]->fileOffset;
            int64_t to = from;
            size_t last = w;
            for (; last < wanted.size() && wanted[last]->fileOffset == to; ++last) {
                starts.push_back(at + static_cast<size_t>(to - from));
                to += wanted[last]->length;
            }
            if (from < 0 || to > set.dataEnd)
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            set.data->SetCursorPos(set.dataInfo.headerLength + from, basic_binstream::kFromStart);
            set.data->Read(reinterpret_cast<char*>(read.data() + at), to - from, true);
            at += static_cast<size_t>(to - from);
            w = last;
        }
    }
    const unsigned char* base = postings.shared ? read.data() : postings.Bytes().data();
    const size_t end = postings.shared ? total : postings.Bytes().size();
    for (size_t w = 0; w < wanted.size(); ++w) {
        const DocumentPostings::Entry* entry = wanted[w];
        size_t at = postings.shared ? starts[w] : entry->offset;
        int32_t position = 0;
        for (uint32_t i = 0; i < entry->pairs; ++i) {
            unsigned int docDelta = 0;
            unsigned int positionDelta = 0;
            // The scan checked every pair: each ends inside the bytes.
            at += NextPair(base, at, end, docDelta, positionDelta);
            position = i == 0 ? static_cast<int32_t>(positionDelta)
                              : static_cast<int32_t>(static_cast<uint32_t>(position) + positionDelta);
            if (fieldWeights == nullptr || FieldWeight(fieldWeights, position) != 0.0f)
                list.push_back(Occurrence{entry->docID, position});
        }
    }
    if (read.size() > kPositionBytesKept) {
        read.clear();
        read.shrink_to_fit();
    }
}

void CQIE::GetTempOccurrences(const std::vector<std::vector<int>>& wordIDs, const float* fieldWeights,
                              std::vector<std::vector<Occurrence>>& lists)
{
    Locked(kWhenReadOccurrences, [&] {
        if (wordIDs.size() != lists.size())
            Fail(kErrWordLists, kWhenReadOccurrences);
        std::unordered_map<int32_t, std::vector<size_t>> wanted;
        for (size_t k = 0; k < wordIDs.size(); ++k) {
            for (const int id : wordIDs[k])
                wanted[id].push_back(k);
        }
        if (wanted.empty())
            return;
        // Removed documents as IsDocRemoved sees them (sorted once here, the
        // engine held throughout), and unseen ones; a word's occurrences
        // come document by document, so the last one looked up is kept.
        SortDelDocsIfNeeded();
        const auto removedEnd = mDeleted.ids.begin() + static_cast<long>(mDeleted.sortedCount);
        int32_t lastDoc = 0;
        bool lastRemoved = false;
        bool looked = false;
        const auto take = [&](const std::vector<size_t>& into, const Occurrence& o) {
            if (FieldWeight(fieldWeights, o.position) == 0.0f)
                return;
            if (!looked || o.docID != lastDoc) {
                lastDoc = o.docID;
                lastRemoved = std::binary_search(mDeleted.ids.begin(), removedEnd, o.docID) || IsDocUnseen(o.docID);
                looked = true;
            }
            if (lastRemoved)
                return;
            for (const size_t k : into)
                lists[k].push_back(o);
        };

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
            auto known = mTempBlockWords.find(position);
            if (known == mTempBlockWords.end() || known->second.lengthField != lengthField ||
                known->second.from > merged) {
                // Listed once from what is not merged yet.
                TempBlockWords words;
                words.lengthField = lengthField;
                words.from = merged;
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
                    words.entries.push_back(TempBlockWords::Entry{
                        static_cast<int32_t>(wordID), static_cast<uint32_t>(merged + at),
                        static_cast<uint32_t>(merged + body), length});
                    at = body + length;
                }
                std::stable_sort(words.entries.begin(), words.entries.end(),
                                 [](const TempBlockWords::Entry& x, const TempBlockWords::Entry& y) {
                                     return x.wordID < y.wordID;
                                 });
                words.prunedTo = merged;
                if (known != mTempBlockWords.end())
                    mTempDecodedBytes -= known->second.decodedBytes;
                known = mTempBlockWords.insert_or_assign(position, std::move(words)).first;
            }
            TempBlockWords& block = known->second;
            if (block.prunedTo < merged) {
                // Entries merged since: their decoded occurrences go.
                const auto last = block.decoded.lower_bound(static_cast<uint32_t>(merged));
                for (auto d = block.decoded.begin(); d != last; ++d) {
                    const size_t bytes = d->second.capacity() * sizeof(Occurrence);
                    block.decodedBytes -= bytes;
                    mTempDecodedBytes -= bytes;
                }
                block.decoded.erase(block.decoded.begin(), last);
                block.prunedTo = merged;
            }
            // The asked words' entries not merged yet, in the block's order.
            std::vector<const TempBlockWords::Entry*> entries;
            const std::vector<TempBlockWords::Entry>& listed = block.entries;
            for (const auto& [id, where] : wanted) {
                auto e = std::lower_bound(listed.begin(), listed.end(), id,
                                          [](const TempBlockWords::Entry& x, int32_t w) { return x.wordID < w; });
                for (; e != listed.end() && e->wordID == id; ++e)
                    if (e->start >= static_cast<uint32_t>(merged))
                        entries.push_back(&*e);
            }
            std::sort(entries.begin(), entries.end(),
                      [](const TempBlockWords::Entry* x, const TempBlockWords::Entry* y) { return x->start < y->start; });
            for (const TempBlockWords::Entry* e : entries) {
                const std::vector<size_t>& into = wanted.find(e->wordID)->second;
                const auto kept = block.decoded.find(e->start);
                if (kept != block.decoded.end()) {
                    for (const Occurrence& o : kept->second)
                        take(into, o);
                    continue;
                }
                area.resize(e->length);
                if (!area.empty()) {
                    mTemp->SetCursorPos(header + bodyStart + e->body, basic_binstream::kFromStart);
                    mTemp->Read(reinterpret_cast<char*>(area.data()), static_cast<long long>(area.size()), true);
                }
                decoded.clear();
                try {
                    DecodeOccurrences(area.data(), e->length, decoded);
                } catch (const std::length_error&) {
                    Fail(kErrDamagedMap, kWhenReadOccurrences);
                }
                for (const Occurrence& o : decoded)
                    take(into, o);
                const size_t bytes = decoded.size() * sizeof(Occurrence);
                if (bytes <= mTempDecodedKept - std::min(mTempDecodedKept, mTempDecodedBytes)) {
                    std::vector<Occurrence>& own = block.decoded[e->start];
                    own.assign(decoded.begin(), decoded.end());
                    const size_t held = own.capacity() * sizeof(Occurrence);
                    block.decodedBytes += held;
                    mTempDecodedBytes += held;
                }
            }
            position = end;
        }
        // The buffer holds the newest, in the order they were added: the
        // asked words' items are found through their chains, then taken in
        // that order.
        // Each item with the lists it goes to.
        std::vector<std::pair<int32_t, const std::vector<size_t>*>> items;
        for (const auto& [id, where] : wanted) {
            if (static_cast<size_t>(id) >= mTempChains.last.size())
                continue;
            for (int32_t i = mTempChains.last[static_cast<size_t>(id)]; i >= 0;
                 i = mTempChains.prev[static_cast<size_t>(i)])
                items.emplace_back(i, &where);
        }
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; }); // items are unique
        for (const auto& [i, into] : items) {
            const TempItem& item = mTempBuffer[static_cast<size_t>(i)];
            take(*into, Occurrence{item.docID, item.position});
        }
        const int bits = mFieldBits;
        const auto order = [bits](const Occurrence& a, const Occurrence& b) {
            return a.docID != b.docID ? a.docID < b.docID : (a.position >> bits) < (b.position >> bits);
        };
        for (std::vector<Occurrence>& list : lists)
            if (!std::is_sorted(list.begin(), list.end(), order))
                std::stable_sort(list.begin(), list.end(), order);
    });
}

void CQIE::AddPendingEntries(DocumentPostings& postings, const std::vector<Occurrence>& pending)
{
    using Entry = DocumentPostings::Entry;
    const std::vector<Entry>& committed = postings.Entries();
    size_t documents = 0;
    for (size_t o = 0; o < pending.size(); ++o)
        documents += o == 0 || pending[o].docID != pending[o - 1].docID;
    std::vector<Entry> entries;
    entries.reserve(committed.size() + documents);
    size_t e = 0;
    for (size_t o = 0; o < pending.size();) {
        const int32_t doc = pending[o].docID;
        uint32_t n = 0;
        for (; o < pending.size() && pending[o].docID == doc; ++o)
            ++n;
        for (; e < committed.size() && committed[e].docID <= doc; ++e)
            entries.push_back(committed[e]);
        entries.push_back(Entry{.docID = doc, .pairs = n, .kept = n, .length = 0, .offset = 0, .fileOffset = -1,
                                .skips = 0, .field = DocumentPostings::kNoField});
        postings.kept += n;
    }
    entries.insert(entries.end(), committed.begin() + static_cast<long>(e), committed.end());
    postings.entries.swap(entries);
    postings.shared = nullptr;
    postings.keptEntries = nullptr;
}

void CQIE::DropPendingViewsOfGoneLists()
{
    for (auto at = mPendingViews.begin(); at != mPendingViews.end();) {
        if (at->second.sourceEntries.expired()) {
            mPendingViewsBytes -= at->second.Held();
            at = mPendingViews.erase(at);
        } else {
            ++at;
        }
    }
}

CQIE::PendingView* CQIE::PendingViewFor(const DocumentPostings& postings, const std::vector<Occurrence>& pending,
                                        size_t encodedBytes, bool* ready)
{
    using Entry = DocumentPostings::Entry;
    *ready = false;
    if (!postings.keptBytes || !postings.keptEntries || !postings.keptSkips || pending.empty())
        return nullptr;
    const std::vector<Entry>& list = *postings.keptEntries;
    if (!list.empty() && pending.front().docID < list.back().docID)
        return nullptr; // its entries would be sorted in among the list's
    const auto same = [](const auto& weak, const auto& strong) {
        return !weak.owner_before(strong) && !strong.owner_before(weak);
    };
    const auto drop = [this](std::map<const void*, PendingView>::iterator at) {
        mPendingViewsBytes -= at->second.Held();
        return mPendingViews.erase(at);
    };
    auto found = mPendingViews.find(postings.keptEntries.get());
    if (found != mPendingViews.end() &&
        !(same(found->second.sourceEntries, postings.keptEntries) &&
          same(found->second.sourceBytes, postings.keptBytes) && same(found->second.sourceSkips, postings.keptSkips))) {
        drop(found);
        found = mPendingViews.end();
    }
    if (found != mPendingViews.end()) {
        PendingView& view = found->second;
        if (view.entries.use_count() > 1) {
            // Another word of this search reads it as it is.
            const auto sameOccurrence = [](const Occurrence& a, const Occurrence& b) {
                return a.docID == b.docID && a.position == b.position;
            };
            if (!std::equal(view.pending.begin(), view.pending.end(), pending.begin(), pending.end(), sameOccurrence))
                return nullptr;
            *ready = true;
            return &view;
        }
        mPendingViewsBytes -= view.Held();
        view.bytes->resize(view.listBytes);
        view.entries->resize(view.listEntries);
        view.skips->resize(view.listSkips);
        view.pending.clear();
        view.pendingKept = 0;
        mPendingViewsBytes += view.Held();
        return &view;
    }
    // A new view; past the budget, those not read by this search go.
    const qie::ScratchVector<unsigned char>& bytes = *postings.keptBytes;
    const std::vector<DocumentPostings::Skip>& skips = *postings.keptSkips;
    // Room for twice as many pending pairs: they grow while an index run goes on.
    const size_t byteRoom = bytes.size() + 2 * encodedBytes;
    const size_t entryRoom = list.size() + 2 * pending.size();
    const size_t skipRoom = skips.size() + 2 * (pending.size() / DocumentPostings::kSkipPairs + 1);
    const size_t size = byteRoom + entryRoom * sizeof(Entry) + skipRoom * sizeof(DocumentPostings::Skip) +
                        pending.size() * sizeof(Occurrence);
    if (size > kPendingViewsBudget)
        return nullptr;
    for (auto at = mPendingViews.begin(); at != mPendingViews.end() && mPendingViewsBytes + size > kPendingViewsBudget;)
        at = at->second.entries.use_count() == 1 ? drop(at) : std::next(at);
    if (mPendingViewsBytes + size > kPendingViewsBudget)
        return nullptr;
    PendingView& view = mPendingViews[postings.keptEntries.get()];
    view.sourceBytes = postings.keptBytes;
    view.sourceEntries = postings.keptEntries;
    view.sourceSkips = postings.keptSkips;
    view.bytes = std::make_shared<qie::ScratchVector<unsigned char>>();
    view.bytes->reserve(byteRoom);
    view.bytes->assign(bytes.begin(), bytes.end());
    view.entries = std::make_shared<std::vector<Entry>>();
    view.entries->reserve(entryRoom);
    view.entries->assign(list.begin(), list.end());
    view.skips = std::make_shared<std::vector<DocumentPostings::Skip>>();
    view.skips->reserve(skipRoom);
    view.skips->assign(skips.begin(), skips.end());
    view.listBytes = bytes.size();
    view.listEntries = list.size();
    view.listSkips = skips.size();
    mPendingViewsBytes += view.Held();
    return &view;
}

void CQIE::AddPendingPairs(DocumentPostings& postings, const std::vector<Occurrence>& pending)
{
    using Entry = DocumentPostings::Entry;
    std::vector<unsigned char> encoded;
    EncodeOccurrences(pending.data(), pending.size(), encoded);
    bool ready = false;
    PendingView* view = PendingViewFor(postings, pending, encoded.size(), &ready);
    const auto useView = [&postings](const PendingView& from) {
        postings.keptBytes = from.bytes;
        postings.keptEntries = from.entries;
        postings.keptSkips = from.skips;
    };
    if (view != nullptr && ready) {
        useView(*view);
        postings.kept += view->pendingKept;
        return;
    }
    const size_t keptBefore = postings.kept;
    const size_t from = postings.Bytes().size();
    if (view != nullptr) {
        // The view, as long as the kept list, is filled as the postings' own
        // (counted again once it is given back).
        mPendingViewsBytes -= view->Held();
        postings.bytes.swap(*view->bytes);
        postings.entries.swap(*view->entries);
        postings.skips.swap(*view->skips);
        postings.keptBytes = nullptr;
        postings.keptEntries = nullptr;
        postings.keptSkips = nullptr;
    } else {
        // Bytes, entries and skip points of their own, the new ones after
        // them (room made for those at once: a kept list's are large).
        if (postings.keptBytes) {
            postings.bytes.clear();
            postings.bytes.reserve(from + encoded.size());
            postings.bytes.resize(from);
            if (from > 0)
                std::memcpy(postings.bytes.data(), postings.keptBytes->data(), from);
            postings.keptBytes = nullptr;
        }
        if (postings.keptEntries) {
            postings.entries.clear();
            postings.entries.reserve(postings.keptEntries->size() + pending.size());
            postings.entries.insert(postings.entries.end(), postings.keptEntries->begin(),
                                    postings.keptEntries->end());
            postings.keptEntries = nullptr;
        }
        if (postings.keptSkips) {
            postings.skips.clear();
            postings.skips.reserve(postings.keptSkips->size() + pending.size() / DocumentPostings::kSkipPairs + 1);
            postings.skips.insert(postings.skips.end(), postings.keptSkips->begin(), postings.keptSkips->end());
            postings.keptSkips = nullptr;
        }
    }
    bool sorted = false;
    try {
        postings.bytes.resize(from + encoded.size());
        std::memcpy(postings.bytes.data() + from, encoded.data(), encoded.size());
        std::vector<Entry>& entries = postings.entries;
        const size_t first = entries.size();
        ChunkRun run;
        bool inOrder = false;
        try {
            inOrder = ScanChunk(postings.bytes.data(), from, postings.bytes.size(), mFieldBits,
                                [](int32_t) { return true; }, postings, run);
        } catch (const std::length_error&) {
        }
        if (!inOrder) // never: they ascend, checked before
            Fail(kErrDamagedMap, kWhenReadOccurrences);
        for (size_t e = first; e < entries.size(); ++e) {
            const size_t next = e + 1 < entries.size() ? entries[e + 1].offset : postings.bytes.size();
            entries[e].length = static_cast<uint32_t>(next - entries[e].offset);
            entries[e].fileOffset = -1;
            postings.kept += entries[e].kept;
        }
        // By document, those of one document in the order they were added.
        sorted = first > 0 && first < entries.size() && entries[first].docID < entries[first - 1].docID;
        if (sorted)
            std::stable_sort(entries.begin(), entries.end(),
                             [](const Entry& a, const Entry& b) { return a.docID < b.docID; });
    } catch (...) {
        if (view != nullptr) // half filled: made again by the next search
            DropPendingView(view);
        throw;
    }
    if (view != nullptr) {
        postings.bytes.swap(*view->bytes);
        postings.entries.swap(*view->entries);
        postings.skips.swap(*view->skips);
        view->pending = pending;
        view->pendingKept = postings.kept - keptBefore;
        mPendingViewsBytes += view->Held();
        useView(*view);
        if (sorted) // never (checked first): its list part is no longer the list
            DropPendingView(view);
    }
}

void CQIE::DropPendingView(const PendingView* view)
{
    for (auto at = mPendingViews.begin(); at != mPendingViews.end(); ++at)
        if (&at->second == view) {
            mPendingViews.erase(at);
            break;
        }
    mPendingViewsBytes = 0;
    for (const auto& [source, own] : mPendingViews)
        mPendingViewsBytes += own.Held();
}

void CQIE::MergePendingOccurrences(std::vector<std::vector<Occurrence>>& pending,
                                   std::vector<std::vector<Occurrence>>& lists) const
{
    const int bits = mFieldBits;
    const auto order = [bits](const Occurrence& a, const Occurrence& b) {
        return a.docID != b.docID ? a.docID < b.docID : (a.position >> bits) < (b.position >> bits);
    };
    for (size_t k = 0; k < pending.size() && k < lists.size(); ++k) {
        if (pending[k].empty())
            continue;
        std::vector<Occurrence>& list = lists[k];
        const size_t committed = list.size();
        list.insert(list.end(), pending[k].begin(), pending[k].end());
        std::inplace_merge(list.begin(), list.begin() + static_cast<long>(committed), list.end(), order);
        std::vector<Occurrence>().swap(pending[k]);
    }
}

void CQIE::SearchSubQueries(std::vector<Query>& queries, bool includeUncommitted, WimbrelProgress* progress,
                            std::vector<RankedDoc>& results, int depth, size_t top)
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
    // Exclusions outside OR groups come last, asked only about the
    // documents the rest leaves: their words and weights (empty: none).
    std::vector<std::pair<std::vector<SearchWord>, std::vector<float>>> exclusions;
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
        if (op == kAndNot && !orWithPrevious && !orWithNext) {
            exclusions.emplace_back(std::move(words), fieldWeights ? weights : std::vector<float>());
            continue;
        }
        RankedDocs current;
        // Alone, this list is the answer: its best top are all that need exact ranks.
        const size_t listTop = work.size() == 1 && op == kAnd ? top : 0;
        SearchWordList(words, fieldWeights, false, includeUncommitted, progress, current, depth, listTop);
        if (!std::is_sorted(current.begin(), current.end(), OrderRankedDocsByID)) // word lists come by ID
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
    for (const auto& [words, exclusionWeights] : exclusions) {
        if (total.empty())
            break;
        RankedDocs current;
        SearchWordList(words, exclusionWeights.empty() ? nullptr : exclusionWeights.data(), false, includeUncommitted,
                       progress, current, depth, 0, &total);
        if (!std::is_sorted(current.begin(), current.end(), OrderRankedDocsByID)) // word lists come by ID
            std::sort(current.begin(), current.end(), OrderRankedDocsByID);
        PerformBooleanOperation(total, current, kAndNot);
    }
    OrderByRank(total, top);
    Normalise(total, top);
    results.swap(total);
}
