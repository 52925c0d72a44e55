// Decoding of an entry's occurrence pairs into positions: every decoder
// DecodeEntryPositions picks gives what the plain pair-by-pair reading gives,
// and fails where it fails, without reading past the entry. The scan of a
// chunk into document entries likewise.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/qie_pairs.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A compact integer of exactly `length` bytes (leading groups may be 0).
void PutNumber(Bytes& out, uint64_t value, int length)
{
    for (int i = length - 1; i >= 0; --i) {
        const unsigned char group = static_cast<unsigned char>((value >> (7 * i)) & 0x7F);
        out.push_back(i == 0 ? group : static_cast<unsigned char>(group | 0x80));
    }
}

struct Pair {
    uint64_t doc;
    int docLength;
    uint64_t position;
    int positionLength;
};

Bytes Entry(const std::vector<Pair>& pairs)
{
    Bytes out;
    for (const Pair& p : pairs) {
        PutNumber(out, p.doc, p.docLength);
        PutNumber(out, p.position, p.positionLength);
    }
    return out;
}

struct Decoded {
    bool ok = false;
    std::vector<int32_t> positions;
};

// The plain reading: one pair after the other, each bound-checked.
Decoded Simply(const Bytes& bytes, uint32_t pairs)
{
    Decoded d;
    size_t at = 0;
    uint32_t position = 0;
    for (uint32_t i = 0; i < pairs; ++i) {
        unsigned int docDelta = 0;
        unsigned int positionDelta = 0;
        const size_t step = qie::NextPair(bytes.data(), at, bytes.size(), docDelta, positionDelta);
        if (step == 0)
            return d;
        at += step;
        position += positionDelta;
        d.positions.push_back(static_cast<int32_t>(position));
    }
    d.ok = true;
    return d;
}

Decoded Quickly(const Bytes& bytes, uint32_t pairs)
{
    // A copy of exactly the entry's size: a read past it is caught under ASan.
    const Bytes exact(bytes);
    Decoded d;
    d.ok = qie::DecodeEntryPositions(exact.data(), exact.size(), pairs,
                                     [&](int32_t position) { d.positions.push_back(position); });
    return d;
}

// Pairs whose lengths follow `lengths` (doc, position; repeated), values
// drawn to fill each length.
std::vector<Pair> Pairs(size_t count, const std::vector<std::pair<int, int>>& lengths, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<Pair> out;
    for (size_t i = 0; i < count; ++i) {
        const auto [docLength, positionLength] = lengths[i % lengths.size()];
        const auto draw = [&](int length) {
            const uint64_t low = length == 1 ? 0 : uint64_t{1} << (7 * (length - 1));
            const uint64_t high = (uint64_t{1} << (7 * length)) - 1;
            return low + random() % (high - low + 1);
        };
        out.push_back({i == 0 ? draw(docLength) : (docLength == 1 ? 0 : draw(docLength)), docLength,
                       draw(positionLength), positionLength});
    }
    return out;
}

