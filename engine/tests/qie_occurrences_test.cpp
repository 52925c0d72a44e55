// Occurrence buffer, temporary blocks, map blocks, chunks and holes, checked
// against the bytes on disk.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine/qie.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/indexcheck.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Only the pointer type changes, nothing is copied, so the result is valid no longer than the
// string behind it. A temporary's c_str() passed straight into an engine call lives until that
// full expression ends.
const unsigned char* WordBytes(const char* s)
{
    return reinterpret_cast<const unsigned char*>(s);
}

// Header lengths of the raw files. Word IDs, map offsets and data offsets count from the end of
// the header, so a test adds the constant to reach the byte an offset names.
constexpr int kMapHeader = 48;
constexpr int kDataHeader = 40;
constexpr int kHolesHeader = 40;
constexpr int kTempHeader = 40;

class OccurrencesTest : public IndexTest {
protected:
    // Reads the bytes from disk, not the engine's state, so the tests call Flush(true) first.
    Bytes Raw(const char* extension) { return ReadRaw(folder.File(std::string("Index") + extension)); }
    Bytes Slice(const Bytes& bytes, size_t from, size_t count)
    {
        EXPECT_LE(from + count, bytes.size());
        return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
    }
    std::vector<CQIE::Occurrence> Read(int wordID) { return WordOccurrences(engine, wordID); }
};

TEST_F(OccurrencesTest, PairsAreDocumentAndPositionDeltas)
{
    // The second pair shares document 5, so it becomes (0, 8): no document step, and 16 - 8 for
    // the position. The third moves to another document, 9 - 5 = 4, and there the position starts
    // over as the plain 3.
    const CQIE::Occurrence occurrences[] = {{5, 8}, {5, 16}, {9, 3}};
    Bytes encoded;
    CQIE::EncodeOccurrences(occurrences, 3, encoded);
    EXPECT_EQ(encoded, (Bytes{5, 8, 0, 8, 4, 3}));
    std::vector<CQIE::Occurrence> decoded;
    // Decoding is given a byte length, not a count: the 6 bytes yield 3 occurrences. The running
    // sums rebuild position 8 + 8 = 16 and document 5 + 0 + 4 = 9.
    CQIE::DecodeOccurrences(encoded.data(), encoded.size(), decoded);
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[1].position, 16);
    EXPECT_EQ(decoded[2].docID, 9);
}

TEST_F(OccurrencesTest, FirstChunkOfANewWordMakesATwentyByteBlock)
{
    const int id = engine.CreateWord(WordBytes("word"));
    CQIE::Occurrence occurrences[] = {{5, 8}, {5, 16}, {9, 3}};
    engine.AddOccurrences(id, occurrences, 3);
    engine.Flush(true);

    const Bytes data = Raw(".data");
    EXPECT_EQ(Slice(data, kDataHeader, 6), (Bytes{5, 8, 0, 8, 4, 3}));
    // The end is counted without the header: the six encoded bytes and not 46.
    EXPECT_EQ(LittleEndian32(&data[32]), 6u); // data end

    const Bytes map = Raw(".map");
    EXPECT_EQ(LittleEndian32(&map[44]), 25u); // map end: 5-byte header + 20
    // size 20, used 2, then the reference: length 6, delta 0.
    EXPECT_EQ(Slice(map, kMapHeader, 7), (Bytes{0x14, 2, 0, 0, 0, 6, 0}));

    // The word record points at the block.
    const Bytes words = Raw(".words");
    // Behind the 40-byte header the record holds one length byte, the four letters of "word" and
    // then the map offset. Offset 0 is a real block, the first one; a word without a map has -1
    // there.
    EXPECT_EQ(LittleEndian32(&words[40 + 1 + 4]), 0u);
    EXPECT_EQ(Read(id).size(), 3u);
}

