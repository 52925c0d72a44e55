// What a read-only open and one search read: the pages the query's words
// and documents need, never a whole dictionary or table file, whatever the
// set's size; and a damaged page among them is damage, never results.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/qie.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

TestIndexOptions WithDocData(bool writable)
{
    TestIndexOptions options;
    options.docDataSize = -1;
    options.writable = writable;
    return options;
}

// The resident bytes of this process's mappings of files in folder: what a
// search reads through a mapping instead of read(2).
long long MappedBytesOf(const std::string& folder)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inFolder = false;
    long long bytes = 0;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
            inFolder = line.find(folder + "/") != std::string::npos;
        } else if (first == "Rss:" && inFolder) {
            long long kilobytes = 0;
            fields >> kilobytes;
            bytes += kilobytes * 1024;
        }
    }
    return bytes;
}

constexpr int kDocs = 70000;
constexpr int kVocabulary = 90000;

// Documents of five words each from a large vocabulary, a record each:
// the dictionary (.words, .toc) and the document tables (.docToc,
// .docSorted) span many pages.
void BuildLargeSet(const std::string& folder)
{
    CQIE engine;
    OpenTestIndex(engine, folder, WithDocData(true));
    engine.SetNormalCacheSettings(4096, 128, 4096, 1024);
    engine.SetCommitCacheSettings(262144, 256, 262144, 4, 16384, 64);
    std::mt19937 random(11);
    engine.StartBatchSession();
    for (int d = 0; d < kDocs; ++d) {
        std::string text = "v" + std::to_string(d % kVocabulary);
        for (int i = 0; i < 4; ++i)
            text += " v" + std::to_string(random() % kVocabulary);
        if (d % 10000 == 0)
            text += " rarely";
        const int id = AddText(engine, {text});
        const std::string record = "/corpus/folder" + std::to_string(d % 97) + "/file-" + std::to_string(d) + ".txt";
        engine.SetDocData(id, record.data(), static_cast<int>(record.size()));
    }
    engine.StopBatchSession();
    engine.Commit(nullptr);
    engine.Close();
}

class SearchReadsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = new ScratchFolder();
        BuildLargeSet(folder->Path());
    }
    static void TearDownTestSuite()
    {
        delete folder;
        folder = nullptr;
    }
    // A fresh copy of the built set.
    std::string Copy()
    {
        copies.push_back(std::make_unique<ScratchFolder>());
        std::filesystem::copy(folder->Path(), copies.back()->Path(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        return copies.back()->Path();
    }

    static ScratchFolder* folder;
    std::vector<std::unique_ptr<ScratchFolder>> copies;
};

ScratchFolder* SearchReadsTest::folder = nullptr;

// What a direct search does: open read-only, search, read the records of
// what it found, close.
struct SearchOutcome {
    std::vector<int> found;
    std::vector<std::string> records;
};

SearchOutcome SearchOnce(const std::string& folder, const std::string& query, long long* bytesRead = nullptr)
{
    const long long before = BytesReadByProcess();
    SearchOutcome outcome;
    CQIE engine;
    OpenTestIndex(engine, folder, WithDocData(false));
    outcome.found = FoundIDs(engine, query);
    for (const int id : outcome.found) {
        std::string record(static_cast<size_t>(engine.GetDocDataSize(id)), '\0');
        engine.GetDocData(id, record.data(), static_cast<int>(record.size()));
        outcome.records.push_back(record);
    }
    // Reading the mappings' list is no read of the search's.
    const long long beforeList = BytesReadByProcess();
    const long long mapped = MappedBytesOf(folder);
    const long long listBytes = BytesReadByProcess() - beforeList;
    engine.Close();
    if (bytesRead)
        *bytesRead = BytesReadByProcess() - before - listBytes + mapped;
    return outcome;
}

// Each of the files a search once read whole is larger than all that one
// search now reads: an open that reads or maps any of them whole again fails.
TEST_F(SearchReadsTest, OneSearchReadsNoWholeDictionaryOrTableFile)
{
    constexpr long long kSearchReadBound = 256 * 1024;
    const std::string path = folder->Path();
    for (const char* extension : {".words", ".toc", ".docToc", ".docSorted"})
        ASSERT_GT(RawLength(path + "/Index" + extension), kSearchReadBound) << extension << " too small to tell";

    struct Case {
        const char* query;
        size_t hits;
    };
    const Case cases[] = {{"v4711", 0}, {"rarely", kDocs / 10000}, {"\"v12 v13\"", 0}, {"v90001", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        long long read = 0;
        const SearchOutcome outcome = SearchOnce(path, c.query, &read);
        if (c.hits) {
            EXPECT_EQ(outcome.found.size(), c.hits);
        } else if (std::string(c.query) == "v4711") {
            EXPECT_FALSE(outcome.found.empty());
        }
        for (size_t i = 0; i < outcome.found.size(); ++i)
            EXPECT_NE(outcome.records[i].find("/file-" + std::to_string(outcome.found[i]) + ".txt"), std::string::npos)
                << outcome.records[i];
        EXPECT_LE(read, kSearchReadBound) << "read " << read << " bytes";
    }
}

bool IsDamage(const HierarchicalException& e)
{
    return e.FindLevel(kClassEngine, CQIE::kErrDamaged, 0, 0, nullptr);
}

// A changed byte in any page of the dictionary or the tables is damage,
// named after its file, when a search (or a lookup of records) reads that
// page: the search of the word whose pages hold it, or a walk of them all.
TEST_F(SearchReadsTest, ChangedPagesAreDamageWhenRead)
{
    const std::string path = folder->Path();
    struct Case {
        const char* extension;
        long long bodyStart;
    };
    const Case cases[] = {{".toc", 56}, {".words", 40}, {".docToc", 44}, {".docSorted", 36}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        const std::string copy = Copy();
        const std::string file = copy + "/Index" + c.extension;
        const long long length = RawLength(file);
        const long long at = c.bodyStart + (length - c.bodyStart) / 3;
        FlipRawBits(file, at, 0x04);

        CQIE engine;
        bool damage = false;
        try {
            OpenTestIndex(engine, copy, WithDocData(false));
            // Every word, every record, and a lookup by record.
            std::vector<int> words;
            engine.FindWord(U(""), true, true, nullptr, nullptr, &words);
            EXPECT_GE(words.size(), static_cast<size_t>(kVocabulary) / 2);
            for (int id = 0; id < kDocs; ++id) {
                std::string record(static_cast<size_t>(engine.GetDocDataSize(id)), '\0');
                engine.GetDocData(id, record.data(), static_cast<int>(record.size()));
                ASSERT_NE(record.find("/file-" + std::to_string(id) + ".txt"), std::string::npos) << record;
            }
            std::string key = "/corpus/folder3/file-3.txt";
            std::vector<int> found;
            engine.SearchDocData(found, key.data(), static_cast<int>(key.size()), false);
            EXPECT_EQ(found, std::vector<int>{3});
        } catch (const HierarchicalException& e) {
            damage = IsDamage(e);
            EXPECT_TRUE(damage) << FormatHierarchicalException(e);
            EXPECT_NE(FormatHierarchicalException(e).find(std::string("Index") + c.extension), std::string::npos)
                << FormatHierarchicalException(e);
        }
        EXPECT_TRUE(damage) << "the changed page was read as it is";
        if (engine.IsOpen())
            engine.Close();
    }
}

} // namespace
