// Page sums: a page of the set damaged on disk is reported as damage, never
// served as results; the sums follow every write and cut, and are made again
// when missing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/cachedfile.h"
#include "engine/journal.h"
#include "engine/qie.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

const char* const kWords[] = {"amber", "birch", "cedar", "dune", "elm", "fern", "gorse", "heath",
                              "ivy",   "juniper", "kelp", "larch", "moss", "nettle", "oak", "pine"};

// Sets with variable-size document-data records.
TestIndexOptions WithDocData(bool writable = true)
{
    TestIndexOptions options;
    options.docDataSize = -1;
    options.writable = writable;
    return options;
}

// Documents of random words with a record each, committed, so that the
// occurrence and record files span many pages.
void BuildSet(const std::string& folder)
{
    CQIE engine;
    OpenTestIndex(engine, folder, WithDocData());
    std::mt19937 random(3);
    for (int d = 0; d < 400; ++d) {
        std::string text = "doc" + std::to_string(d);
        for (int i = 0; i < 40; ++i)
            text += std::string(" ") + kWords[random() % std::size(kWords)];
        const int id = AddText(engine, {text});
        const std::string record = "/some/folder/file-" + std::to_string(d) + ".txt";
        engine.SetDocData(id, record.data(), static_cast<int>(record.size()));
    }
    engine.Commit(nullptr);
    engine.Close();
}

std::vector<std::vector<int>> AllResults(CQIE& engine)
{
    std::vector<std::vector<int>> results;
    for (const char* word : kWords)
        results.push_back(FoundIDs(engine, word));
    for (int d = 0; d < 400; d += 37)
        results.push_back(FoundIDs(engine, "doc" + std::to_string(d)));
    return results;
}

bool IsDamage(const HierarchicalException& e)
{
    return e.FindLevel(kClassEngine, CQIE::kErrDamaged, 0, 0, nullptr);
}

class PageSumsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BuildSet(pristine.Path());
        CQIE engine;
        OpenTestIndex(engine, pristine.Path(), WithDocData());
        expected = AllResults(engine);
        engine.Close();
    }
    // A fresh copy of the built set.
    std::string Copy()
    {
        copies.push_back(std::make_unique<ScratchFolder>());
        std::filesystem::copy(pristine.Path(), copies.back()->Path(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        return copies.back()->Path();
    }

    ScratchFolder pristine;
    std::vector<std::unique_ptr<ScratchFolder>> copies;
    std::vector<std::vector<int>> expected;
};

TEST_F(PageSumsTest, DamagedPagesAreReportedAsDamageNeverAsResults)
{
    struct Case {
        const char* name;
        const char* extension;
        long long page; // -1: the middle page
        bool zeroed;    // else one byte flipped in its middle
    };
    const Case cases[] = {
        {"zeroed data page", ".data", 1, true},
        {"zeroed data page in the middle", ".data", -1, true},
        {"flipped byte in a map page", ".map", 1, false},
        {"flipped byte in the map's first page", ".map", 0, false},
        {"zeroed document data page", ".docData", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = Copy();
        const std::string file = folder + "/Index" + c.extension;
        const long long length = RawLength(file);
        const long long pages = (length + 4095) / 4096;
        const long long page = c.page < 0 ? pages / 2 : c.page;
        ASSERT_LT(page, pages) << length;
        if (c.zeroed) {
            const std::vector<unsigned char> zeros(static_cast<size_t>(std::min<long long>(4096, length - page * 4096)));
            WriteRawAt(file, page * 4096, zeros.data(), zeros.size());
        } else {
            const long long at = std::min(page * 4096 + 2048, length - 1);
            FlipRawBits(file, at, 0x10);
        }

        CQIE engine;
        bool damageReported = false;
        try {
            OpenTestIndex(engine, folder, WithDocData());
            for (int round = 0; round < 2; ++round) {
                try {
                    const auto results = AllResults(engine);
                    // What a search answers is never wrong.
                    EXPECT_EQ(results, expected);
                } catch (const HierarchicalException& e) {
                    EXPECT_TRUE(IsDamage(e)) << FormatHierarchicalException(e);
                    damageReported = true;
                }
                // Every document-data record is read too.
                for (int id = 0; id < 400; ++id) {
                    try {
                        const int size = engine.GetDocDataSize(id);
                        std::vector<char> record(static_cast<size_t>(std::max(size, 1)));
                        engine.GetDocData(id, record.data(), size);
                    } catch (const HierarchicalException& e) {
                        EXPECT_TRUE(IsDamage(e)) << FormatHierarchicalException(e);
                        damageReported = true;
                    }
                }
                // The second round reads through a cache emptied by a reopen.
                engine.Close();
                OpenTestIndex(engine, folder, WithDocData());
            }
            engine.Close();
        } catch (const HierarchicalException& e) {
            EXPECT_TRUE(IsDamage(e)) << FormatHierarchicalException(e);
            damageReported = true;
        }
        EXPECT_TRUE(damageReported);
    }
}

// The plain files' pages are checked when read (by the open or by the
// search or lookup that needs them): a changed byte that their structure
// checks cannot see (an ID, a count within its limits, a letter of a word)
// is damage, named after its file.
TEST_F(PageSumsTest, ChangedPlainFilesAreDamageWhenRead)
{
    // Documents removed, so that the deleted list holds IDs.
    const std::string base = Copy();
    {
        CQIE engine;
        OpenTestIndex(engine, base, WithDocData());
        std::vector<int> removed{3, 50, 120, 399};
        engine.RemoveDocs(removed);
        engine.Flush(true);
        engine.Close();
    }
    struct Case {
        const char* extension;
        long long bodyStart; // the header's length
    };
    const Case cases[] = {{".toc", 56}, {".words", 40}, {".del", 36}, {".docToc", 44}, {".docSorted", 36}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        copies.push_back(std::make_unique<ScratchFolder>());
        const std::string folder = copies.back()->Path();
        std::filesystem::copy(base, folder,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        const std::string file = folder + "/Index" + c.extension;
        const long long length = RawLength(file);
        ASSERT_GT(length, c.bodyStart + 4) << "a body to change";
        const long long at = c.bodyStart + (length - c.bodyStart) / 2;
        FlipRawBits(file, at, 0x01);

        CQIE engine;
        try {
            OpenTestIndex(engine, folder, WithDocData(false));
            AllResults(engine);
            std::vector<int> found;
            std::string key = "/some/folder/file-7.txt";
            engine.SearchDocData(found, key.data(), static_cast<int>(key.size()), false);
            engine.Close();
            ADD_FAILURE() << "opened and searched";
        } catch (const HierarchicalException& e) {
            EXPECT_TRUE(IsDamage(e)) << FormatHierarchicalException(e);
            EXPECT_NE(FormatHierarchicalException(e).find(std::string("Index") + c.extension), std::string::npos)
                << FormatHierarchicalException(e);
        }
        if (engine.IsOpen())
            engine.Close();
        // Without sums of ours the file is taken as it is (as a set of an
        // older version): the sums are made again and describe it.
        RemoveRaw(folder + "/Index.sums");
        bool opened = false;
        try {
            OpenTestIndex(engine, folder, WithDocData());
            engine.Close();
            opened = true;
        } catch (const HierarchicalException& e) {
            // The structure checks may still see it.
            EXPECT_TRUE(IsDamage(e)) << FormatHierarchicalException(e);
        }
        if (opened) {
            OpenTestIndex(engine, folder, WithDocData(false));
            engine.Close();
        }
    }
}

// The sums follow the set through changes, commits, removals and reopenings:
// a set that was only ever changed by the engine never reads as damaged.
TEST_F(PageSumsTest, SumsFollowEveryChange)
{
    const std::string folder = Copy();
    CQIE engine;
    OpenTestIndex(engine, folder, WithDocData());
    engine.SetTempBufSize(4096);
    std::mt19937 random(9);
    for (int round = 0; round < 3; ++round) {
        for (int d = 0; d < 60; ++d) {
            std::string text = "more" + std::to_string(round) + " ";
            for (int i = 0; i < 30; ++i)
                text += std::string(" ") + kWords[random() % std::size(kWords)];
            const int id = AddText(engine, {text});
            engine.SetDocData(id, text.data(), static_cast<int>(std::min<size_t>(text.size(), 40)));
        }
        std::vector<int> removed{round * 10, round * 10 + 1};
        engine.RemoveDocs(removed);
        if (round == 1)
            engine.Flush(true);
        else
            engine.Commit(nullptr);
        engine.Close();
        OpenTestIndex(engine, folder, WithDocData());
        EXPECT_EQ(FoundIDs(engine, "more" + std::to_string(round), true).size(), 60u);
    }
    engine.Close();
}

// Missing or stale sums are made again from the files at the next open.
TEST_F(PageSumsTest, MissingSumsAreMadeAgain)
{
    const std::string folder = Copy();
    RemoveRaw(folder + "/Index.sums");
    {
        CQIE engine;
        OpenTestIndex(engine, folder, WithDocData());
        EXPECT_EQ(AllResults(engine), expected);
        engine.Close();
    }
    EXPECT_TRUE(RawExists(folder + "/Index.sums"));
    // A torn sums file does not verify: made again too.
    auto sums = ReadRaw(folder + "/Index.sums");
    sums.resize(sums.size() / 2);
    WriteRaw(folder + "/Index.sums", sums);
    CQIE engine;
    OpenTestIndex(engine, folder, WithDocData());
    EXPECT_EQ(AllResults(engine), expected);
    engine.Close();
    // A read-only open changes nothing on disk.
    RemoveRaw(folder + "/Index.sums");
    OpenTestIndex(engine, folder, WithDocData(false));
    EXPECT_EQ(AllResults(engine), expected);
    engine.Close();
    EXPECT_FALSE(RawExists(folder + "/Index.sums"));
}

// ---------------------------------------------------------------------------
// Sums of a growing set

// One entry of the sums file: the length it records and its sums.
struct SumsEntry {
    int slot;
    long long length;
    std::vector<uint32_t> sums;
};

uint64_t LittleAt(const std::vector<unsigned char>& bytes, size_t at, int width)
{
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | bytes[at + static_cast<size_t>(i)];
    return value;
}

void PutLittleAt(std::vector<unsigned char>& bytes, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t Fnv1a(const unsigned char* bytes, size_t count)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The entries of a sums file (its layout: magic, version 2, stamp, count,
// then slot / length / page count / offset of the sums, a checksum, then at
// each offset the sums in groups of 1024, each followed by its checksum over
// stamp, slot, group number and sums).
std::vector<SumsEntry> ReadSumsFile(const std::string& path)
{
    const std::vector<unsigned char> bytes = ReadRaw(path);
    std::vector<SumsEntry> entries;
    const size_t count = bytes.size() >= 16 ? LittleAt(bytes, 12, 4) : 0;
    const size_t directory = 16 + 24 * count;
    if (bytes.size() < directory + 8 || LittleAt(bytes, 4, 4) != 2 ||
        Fnv1a(bytes.data(), directory) != LittleAt(bytes, directory, 8)) {
        ADD_FAILURE() << path << " does not verify";
        return entries;
    }
    for (size_t e = 0; e < count; ++e) {
        const size_t at = 16 + 24 * e;
        SumsEntry entry;
        entry.slot = static_cast<int>(LittleAt(bytes, at, 4));
        entry.length = static_cast<long long>(LittleAt(bytes, at + 4, 8));
        const uint64_t pages = LittleAt(bytes, at + 12, 4);
        size_t offset = LittleAt(bytes, at + 16, 8);
        for (uint64_t p = 0; p < pages; ++p, offset += 4) {
            if (p > 0 && p % 1024 == 0)
                offset += 8;
            entry.sums.push_back(static_cast<uint32_t>(LittleAt(bytes, offset, 4)));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The same entries as a sums file of the first version: magic, version 1,
// stamp, count, then slot / length / page count / sums, then a checksum
// over everything before it.
std::vector<unsigned char> FirstVersionSumsFile(uint32_t stamp, const std::vector<SumsEntry>& entries)
{
    std::vector<unsigned char> bytes;
    auto put = [&](uint64_t value, int width) {
        bytes.resize(bytes.size() + static_cast<size_t>(width));
        PutLittleAt(bytes, bytes.size() - static_cast<size_t>(width), value, width);
    };
    put(0x53454951, 4);
    put(1, 4);
    put(stamp, 4);
    put(entries.size(), 4);
    for (const SumsEntry& entry : entries) {
        put(static_cast<uint32_t>(entry.slot), 4);
        put(static_cast<uint64_t>(entry.length), 8);
        put(entry.sums.size(), 4);
        for (const uint32_t sum : entry.sums)
            put(sum, 4);
    }
    put(Fnv1a(bytes.data(), bytes.size()), 8);
    return bytes;
}

// Every entry holds one sum per page of the length it records, and that
// length is its file's.
void ExpectWholeSums(const std::string& folder)
{
    for (const SumsEntry& entry : ReadSumsFile(folder + "/Index.sums")) {
        const std::string file = folder + "/Index" + CIndexJournal::kExtensions[entry.slot];
        SCOPED_TRACE(file);
        EXPECT_EQ(static_cast<long long>(entry.sums.size()), (entry.length + 4095) / 4096) << entry.length;
        EXPECT_EQ(entry.length, RawLength(file));
    }
}

// Grows the set by documents of a small vocabulary, so that the occurrence
// data grows far more than the files read whole at open.
void AddVocabularyDocs(const std::string& folder, int count, std::mt19937& random)
{
    CQIE engine;
    OpenTestIndex(engine, folder, WithDocData());
    // The indexer's caches: a commit writes the data in large blocks.
    engine.SetNormalCacheSettings(4096, 128, 4096, 1024);
    engine.SetCommitCacheSettings(262144, 256, 262144, 4, 16384, 64);
    for (int d = 0; d < count; ++d) {
        std::string text;
        for (int i = 0; i < 300; ++i)
            text += " w" + std::to_string(random() % 250);
        const int id = AddText(engine, {text});
        const std::string record = "/grown/" + std::to_string(id);
        engine.SetDocData(id, record.data(), static_cast<int>(record.size()));
    }
    engine.Commit(nullptr);
    engine.Close();
}

// A search of a set an update grew reads what the search needs, whatever the
// size of the set: its open finds whole sums and reads no file through.
TEST(PageSumsGrowthTest, SearchAfterAnUpdateThatGrewTheSetReadsBoundedBytes)
{
    // An open and a search of one word read the headers and some pages of
    // the dictionary, the map, the data and the records.
    constexpr long long kSearchReadBound = 256 * 1024;
    ScratchFolder folder;
    std::mt19937 random(5);
    long long dataBefore = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        AddVocabularyDocs(folder.Path(), 1500, random);
        const long long data = RawLength(folder.File("Index.data"));
        EXPECT_GT(data, dataBefore) << "the update grew the data";
        dataBefore = data;
        ExpectWholeSums(folder.Path());

        const long long before = BytesReadByProcess();
        CQIE engine;
        OpenTestIndex(engine, folder.Path(), WithDocData(false));
        const std::vector<int> found = FoundIDs(engine, "w7");
        engine.Close();
        const long long read = BytesReadByProcess() - before;
        EXPECT_FALSE(found.empty());
        EXPECT_LE(read, kSearchReadBound) << "read " << read << " bytes; Index.data holds " << data;
    }
    EXPECT_GT(dataBefore, 8 * kSearchReadBound) << "a set large enough to tell";
}

// A set whose data file spans several groups of sums: every word found
// through the sums read group by group as through sums made again from the
// files, none reported as damage.
TEST(PageSumsGrowthTest, WordsPastTheFirstGroupOfSumsAnswerAsWithSumsMadeAgain)
{
    ScratchFolder folder;
    std::mt19937 random(9);
    const int dataSlot = CIndexJournal::SlotOf(U16(".data"));
    size_t dataPages = 0;
    for (int round = 0; round < 12 && dataPages <= 2 * 1024 + 100; ++round) {
        AddVocabularyDocs(folder.Path(), 1500, random);
        for (const SumsEntry& entry : ReadSumsFile(folder.File("Index.sums")))
            if (entry.slot == dataSlot)
                dataPages = entry.sums.size();
    }
    ASSERT_GT(dataPages, 2 * 1024u) << "the data spans three groups of sums";
    const auto everyWord = [&] {
        CQIE engine;
        OpenTestIndex(engine, folder.Path(), WithDocData(false));
        std::vector<std::vector<int>> found;
        for (int w = 0; w < 250; ++w)
            found.push_back(FoundIDs(engine, "w" + std::to_string(w)));
        engine.Close();
        return found;
    };
    const std::vector<std::vector<int>> throughGroups = everyWord();
    RemoveRaw(folder.File("Index.sums"));
    const std::vector<std::vector<int>> remade = everyWord();
    ASSERT_EQ(throughGroups.size(), remade.size());
    for (size_t w = 0; w < remade.size(); ++w) {
        EXPECT_FALSE(remade[w].empty()) << "w" << w;
        EXPECT_EQ(throughGroups[w], remade[w]) << "w" << w;
    }
}

// Sums of the first version are read; those that miss the last pages of a
// grown file are made again: a read-only open answers right and leaves them,
// a writable open saves them whole (in the current version).
TEST_F(PageSumsTest, ShortSumsAreMadeAgainAndSavedByAWritableOpen)
{
    const std::string folder = Copy();
    const std::string sumsPath = folder + "/Index.sums";
    // The data's entry loses its last three sums; the file still verifies.
    std::vector<SumsEntry> entries = ReadSumsFile(sumsPath);
    const uint32_t stamp = static_cast<uint32_t>(LittleAt(ReadRaw(sumsPath), 8, 4));
    const int dataSlot = CIndexJournal::SlotOf(U16(".data"));
    bool cut = false;
    for (SumsEntry& entry : entries) {
        if (entry.slot != dataSlot)
            continue;
        ASSERT_GT(entry.sums.size(), 3u);
        entry.sums.resize(entry.sums.size() - 3);
        cut = true;
    }
    ASSERT_TRUE(cut);
    const std::vector<unsigned char> bytes = FirstVersionSumsFile(stamp, entries);
    WriteRaw(sumsPath, bytes);

    CQIE engine;
    OpenTestIndex(engine, folder, WithDocData(false));
    EXPECT_EQ(AllResults(engine), expected);
    engine.Close();
    EXPECT_EQ(ReadRaw(sumsPath), bytes) << "a read-only open changes nothing";

    OpenTestIndex(engine, folder, WithDocData());
    EXPECT_EQ(AllResults(engine), expected);
    engine.Close();
    ExpectWholeSums(folder);
}

// The sum of a page is stored in Index.sums: sets written by earlier builds
// are checked against the same values, whatever way they are computed.
TEST(PageSumValuesTest, KnownPagesKeepTheSumsStoredSetsHold)
{
    using Page = std::vector<unsigned char>;
    const auto filled = [](auto&& byteAt) {
        Page page(static_cast<size_t>(CCachedFile::kSumPageSize));
        for (size_t i = 0; i < page.size(); ++i)
            page[i] = static_cast<unsigned char>(byteAt(i));
        return page;
    };
    std::mt19937 random(7);
    const struct {
        const char* name;
        Page page;
        uint32_t sum;
    } cases[] = {
        {"zeros", filled([](size_t) { return 0; }), 0x22ade8c4},
        {"all bits set", filled([](size_t) { return 0xFF; }), 0x26300ff8},
        {"counting modulo 251", filled([](size_t i) { return i % 251; }), 0xb3146f6c},
        {"random bytes", filled([&](size_t) { return random(); }), 0xcf4d5e98},
        {"first byte 1", filled([](size_t i) { return i == 0; }), 0xabaebf8b},
        {"last byte 1", filled([](size_t i) { return static_cast<long long>(i) + 1 == CCachedFile::kSumPageSize; }), 0xf58d6f89},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CCachedFile::PageSum(c.page.data()), c.sum) << c.name;
}

} // namespace