TEST_F(OccurrencesTest, OutgrownBlockMovesAndItsHoleIsReused)
{
    const int first = engine.CreateWord(WordBytes("first"));
    // Ten references of 2 bytes fill the 20-byte payload.
    for (int doc = 0; doc < 10; ++doc) {
        // Each call hands over one occurrence and so appends a chunk of its own, with its own
        // two-byte reference in the word's map block.
        CQIE::Occurrence o{doc, 1};
        engine.AddOccurrences(first, &o, 1);
    }
    CQIE::MapRef ref{};
    engine.GetMap(first, ref, nullptr, nullptr);
    EXPECT_EQ(ref.offset, 0);

    // The eleventh reference would need 22 bytes where the payload has 20. The block moves behind
    // the old one, to 5 header bytes + 20 payload bytes = 25, and the place at 0 becomes a hole.
    CQIE::Occurrence o{10, 1};
    engine.AddOccurrences(first, &o, 1);
    engine.GetMap(first, ref, nullptr, nullptr);
    EXPECT_EQ(ref.offset, 25);
    // A 20-byte block has a header of 5 bytes: one for the size and four for the used length. The
    // larger ones also store the last chunk offset, which makes 13 for sizes 40 and 80; at 160 the
    // header is one byte longer still.
    EXPECT_EQ(engine.CalcMapBlockHeaderLen(0, 40), 13);
    EXPECT_EQ(engine.CalcMapBlockHeaderLen(0, 20), 5);
    EXPECT_EQ(engine.CalcMapBlockHeaderLen(0, 80), 13);
    EXPECT_EQ(engine.CalcMapBlockHeaderLen(0, 160), 14);
    EXPECT_EQ(engine.CalcMapBlockHeaderLen(0, 10240), 14);

    const int second = engine.CreateWord(WordBytes("second"));
    CQIE::Occurrence p{3, 9};
    engine.AddOccurrences(second, &p, 1);
    engine.GetMap(second, ref, nullptr, nullptr);
    EXPECT_EQ(ref.offset, 0); // the hole left by "first"
    engine.Flush(true);

    const Bytes holes = Raw(".holes");
    // The file holds 32 cursors of four bytes, one per size class, and then a log of the holes.
    // The log here is one two-byte entry, so a cursor of 2 stands just behind it and a cursor of 0
    // has not read it yet.
    EXPECT_EQ(LittleEndian32(&holes[32]), 2u); // log length
    EXPECT_EQ(LittleEndian32(&holes[36]), 32u); // classes
    EXPECT_EQ(LittleEndian32(&holes[kHolesHeader]), 2u); // class 0 took the entry
    EXPECT_EQ(LittleEndian32(&holes[kHolesHeader + 4]), 2u); // class 1 passed it
    EXPECT_EQ(LittleEndian32(&holes[kHolesHeader + 8]), 0u);
    EXPECT_EQ(Slice(holes, kHolesHeader + 32 * 4, 2), (Bytes{20, 0}));

    const Bytes map = Raw(".map");
    // Block one takes 25 bytes, the moved one 13 + 40, which ends at 78. The block for "second"
    // adds nothing because it went into the hole.
    EXPECT_EQ(LittleEndian32(&map[44]), 25u + 13u + 40u);
    // The 40-byte block: size, used 22, last chunk offset 20, payload.
    EXPECT_EQ(map[kMapHeader + 25], 40);
    // Eleven references of two bytes are 22 bytes used. The last chunk starts at 20 in the data
    // file, after ten chunks of two bytes each; the chunk of "second" follows at 22.
    EXPECT_EQ(LittleEndian32(&map[kMapHeader + 26]), 22u);
    EXPECT_EQ(LittleEndian32(&map[kMapHeader + 30]), 20u);
    // The reused block now belongs to "second": one reference (2, 22).
    EXPECT_EQ(Slice(map, kMapHeader, 7), (Bytes{20, 2, 0, 0, 0, 2, 22}));

    const auto firstOccurrences = Read(first);
    ASSERT_EQ(firstOccurrences.size(), 11u);
    for (int doc = 0; doc < 11; ++doc)
        EXPECT_EQ(firstOccurrences[static_cast<size_t>(doc)].docID, doc);
    ASSERT_EQ(Read(second).size(), 1u);

    // Cursors survive a reopen: no hole is handed out twice.
    engine.Close();
    OpenTestIndex(engine, folder.Path());
    // This word needs a 20-byte block too. Had the class 0 cursor been lost on closing, the hole
    // at 0 would be offered again and "third" would overwrite the map of "second". With the cursor
    // kept, the block goes to the map end, 78.
    const int third = engine.CreateWord(WordBytes("third"));
    engine.AddOccurrences(third, &p, 1);
    engine.GetMap(third, ref, nullptr, nullptr);
    EXPECT_EQ(ref.offset, 78);
}