TEST(EntryPairsTest, EveryDecoderAgreesWithThePlainReading)
{
    struct Case {
        std::string name;
        Bytes bytes;
        uint32_t pairs;
    };
    std::vector<Case> cases;
    // Numbers of every length, alone and at the end of long entries.
    const std::vector<std::pair<uint64_t, int>> numbers = {
        {0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {2097151, 3}, {2097152, 4},
        {268435455, 4}, {268435456, 5}, {0xFFFFFFFFull, 5}, {0x7FFFFFFFFull, 5}, {5, 5}};
    for (const auto& [value, length] : numbers) {
        cases.push_back({"one position " + std::to_string(value) + "/" + std::to_string(length),
                         Entry({{3, 1, value, length}}), 1});
        cases.push_back({"one doc " + std::to_string(value) + "/" + std::to_string(length),
                         Entry({{value, length, 7, 1}}), 1});
        std::vector<Pair> long_ = Pairs(100, {{1, 1}, {1, 2}, {1, 1}}, 7);
        long_.push_back({0, 1, value, length});
        long_.push_back({value, length, 1, 1});
        cases.push_back({"long then " + std::to_string(value) + "/" + std::to_string(length), Entry(long_), 102});
        long_.insert(long_.begin() + 30, {0, 1, value, length});
        cases.push_back({"long with " + std::to_string(value) + "/" + std::to_string(length), Entry(long_), 103});
    }
    // Layouts of lengths, with entries of every size around the block.
    const std::vector<std::vector<std::pair<int, int>>> layouts = {
        {{1, 1}},
        {{1, 2}},
        {{1, 1}, {1, 2}},
        {{1, 2}, {1, 1}, {1, 1}},
        {{1, 1}, {1, 1}, {1, 1}, {1, 2}, {1, 2}, {1, 1}, {1, 3}},
        {{1, 1}, {2, 1}, {1, 2}, {1, 1}},
        {{1, 2}, {1, 1}, {1, 4}, {1, 1}, {1, 1}, {1, 1}, {1, 2}, {1, 1}, {1, 5}},
        {{1, 3}},
        {{1, 3}, {1, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{2, 2}, {2, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{3, 2}, {1, 1}},
        {{1, 2}, {1, 3}, {1, 2}, {2, 3}, {1, 1}},
    };
    unsigned seed = 1;
    for (size_t l = 0; l < layouts.size(); ++l)
        for (size_t count : {1, 2, 20, 21, 22, 31, 32, 33, 42, 43, 44, 63, 64, 65, 66, 85, 86, 87, 128, 129, 500, 2000}) {
            const std::vector<Pair> pairs = Pairs(count, layouts[l], ++seed);
            const Bytes bytes = Entry(pairs);
            const std::string name = "layout " + std::to_string(l) + " of " + std::to_string(count);
            cases.push_back({name, bytes, static_cast<uint32_t>(count)});
            // Fewer pairs asked than there are: the rest is not read.
            cases.push_back({name + " asking one less", bytes, static_cast<uint32_t>(count - 1)});
            // Damaged: cut inside the last pair, one more pair asked, a
            // number of 6 bytes at the start, in the middle, near the end.
            for (size_t cut = 1; cut <= 3 && cut < bytes.size(); ++cut)
                cases.push_back({name + " cut by " + std::to_string(cut), Bytes(bytes.begin(), bytes.end() - cut),
                                 static_cast<uint32_t>(count)});
            cases.push_back({name + " one pair more asked", bytes, static_cast<uint32_t>(count + 1)});
            for (size_t at : {size_t{0}, bytes.size() / 2, bytes.size() > 8 ? bytes.size() - 8 : 0, bytes.size() - 1}) {
                Bytes damaged = bytes;
                for (size_t i = at; i < at + 6 && i < damaged.size(); ++i)
                    damaged[i] |= 0x80;
                cases.push_back({name + " six bytes going on at " + std::to_string(at), damaged,
                                 static_cast<uint32_t>(count)});
            }
            // Trailing bytes past the asked pairs, even bad ones, are not read.
            Bytes trailing = bytes;
            trailing.insert(trailing.end(), {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88});
            cases.push_back({name + " trailing", trailing, static_cast<uint32_t>(count)});
        }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded expected = Simply(c.bytes, c.pairs);
        const Decoded actual = Quickly(c.bytes, c.pairs);
        EXPECT_EQ(actual.ok, expected.ok);
        if (expected.ok) {
            EXPECT_EQ(actual.positions, expected.positions);
        }
    }
}

TEST(EntryPairsTest, SixByteNumbersFailEverywhereInALongEntry)
{
    // Each byte of a long entry of mixed 1/2-byte positions in turn starts
    // a number of 6 bytes (or of 5, which is still read).
    const Bytes bytes = Entry(Pairs(200, {{1, 1}, {1, 2}, {1, 1}, {1, 1}, {1, 2}}, 99));
    for (int run : {5, 6})
        for (size_t at = 0; at + run <= bytes.size(); ++at) {
            Bytes damaged = bytes;
            for (size_t i = at; i < at + static_cast<size_t>(run) - 1; ++i)
                damaged[i] |= 0x80;
            damaged[at + run - 1] &= 0x7F;
            SCOPED_TRACE(std::to_string(run) + " at " + std::to_string(at));
            const Decoded expected = Simply(damaged, 200);
            const Decoded actual = Quickly(damaged, 200);
            ASSERT_EQ(actual.ok, expected.ok);
            if (expected.ok) {
                ASSERT_EQ(actual.positions, expected.positions);
            }
        }
}

TEST(EntryPairsTest, OrderAndBitsOfPositionsAsOneAtATime)
{
    constexpr int32_t kLeast = std::numeric_limits<int32_t>::min();
    for (size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 64, 67}) {
        std::vector<int32_t> ascending(n);
        for (size_t i = 0; i < n; ++i)
            ascending[i] = static_cast<int32_t>(3 + 5 * i) | (i % 3 == 0 ? 0x40000000 : 0);
        std::vector<std::vector<int32_t>> lists = {ascending};
        for (size_t at = 0; at < n; ++at) {
            std::vector<int32_t> list = ascending;
            if (at > 0)
                list[at] = list[at - 1]; // equal to the one before
            else
                list[0] = kLeast;
            lists.push_back(list);
            list = ascending;
            list[at] = -list[at] - 100; // below
            lists.push_back(list);
        }
        for (const std::vector<int32_t>& list : lists) {
            bool expected = list[0] != kLeast;
            int32_t any = 0;
            int32_t all = -1;
            for (size_t i = 0; i < list.size(); ++i) {
                expected &= i == 0 || list[i] > list[i - 1];
                any |= list[i];
                all &= list[i];
            }
            int32_t anyBits = 0;
            int32_t allBits = 0;
            SCOPED_TRACE(::testing::PrintToString(list));
            EXPECT_EQ(qie::AscendingWithBits(list.data(), list.size(), anyBits, allBits), expected);
            EXPECT_EQ(anyBits, any);
            EXPECT_EQ(allBits, all);
        }
    }
}

TEST(EntryPairsTest, BitCountAsTheStandardOne)
{
    std::vector<uint64_t> values{0, 1, uint64_t{1} << 63, ~uint64_t{0}, 0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull,
                                 0x00FF00FF00FF00FFull, 0x8000000000000001ull};
    std::mt19937_64 random(11);
    for (int i = 0; i < 1000; ++i)
        values.push_back(random() & random());
    for (const uint64_t value : values)
        EXPECT_EQ(qie::BitCount64(value), static_cast<uint32_t>(std::popcount(value))) << value;
}

// The portable count and the processor's own one (where it has one), each
// against a count bit by bit.
TEST(EntryPairsTest, PortableAndProcessorBitCountsAgree)
{
    std::vector<uint64_t> values{0, 1, 2, uint64_t{1} << 62, uint64_t{1} << 63, ~uint64_t{0}, ~uint64_t{0} >> 1,
                                 ~uint64_t{0} << 1, 0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull,
                                 0x00FF00FF00FF00FFull, 0xFFFFFFFF00000000ull, 0x00000000FFFFFFFFull,
                                 0x8000000000000001ull, 0x0101010101010101ull, 0x8080808080808080ull};
    std::mt19937_64 random(17);
    for (int i = 0; i < 1000; ++i)
        values.push_back(i % 3 == 0 ? random() : i % 3 == 1 ? random() & random() : random() | random());
    const bool processor = qie::ProcessorCountsBits();
    for (const uint64_t value : values) {
        uint32_t expected = 0;
        for (int bit = 0; bit < 64; ++bit)
            expected += (value >> bit) & 1;
        EXPECT_EQ(qie::PortableBitCount64(value), expected) << value;
        if (processor) {
            EXPECT_EQ(qie::ProcessorBitCount64(value), expected) << value;
        }
    }
    static_assert(qie::PortableBitCount64(~uint64_t{0}) == 64 && qie::PortableBitCount64(0) == 0);
    if (!processor)
        GTEST_SKIP() << "this processor has no bit count of its own: the portable one alone was checked";
}

// The scan of a chunk, one pair after the other.
struct Scanned {
    bool thrown = false;
    bool ok = false;
    std::vector<CQIE::DocumentPostings::Entry> entries;
    std::vector<CQIE::DocumentPostings::Skip> skips;
    qie::ChunkRun run;
};

bool Same(const std::vector<CQIE::DocumentPostings::Entry>& a, const std::vector<CQIE::DocumentPostings::Entry>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.docID == y.docID && x.pairs == y.pairs && x.kept == y.kept && x.length == y.length &&
               x.offset == y.offset && x.fileOffset == y.fileOffset && x.skips == y.skips && x.field == y.field;
    });
}

