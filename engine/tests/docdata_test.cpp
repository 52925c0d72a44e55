// Document data: records by document ID, the sorted list and searches by key.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/qie.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

// Stores a record with a document, reads it back by document ID alone or many at once, and finds
// documents by the content of their record. The fixture holds one scratch folder and one engine; a
// test opens the index in a record mode (-1 for variable sizes, 0 for none, a positive number for
// a fixed size), adds documents, then attaches records to the IDs it got back. Reopening in the
// same mode shows what reached the files. Expected failures are caught and reduced to the engine's
// error code. The comparator and the swapper defined further down are host callbacks handed over
// at open.
class DocDataTest : public ::testing::Test {
protected:
    void Open(int docDataSize, WimbrelDocDataComparator* comparator = nullptr, WimbrelDocDataSwapper* swapper = nullptr)
    {
        unsigned major = 2, minor = 3;
        engine.Open(kTestSignature1, kTestSignature2, major, minor, folder.Path().c_str(), "Index", true, 8,
                    docDataSize, comparator, swapper, false);
        // Kept so that Reopen asks for the same record mode the index was created with.
        mode = docDataSize;
    }
    // Only the record mode is remembered. A test that opened with a comparator or swapper has to
    // pass it again here, or the index is opened without one.
    void Reopen(WimbrelDocDataComparator* comparator = nullptr, WimbrelDocDataSwapper* swapper = nullptr)
    {
        engine.Close();
        Open(mode, comparator, swapper);
    }
    void TearDown() override
    {
        // Some tests close the engine themselves, so it is closed here only if still open.
        if (engine.IsOpen())
            engine.Close();
    }
    // The document is added first because its record is attached by the ID that AddText returns.
    // The text is the same for each document, so only the records tell them apart.
    int AddWithData(const std::string& record)
    {
        const int doc = AddText(engine, {"text"});
        engine.SetDocData(doc, record.data(), static_cast<int>(record.size()));
        return doc;
    }
    // Asks for the size first and reads into a buffer of exactly that length. For a document
    // without a record in a variable-size index the size call already throws, which tests see as
    // kErrNoDocData.
    std::string Get(int doc)
    {
        const int size = engine.GetDocDataSize(doc);
        std::string out(static_cast<size_t>(size), '\0');
        engine.GetDocData(doc, out.data(), size);
        return out;
    }
    std::vector<int> Find(const std::string& key, bool keepPending = false)
    {
        std::vector<int> ids;
        // SearchDocData takes a writable buffer, so the search gets a copy and the caller's const
        // key stays as it was.
        std::string copy = key;
        engine.SearchDocData(ids, copy.data(), static_cast<int>(copy.size()), keepPending);
        return ids;
    }
    // Runs fn and gives the code of the first engine level in the caught exception, or -1 if there
    // is no such level. Levels of other classes are passed over, so a test compares the engine's
    // own code.
    static long What(const std::function<void()>& fn)
    {
        const HierarchicalException e = CatchLevels(fn);
        const auto* level = FirstLevel(e, kClassEngine);
        return level ? static_cast<long>(level->what) : -1;
    }

    // Declared before the engine: members are destroyed in reverse order, so the engine goes while
    // its folder still exists.
    ScratchFolder folder;
    CQIE engine;
    int mode = 0;
};

TEST_F(DocDataTest, VariableSizeRecords)
{
    Open(-1);
    const int a = AddWithData("/short");
    const int b = AddWithData("/a/much/longer/path");
    const int c = AddWithData("/x");
    // Sizes count the bytes given to SetDocData, with no terminator: "/short" is 6.
    EXPECT_EQ(engine.GetDocDataSize(a), 6);
    EXPECT_EQ(engine.GetDocDataSize(b), 19);
    EXPECT_EQ(engine.GetDocDataSize(c), 2);
    EXPECT_EQ(Get(b), "/a/much/longer/path");

    // Same size: rewritten in place; another size: refused, nothing changes.
    const std::string same = "/SHORT";
    engine.SetDocData(a, same.data(), 6);
    EXPECT_EQ(What([&] { engine.SetDocData(a, "/other", 7); }), CQIE::kErrDocDataSizeChange);
    EXPECT_EQ(Get(a), "/SHORT");
    char buffer[8];
    // With variable sizes a buffer length of 0 is an error; it does not stand for the record size
    // as it does in a fixed-size index.
    EXPECT_EQ(What([&] { engine.GetDocData(a, buffer, 0); }), CQIE::kErrDocDataSize);
    EXPECT_EQ(What([&] { engine.GetDocData(77, buffer, 4); }), CQIE::kErrNoDocData);

    // The record rewritten in place must come back in its new form from the files, and its
    // neighbours unchanged.
    Reopen();
    EXPECT_EQ(Get(a), "/SHORT");
    EXPECT_EQ(Get(c), "/x");
}