TEST_F(OccurrencesTest, OrderingIgnoresTheField)
{
    // 8 fields: 3 field bits; positions 41 and 40 are word 5.
    EXPECT_EQ(engine.FieldBits(), 3);
    // A position packs the word number above the field bits: 5 * 8 + 1 = 41 and 5 * 8 + 0 = 40.
    // Neither sorts before the other, so the ordering treats them as equal, while 48 is word 6 and
    // sorts later.
    const CQIE::Occurrence a{7, 41};
    const CQIE::Occurrence b{7, 40};
    EXPECT_FALSE(engine.OrderOccurrencesByDocIDAndWordNumber(a, b));
    EXPECT_FALSE(engine.OrderOccurrencesByDocIDAndWordNumber(b, a));
    EXPECT_TRUE(engine.OrderOccurrencesByDocIDAndWordNumber(b, CQIE::Occurrence{7, 48}));
    EXPECT_EQ(engine.PackPosition(5, 1), 41);
    EXPECT_EQ(engine.WordNumberOf(41), 5);
    EXPECT_EQ(engine.FieldOf(41), 1);
}

TEST_F(OccurrencesTest, FullBufferIsWrittenBeforeTheNextItem)
{
    // Room for exactly three items at 12 bytes each, so the boundary can be checked item by item.
    engine.SetTempBufSize(3 * 12);
    const int id = engine.CreateWord(WordBytes("w"));
    engine.FlushTempBlock(); // empty: nothing happens
    EXPECT_EQ(engine.TempDataSize(), 0);
    for (int doc = 0; doc < 3; ++doc)
        engine.AddOccurrenceToTemp(id, doc, 8);
    // Filling the last place writes nothing. The write happens when the next item finds no room,
    // which is why one item, the new one, is left in the buffer afterwards.
    EXPECT_EQ(engine.TempDataSize(), 0);
    EXPECT_EQ(engine.BufferedOccurrenceCount(), 3u);
    engine.AddOccurrenceToTemp(id, 3, 8);
    EXPECT_EQ(engine.BufferedOccurrenceCount(), 1u);
    // One block: header 8, word ID 0, group length 6, pairs (0,8)(1,8)(1,8).
    EXPECT_EQ(engine.TempDataSize(), 8 + 1 + 1 + 6);
}

TEST_F(OccurrencesTest, TemporaryBlockGroupsFollowMapLocations)
{
    // One-letter words make records of six bytes, so the IDs are 0, 6 and 12 and each fits the
    // single byte that the expected block gives it.
    const int a = engine.CreateWord(WordBytes("a"));
    const int b = engine.CreateWord(WordBytes("b"));
    const int c = engine.CreateWord(WordBytes("c"));
    CQIE::Occurrence mapped{1, 1};
    engine.AddOccurrences(b, &mapped, 1); // only b has a map
    engine.AddOccurrenceToTemp(a, 1, 8);
    engine.AddOccurrenceToTemp(c, 1, 16);
    engine.AddOccurrenceToTemp(b, 1, 24);
    // These two come after items of other words, yet they must land in the same group as the first
    // item of "a". Writing the buffer therefore has to gather by word and not just copy the items
    // in arrival order.
    engine.AddOccurrenceToTemp(a, 2, 8);
    engine.AddOccurrenceToTemp(a, 2, 32);
    engine.Flush(true);

    const Bytes temp = Raw(".temp");
    // Words without a map first, one group each in word order; then b.
    const Bytes expected = {
        static_cast<unsigned char>(a), 6, 1, 8, 1, 8, 0, 24, // a: (1, 8) (2, 8) (2, 32)
        static_cast<unsigned char>(c), 2, 1, 16,             // c: (1, 16)
        static_cast<unsigned char>(b), 2, 1, 24,             // b: (1, 24)
    };
    EXPECT_EQ(LittleEndian32(&temp[32]), 8u + expected.size()); // temporary data size (low half)
    EXPECT_EQ(LittleEndian32(&temp[kTempHeader]), 8u + expected.size()); // block length
    EXPECT_EQ(LittleEndian32(&temp[kTempHeader + 4]), 0u);             // merged bytes
    EXPECT_EQ(Slice(temp, kTempHeader + 8, expected.size()), expected);
}