bool Same(const std::vector<CQIE::DocumentPostings::Skip>& a, const std::vector<CQIE::DocumentPostings::Skip>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.position == y.position && x.pair == y.pair && x.offset == y.offset;
    });
}

template <class Weighs>
Scanned ScanSimply(const Bytes& bytes, size_t from, int fieldBits, Weighs&& weighs)
{
    using Entry = CQIE::DocumentPostings::Entry;
    Scanned s;
    s.run.entryFrom = 0;
    const int32_t fieldMask = (int32_t{1} << fieldBits) - 1;
    int32_t doc = 0;
    int32_t position = 0;
    bool first = true;
    size_t at = from;
    while (at < bytes.size()) {
        unsigned int docDelta = 0;
        unsigned int positionDelta = 0;
        const size_t length = qie::NextPair(bytes.data(), at, bytes.size(), docDelta, positionDelta);
        if (length == 0) {
            s.thrown = true;
            return s;
        }
        const int32_t newDoc = static_cast<int32_t>(static_cast<uint32_t>(doc) + docDelta);
        const bool sameDoc = !first && newDoc == doc;
        const int32_t newPosition = sameDoc ? static_cast<int32_t>(static_cast<uint32_t>(position) + positionDelta)
                                            : static_cast<int32_t>(positionDelta);
        if (!first && !(newDoc > doc || (sameDoc && newPosition >= position)))
            return s;
        if (!sameDoc) {
            s.entries.push_back(Entry{newDoc, 0, 0, 0, at, 0, static_cast<uint32_t>(s.skips.size()),
                                      CQIE::DocumentPostings::kNoField});
        } else if (s.entries.back().pairs % CQIE::DocumentPostings::kSkipPairs == 0) {
            s.skips.push_back({position, s.entries.back().pairs, static_cast<uint32_t>(at - s.entries.back().offset)});
        }
        Entry& entry = s.entries.back();
        ++entry.pairs;
        if (weighs(newPosition)) {
            const int32_t field = newPosition & fieldMask;
            const bool alone = entry.kept == 0 || (entry.field == field && newPosition != position);
            entry.field = alone ? field : CQIE::DocumentPostings::kNoField;
            ++entry.kept;
            const std::pair<int32_t, int32_t> key{newDoc, newPosition >> fieldBits};
            if (!s.run.any)
                s.run.first = key;
            s.run.last = key;
            s.run.any = true;
        }
        doc = newDoc;
        position = newPosition;
        first = false;
        at += length;
    }
    s.run.entryTo = s.entries.size();
    s.ok = true;
    return s;
}

template <class Weighs>
Scanned ScanQuickly(const Bytes& bytes, size_t from, int fieldBits, Weighs&& weighs,
                    qie::DocumentFilter* filter = nullptr, bool skips = true)
{
    const Bytes exact(bytes); // a read past it is caught under ASan
    CQIE::DocumentPostings postings;
    Scanned s;
    try {
        s.ok = qie::ScanChunk(exact.data(), from, exact.size(), fieldBits, weighs, postings, s.run, filter, skips);
    } catch (const std::length_error&) {
        s.thrown = true;
        return s;
    }
    s.entries = postings.entries;
    s.skips = postings.skips;
    return s;
}