TEST_F(DocDataTest, FixedSizeRecords)
{
    Open(4);
    const int a = AddWithData("abcd");
    const int b = AddWithData("wxyz");
    EXPECT_EQ(engine.GetDocDataSize(b), 4);
    char buffer[4];
    engine.GetDocData(a, buffer, 0); // 0 means the record size
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // Three bytes for a four-byte record are refused, not padded.
    EXPECT_EQ(What([&] { engine.SetDocData(a, "abc", 3); }), CQIE::kErrDocDataSize);
    Reopen();
    EXPECT_EQ(Get(b), "wxyz");
}

TEST_F(DocDataTest, IndexWithoutDocumentData)
{
    Open(0);
    const int doc = AddText(engine, {"text"});
    char buffer[4] = {};
    // Without document data the size query answers 0 and does not fail, while storing, reading and
    // searching each report kErrDocDataSize.
    EXPECT_EQ(engine.GetDocDataSize(doc), 0);
    EXPECT_EQ(What([&] { engine.SetDocData(doc, "abcd", 4); }), CQIE::kErrDocDataSize);
    EXPECT_EQ(What([&] { engine.GetDocData(doc, buffer, 4); }), CQIE::kErrDocDataSize);
    int found = -1;
    EXPECT_EQ(What([&] { engine.SearchDocData(found, buffer, 4, false); }), CQIE::kErrDocDataSize);
}

TEST_F(DocDataTest, SearchByKey)
{
    Open(-1);
    const int a = AddWithData("/same");
    AddWithData("/other");
    const int c = AddWithData("/same");
    // Two documents may hold equal records; the search gives both IDs, in ascending order here.
    EXPECT_EQ(Find("/same"), (std::vector<int>{a, c}));
    int first = -1;
    std::string key = "/same";
    // The overload with a single int reports whether anything was found and gives the first match,
    // here the lower ID.
    EXPECT_TRUE(engine.SearchDocData(first, key.data(), 5, false));
    EXPECT_EQ(first, a);
    // A key matches only a whole record: neither a shorter prefix nor a longer string finds
    // "/same".
    EXPECT_TRUE(Find("/sam").empty());
    EXPECT_TRUE(Find("/samex").empty());

    // A removed document drops out of the key search at once, without a reopen, and its twin with
    // the same record is still found.
    engine.RemoveDoc(a);
    EXPECT_EQ(Find("/same"), std::vector<int>{c});
    Reopen();
    EXPECT_EQ(Find("/same"), std::vector<int>{c});
}

TEST_F(DocDataTest, PendingDocumentsInABatch)
{
    Open(-1);
    AddWithData("/before");
    engine.StartBatchSession();
    const int added = AddWithData("/during");
    // With keepPending set, a document added in the running batch is left out of the result, while
    // one added before the batch is found. With it cleared, the same search returns the pending
    // document too.
    EXPECT_TRUE(Find("/during", true).empty());
    EXPECT_FALSE(Find("/before", true).empty());
    EXPECT_EQ(Find("/during", false), std::vector<int>{added});
    engine.StopBatchSession();
}

// Many records in random order, added in a large and then a small batch (the
// two ways of merging into the sorted list), each found by its key, with and
// without a comparator of the host's.
class ReversedComparator : public WimbrelDocDataComparator {
public:
    // Negating the default result turns the whole sort order round. The list is then built and
    // searched in descending order, which fails if any step compares keys without asking the host.
    int CompareDocData(Wimbrel* engine, void* a, int sizeA, void* b, int sizeB) override
    {
        return -WimbrelDocDataComparator::CompareDocData(engine, a, sizeA, b, sizeB);
    }
};