TEST_F(OccurrencesTest, BlockSizeSettingsStack)
{
    CQIE::BlockSizeSetting before{};
    engine.GetBlockSizeSetting(before);
    EXPECT_EQ(before.tempBlockSize, 4096u);
    EXPECT_EQ(before.dataBlockCount, 8u);
    // The braces fill the setting in field order: the first value is tempBlockSize and the last is
    // mapBlockCount, the two that are checked below.
    engine.EnableTemporaryBlockSizeSetting({262144, 256, 262144, 4, 16384, 64});
    CQIE::BlockSizeSetting during{};
    engine.GetBlockSizeSetting(during);
    EXPECT_EQ(during.tempBlockSize, 262144u);
    EXPECT_EQ(during.mapBlockCount, 64u);
    engine.DisableTemporaryBlockSizeSetting();
    // The setting made above is already gone, so this extra call must leave the base setting
    // alone; the comparison with "before" would show any change.
    engine.DisableTemporaryBlockSizeSetting(); // empty stack: nothing
    CQIE::BlockSizeSetting after{};
    engine.GetBlockSizeSetting(after);
    EXPECT_EQ(after.tempBlockSize, before.tempBlockSize);
    EXPECT_EQ(after.mapBlockSize, before.mapBlockSize);
}

// Many words growing through several size classes, with holes reused, small
// caches and reopening: every word keeps exactly its own occurrences.
TEST_F(OccurrencesTest, ManyWordsKeepTheirOccurrences)
{
    // With caches this small, blocks have to leave memory and be read again while the words grow.
    // The same call follows each reopen so that later rounds run under the same conditions.
    engine.SetNormalCacheSettings(64, 3, 128, 2);
    std::mt19937 random(99);
    std::map<int, std::vector<CQIE::Occurrence>> model;
    std::vector<int> ids;
    for (int i = 0; i < 60; ++i)
        ids.push_back(engine.CreateWord(WordBytes(("word" + std::to_string(i)).c_str())));
    int doc = 0;
    for (int round = 0; round < 40; ++round) {
        for (int step = 0; step < 30; ++step) {
            // 1200 chunks spread over 60 words average 20 per word. That is twice the ten
            // references a first block can hold at two bytes each, so many blocks outgrow their
            // place and leave holes.
            const int id = ids[random() % ids.size()];
            std::vector<CQIE::Occurrence> chunk;
            const int count = 1 + static_cast<int>(random() % 5);
            // The document number rises over the whole test, so the chunks of a word arrive in
            // document order, and appending them to the model gives the order in which they must
            // be read back.
            ++doc;
            for (int k = 0; k < count; ++k)
                chunk.push_back({doc, k * 8 + static_cast<int>(random() % 8)});
            std::sort(chunk.begin(), chunk.end(),
                      [](const auto& x, const auto& y) { return x.position < y.position; });
            engine.AddOccurrences(id, chunk.data(), static_cast<unsigned>(chunk.size()));
            auto& list = model[id];
            list.insert(list.end(), chunk.begin(), chunk.end());
        }
        // True for rounds 9, 19, 29 and 39. The last one closes and reopens after all additions,
        // so the final comparison reads what was stored and not what was left in memory.
        if (round % 10 == 9) {
            ASSERT_EQ(CheckIndex(engine), "");
            engine.Close();
            OpenTestIndex(engine, folder.Path());
            engine.SetNormalCacheSettings(64, 3, 128, 2);
        }
    }
    for (const auto& [id, expected] : model) {
        const auto got = Read(id);
        ASSERT_EQ(got.size(), expected.size()) << id;
        for (size_t i = 0; i < got.size(); ++i) {
            // Compared index by index, so a changed order fails as well as a lost or foreign
            // occurrence.
            ASSERT_EQ(got[i].docID, expected[i].docID) << id;
            ASSERT_EQ(got[i].position, expected[i].position) << id;
        }
    }
}

} // namespace