// The scan of the chunk in parts of `part` bytes, each part after the bytes
// the one before left, as a search reads a chunk whose bytes it does not keep
// (which makes no skip points: kSkips false).
template <bool kSkips = true, class Weighs>
Scanned ScanInParts(const Bytes& bytes, size_t from, size_t part, int fieldBits, Weighs&& weighs,
                    qie::DocumentFilter* filter = nullptr)
{
    CQIE::DocumentPostings postings;
    Scanned s;
    qie::ChunkScanState state;
    Bytes held; // the chunk's bytes from origin on, as far as read
    size_t origin = from;
    size_t read = from;
    size_t at = 0;
    try {
        for (;;) {
            const size_t piece = std::min(part, bytes.size() - read);
            held.insert(held.end(), bytes.begin() + static_cast<long>(read),
                        bytes.begin() + static_cast<long>(read + piece));
            read += piece;
            const bool last = read == bytes.size();
            const Bytes exact(held); // a read past it is caught under ASan
            const bool inOrder =
                filter != nullptr ? qie::ScanChunkPart<kSkips, true>(exact.data(), at, exact.size(), last, origin,
                                                                     fieldBits, weighs, postings, s.run, state, filter)
                                  : qie::ScanChunkPart<kSkips>(exact.data(), at, exact.size(), last, origin, fieldBits,
                                                               weighs, postings, s.run, state);
            if (!inOrder)
                return s;
            if (last)
                break;
            EXPECT_LE(exact.size() - at, 2 * static_cast<size_t>(CQIE::kMaxCompactLong));
            held.erase(held.begin(), held.begin() + static_cast<long>(at));
            origin += at;
            at = 0;
        }
    } catch (const std::length_error&) {
        s.thrown = true;
        return s;
    }
    s.run.entryTo = postings.entries.size();
    s.ok = true;
    s.entries = postings.entries;
    s.skips = postings.skips;
    return s;
}

// A scan without skip points against the plain reading: the same entries,
// none pointing at one, first and last kept occurrence alike.
void ExpectWithoutSkipPoints(const Scanned& bare, const Scanned& expected)
{
    ASSERT_EQ(bare.thrown, expected.thrown);
    ASSERT_EQ(bare.ok, expected.ok);
    if (!expected.ok)
        return;
    std::vector<CQIE::DocumentPostings::Entry> unskipped = expected.entries;
    for (CQIE::DocumentPostings::Entry& e : unskipped)
        e.skips = 0;
    EXPECT_TRUE(Same(bare.entries, unskipped));
    EXPECT_TRUE(bare.skips.empty());
    EXPECT_EQ(bare.run.any, expected.run.any);
    EXPECT_EQ(bare.run.first, expected.run.first);
    EXPECT_EQ(bare.run.last, expected.run.last);
}

// Where every field weighs, the scans without skip points (whole and in
// parts) with WeighsAll, which sums positions only where it must, as the
// plain reading.
void ExpectEveryFieldWeighingAsPlain(const Bytes& bytes, size_t from, int fieldBits, const Scanned& expected,
                                     std::initializer_list<size_t> parts)
{
    for (const size_t part : parts) {
        SCOPED_TRACE(part == 0 ? std::string("whole, every field weighing")
                               : "in parts of " + std::to_string(part) + ", every field weighing");
        ExpectWithoutSkipPoints(part == 0 ? ScanQuickly(bytes, from, fieldBits, qie::WeighsAll{}, nullptr, false)
                                          : ScanInParts<false>(bytes, from, part, fieldBits, qie::WeighsAll{}),
                                expected);
    }
}

// A scan that fills only the entries of the documents `wanted` holds against
// the full one: those entries and their skip points alike, each ending where
// the full scan's next entry starts; the others (any in a row may share one)
// with no pairs and no skip points, their kept pairs in run.dropped (the
// word's count unchanged), first and last kept occurrence as before.
void ExpectFilteredAsWhole(const Scanned& actual, const Scanned& whole, const std::vector<int32_t>& wanted)
{
    ASSERT_EQ(actual.thrown, whole.thrown);
    ASSERT_EQ(actual.ok, whole.ok);
    if (!whole.ok)
        return;
    const auto skipsOf = [](const Scanned& s, size_t e) {
        const size_t end = e + 1 < s.entries.size() ? s.entries[e + 1].skips : s.skips.size();
        return std::vector<CQIE::DocumentPostings::Skip>(s.skips.begin() + s.entries[e].skips, s.skips.begin() + end);
    };
    const auto wants = [&](int32_t doc) { return std::binary_search(wanted.begin(), wanted.end(), doc); };
    size_t kept = 0;
    size_t keptWhole = 0;
    size_t a = 0;
    for (size_t e = 0; e < whole.entries.size(); ++e) {
        const CQIE::DocumentPostings::Entry& w = whole.entries[e];
        SCOPED_TRACE("entry " + std::to_string(e) + " document " + std::to_string(w.docID));
        keptWhole += w.kept;
        if (!wants(w.docID))
            continue;
        // Those left out before it.
        for (; a < actual.entries.size() && actual.entries[a].offset < w.offset; ++a) {
            EXPECT_FALSE(wants(actual.entries[a].docID));
            EXPECT_EQ(actual.entries[a].kept, 0u);
            EXPECT_TRUE(skipsOf(actual, a).empty());
        }
        ASSERT_LT(a, actual.entries.size());
        const CQIE::DocumentPostings::Entry& x = actual.entries[a];
        EXPECT_EQ(x.docID, w.docID);
        EXPECT_EQ(x.offset, w.offset);
        EXPECT_EQ(x.pairs, w.pairs);
        EXPECT_EQ(x.kept, w.kept);
        EXPECT_EQ(x.field, w.field);
        EXPECT_TRUE(Same(skipsOf(actual, a), skipsOf(whole, e)));
        // Its pairs end where the next entry starts.
        if (e + 1 < whole.entries.size()) {
            ASSERT_LT(a + 1, actual.entries.size());
            EXPECT_EQ(actual.entries[a + 1].offset, whole.entries[e + 1].offset);
        } else {
            EXPECT_EQ(a + 1, actual.entries.size());
        }
        kept += x.kept;
        ++a;
    }
    for (; a < actual.entries.size(); ++a) {
        EXPECT_FALSE(wants(actual.entries[a].docID));
        EXPECT_EQ(actual.entries[a].kept, 0u);
        EXPECT_TRUE(skipsOf(actual, a).empty());
    }
    EXPECT_EQ(kept + actual.run.dropped, keptWhole);
    EXPECT_EQ(actual.run.any, whole.run.any);
    EXPECT_EQ(actual.run.first, whole.run.first);
    EXPECT_EQ(actual.run.last, whole.run.last);
}

