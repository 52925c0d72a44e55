// test-labels: tsan
// Compaction: purging deleted documents from the maps and the document data,
// in steps, while the index stays searchable; the background thread.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "engine/qie.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/indexcheck.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

// Document i holds its own token, a group word shared by every tenth
// document, a word shared by all and one word only it has.
std::string DocText(int i)
{
    return "d" + std::to_string(i) + "x group" + std::to_string(i % 10) + " common only" + std::to_string(i) +
           " tail" + std::to_string(i % 3);
}

std::string Record(int i)
{
    return "record " + std::to_string(i) + std::string(static_cast<size_t>(i % 7), '+');
}

class CompactionTest : public IndexTest {
protected:
    void SetUp() override
    {
        options.docDataSize = -1;
        IndexTest::SetUp();
    }

    void AddDocs(int count)
    {
        for (int k = 0; k < count; ++k) {
            const int i = AddText(engine, {DocText(next)});
            ASSERT_EQ(i, next);
            const std::string record = Record(i);
            engine.SetDocData(i, record.data(), static_cast<int>(record.size()));
            live.insert(i);
            ++next;
        }
    }

    void Remove(int id)
    {
        engine.RemoveDoc(id);
        live.erase(id);
    }

    // Runs steps until the compaction says it is done; returns the steps.
    int CompactAll()
    {
        int steps = 0;
        while (engine.PartialCompact()) {
            ++steps;
            if (steps > 100000) {
                ADD_FAILURE() << "compaction does not end";
                break;
            }
        }
        return steps;
    }

    struct Stats {
        int docs = 0, deleted = 0, words = 0;
        long long indexSize = 0, compactionSize = 0;
    };
    Stats Statistics()
    {
        Stats s;
        engine.Statistics(s.docs, s.deleted, s.words, s.indexSize, s.compactionSize);
        return s;
    }

    // Every live document is found by its own token, group and record;
    // no removed one is found.
    void ExpectContent()
    {
        EXPECT_EQ(CheckIndex(engine), "");
        std::vector<int> all(live.begin(), live.end());
        EXPECT_EQ(FoundIDs(engine, "common", true), all);
        for (int g = 0; g < 10; ++g) {
            std::vector<int> group;
            for (int i : live)
                if (i % 10 == g)
                    group.push_back(i);
            EXPECT_EQ(FoundIDs(engine, "group" + std::to_string(g), true), group) << g;
        }
        for (int i = 0; i < next; ++i) {
            const bool alive = live.count(i) != 0;
            EXPECT_EQ(FoundIDs(engine, "d" + std::to_string(i) + "x", true), alive ? std::vector<int>{i} : std::vector<int>{})
                << i;
            if (!alive)
                continue;
            const std::string expected = Record(i);
            ASSERT_EQ(engine.GetDocDataSize(i), static_cast<int>(expected.size())) << i;
            std::string record(expected.size(), '\0');
            engine.GetDocData(i, record.data(), static_cast<int>(record.size()));
            EXPECT_EQ(record, expected);
            int found = -1;
            std::string key = expected;
            EXPECT_TRUE(engine.SearchDocData(found, key.data(), static_cast<int>(key.size()), false)) << i;
            EXPECT_EQ(found, i);
        }
    }