TEST_F(DocDataTest, SortedListGrowsInBatches)
{
    ReversedComparator reversed;
    for (WimbrelDocDataComparator* comparator : {static_cast<WimbrelDocDataComparator*>(nullptr),
                                                 static_cast<WimbrelDocDataComparator*>(&reversed)}) {
        // Each comparator gets a new folder: IDs must start at 0 again, and a list sorted one way
        // cannot be searched the other way.
        ScratchFolder own;
        unsigned major = 2, minor = 3;
        CQIE index;
        index.Open(kTestSignature1, kTestSignature2, major, minor, own.Path().c_str(), "Index", true, 1, -1,
                   comparator, nullptr, false);
        std::vector<std::string> keys;
        // 7919 and 1000 share no factor, so the 300 numbers are all different (0, 919, 838, ...).
        // Each search below can therefore expect exactly one ID.
        for (int i = 0; i < 300; ++i)
            keys.push_back("/key/" + std::to_string(i * 7919 % 1000));
        std::mt19937 random(7);
        std::shuffle(keys.begin(), keys.end(), random);
        const auto add = [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) {
                const unsigned short word[] = {'w'};
                const int doc = index.AddDoc(word, 1);
                // Ties the ID to the position in keys, which the search loop relies on. A failed
                // ASSERT leaves only this lambda, not the test.
                ASSERT_EQ(doc, static_cast<int>(i));
                index.SetDocData(doc, keys[i].data(), static_cast<int>(keys[i].size()));
            }
            index.Flush(false);
        };
        // The flush at the end of each call makes two merges: 290 records into an empty list, then
        // 10 into a list of 290.
        add(0, 290);
        add(290, 300);
        for (size_t i = 0; i < keys.size(); ++i) {
            std::vector<int> ids;
            index.SearchDocData(ids, keys[i].data(), static_cast<int>(keys[i].size()), false);
            EXPECT_EQ(ids, std::vector<int>{static_cast<int>(i)}) << keys[i];
        }
        index.Close();
    }
}

// A read-only open finds each document's record where the documents with
// records are spread unevenly over the IDs (dense runs, sparse stretches,
// a wide hole), as a search's results are looked up; the others have none.
TEST_F(DocDataTest, ReadOnlyLookupsOverUnevenIDs)
{
    Open(-1);
    std::mt19937 random(5);
    std::vector<std::string> expected;
    for (int i = 0; i < 12000; ++i) {
        const int doc = AddText(engine, {"text"});
        // Dense runs are 700 IDs long and start every 2100: 0 to 699, 2100 to 2799, and so on.
        // Between them about one document in 23 gets a record, and none from 5000 to 7999.
        const bool dense = (i / 700) % 3 == 0;
        const bool hole = i >= 5000 && i < 8000;
        if (!hole && (dense || random() % 23 == 0)) {
            const std::string record = "/r" + std::to_string(doc) + std::string(random() % 40, 'y');
            engine.SetDocData(doc, record.data(), static_cast<int>(record.size()));
            // Grows only as far as the latest document with a record; the entries skipped stay
            // empty. Empty can mean "no record" because each real one starts with "/r".
            expected.resize(static_cast<size_t>(doc) + 1);
            expected[static_cast<size_t>(doc)] = record;
        }
    }
    // Also asks for 50 IDs past the last document with a record, which must fail in the same way.
    expected.resize(expected.size() + 50);
    engine.Close();
    unsigned major = 2, minor = 3;
    engine.Open(kTestSignature1, kTestSignature2, major, minor, folder.Path().c_str(), "Index", false, 8, -1, nullptr,
                nullptr, false);
    std::vector<int> withRecords;
    for (size_t doc = 0; doc < expected.size(); ++doc) {
        const int id = static_cast<int>(doc);
        if (expected[doc].empty()) {
            EXPECT_EQ(What([&] { engine.GetDocDataSize(id); }), CQIE::kErrNoDocData) << doc;
            continue;
        }
        ASSERT_EQ(Get(id), expected[doc]);
        withRecords.push_back(id);
    }
    // In one call, in a search's order (not by ID).
    std::shuffle(withRecords.begin(), withRecords.end(), random);
    // The dense runs outside the hole alone give 3500 records, so this shortens the list and never
    // pads it with zeros.
    withRecords.resize(500);
    std::string records;
    std::vector<size_t> offsets;
    engine.GetDocDataList(withRecords, records, offsets);
    for (size_t i = 0; i < withRecords.size(); ++i)
        ASSERT_EQ(records.substr(offsets[i], offsets[i + 1] - offsets[i]),
                  expected[static_cast<size_t>(withRecords[i])]);
}