// Chunks of documents of a few pairs to several hundred, positions of one to
// five bytes (ascending, in several fields or long in one, some repeated),
// document numbers of every length, zeros written long, positions going back
// or past the int32_t range, cut chunks: the scan gives what the plain
// reading gives, entries, skip points and first and last kept occurrence
// alike, the chunk whole or read in parts of any size (and without skip
// points, the same entries).
TEST(EntryPairsTest, ChunkScanAgreesWithThePlainReading)
{
    struct Case {
        std::string name;
        Bytes bytes;
        size_t from;
    };
    std::vector<Case> cases;
    unsigned seed = 7;
    for (int layout = 0; layout < 40; ++layout) {
        std::mt19937 random(++seed);
        Bytes bytes;
        const size_t from = layout % 3 == 0 ? 5 : 0;
        bytes.assign(from, 0x81);
        const int docs = 1 + static_cast<int>(random() % 12);
        for (int d = 0; d < docs; ++d) {
            const size_t pairs = std::vector<size_t>{1, 2, 31, 32, 33, 64, 65, 300}[random() % 8];
            // Document delta: of any length, 0 only before the first.
            const int docLength = 1 + static_cast<int>(random() % (layout % 4 == 0 ? 5 : 2));
            const uint64_t docDelta = (d == 0 && random() % 4 == 0) ? 0 : 1 + random() % ((uint64_t{1} << (7 * docLength - 1)));
            PutNumber(bytes, docDelta, std::max(docLength, 1));
            // In some layouts a document starts just below the int32_t
            // limit, so that its short deltas pass it inside a block.
            if (layout % 9 == 8 && random() % 2 == 0)
                PutNumber(bytes, (uint64_t{1} << 31) - 1 - random() % 3000, 5);
            else
                PutNumber(bytes, random() % 64, 1);
            for (size_t p = 1; p < pairs; ++p) {
                // Mostly one or two bytes; some of three, four and five,
                // some repeats (0) and, in a few layouts, long zeros.
                const unsigned kind = random() % 40;
                const int length = kind < 22 ? 1 : kind < 36 ? 2 : kind < 38 ? 3 : kind < 39 ? 4 : 5;
                const uint64_t low = length == 1 ? 0 : uint64_t{1} << (7 * (length - 1));
                uint64_t delta = low + random() % ((uint64_t{1} << (7 * length)) - low);
                if (length >= 4 && layout % 5 != 4)
                    delta %= 1u << 20; // written long, stays in range
                // Layouts of fields kept for long runs: deltas in steps of
                // eight, so that no field bits change.
                if (layout % 6 == 5 && kind % 13 != 12)
                    delta &= ~uint64_t{7};
                if (kind == 0)
                    delta = 0;
                PutNumber(bytes, 0, layout % 7 == 6 && kind == 1 ? 2 : 1); // the same document
                // A repeat written in two bytes.
                if (layout % 4 == 3 && kind == 2)
                    PutNumber(bytes, 0, 2);
                else
                    PutNumber(bytes, delta, length);
            }
        }
        const std::string name = "layout " + std::to_string(layout);
        cases.push_back({name, bytes, from});
        for (size_t cut = 1; cut <= 3 && cut + from < bytes.size(); ++cut)
            cases.push_back({name + " cut by " + std::to_string(cut), Bytes(bytes.begin(), bytes.end() - cut), from});
        // A number of six bytes somewhere.
        Bytes damaged = bytes;
        const size_t at = from + random() % (bytes.size() - from);
        for (size_t i = at; i < at + 6 && i < damaged.size(); ++i)
            damaged[i] |= 0x80;
        cases.push_back({name + " six bytes going on at " + std::to_string(at), damaged, from});
    }
    for (const Case& c : cases)
        for (int fieldBits : {0, 1, 3})
            for (uint64_t weighMask : {~uint64_t{0}, uint64_t{1}, uint64_t{0b0110}, uint64_t{0}}) {
                SCOPED_TRACE(c.name + " field bits " + std::to_string(fieldBits) + " mask " + std::to_string(weighMask));
                const auto weighs = [&](int32_t position) {
                    return ((weighMask >> (position & ((1 << fieldBits) - 1))) & 1) != 0;
                };
                const Scanned expected = ScanSimply(c.bytes, c.from, fieldBits, weighs);
                for (const size_t part : {size_t{0}, size_t{16}, size_t{64}, size_t{77}, size_t{1000}}) {
                    SCOPED_TRACE(part == 0 ? std::string("whole") : "in parts of " + std::to_string(part));
                    const Scanned actual = part == 0 ? ScanQuickly(c.bytes, c.from, fieldBits, weighs)
                                                     : ScanInParts(c.bytes, c.from, part, fieldBits, weighs);
                    ASSERT_EQ(actual.thrown, expected.thrown);
                    ASSERT_EQ(actual.ok, expected.ok);
                    if (!expected.ok)
                        continue;
                    EXPECT_TRUE(Same(actual.entries, expected.entries));
                    EXPECT_TRUE(Same(actual.skips, expected.skips));
                    EXPECT_EQ(actual.run.entryFrom, expected.run.entryFrom);
                    EXPECT_EQ(actual.run.entryTo, expected.run.entryTo);
                    EXPECT_EQ(actual.run.any, expected.run.any);
                    EXPECT_EQ(actual.run.first, expected.run.first);
                    EXPECT_EQ(actual.run.last, expected.run.last);
                    if (part == 0)
                        continue;
                    // Without skip points: the same entries, none pointing at one.
                    const Scanned bare = ScanInParts<false>(c.bytes, c.from, part, fieldBits, weighs);
                    ASSERT_TRUE(bare.ok);
                    std::vector<CQIE::DocumentPostings::Entry> unskipped = expected.entries;
                    for (CQIE::DocumentPostings::Entry& e : unskipped)
                        e.skips = 0;
                    EXPECT_TRUE(Same(bare.entries, unskipped));
                    EXPECT_TRUE(bare.skips.empty());
                    EXPECT_EQ(bare.run.any, expected.run.any);
                    EXPECT_EQ(bare.run.first, expected.run.first);
                    EXPECT_EQ(bare.run.last, expected.run.last);
                }
                // Whole without skip points too.
                ExpectWithoutSkipPoints(ScanQuickly(c.bytes, c.from, fieldBits, weighs, nullptr, false), expected);
                if (weighMask == ~uint64_t{0})
                    ExpectEveryFieldWeighingAsPlain(c.bytes, c.from, fieldBits, expected,
                                                    {0, 16, 64, 77, 1000});
                // Only some documents' entries filled: none, every other
                // one (either half), the first, the last, all.
                std::vector<int32_t> documents;
                for (const CQIE::DocumentPostings::Entry& e : expected.entries)
                    documents.push_back(e.docID);
                std::vector<std::vector<int32_t>> filters(6);
                for (size_t d = 0; d < documents.size(); ++d)
                    filters[1 + d % 2].push_back(documents[d]);
                if (!documents.empty()) {
                    filters[3] = {documents.front()};
                    filters[4] = {documents.back()};
                }
                filters[5] = documents;
                for (size_t f = 0; f < filters.size(); ++f) {
                    SCOPED_TRACE("filter " + std::to_string(f));
                    const std::vector<int32_t>& wanted = filters[f];
                    // Where every field weighs, also told so.
                    for (const bool told : {false, true}) {
                        if (told && weighMask != ~uint64_t{0})
                            continue;
                        for (const size_t part : {size_t{0}, size_t{16}, size_t{77}}) {
                            SCOPED_TRACE((part == 0 ? std::string("whole") : "in parts of " + std::to_string(part)) +
                                         (told ? ", every field weighs" : ""));
                            qie::DocumentFilter filter{wanted.data(), wanted.size(), 0, told};
                            const Scanned actual =
                                part == 0 ? ScanQuickly(c.bytes, c.from, fieldBits, weighs, &filter)
                                          : ScanInParts(c.bytes, c.from, part, fieldBits, weighs, &filter);
                            ExpectFilteredAsWhole(actual, expected, wanted);
                            // Again with the same filter, past those documents
                            // (as for a later chunk of earlier documents).
                            if (part == 0)
                                ExpectFilteredAsWhole(ScanQuickly(c.bytes, c.from, fieldBits, weighs, &filter),
                                                      expected, wanted);
                        }
                    }
                }
            }
}

