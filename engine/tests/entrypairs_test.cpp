// Decoding of an entry's occurrence pairs into positions: every decoder
// DecodeEntryPositions picks gives what the plain pair-by-pair reading gives,
// and fails where it fails, without reading past the entry.

#include <gtest/gtest.h>

#include <limits>
#include <random>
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

} // namespace