// Records are kept in the file's byte order through the host's swapper.
// Many records in one call give what one call a record gives: IDs in any
// order and repeated, records spread over more blocks than the cache holds,
// before and after a reopen; fixed-size records; an index without records;
// an unknown ID fails as for one record.
TEST_F(DocDataTest, RecordsOfManyDocumentsInOneCall)
{
    Open(-1);
    std::mt19937 random(42);
    std::vector<int> docs;
    for (int i = 0; i < 3000; ++i)
        docs.push_back(AddWithData("/d" + std::to_string(i) + std::string(random() % 200, 'x')));
    // Draws 400 IDs with repeats possible and adds the first again, so at least one is surely
    // repeated. Record i lies between offsets[i] and offsets[i + 1], hence one offset more than
    // IDs, and Get supplies the expected bytes.
    const auto check = [&] {
        std::vector<int> ids;
        for (int i = 0; i < 400; ++i)
            ids.push_back(docs[random() % docs.size()]);
        ids.push_back(ids.front());
        std::string records;
        std::vector<size_t> offsets;
        engine.GetDocDataList(ids, records, offsets);
        ASSERT_EQ(offsets.size(), ids.size() + 1);
        ASSERT_EQ(offsets.back(), records.size());
        for (size_t i = 0; i < ids.size(); ++i)
            ASSERT_EQ(records.substr(offsets[i], offsets[i + 1] - offsets[i]), Get(ids[i])) << ids[i];
    };
    check();
    Reopen();
    check();
    // Both outputs start with old content, to show that the call replaces it. An empty request
    // still yields the single offset 0.
    std::string records = "left";
    std::vector<size_t> offsets{9};
    engine.GetDocDataList({}, records, offsets);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(offsets, std::vector<size_t>{0});
    EXPECT_EQ(What([&] { engine.GetDocDataList({docs[0], 77777}, records, offsets); }), CQIE::kErrNoDocData);
    engine.Close();

    // The same folder is emptied, with the engine closed, so that the next Open creates an index
    // with another record size.
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        std::filesystem::remove_all(entry.path());
    Open(4);
    const int a = AddWithData("abcd");
    const int b = AddWithData("wxyz");
    engine.GetDocDataList({b, a, b}, records, offsets);
    EXPECT_EQ(records, "wxyzabcdwxyz");
    EXPECT_EQ(offsets, (std::vector<size_t>{0, 4, 8, 12}));
    engine.Close();

    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        std::filesystem::remove_all(entry.path());
    Open(0);
    const int plain = AddText(engine, {"text"});
    // Unlike GetDocData, the list call does not fail in an index without records: each document
    // gives an empty range.
    engine.GetDocDataList({plain, plain}, records, offsets);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(offsets, (std::vector<size_t>{0, 0, 0}));
}

class Int32Swapper : public WimbrelDocDataSwapper {
public:
    // Treats the record as 32-bit integers and reverses the bytes of each. Bytes after the last
    // full group of four stay as they are: with size 6, only bytes 0 to 3 are swapped.
    void SwapDocData(Wimbrel*, void* record, int size) override
    {
        auto* bytes = static_cast<unsigned char*>(record);
        for (int i = 0; i + 4 <= size; i += 4) {
            std::swap(bytes[i], bytes[i + 3]);
            std::swap(bytes[i + 1], bytes[i + 2]);
        }
        ++calls;
    }
    int calls = 0;
};

TEST_F(DocDataTest, ForeignByteOrderGoesThroughTheSwapper)
{
    Int32Swapper swapper;
    // Set before Open, since it applies to files about to be created.
    engine.SetNewFileByteOrder(CFile::Endianness(0)); // big-endian files
    Open(4, nullptr, &swapper);
    const int32_t value = 0x01020304;
    const int doc = AddText(engine, {"text"});
    engine.SetDocData(doc, &value, 4);
    int32_t back = 0;
    engine.GetDocData(doc, &back, 4);
    EXPECT_EQ(back, value);
    // One call for storing the value and one for reading it back.
    EXPECT_EQ(swapper.calls, 2);
    // Closed here, not in TearDown: the file is read next, and the swapper is a local that is gone
    // by the time TearDown runs.
    engine.Close();
    const auto raw = ReadRaw(folder.File("Index.docData"));
    ASSERT_GE(raw.size(), 40u);
    // The value lies in the file as 01 02 03 04, so it was swapped on its way to disk and not
    // merely twice in memory.
    EXPECT_EQ(BigEndian32(&raw[36]), 0x01020304u);
}

} // namespace