// Runs of documents of one to five pairs (most of a common word's documents
// hold few), between documents of many pairs, so that the run's first kept
// occurrence is made or not before them: their last pairs of one to three
// bytes, repeats, changes of field, a pair past the int32_t range, the run's
// last document ending at the chunk's end; whole and in parts (with and
// without skip points, and filling only some documents' entries), each scan
// as the plain reading.
TEST(EntryPairsTest, DocumentsOfFewPairsScanAsThePlainReading)
{
    struct Case {
        std::string name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    for (int layout = 0; layout < 24; ++layout) {
        std::mt19937 random(100 + layout);
        Bytes bytes;
        const bool longFirst = layout % 2 == 1;
        const int docs = 20 + static_cast<int>(random() % 40);
        for (int d = 0; d < docs; ++d) {
            const size_t pairs = (longFirst && d == 0) || random() % 9 == 0 ? 40 + random() % 60 : 1 + random() % 5;
            PutNumber(bytes, d == 0 ? random() % 100 : 1 + random() % 300, 1 + static_cast<int>(random() % 2));
            uint64_t position = random() % 64;
            PutNumber(bytes, position, 1);
            for (size_t p = 1; p < pairs; ++p) {
                const unsigned kind = random() % 16;
                // One byte mostly; two, three; a repeat; the same field
                // (steps of eight) in some layouts.
                const int length = kind < 9 ? 1 : kind < 13 ? 2 : kind < 15 ? 3 : 1;
                const uint64_t low = length == 1 ? 0 : uint64_t{1} << (7 * (length - 1));
                uint64_t delta = kind == 15 ? 0 : low + random() % ((uint64_t{1} << (7 * length)) - low);
                if (layout % 3 == 2 && delta >= 8)
                    delta &= ~uint64_t{7};
                PutNumber(bytes, 0, 1);
                if (layout % 8 == 7 && p + 1 == pairs && random() % 4 == 0) {
                    PutNumber(bytes, 0, 2); // a repeat written in two bytes
                    continue;
                }
                PutNumber(bytes, delta, length);
                position += delta;
            }
        }
        cases.push_back({"layout " + std::to_string(layout), bytes});
    }
    // A document of two pairs whose second passes the int32_t range (goes
    // back), others after it; and one whose second stops just under it.
    for (const uint64_t delta : {9u, 3u}) {
        Bytes bytes;
        PutNumber(bytes, 3, 1);
        PutNumber(bytes, (uint64_t{1} << 31) - 4, 5);
        PutNumber(bytes, 0, 1);
        PutNumber(bytes, delta, 1);
        for (int d = 0; d < 8; ++d) {
            PutNumber(bytes, 1, 1);
            PutNumber(bytes, 1 + d, 1);
        }
        cases.push_back({"near the range's end, then " + std::to_string(delta), bytes});
    }
    // Past the positions' and the documents' ranges within one block.
    {
        Bytes bytes;
        PutNumber(bytes, 3, 1);
        PutNumber(bytes, (uint64_t{1} << 31) - 4, 5);
        for (int p = 0; p < 40; ++p) {
            PutNumber(bytes, 0, 1);
            PutNumber(bytes, 1, 1);
        }
        cases.push_back({"positions passing the range in a block", bytes});
    }
    {
        Bytes bytes;
        PutNumber(bytes, (uint64_t{1} << 31) - 16, 5);
        PutNumber(bytes, 1, 1);
        for (int d = 0; d < 40; ++d) {
            PutNumber(bytes, 1, 1);
            PutNumber(bytes, 1, 1);
        }
        cases.push_back({"documents passing the range in a block", bytes});
    }
    for (const Case& c : cases)
        for (int fieldBits : {0, 3, 7})
            for (uint64_t weighMask : {~uint64_t{0}, uint64_t{0b0101}}) {
                SCOPED_TRACE(c.name + " field bits " + std::to_string(fieldBits) + " mask " + std::to_string(weighMask));
                // Fields past the mask's 64 bits weigh as the field 64 below.
                const auto weighs = [&](int32_t position) {
                    return ((weighMask >> (position & ((1 << fieldBits) - 1) & 63)) & 1) != 0;
                };
                const Scanned expected = ScanSimply(c.bytes, 0, fieldBits, weighs);
                for (const size_t part : {size_t{0}, size_t{11}, size_t{64}, size_t{100}, size_t{130}}) {
                    SCOPED_TRACE(part == 0 ? std::string("whole") : "in parts of " + std::to_string(part));
                    const Scanned actual = part == 0 ? ScanQuickly(c.bytes, 0, fieldBits, weighs)
                                                     : ScanInParts(c.bytes, 0, part, fieldBits, weighs);
                    ASSERT_EQ(actual.thrown, expected.thrown);
                    ASSERT_EQ(actual.ok, expected.ok);
                    // Without skip points (blocks then run across
                    // documents): the same entries, none pointing at one.
                    const Scanned bare = part == 0 ? expected : ScanInParts<false>(c.bytes, 0, part, fieldBits, weighs);
                    ASSERT_EQ(bare.thrown, expected.thrown);
                    ASSERT_EQ(bare.ok, expected.ok);
                    if (!expected.ok)
                        continue;
                    EXPECT_TRUE(Same(actual.entries, expected.entries));
                    EXPECT_TRUE(Same(actual.skips, expected.skips));
                    EXPECT_EQ(actual.run.any, expected.run.any);
                    EXPECT_EQ(actual.run.first, expected.run.first);
                    EXPECT_EQ(actual.run.last, expected.run.last);
                    if (part == 0)
                        continue;
                    std::vector<CQIE::DocumentPostings::Entry> unskipped = expected.entries;
                    for (CQIE::DocumentPostings::Entry& e : unskipped)
                        e.skips = 0;
                    EXPECT_TRUE(Same(bare.entries, unskipped));
                    EXPECT_TRUE(bare.skips.empty());
                    EXPECT_EQ(bare.run.any, expected.run.any);
                    EXPECT_EQ(bare.run.first, expected.run.first);
                    EXPECT_EQ(bare.run.last, expected.run.last);
                }
                ExpectWithoutSkipPoints(ScanQuickly(c.bytes, 0, fieldBits, weighs, nullptr, false), expected);
                if (weighMask == ~uint64_t{0})
                    ExpectEveryFieldWeighingAsPlain(c.bytes, 0, fieldBits, expected, {0, 11, 64, 100, 130});
                // Only some documents' entries filled, so that runs of
                // documents left out (passed over 64 bytes at a time where
                // every field weighs) end at a wanted one anywhere in a
                // block: every seventh, every third from the second, the
                // first, the last, none.
                if (!expected.ok)
                    continue;
                std::vector<int32_t> documents;
                for (const CQIE::DocumentPostings::Entry& e : expected.entries)
                    documents.push_back(e.docID);
                std::vector<std::vector<int32_t>> filters(5);
                for (size_t d = 0; d < documents.size(); ++d) {
                    if (d % 7 == 0)
                        filters[0].push_back(documents[d]);
                    if (d % 3 == 1)
                        filters[1].push_back(documents[d]);
                }
                if (!documents.empty()) {
                    filters[2] = {documents.front()};
                    filters[3] = {documents.back()};
                }
                for (size_t f = 0; f < filters.size(); ++f)
                    for (const size_t part : {size_t{0}, size_t{11}, size_t{100}}) {
                        SCOPED_TRACE("filter " + std::to_string(f) + (part == 0 ? std::string(" whole")
                                                                                : " in parts of " + std::to_string(part)));
                        qie::DocumentFilter filter{filters[f].data(), filters[f].size(), 0, weighMask == ~uint64_t{0}};
                        const Scanned actual = part == 0 ? ScanQuickly(c.bytes, 0, fieldBits, weighs, &filter)
                                                         : ScanInParts(c.bytes, 0, part, fieldBits, weighs, &filter);
                        ExpectFilteredAsWhole(actual, expected, filters[f]);
                    }
            }
}

// Chunks of many documents (many more entries than the room given memory at
// a time) scanned into postings with no room reserved, less than they take,
// exactly enough and much more, and after the entries of an earlier chunk:
// the entries come as the plain reading gives them, each one whole.
TEST(EntryPairsTest, ManyEntriesAsThePlainReadingWhateverRoomIsReserved)
{
    std::mt19937 random(11);
    Bytes bytes;
    constexpr int kDocuments = 9000;
    for (int d = 0; d < kDocuments; ++d) {
        PutNumber(bytes, d == 0 ? 0 : 1 + random() % 3, 1);
        PutNumber(bytes, random() % 64, 1);
        for (unsigned p = random() % 3; p > 0; --p) {
            PutNumber(bytes, 0, 1);
            PutNumber(bytes, 8 + random() % 100, 1);
        }
    }
    const auto weighs = [](int32_t position) { return (position & 1) == 0; };
    const Scanned expected = ScanSimply(bytes, 0, 1, weighs);
    ASSERT_TRUE(expected.ok);
    ASSERT_EQ(expected.entries.size(), size_t{kDocuments});
    struct Case {
        size_t reserved;
        size_t before; // entries of an earlier chunk
    };
    for (const Case c : {Case{0, 0}, Case{1000, 0}, Case{kDocuments, 0}, Case{40000, 0}, Case{3 * kDocuments, kDocuments},
                         Case{0, 2000}, Case{9500, 700}}) {
        SCOPED_TRACE("reserved " + std::to_string(c.reserved) + " after " + std::to_string(c.before));
        CQIE::DocumentPostings postings;
        postings.entries.reserve(c.reserved);
        qie::ChunkRun earlier;
        if (c.before != 0) {
            Bytes first;
            for (size_t d = 0; d < c.before; ++d) {
                PutNumber(first, d == 0 ? 0 : 1, 1);
                PutNumber(first, 2, 1);
            }
            ASSERT_TRUE(qie::ScanChunk(first.data(), 0, first.size(), 1, weighs, postings, earlier));
            ASSERT_EQ(postings.entries.size(), c.before);
        }
        const std::vector<CQIE::DocumentPostings::Entry> before = postings.entries;
        const uint32_t skipsBefore = static_cast<uint32_t>(postings.skips.size());
        qie::ChunkRun run;
        ASSERT_TRUE(qie::ScanChunk(bytes.data(), 0, bytes.size(), 1, weighs, postings, run));
        ASSERT_EQ(run.entryFrom, c.before);
        ASSERT_EQ(run.entryTo, c.before + kDocuments);
        EXPECT_TRUE(Same(std::vector<CQIE::DocumentPostings::Entry>(postings.entries.begin(),
                                                                     postings.entries.begin() + static_cast<long>(c.before)),
                         before));
        std::vector<CQIE::DocumentPostings::Entry> scanned(postings.entries.begin() + static_cast<long>(c.before),
                                                           postings.entries.end());
        for (CQIE::DocumentPostings::Entry& e : scanned)
            e.skips -= skipsBefore;
        EXPECT_TRUE(Same(scanned, expected.entries));
    }
}

// Giving a buffer's pages their memory ahead leaves what is written in it as
// it is, whatever the range: empty, inside one page, across pages, not on
// page bounds, the whole buffer.
TEST(EntryPairsTest, PrefaultKeepsWhatIsWritten)
{
    constexpr size_t kBytes = 5 * 4096 + 123;
    std::vector<unsigned char> buffer(kBytes);
    for (size_t i = 0; i < kBytes; ++i)
        buffer[i] = static_cast<unsigned char>(i * 7 + 3);
    const std::vector<unsigned char> written = buffer;
    for (const auto& [from, count] : std::vector<std::pair<size_t, size_t>>{
             {0, 0}, {10, 100}, {1, 4095}, {4000, 5000}, {0, kBytes}, {4096, 8192}, {777, kBytes - 777}}) {
        qie::Prefault(buffer.data() + from, count);
        ASSERT_EQ(buffer, written) << "from " << from << ", " << count << " bytes";
    }
    std::vector<unsigned char> fresh;
    fresh.reserve(kBytes);
    qie::Prefault(fresh.data(), fresh.capacity());
    fresh.assign(written.begin(), written.end());
    EXPECT_EQ(fresh, written);
}

} // namespace