    std::string CompactionLog() const
    {
        std::ifstream in(folder.File("auto-compact.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static int Count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    std::set<int> live;
    int next = 0;
};

TEST_F(CompactionTest, OneDocumentInTenDeletedIsPurged)
{
    AddDocs(100);
    engine.Commit(nullptr);
    for (int i = 3; i < 100; i += 10)
        Remove(i);
    engine.Flush(true);
    const Stats before = Statistics();
    EXPECT_EQ(before.docs, 100);
    EXPECT_EQ(before.deleted, 10);

    EXPECT_GT(CompactAll(), 0);
    const Stats after = Statistics();
    EXPECT_EQ(after.docs, 90);
    EXPECT_EQ(after.deleted, 0);
    // The words only the removed documents had are gone: their own
    // tokens, their only-words and group3.
    EXPECT_EQ(after.words, before.words - 21);
    EXPECT_LT(after.indexSize + after.compactionSize, before.indexSize + before.compactionSize);
    EXPECT_EQ(engine.FindWord(reinterpret_cast<const unsigned char*>("only3")), -1);
    ExpectContent();
    const std::string log = CompactionLog();
    EXPECT_EQ(Count(log, "BeginPartialCompact\n"), 1) << log;
    EXPECT_NE(log.find("Final index size"), std::string::npos) << log;

    // What the compaction left is what a new open finds.
    Reopen();
    const Stats reopened = Statistics();
    EXPECT_EQ(reopened.docs, 90);
    EXPECT_EQ(reopened.deleted, 0);
    ExpectContent();
    // New work goes on as usual.
    AddDocs(5);
    engine.Commit(nullptr);
    ExpectContent();
    EXPECT_FALSE(engine.PartialCompact());
}

TEST_F(CompactionTest, BelowOneInTenNothingHappensUntilForced)
{
    AddDocs(100);
    engine.Commit(nullptr);
    for (int i = 5; i < 90; i += 10)
        Remove(i);
    engine.Flush(true);
    const Stats before = Statistics();
    EXPECT_FALSE(engine.PartialCompact());
    EXPECT_FALSE(engine.PartialCompact());
    const std::string log = CompactionLog();
    EXPECT_EQ(Count(log, "No need to compact\n"), 1) << log;
    EXPECT_NE(log.find("91 valid docs, 9 docs marked as deleted, 0 docs already removed"), std::string::npos) << log;
    const Stats unchanged = Statistics();
    EXPECT_EQ(unchanged.docs, 100);
    EXPECT_EQ(unchanged.deleted, 9);
    EXPECT_EQ(unchanged.indexSize, before.indexSize);

    // Compact now: below the share, and even with a single deleted document.
    engine.StartCompact();
    EXPECT_GT(CompactAll(), 0);
    EXPECT_EQ(Statistics().docs, 91);
    EXPECT_EQ(Statistics().deleted, 0);
    ExpectContent();
    Remove(0);
    engine.StartCompact();
    CompactAll();
    EXPECT_EQ(Statistics().docs, 90);
    ExpectContent();
}

// Work done between the steps: searches see words on both sides of the
// boundary, documents added are buffered (so the dictionary keeps its IDs),
// removals made meanwhile stay for the next compaction, removing twice
// counts once, and a word that has no map yet does not stop the walk.
TEST_F(CompactionTest, WorkBetweenStepsStaysConsistent)
{
    AddDocs(60);
    engine.Commit(nullptr);
    for (int i = 0; i < 60; i += 6)
        Remove(i);
    engine.RemoveDoc(0);                    // twice
    engine.RemoveDocs({6, 12, 12, 999, -1}); // again, and IDs never issued
    engine.Flush(true);
    EXPECT_EQ(Statistics().deleted, 10);

    int steps = 0;
    for (; steps < 40; ++steps)
        ASSERT_TRUE(engine.PartialCompact());
    EXPECT_TRUE(engine.IsCompacting());
    EXPECT_GT(engine.CompactionBoundary(), 0);
    ExpectContent();

    // New documents: words new and old, left in the buffer.
    AddDocs(3);
    Remove(7); // after the compaction began
    ExpectContent();
    while (engine.PartialCompact())
        if (++steps % 25 == 0)
            ExpectContent();
    EXPECT_FALSE(engine.IsCompacting());
    Stats after = Statistics();
    EXPECT_EQ(after.docs, 63 - 10);
    EXPECT_EQ(after.deleted, 1);
    engine.Commit(nullptr);
    ExpectContent();

    Reopen();
    ExpectContent();
    engine.StartCompact();
    CompactAll();
    after = Statistics();
    EXPECT_EQ(after.docs, 63 - 11);
    EXPECT_EQ(after.deleted, 0);
    ExpectContent();
}

// Documents read again (removed, then added anew) once a compaction has
// passed their words: that compaction leaves their old versions, counted in
// those words' totals; at its end another begins when enough of them wait,
// so that ranks come out as in an index that never held them.
TEST_F(CompactionTest, DocumentsReadAgainPastTheBoundaryArePurgedByACompactionAfterIt)
{
    AddDocs(60);
    engine.Commit(nullptr);
    for (int i = 0; i < 60; i += 6)
        Remove(i);
    engine.Flush(true);
    // Every word behind the boundary: only the records are left to copy.
    while (!engine.IsCompacting() || engine.CompactionBoundary() < engine.WordImageSize())
        ASSERT_TRUE(engine.PartialCompact());

    // Read again: eight of the documents left, the same texts under new IDs.
    std::map<int, int> readAgain;
    for (int i = 1; i < 60; i += 8) {
        Remove(i);
        const int id = AddText(engine, {DocText(i)});
        const std::string record = Record(id);
        engine.SetDocData(id, record.data(), static_cast<int>(record.size()));
        readAgain[i] = id;
    }
    engine.Commit(nullptr);
    CompactAll();
    EXPECT_FALSE(engine.IsCompacting());
    EXPECT_EQ(Statistics().deleted, 0);
    EXPECT_EQ(Statistics().docs, 50);
    // A word of one document read again beside one of a document left
    // alone: each word is in one document, and both rank first.
    for (const auto& [old, id] : readAgain) {
        const int untouched = old + 2;
        const std::string query = "only" + std::to_string(old) + " | only" + std::to_string(untouched);
        const auto found = SearchQuery(engine, query);
        ASSERT_EQ(found.size(), 2u) << query;
        for (const Wimbrel::RankedDoc& doc : found)
            EXPECT_EQ(doc.rank, 1.0f) << query << ": document " << doc.docID << " (read again as " << id << ")";
    }
}

// A word whose chunks are many bytes is compacted in several steps: between
// two of them every search finds what it finds before and after, a merge
// that adds to the word makes the compaction read it again, and a process
// killed (after a flush) leaves a set that opens whole.
TEST_F(CompactionTest, ALargeWordIsCompactedInStepsSearchedWholeBetweenThem)
{
    engine.SetCompactStepBytes(16);
    for (int part = 0; part < 4; ++part) {
        AddDocs(25);
        engine.Commit(nullptr); // a chunk of "common" each
    }
    for (int i = 3; i < 100; i += 7)
        Remove(i);
    engine.Flush(true);
    ExpectContent();
    // The positions of the live documents, in the order a list keeps them.
    const auto livePositions = [&] {
        std::vector<Position> kept;
        for (const Position& p : CommittedPositions(engine, "common"))
            if (live.count(p.docID))
                kept.push_back(p);
        return kept;
    };

    const auto killedCopyOpensWhole = [&] {
        engine.Flush(true);
        ScratchFolder copy;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
            std::filesystem::copy_file(entry.path(), copy.File(entry.path().filename().string()));
        CQIE after;
        TestIndexOptions afterOptions = options;
        OpenTestIndex(after, copy.Path(), afterOptions);
        EXPECT_EQ(CheckIndex(after), "");
        EXPECT_EQ(FoundIDs(after, "common", true), std::vector<int>(live.begin(), live.end()));
        after.Close();
    };
    int steps = 0;
    int unmoved = 0;
    bool merged = false;
    bool killed = false;
    for (;;) {
        const int32_t boundary = engine.CompactionBoundary();
        if (!engine.PartialCompact())
            break;
        ++steps;
        if (engine.IsCompacting() && engine.CompactionBoundary() == boundary && boundary < engine.WordImageSize()) {
            ++unmoved;
            ExpectContent();
            if (unmoved == 3 && !merged) {
                // The word being compacted gets one more chunk.
                Remove(12);
                AddDocs(2);
                engine.Commit(nullptr);
                merged = true;
                ExpectContent();
            } else if (unmoved >= 6 && unmoved % 4 == 2) {
                // Killed after later steps (its chunks read, its runs
                // merged, its new chunk encoded).
                killedCopyOpensWhole();
                killed = true;
            }
        }
        ASSERT_LT(steps, 100000);
    }
    EXPECT_GE(unmoved, 6) << "steps that left the boundary where it was";
    EXPECT_TRUE(merged);
    EXPECT_TRUE(killed);
    EXPECT_FALSE(engine.IsCompacting());
    EXPECT_EQ(Statistics().deleted, 1); // removed after the compaction began
    ExpectContent();
    const std::vector<Position> positions = livePositions();
    EXPECT_EQ(positions.size(), live.size());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end(), [](const Position& a, const Position& b) {
        return a.docID != b.docID ? a.docID < b.docID : a.wordNumber < b.wordNumber;
    }));
    Reopen();
    EXPECT_EQ(livePositions(), positions);
    ExpectContent();
}

// A word whose chunks are out of document order, some of them in order
// with the next, and hold occurrences equal in order but for their field,
// is left as one list: its chunks' occurrences in a stable order (equal
// ones as their chunks come), the deleted documents' gone, whatever the
// bytes a step takes and with a search let in between every two steps.
TEST(CompactionSteps, AWordOfChunksOutOfOrderIsCompactedAlikeInAnyStepSize)
{
    constexpr int kDocs = 60;
    // Each chunk: its documents ascending, a few positions each.
    const std::vector<std::pair<int, int>> chunkDocs = {{40, 50}, {50, 60}, {0, 20}, {10, 30},
                                                        {30, 31}, {5, 45},  {45, 60}, {20, 25}};
    std::vector<std::vector<CQIE::Occurrence>> chunks;
    int salt = 0;
    for (const auto& [from, to] : chunkDocs) {
        std::vector<CQIE::Occurrence> chunk;
        for (int doc = from; doc < to; ++doc)
            for (int word = 0; word < 3; ++word)
                chunk.push_back({doc, ((word * 2 + doc % 2) << 3) | (++salt % 8)});
        chunks.push_back(std::move(chunk));
    }
    const auto removed = [](int doc) { return doc % 7 == 3; };
    std::vector<Position> expected;
    for (const auto& chunk : chunks)
        for (const CQIE::Occurrence& o : chunk)
            if (!removed(o.docID))
                expected.push_back({o.docID, o.position >> 3, o.position & 7});
    std::stable_sort(expected.begin(), expected.end(), [](const Position& a, const Position& b) {
        return a.docID != b.docID ? a.docID < b.docID : a.wordNumber < b.wordNumber;
    });

    for (const size_t stepBytes : {size_t{1}, size_t{6}, size_t{64}, size_t{700}, CQIE::kCompactStepBytes}) {
        SCOPED_TRACE("step bytes " + std::to_string(stepBytes));
        ScratchFolder folder;
        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        for (int i = 0; i < kDocs; ++i)
            ASSERT_EQ(AddText(engine, {"doc" + std::to_string(i)}), i);
        engine.Commit(nullptr);
        const int word = engine.CreateWord(U("mixed"));
        for (std::vector<CQIE::Occurrence>& chunk : chunks)
            engine.AddOccurrences(word, chunk.data(), static_cast<unsigned>(chunk.size()));
        for (int i = 0; i < kDocs; ++i)
            if (removed(i))
                engine.RemoveDoc(i);
        engine.Flush(true);

        engine.SetCompactStepBytes(stepBytes);
        std::vector<std::string> wrong;
        engine.SetBetweenPartsHook([&] {
            auto search = std::async(std::launch::async, [&] { return FoundIDs(engine, "mixed", true).size(); });
            if (search.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                wrong.push_back("a search waited for the steps");
            else if (search.get() != static_cast<size_t>(kDocs - 9))
                wrong.push_back("a search between steps found another count");
        });
        int steps = 0;
        while (engine.PartialCompact() && ++steps < 100000) {
        }
        engine.SetBetweenPartsHook(nullptr);
        for (const std::string& failure : wrong)
            ADD_FAILURE() << failure;
        EXPECT_FALSE(engine.IsCompacting());
        EXPECT_EQ(CheckIndex(engine), "");
        const std::vector<Position> kept = CommittedPositions(engine, "mixed");
        ASSERT_EQ(kept.size(), expected.size());
        for (size_t k = 0; k < kept.size(); ++k)
            ASSERT_TRUE(kept[k].docID == expected[k].docID && kept[k].wordNumber == expected[k].wordNumber &&
                        kept[k].field == expected[k].field)
                << "occurrence " << k << ": document " << kept[k].docID << " word " << kept[k].wordNumber
                << " field " << kept[k].field << ", expected document " << expected[k].docID << " word "
                << expected[k].wordNumber << " field " << expected[k].field;
        engine.Close();
    }
}

// An index kept without page sums (a benchmark's) compacts to the end too.
TEST_F(CompactionTest, WithoutPageSumsACompactionEnds)
{
    engine.Close();
    engine.SetPageSums(false);
    Open();
    AddDocs(30);
    engine.Commit(nullptr);
    for (int i = 0; i < 30; i += 4)
        Remove(i);
    engine.Flush(true);
    EXPECT_GT(CompactAll(), 0);
    EXPECT_EQ(Statistics().deleted, 0);
    ExpectContent();
    Reopen();
    ExpectContent();
}

TEST_F(CompactionTest, InterruptedCompactionResumesAfterReopen)
{
    AddDocs(50);
    engine.Commit(nullptr);
    for (int i = 1; i < 50; i += 5)
        Remove(i);
    for (int k = 0; k < 30; ++k)
        ASSERT_TRUE(engine.PartialCompact());
    Reopen();
    EXPECT_TRUE(engine.IsCompacting());
    ExpectContent();
    CompactAll();
    EXPECT_EQ(Statistics().docs, 40);
    EXPECT_EQ(Statistics().deleted, 0);
    ExpectContent();
}

TEST_F(CompactionTest, DisabledOrReadOnlyDoesNothing)
{
    AddDocs(20);
    engine.Commit(nullptr);
    for (int i = 0; i < 5; ++i)
        Remove(i);
    engine.EnablePartialCompact(false);
    EXPECT_FALSE(engine.PartialCompact());
    EXPECT_EQ(Statistics().deleted, 5);
    engine.EnablePartialCompact(true);
    ASSERT_TRUE(engine.PartialCompact());
    engine.EnablePartialCompact(false);
    EXPECT_FALSE(engine.PartialCompact()); // stays where it is
    EXPECT_TRUE(engine.IsCompacting());
    engine.EnablePartialCompact(true);
    CompactAll();
    EXPECT_EQ(Statistics().docs, 15);
    engine.Close();

    TestIndexOptions readOnly = options;
    readOnly.writable = false;
    OpenTestIndex(engine, folder.Path(), readOnly);
    EXPECT_FALSE(engine.PartialCompact());
}

// ---------------------------------------------------------------------------
// The background thread

class CompactionThreadTest : public CompactionTest {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        savedRuntime = old ? old : "";
        hadRuntime = old != nullptr;
        setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
        CompactionTest::SetUp();
    }
    void TearDown() override
    {
        CompactionTest::TearDown();
        if (hadRuntime)
            setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    void OpenWithThread()
    {
        if (engine.IsOpen())
            engine.Close();
        unsigned major = 2, minor = 3;
        engine.Open(kTestSignature1, kTestSignature2, major, minor, folder.Path().c_str(), "Index", true, 8, -1,
                    nullptr, nullptr, true);
    }
    template <class Done>
    static bool WaitFor(Done done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    ScratchFolder runtime;
    std::string savedRuntime;
    bool hadRuntime = false;
};

TEST_F(CompactionThreadTest, CompactNowRunsInTheBackgroundAndCloseStopsTheThread)
{
    AddDocs(40);
    engine.Commit(nullptr);
    for (int i = 2; i < 40; i += 4)
        Remove(i);
    OpenWithThread();
    engine.StartCompact();
    EXPECT_TRUE(WaitFor([&] { return Statistics().docs == 30; }));
    EXPECT_TRUE(WaitFor([&] { return !RawExists(CQIE::CompactFlagPath()); }));
    ExpectContent();
    engine.Close();
    const std::string log = CompactionLog();
    EXPECT_NE(log.find("CQIECompactThread: start"), std::string::npos) << log;
    EXPECT_NE(log.find("CQIECompactThread: quitSemaphore pulled"), std::string::npos) << log;
    EXPECT_NE(log.find("CQIECompactThread: stop"), std::string::npos) << log;
    Open();
    ExpectContent();
}

TEST_F(CompactionThreadTest, StaleFlagIsRemovedAFreshOneStays)
{
    struct Case {
        long ageSeconds;
        bool removed;
    };
    for (const Case c : {Case{2 * 86400, true}, Case{60, false}}) {
        const std::string flag = CQIE::CompactFlagPath();
        WriteRaw(flag, {});
        struct timeval times[2];
        gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= c.ageSeconds;
        times[1] = times[0];
        ASSERT_EQ(utimes(flag.c_str(), times), 0);
        OpenWithThread();
        if (c.removed) {
            EXPECT_TRUE(WaitFor([&] { return !RawExists(flag); })) << c.ageSeconds;
        } else {
            // The thread looks at the flag before it first waits, so after
            // Close has stopped it the flag must still be there.
            engine.Close();
            EXPECT_TRUE(RawExists(flag));
        }
        RemoveRaw(flag);
    }
}

} // namespace
