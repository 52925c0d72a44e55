// Commit and partial commit: merging, resuming after a reopen, progress, the
// free-space rule and write failures on a full disk.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/qie.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/indexcheck.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

// Documents of a few hundred words from a small vocabulary, the same for a
// given seed.
std::vector<std::string> MakeDocuments(int count, unsigned seed)
{
    static const char* const words[] = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta",  "eta",  "theta",
                                        "iota",  "kappa", "lambda", "mu",   "nu",      "xi",    "omicron", "pi",
                                        "rho",   "sigma", "tau",   "upsilon", "phi",   "chi",   "psi",  "omega"};
    std::mt19937 random(seed);
    std::vector<std::string> documents;
    for (int d = 0; d < count; ++d) {
        std::string text;
        const int length = 20 + static_cast<int>(random() % 60);
        for (int i = 0; i < length; ++i) {
            // Skewed: low indexes are frequent.
            const size_t a = random() % std::size(words);
            const size_t b = random() % std::size(words);
            text += words[std::min(a, b)];
            text += ' ';
        }
        text += "doc" + std::to_string(d);
        documents.push_back(text);
    }
    return documents;
}

const char* const kQueries[] = {"alpha", "omega", "alpha beta", "\"gamma delta\"", "pi | rho", "ta*", "*ta",
                                "sigma -tau", "doc7", "doc1*", "{2} beta gamma"};

// Raw scores of every query, in ascending document order.
std::string Results(CQIE& engine, bool includeUncommitted = false)
{
    std::string out;
    for (const char* query : kQueries) {
        out += query;
        out += ":";
        for (const auto& r : SearchQuery(engine, query, includeUncommitted, false))
            out += " " + std::to_string(r.docID) + "=" + std::to_string(r.rank);
        out += "\n";
    }
    return out;
}

// A line of query's documents and ranks, uncommitted documents included,
// each rank by its bits (compared bit for bit), after query and label.
std::string RankBitsLine(CQIE& index, const char* query, const char* label, float* weights)
{
    std::string out = std::string(query) + label;
    for (const auto& r : SearchQuery(index, query, true, true, weights)) {
        uint32_t bits = 0;
        std::memcpy(&bits, &r.rank, sizeof bits);
        out += " " + std::to_string(r.docID) + "=" + std::to_string(bits);
    }
    return out + "\n";
}

// The first line where two result listings differ, or "".
std::string FirstDifference(const std::string& a, const std::string& b)
{
    size_t start = 0;
    while (start < a.size() || start < b.size()) {
        const size_t endA = a.find('\n', start);
        const size_t endB = b.find('\n', start);
        const std::string lineA = a.substr(start, endA == std::string::npos ? std::string::npos : endA - start);
        const std::string lineB = b.substr(start, endB == std::string::npos ? std::string::npos : endB - start);
        if (lineA != lineB)
            return lineA.substr(0, 200) + " <> " + lineB.substr(0, 200);
        if (endA == std::string::npos)
            break;
        start = endA + 1;
    }
    return "";
}

class CommitTest : public IndexTest {
protected:
    void Open() override
    {
        IndexTest::Open();
        engine.SetTempBufSize(4096); // many temporary blocks
    }
    // Indexes documents beside a reference index (as many temporary blocks):
    // the first 150 into both, committed, then the rest into both and
    // documents 40 and 160 removed, committed in the reference only. Returns
    // the reference's results after each of its commits.
    std::pair<std::string, std::string> IndexBesideAReference(const std::vector<std::string>& documents)
    {
        ScratchFolder referenceFolder;
        CQIE reference;
        OpenTestIndex(reference, referenceFolder.Path());
        reference.SetTempBufSize(4096);
        for (size_t i = 0; i < 150; ++i) {
            AddText(reference, {documents[i]});
            AddText(engine, {documents[i]});
        }
        reference.Commit(nullptr);
        engine.Commit(nullptr);
        const std::string flushed = Results(reference);
        for (size_t i = 150; i < documents.size(); ++i) {
            AddText(reference, {documents[i]});
            AddText(engine, {documents[i]});
        }
        for (CQIE* index : {&reference, &engine}) {
            index->RemoveDoc(40);
            index->RemoveDoc(160);
        }
        reference.Commit(nullptr);
        const std::string merged = Results(reference);
        reference.Close();
        return {flushed, merged};
    }
    // What a process killed now leaves of the index: a copy of its files.
    void CopyAsKilled(const ScratchFolder& to) const
    {
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
            std::filesystem::copy_file(entry.path(), to.File(entry.path().filename().string()));
    }
};

TEST_F(CommitTest, NothingToCommit)
{
    engine.Commit(nullptr);
    EXPECT_EQ(engine.TempDataSize(), 0);
    EXPECT_FALSE(engine.StartPartialCommit(nullptr));
    EXPECT_FALSE(engine.PartialCommit(0, nullptr));
}

TEST_F(CommitTest, OneGroupPerCallWithTheSmallestBudget)
{
    AddText(engine, {"one two three"});
    AddText(engine, {"two three four"});
    ASSERT_TRUE(engine.StartPartialCommit(nullptr));
    int calls = 0;
    float fraction = 0;
    while (engine.PartialCommit(1, &fraction))
        ++calls;
    ++calls;
    EXPECT_EQ(calls, 4); // one group per word in the one temporary block
    EXPECT_FLOAT_EQ(fraction, 1.0f);
    engine.StopPartialCommit();
    EXPECT_EQ(engine.TempDataSize(), 0);
    EXPECT_EQ(FoundIDs(engine, "three"), (std::vector<int>{0, 1}));
}

TEST_F(CommitTest, InterruptedPartialCommitResumesAfterReopening)
{
    const auto documents = MakeDocuments(300, 11);

    ScratchFolder oneShotFolder;
    CQIE oneShot;
    OpenTestIndex(oneShot, oneShotFolder.Path());
    oneShot.SetTempBufSize(4096);
    for (const auto& text : documents)
        AddText(oneShot, {text});
    oneShot.RemoveDoc(17);
    oneShot.Commit(nullptr);
    const std::string expected = Results(oneShot);
    EXPECT_EQ(CheckIndex(oneShot), "");
    oneShot.Close();

    for (size_t i = 0; i < 200; ++i)
        AddText(engine, {documents[i]});
    engine.RemoveDoc(17);
    ASSERT_TRUE(engine.StartPartialCommit(nullptr));
    for (int slice = 0; slice < 5; ++slice)
        ASSERT_TRUE(engine.PartialCommit(700, nullptr));
    // Documents added meanwhile join the running merge.
    for (size_t i = 200; i < 250; ++i)
        AddText(engine, {documents[i]});
    for (int slice = 0; slice < 5; ++slice)
        ASSERT_TRUE(engine.PartialCommit(700, nullptr));
    engine.StopPartialCommit();
    Reopen();

    for (size_t i = 250; i < documents.size(); ++i)
        AddText(engine, {documents[i]});
    ASSERT_TRUE(engine.StartPartialCommit(nullptr));
    float fraction = 0;
    float last = 0;
    while (engine.PartialCommit(3000, &fraction)) {
        EXPECT_GE(fraction, last);
        last = fraction;
    }
    engine.StopPartialCommit();
    EXPECT_EQ(engine.TempDataSize(), 0);
    EXPECT_EQ(FirstDifference(Results(engine), expected), "");
    EXPECT_EQ(CheckIndex(engine), "");
    Reopen();
    EXPECT_EQ(FirstDifference(Results(engine), expected), "");
}

// A commit without flush is searched at once, leaves the journal to the
// next flush, and a crash before that flush gives the last flushed state.
TEST_F(CommitTest, CommitWithoutFlushIsUndoneByACrashBeforeTheNextFlush)
{
    const auto [flushed, merged] = IndexBesideAReference(MakeDocuments(300, 5));
    engine.CommitWithoutFlush();
    EXPECT_EQ(engine.GetDataSizeToCommit(), 0);
    EXPECT_EQ(FirstDifference(Results(engine), merged), "");
    EXPECT_TRUE(RawExists(folder.File("Index.journal")));

    // Killed now: what the files hold, without what the process kept.
    ScratchFolder crashed;
    CopyAsKilled(crashed);
    {
        CQIE after;
        OpenTestIndex(after, crashed.Path());
        EXPECT_FALSE(RawExists(crashed.File("Index.journal")));
        EXPECT_EQ(FirstDifference(Results(after), flushed), "");
        EXPECT_EQ(CheckIndex(after), "");
        after.Close();
    }

    engine.Flush(true);
    EXPECT_FALSE(RawExists(folder.File("Index.journal")));
    Reopen();
    EXPECT_EQ(FirstDifference(Results(engine), merged), "");
    EXPECT_EQ(CheckIndex(engine), "");
}

// A merge without flush run in steps: between two steps a search with the
// uncommitted documents finds what it finds once the merge is done; a flush
// between two steps writes a whole state, so a crash after it merges none of
// the steps' groups twice; the merge's end waits for the next flush.
TEST_F(CommitTest, AMergeInStepsIsSearchedWholeAndAFlushBetweenStepsRecordsItsProgress)
{
    const std::string merged = IndexBesideAReference(MakeDocuments(300, 9)).second;
    engine.Flush(true);
    EXPECT_EQ(FirstDifference(Results(engine, true), merged), "");
    ASSERT_TRUE(engine.StartPartialCommitWithoutFlush());
    for (int step = 0; step < 8; ++step) {
        ASSERT_TRUE(engine.PartialCommit(700, nullptr));
        EXPECT_EQ(FirstDifference(Results(engine, true), merged), "") << "after step " << step;
    }
    engine.Flush(true);
    EXPECT_FALSE(RawExists(folder.File("Index.journal")));

    // Killed now: the next open merges the rest.
    ScratchFolder crashed;
    CopyAsKilled(crashed);
    {
        CQIE after;
        OpenTestIndex(after, crashed.Path());
        EXPECT_EQ(FirstDifference(Results(after, true), merged), "");
        after.Commit(nullptr);
        EXPECT_EQ(FirstDifference(Results(after), merged), "");
        EXPECT_EQ(CheckIndex(after), "");
        after.Close();
    }

    while (engine.PartialCommit(700, nullptr))
        EXPECT_EQ(FirstDifference(Results(engine, true), merged), "");
    engine.StopPartialCommit();
    EXPECT_EQ(engine.GetDataSizeToCommit(), 0);
    EXPECT_TRUE(RawExists(folder.File("Index.journal"))) << "no flush at the end of the merge";
    EXPECT_EQ(FirstDifference(Results(engine), merged), "");
    Reopen();
    EXPECT_EQ(FirstDifference(Results(engine), merged), "");
    EXPECT_EQ(CheckIndex(engine), "");
}

// A merge without flush started with documents in the occurrence buffer:
// its start writes nothing, its first steps make the buffer's block, and a
// search with the uncommitted documents between any two steps finds what it
// finds once the merge is done.
TEST_F(CommitTest, AMergeWithoutFlushMakesTheBufferBlockInStepsSearchedWholeBetweenThem)
{
    engine.SetTempBufSize(1 << 20); // the documents after the first commit stay in the buffer
    const std::string merged = IndexBesideAReference(MakeDocuments(300, 9)).second;
    const size_t buffered = engine.BufferedOccurrenceCount();
    ASSERT_GT(buffered, 0u);
    ASSERT_EQ(engine.TempDataSize(), 0);
    EXPECT_EQ(FirstDifference(Results(engine, true), merged), "");

    ASSERT_TRUE(engine.StartPartialCommitWithoutFlush());
    EXPECT_EQ(engine.BufferedOccurrenceCount(), buffered) << "the start writes no block";
    EXPECT_EQ(engine.TempDataSize(), 0);
    int blockSteps = 0;
    bool more = true;
    while (more) {
        if (engine.TempDataSize() == 0)
            ++blockSteps;
        more = engine.PartialCommit(600, nullptr);
        EXPECT_EQ(FirstDifference(Results(engine, true), merged), "") << "after step " << blockSteps;
    }
    EXPECT_GE(blockSteps, 4);
    engine.StopPartialCommit();
    EXPECT_EQ(engine.GetDataSizeToCommit(), 0);
    EXPECT_EQ(FirstDifference(Results(engine), merged), "");
    Reopen();
    EXPECT_EQ(FirstDifference(Results(engine), merged), "");
    EXPECT_EQ(CheckIndex(engine), "");
}

// A search with uncommitted documents lists the words of a block of the
// temporary file once, for the next searches; a commit that empties the
// file, then a block written at the same place, is read anew (of the same
// length, or not).
TEST_F(CommitTest, ABlockWrittenWhereAMergedOneWasIsSearchedAnew)
{
    for (const char* second : {"heron ibis", "heron ibis stork crane"}) {
        SCOPED_TRACE(second);
        const int first = AddText(engine, {"heron egret"});
        engine.Flush(true);
        ASSERT_EQ(engine.BufferedOccurrenceCount(), 0u);
        ASSERT_GT(engine.TempDataSize(), 0);
        EXPECT_EQ(FoundIDs(engine, "egret", true), std::vector<int>{first});
        engine.Commit(nullptr);
        ASSERT_EQ(engine.TempDataSize(), 0);
        const int later = AddText(engine, {second});
        engine.Flush(true);
        ASSERT_GT(engine.TempDataSize(), 0);
        EXPECT_EQ(FoundIDs(engine, "ibis", true), std::vector<int>{later});
        EXPECT_EQ(FoundIDs(engine, "egret", true), std::vector<int>{first});
        EXPECT_EQ(FoundIDs(engine, "heron", true), (std::vector<int>{first, later}));
        engine.Commit(nullptr);
        EXPECT_EQ(FoundIDs(engine, "heron"), (std::vector<int>{first, later}));
        engine.RemoveDoc(first);
        engine.RemoveDoc(later);
        engine.Commit(nullptr);
    }
}

// Searches with uncommitted documents keep the occurrences they decode of
// the temporary blocks for the next ones: on an index that changes between
// them (documents added and removed, blocks written, merges in steps,
// stopped, ended, the set reopened), with every field weighing, the second
// alone, or fields of uneven weights, they answer as an index beside it,
// changed the same way, whose searches decode every block anew and take
// each word with uncommitted occurrences as a list.
TEST_F(CommitTest, SearchesKeepingDecodedBlocksAnswerAsSearchesDecodingThemAnew)
{
    ScratchFolder besideFolder;
    CQIE beside;
    const auto openBeside = [&] {
        OpenTestIndex(beside, besideFolder.Path());
        beside.SetTempBufSize(4096);
        beside.SetTempDecodedKept(0);
        beside.SetPendingWordsAsLists(true);
    };
    openBeside();
    const std::vector<std::string> documents = MakeDocuments(500, 21);
    std::vector<float> secondOnly(static_cast<size_t>(engine.FieldMask()) + 1, 0.0f);
    secondOnly[1] = 1.0f;
    std::vector<float> uneven(secondOnly.size(), 1.0f);
    for (size_t f = 0; f < uneven.size(); ++f)
        uneven[f] = static_cast<float>(1 + f % 3 * 3);
    // The weighings in turn, a different one first each round.
    const auto listing = [&](CQIE& index, int round) {
        std::string out;
        float* const weighings[] = {nullptr, secondOnly.data(), uneven.data()};
        for (int w = 0; w < 3; ++w) {
            float* const weights = weighings[(round + w) % 3];
            for (const char* query : kQueries)
                out += RankBitsLine(index, query,
                                    weights == nullptr                ? ":"
                                    : weights == secondOnly.data() ? " (second field):"
                                                                    : " (uneven):",
                                    weights);
        }
        return out;
    };
    std::mt19937 random(5);
    std::vector<int> added;
    size_t next = 0;
    int searchedWithBlocks = 0;
    for (int round = 0; round < 150 && next < documents.size(); ++round) {
        std::string done;
        switch (random() % 8) {
        case 0:
        case 1:
        case 2: {
            const size_t n = 1 + random() % 12;
            for (size_t i = 0; i < n && next < documents.size(); ++i, ++next) {
                // Some in two fields, the second another document's text.
                std::string second;
                if (next % 3 == 0)
                    second = documents[documents.size() - 1 - next];
                const int id = AddText(engine, {documents[next], second});
                ASSERT_EQ(AddText(beside, {documents[next], second}), id);
                added.push_back(id);
            }
            done = "added " + std::to_string(n);
            break;
        }
        case 3:
            if (!added.empty()) {
                const size_t at = random() % added.size();
                for (CQIE* index : {&engine, &beside})
                    index->RemoveDoc(added[at]);
                done = "removed " + std::to_string(added[at]);
                added.erase(added.begin() + static_cast<long>(at));
            }
            break;
        case 5: {
            // A merge started anew, or the one running gone on with.
            const unsigned steps = 1 + random() % 4;
            const bool start = random() % 2 == 0;
            for (CQIE* index : {&engine, &beside}) {
                if (start && !index->StartPartialCommitWithoutFlush())
                    continue;
                for (unsigned step = 0; step < steps; ++step)
                    if (!index->PartialCommit(300, nullptr))
                        break;
            }
            done = "merge steps";
            break;
        }
        case 6: {
            const bool commit = random() % 2 == 0;
            for (CQIE* index : {&engine, &beside}) {
                index->StopPartialCommit();
                if (commit)
                    index->Commit(nullptr);
            }
            done = commit ? "committed" : "merge stopped";
            break;
        }
        case 7:
            if (random() % 4 == 0) {
                Reopen();
                beside.Close();
                openBeside();
                done = "reopened";
                break;
            }
            [[fallthrough]];
        case 4:
            for (CQIE* index : {&engine, &beside})
                index->Flush(true);
            done = "flushed";
            break;
        }
        SCOPED_TRACE("round " + std::to_string(round) + ": " + done);
        searchedWithBlocks += engine.TempDataSize() > 0;
        ASSERT_EQ(engine.TempDataSize(), beside.TempDataSize());
        ASSERT_EQ(FirstDifference(listing(engine, round), listing(beside, round)), "");
    }
    EXPECT_GE(searchedWithBlocks, 30) << "too few rounds searched temporary blocks";
    beside.Close();
}

// Searches with uncommitted documents add a word's pending pairs after its
// kept list (phrases, neighbours, fields of uneven weights), keep the two
// for the next search and cut the pending pairs off again there: as pending
// documents come and go (removed), blocks are merged in steps (the lists
// made again), committed documents are removed, and a word stands twice in
// one query, they answer rank bit for rank bit as an index beside it,
// changed the same way, that takes each word with uncommitted occurrences
// as a list.
TEST_F(CommitTest, PendingPairsAfterKeptListsAnswerAsPendingLists)
{
    ScratchFolder besideFolder;
    CQIE beside;
    OpenTestIndex(beside, besideFolder.Path());
    beside.SetTempBufSize(4096);
    beside.SetPendingWordsAsLists(true);
    const std::vector<std::string> documents = MakeDocuments(400, 43);
    std::vector<float> uneven(static_cast<size_t>(engine.FieldMask()) + 1, 1.0f);
    uneven[1] = 6.0f;
    static const char* const queries[] = {"alpha",          "alpha beta",        "\"alpha beta\"", "alpha alpha",
                                          "\"alpha alpha\"", "alpha | alpha",     "alpha -alpha",   "beta -gamma",
                                          "{3} alpha gamma", "\"gamma delta\" alpha"};
    const auto listing = [&](CQIE& index) {
        std::string out;
        for (float* weights : {static_cast<float*>(nullptr), uneven.data()})
            for (const char* query : queries)
                out += RankBitsLine(index, query, weights == nullptr ? ":" : " (uneven):", weights);
        return out;
    };
    size_t next = 0;
    std::vector<int> added;
    const auto add = [&](size_t n) {
        for (size_t i = 0; i < n && next < documents.size(); ++i, ++next) {
            // Some in two fields, the second another document's text.
            const std::string second = next % 4 == 0 ? documents[documents.size() - 1 - next] : "";
            const int id = AddText(engine, {documents[next], second});
            ASSERT_EQ(AddText(beside, {documents[next], second}), id);
            added.push_back(id);
        }
    };
    const auto remove = [&](size_t at) {
        for (CQIE* index : {&engine, &beside})
            index->RemoveDoc(added[at]);
        added.erase(added.begin() + static_cast<long>(at));
    };
    const auto both = [&](const std::function<void(CQIE&)>& change) {
        change(engine);
        change(beside);
    };
    add(200);
    both([](CQIE& index) { index.Commit(nullptr); });
    size_t viewsSeen = 0;
    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"committed", [] {}},
        {"one pending document", [&] { add(1); }},
        {"more pending documents", [&] { add(7); }},
        {"the last pending one removed", [&] { remove(added.size() - 1); }},
        {"a pending one amid others removed", [&] { add(5); remove(added.size() - 3); }},
        {"a committed one removed", [&] { remove(10); }},
        {"many more pending", [&] { add(60); }},
        {"merge steps", [&] {
             both([](CQIE& index) {
                 if (index.StartPartialCommitWithoutFlush())
                     for (int step = 0; step < 3; ++step)
                         index.PartialCommit(300, nullptr);
             });
         }},
        {"more pending after the steps", [&] { add(9); }},
        {"more merge steps", [&] {
             both([](CQIE& index) {
                 for (int step = 0; step < 4; ++step)
                     if (!index.PartialCommit(200, nullptr))
                         break;
             });
         }},
        {"merge ended", [&] {
             both([](CQIE& index) {
                 index.StopPartialCommit();
                 index.Commit(nullptr);
             });
         }},
        {"pending again", [&] { add(12); }},
        {"flushed", [&] { both([](CQIE& index) { index.Flush(true); }); }},
        {"pending again after the flush", [&] { add(3); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Twice: the views made, then cut back and filled again.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(FirstDifference(listing(engine), listing(beside)), "") << "round " << round;
            viewsSeen += engine.PendingViewCount();
            ASSERT_TRUE(engine.PendingViewBytesAgree()) << "round " << round;
        }
    }
    EXPECT_GT(viewsSeen, 0u) << "no search added pending pairs after a kept list";
    beside.Close();
}

// Wildcard searches whose words share documents merge the sorted runs of
// their words' chunks: on an index that changes between them (words of
// one stem added in both fields, documents removed, blocks written,
// merges in steps, stopped, ended, the set reopened), committed and
// uncommitted occurrences alike, they answer rank bit for rank bit as an
// index beside it, changed the same way, that sorts such lists whole.
TEST_F(CommitTest, WildcardSearchesMergingRunsAnswerAsSearchesSortingThemWhole)
{
    static const char* const stems[] = {"trans",   "transact", "transaction", "transactions", "transactional",
                                        "transit", "transfer", "transfers",   "tram",         "trace",
                                        "ledger",  "book",     "books",       "bookkeeping",  "ion"};
    std::mt19937 words(31);
    const auto text = [&](int length) {
        std::string out;
        for (int i = 0; i < length; ++i) {
            const size_t a = words() % std::size(stems);
            const size_t b = words() % std::size(stems);
            out += stems[std::min(a, b)];
            out += ' ';
        }
        return out;
    };
    ScratchFolder besideFolder;
    CQIE beside;
    const auto openBeside = [&] {
        OpenTestIndex(beside, besideFolder.Path());
        beside.SetTempBufSize(4096);
        beside.SetListsSortedWhole(true);
    };
    openBeside();
    std::vector<float> uneven(static_cast<size_t>(engine.FieldMask()) + 1, 1.0f);
    for (size_t f = 0; f < uneven.size(); ++f)
        uneven[f] = static_cast<float>(1 + f % 3 * 3);
    static const char* const queries[] = {"tra*",         "trans*",        "transact*",   "t*",
                                          "*s",           "*ion*",         "tra* | bo*",  "trans* -transit",
                                          "ledger tra*",  "{3} transact* ledger", "book* tran*"};
    const auto listing = [&](CQIE& index, int round) {
        std::string out;
        for (int w = 0; w < 2; ++w) {
            float* const weights = (round + w) % 2 == 0 ? nullptr : uneven.data();
            for (const char* query : queries)
                out += RankBitsLine(index, query, weights == nullptr ? ":" : " (uneven):", weights);
        }
        return out;
    };
    std::mt19937 random(7);
    std::vector<int> added;
    int documents = 0;
    for (int round = 0; round < 120; ++round) {
        std::string done;
        switch (random() % 8) {
        case 0:
        case 1:
        case 2: {
            // Some in two fields, of the same length: each word number
            // then holds a word in both.
            const size_t n = 1 + random() % 10;
            for (size_t i = 0; i < n; ++i, ++documents) {
                const int length = 10 + static_cast<int>(random() % 50);
                const std::string first = text(length);
                const std::string second = documents % 3 == 0 ? text(length) : std::string();
                const int id = AddText(engine, {first, second});
                ASSERT_EQ(AddText(beside, {first, second}), id);
                added.push_back(id);
            }
            done = "added " + std::to_string(n);
            break;
        }
        case 3:
            if (!added.empty()) {
                const size_t at = random() % added.size();
                for (CQIE* index : {&engine, &beside})
                    index->RemoveDoc(added[at]);
                done = "removed " + std::to_string(added[at]);
                added.erase(added.begin() + static_cast<long>(at));
            }
            break;
        case 5: {
            const unsigned steps = 1 + random() % 4;
            const bool start = random() % 2 == 0;
            for (CQIE* index : {&engine, &beside}) {
                if (start && !index->StartPartialCommitWithoutFlush())
                    continue;
                for (unsigned step = 0; step < steps; ++step)
                    if (!index->PartialCommit(300, nullptr))
                        break;
            }
            done = "merge steps";
            break;
        }
        case 6: {
            const bool commit = random() % 3 != 0;
            for (CQIE* index : {&engine, &beside}) {
                index->StopPartialCommit();
                if (commit)
                    index->Commit(nullptr);
            }
            done = commit ? "committed" : "merge stopped";
            break;
        }
        case 7:
            if (random() % 4 == 0) {
                Reopen();
                beside.Close();
                openBeside();
                done = "reopened";
                break;
            }
            [[fallthrough]];
        case 4:
            for (CQIE* index : {&engine, &beside})
                index->Flush(true);
            done = "flushed";
            break;
        }
        SCOPED_TRACE("round " + std::to_string(round) + ": " + done);
        ASSERT_EQ(FirstDifference(listing(engine, round), listing(beside, round)), "");
    }
    beside.Close();
}

// What comes between two steps that make the buffer's block: a flush (it
// writes the block whole, the merge goes on with it), the merge stopped
// (the buffer keeps its occurrences), a document added (it joins the
// merge), a process killed (the last flushed state opens whole), a flush
// then a kill (the next open merges what the flush wrote).
enum class BetweenBlockSteps { kFlush, kStop, kAdd, kKill, kFlushThenKill };

class CommitBetweenBlockSteps : public CommitTest, public ::testing::WithParamInterface<BetweenBlockSteps> {};

TEST_P(CommitBetweenBlockSteps, LosesNothingAndMergesNothingTwice)
{
    engine.SetTempBufSize(1 << 20);
    // Named apart: the lambdas below capture them.
    const auto states = IndexBesideAReference(MakeDocuments(300, 13));
    const std::string& flushed = states.first;
    const std::string& merged = states.second;
    const size_t buffered = engine.BufferedOccurrenceCount();
    ASSERT_GT(buffered, 0u);
    ASSERT_TRUE(engine.StartPartialCommitWithoutFlush());
    for (int step = 0; step < 3; ++step)
        ASSERT_TRUE(engine.PartialCommit(600, nullptr));
    ASSERT_EQ(engine.TempDataSize(), 0) << "the block is not made yet";

    const auto merge = [&] {
        while (engine.PartialCommit(600, nullptr))
            EXPECT_EQ(FirstDifference(Results(engine, true), merged), "");
        engine.StopPartialCommit();
        EXPECT_EQ(engine.GetDataSizeToCommit(), 0);
    };
    const auto opensAsKilled = [&](const std::string& expected, bool commit) {
        ScratchFolder crashed;
        CopyAsKilled(crashed);
        CQIE after;
        OpenTestIndex(after, crashed.Path());
        EXPECT_EQ(FirstDifference(Results(after, true), commit ? merged : flushed), "");
        if (commit)
            after.Commit(nullptr);
        EXPECT_EQ(FirstDifference(Results(after), expected), "");
        EXPECT_EQ(CheckIndex(after), "");
        after.Close();
    };
    switch (GetParam()) {
    case BetweenBlockSteps::kFlush:
        engine.Flush(true);
        EXPECT_EQ(engine.BufferedOccurrenceCount(), 0u);
        EXPECT_GT(engine.TempDataSize(), 0);
        EXPECT_EQ(FirstDifference(Results(engine, true), merged), "");
        merge();
        break;
    case BetweenBlockSteps::kStop:
        engine.StopPartialCommit();
        EXPECT_EQ(engine.BufferedOccurrenceCount(), buffered);
        EXPECT_EQ(engine.TempDataSize(), 0);
        EXPECT_EQ(FirstDifference(Results(engine, true), merged), "");
        EXPECT_FALSE(engine.PartialCommit(600, nullptr));
        engine.Commit(nullptr);
        break;
    case BetweenBlockSteps::kAdd: {
        const int added = AddText(engine, {"zzextra"});
        EXPECT_EQ(engine.BufferedOccurrenceCount(), buffered + 1);
        EXPECT_EQ(FoundIDs(engine, "zzextra", true), std::vector<int>{added});
        // Still found once the block is written.
        while (engine.TempDataSize() == 0)
            ASSERT_TRUE(engine.PartialCommit(600, nullptr));
        EXPECT_EQ(FoundIDs(engine, "zzextra", true), std::vector<int>{added});
        EXPECT_EQ(FirstDifference(Results(engine, true), merged), "");
        merge();
        EXPECT_EQ(FoundIDs(engine, "zzextra"), std::vector<int>{added});
        engine.RemoveDoc(added);
        engine.Commit(nullptr);
        break;
    }
    case BetweenBlockSteps::kKill:
        opensAsKilled(flushed, false);
        merge();
        break;
    case BetweenBlockSteps::kFlushThenKill:
        engine.Flush(true);
        opensAsKilled(merged, true);
        merge();
        break;
    }
    EXPECT_EQ(FirstDifference(Results(engine), merged), "");
    Reopen();
    EXPECT_EQ(FirstDifference(Results(engine), merged), "");
    EXPECT_EQ(CheckIndex(engine), "");
}

std::string BetweenBlockStepsName(const ::testing::TestParamInfo<BetweenBlockSteps>& info)
{
    static const char* const names[] = {"Flush", "Stop", "Add", "Kill", "FlushThenKill"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Cases, CommitBetweenBlockSteps,
                         ::testing::Values(BetweenBlockSteps::kFlush, BetweenBlockSteps::kStop,
                                           BetweenBlockSteps::kAdd, BetweenBlockSteps::kKill,
                                           BetweenBlockSteps::kFlushThenKill),
                         BetweenBlockStepsName);

// A .temp written by an older version, holding uncommitted blocks, is
// committed and stays usable for later blocks, commits and searches.
TEST_F(CommitTest, OlderTemporaryFileWithDataIsCommittedAndUpgraded)
{
    const auto documents = MakeDocuments(60, 5);
    ScratchFolder oneShotFolder;
    CQIE oneShot;
    OpenTestIndex(oneShot, oneShotFolder.Path());
    for (const auto& text : documents)
        AddText(oneShot, {text});
    oneShot.Commit(nullptr);
    const std::string expected = Results(oneShot);
    oneShot.Close();

    const auto get32 = [](const std::vector<unsigned char>& bytes, size_t at) { return LittleEndian32(&bytes[at]); };
    const auto put32 = [](std::vector<unsigned char>& bytes, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    };
    for (const int major : {1, 2}) {
        SCOPED_TRACE("version " + std::to_string(major));
        ScratchFolder older;
        {
            CQIE writer;
            OpenTestIndex(writer, older.Path());
            writer.SetTempBufSize(4096); // several blocks
            for (size_t i = 0; i < 40; ++i)
                AddText(writer, {documents[i]});
            writer.Close();
        }
        // Rewrite the current .temp (header 40, blocks of length + merged
        // bytes) in the older layout.
        const std::string path = older.File("Index.temp");
        const auto current = ReadRaw(path);
        const uint32_t size = get32(current, 32);
        ASSERT_GT(size, 0u);
        ASSERT_EQ(get32(current, 36), 0u);
        std::vector<unsigned char> body(current.begin() + 40, current.end());
        uint32_t blocks = 0;
        for (uint32_t position = 0; position < size; ++blocks) {
            const uint32_t length = get32(body, position);
            if (major == 1)
                put32(body, position, position + length); // version 1: where the block ends
            put32(body, position + 4, 1); // older versions: a group count, not merged bytes
            position += length;
        }
        ASSERT_GT(blocks, 1u);
        std::vector<unsigned char> file(current.begin(), current.begin() + (major == 1 ? 36 : 40));
        put32(file, 8, static_cast<uint32_t>(major));
        put32(file, 16, static_cast<uint32_t>(file.size()));
        file.insert(file.end(), body.begin(), body.end());
        WriteRaw(path, file);
        RemoveRaw(older.File("Index.sums")); // as an older version leaves the set

        CQIE engine2;
        OpenTestIndex(engine2, older.Path());
        engine2.SetTempBufSize(4096);
        EXPECT_EQ(FoundIDs(engine2, "doc7", true), std::vector<int>{7}) << "read before the commit";
        engine2.Commit(nullptr);
        EXPECT_EQ(engine2.TempDataSize(), 0);
        for (size_t i = 40; i < documents.size(); ++i)
            AddText(engine2, {documents[i]});
        EXPECT_EQ(FoundIDs(engine2, "doc59", true), std::vector<int>{59});
        engine2.Close();
        OpenTestIndex(engine2, older.Path());
        EXPECT_EQ(FoundIDs(engine2, "doc45", true), std::vector<int>{45});
        engine2.Commit(nullptr);
        EXPECT_EQ(FirstDifference(Results(engine2), expected), "");
        EXPECT_EQ(CheckIndex(engine2), "");
        engine2.Close();
        const auto upgraded = ReadRaw(path);
        ASSERT_GE(upgraded.size(), 40u);
        EXPECT_EQ(get32(upgraded, 8), 3u);
        EXPECT_EQ(get32(upgraded, 16), 40u);
    }
}

TEST_F(CommitTest, ProgressPhases)
{
    for (const auto& text : MakeDocuments(100, 3))
        AddText(engine, {text});
    struct Recorder : WimbrelProgress {
        void CommitProgress(int phase, float done) override { reports.push_back({phase, done}); }
        bool SearchProgress(int) override { return true; }
        std::vector<std::pair<int, float>> reports;
    } recorder;
    engine.Commit(&recorder);
    ASSERT_GE(recorder.reports.size(), 3u);
    EXPECT_EQ(recorder.reports.front(), std::make_pair(0, 0.0f));
    EXPECT_EQ(recorder.reports.back(), std::make_pair(2, 1.0f));
    for (size_t i = 1; i + 1 < recorder.reports.size(); ++i) {
        EXPECT_EQ(recorder.reports[i].first, 1);
        EXPECT_GT(recorder.reports[i].second, 0.0f);
        EXPECT_LE(recorder.reports[i].second, 1.0f);
    }
}

// ---- On a small file system of its own ----

constexpr int kSkip = 77;

bool WriteFile(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Mounts a tmpfs of the given size on `path` in a private mount namespace
// (also as an unprivileged user, through a user namespace) and runs body
// there in a child process. Returns body's result, or kSkip when no such
// file system can be made here.
int RunOnSmallDisk(const std::string& path, const char* size, const std::function<int()>& body)
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                _exit(kSkip);
            WriteFile("/proc/self/setgroups", "deny");
            WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kSkip);
        const std::string options = std::string("size=") + size;
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0)
            _exit(kSkip);
        int result = 100;
        try {
            result = body();
        } catch (const HierarchicalException& e) {
            std::fprintf(stderr, "%s", FormatHierarchicalException(e, "child").c_str());
            result = 101;
        } catch (...) {
            result = 102;
        }
        _exit(result);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long long Available(const std::string& path)
{
    struct statvfs info {};
    statvfs(path.c_str(), &info);
    return static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize);
}

// Writes a file of `bytes` zeros (as many as fit when more is asked).
void Fill(const std::string& path, long long bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> zeros(65536, 0);
    while (bytes > 0) {
        const ssize_t n = write(fd, zeros.data(), static_cast<size_t>(std::min<long long>(bytes, 65536)));
        if (n <= 0)
            break;
        bytes -= n;
    }
    close(fd);
}

long WhatOf(const HierarchicalException& e)
{
    const auto* level = FirstLevel(e, kClassEngine);
    return level ? static_cast<long>(level->what) : -1;
}

// A failure for lack of room, at any level.
bool IsFullDisk(const HierarchicalException& e)
{
    for (const auto& level : e.Levels())
        if (level.err == ENOSPC || level.err == EDQUOT)
            return true;
    return false;
}

TEST(CommitOnSmallDisk, RefusedWithoutTwiceTheDataFree)
{
    ScratchFolder mountPoint;
    const int result = RunOnSmallDisk(mountPoint.Path(), "4m", [&]() -> int {
        const std::string indexPath = mountPoint.File("index");
        CQIE engine;
        OpenTestIndex(engine, indexPath);
        engine.SetTempBufSize(4096);
        for (const auto& text : MakeDocuments(400, 5))
            AddText(engine, {text});
        engine.Flush(true);
        const long long data = engine.GetDataSizeToCommit();
        if (data < 20000)
            return 1;
        const std::string filler = mountPoint.File("filler");
        // Leave a little less than twice the data free.
        Fill(filler, Available(mountPoint.Path()) - (2 * data - 8192));
        if (Available(mountPoint.Path()) >= 2 * data)
            return 2;
        try {
            engine.Commit(nullptr);
            return 3;
        } catch (const HierarchicalException& e) {
            const auto* level = FirstLevel(e, kClassEngine);
            if (!level || level->what != CQIE::kErrDiskSpace || level->when != CQIE::kWhenCommit)
                return 4;
        }
        if (engine.TempDataSize() != data)
            return 5; // nothing merged
        unlink(filler.c_str());
        engine.Commit(nullptr);
        if (engine.TempDataSize() != 0 || FoundIDs(engine, "doc42") != std::vector<int>{42})
            return 6;
        engine.Close();
        return 0;
    });
    if (result == kSkip)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    EXPECT_EQ(result, 0);
}

TEST(CommitOnSmallDisk, WriteFailureFailsTheCommit)
{
    ScratchFolder mountPoint;
    const int result = RunOnSmallDisk(mountPoint.Path(), "4m", [&]() -> int {
        const std::string indexPath = mountPoint.File("index");
        const std::string filler = mountPoint.File("filler");
        {
            CQIE engine;
            OpenTestIndex(engine, indexPath);
            engine.SetTempBufSize(4096);
            for (const auto& text : MakeDocuments(400, 5))
                AddText(engine, {text});
            // Once the space check has passed, the disk fills up.
            struct FillDisk : WimbrelProgress {
                std::string path;
                void CommitProgress(int phase, float) override
                {
                    if (phase == 0)
                        Fill(path, 1LL << 40);
                }
                bool SearchProgress(int) override { return true; }
            } fillDisk;
            fillDisk.path = filler;
            try {
                engine.Commit(&fillDisk);
                return 1;
            } catch (const HierarchicalException& e) {
                if (WhatOf(e) == CQIE::kErrDiskSpace)
                    return 2;
            }
            try {
                engine.Close();
            } catch (const HierarchicalException&) {
                // Still no room to write the set.
            }
        }
        unlink(filler.c_str());
        // The set goes back to its last flush, taken before the merge began:
        // every document is there, uncommitted, and commits now.
        CQIE reopened;
        try {
            OpenTestIndex(reopened, indexPath);
        } catch (const HierarchicalException&) {
            return 3;
        }
        if (CheckIndex(reopened) != "" || FoundIDs(reopened, "doc42", true) != std::vector<int>{42})
            return 4;
        reopened.Commit(nullptr);
        if (reopened.TempDataSize() != 0 || FoundIDs(reopened, "doc42") != std::vector<int>{42} ||
            CheckIndex(reopened) != "")
            return 5;
        reopened.Close();
        return 0;
    });
    if (result == kSkip)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    EXPECT_EQ(result, 0);
}

// A merge whose write finds the disk full part-way: each page of that write
// holds its old bytes or its new ones, its sum the old. The set stays
// readable (no such page is taken for damage), the merge ends once there is
// room, and a reopen goes back to the last flush, whole. Where the failure
// falls depends on the room left: a range of it is tried.
struct FullMergeCase {
    const char* name;
    int fewestPages; // free pages once the merge has started: fewestPages,
    int mostPages;   // fewestPages + step, ... up to mostPages
    int step;
    bool smallCaches; // the merge's caches write back within each step
};

class MergeOnAFullDisk : public ::testing::TestWithParam<FullMergeCase> {
protected:
    // 0 when the merge failed for room alone and all went on as it should,
    // else what went wrong (in the child's stderr).
    int MergeWithPagesLeft(long long pagesLeft, bool smallCaches, const std::vector<std::string>& documents,
                           const std::string& merged);
};

int MergeOnAFullDisk::MergeWithPagesLeft(long long pagesLeft, bool smallCaches,
                                         const std::vector<std::string>& documents, const std::string& merged)
{
    ScratchFolder mountPoint;
    return RunOnSmallDisk(mountPoint.Path(), "8m", [&]() -> int {
        const std::string indexPath = mountPoint.File("index");
        const std::string filler = mountPoint.File("filler");
        auto failed = [&](int code, const std::string& why) {
            std::fprintf(stderr, "%lld pages left: %s\n", pagesLeft, why.c_str());
            return code;
        };
        auto damaged = [](const HierarchicalException& e) {
            return e.FindLevel(kClassEngine, CQIE::kErrDamaged, 0, 0, nullptr) ||
                   e.FindLevel(kClassCache, CCachedFile::kDamagedPage, 0, 0, nullptr);
        };
        {
            // The culler's caches, or caches that write back in every step.
            CQIE index;
            OpenTestIndex(index, indexPath);
            index.SetTempBufSize(1 << 20);
            index.SetNormalCacheSettings(4096, 128, 4096, 1024);
            if (smallCaches)
                index.SetCommitCacheSettings(4096, 8, 4096, 2, 4096, 2);
            else
                index.SetCommitCacheSettings(262144, 256, 262144, 4, 16384, 64);
            for (size_t i = 0; i < 450; ++i)
                AddText(index, {documents[i]});
            index.Commit(nullptr);
            for (size_t i = 450; i < documents.size(); ++i)
                AddText(index, {documents[i]});
            index.RemoveDoc(40);
            index.RemoveDoc(460);
            if (!index.StartPartialCommit(nullptr))
                return failed(1, "nothing to merge");
            Fill(filler, Available(mountPoint.Path()) - pagesLeft * 4096);
            try {
                while (index.PartialCommit(2048, nullptr)) {
                }
                index.StopPartialCommit();
                return failed(11, "the merge found room");
            } catch (const HierarchicalException& e) {
                if (damaged(e) || WhatOf(e) == CQIE::kErrDamagedMap)
                    return failed(2, FormatHierarchicalException(e, "merge"));
            }
            // Still no room: a search reads the pages the failed write left,
            // and the blocks it could not write.
            try {
                if (const std::string d = FirstDifference(Results(index, true), merged); d != "")
                    return failed(3, "on a full disk: " + d);
            } catch (const HierarchicalException& e) {
                return failed(3, FormatHierarchicalException(e, "on a full disk"));
            }
            try {
                index.StopPartialCommit();
            } catch (const HierarchicalException& e) {
                if (damaged(e) || WhatOf(e) == CQIE::kErrDamagedMap)
                    return failed(12, FormatHierarchicalException(e, "stopped on a full disk"));
            }
            unlink(filler.c_str());
            try {
                index.Commit(nullptr);
                if (const std::string d = FirstDifference(Results(index), merged); d != "")
                    return failed(4, "with room again: " + d);
                if (const std::string problem = CheckIndex(index); problem != "")
                    return failed(5, "with room again: " + problem);
                index.Close();
            } catch (const HierarchicalException& e) {
                // A write of the merge itself that failed (not a cache's write
                // back, which keeps its blocks) leaves nothing more stored
                // until the set is opened again: the commit says so.
                if (WhatOf(e) != CQIE::kErrWriteFailed)
                    return failed(6, FormatHierarchicalException(e, "with room again"));
                try {
                    index.Close();
                } catch (const HierarchicalException&) {
                    // Nothing more is stored; the files are let go all the same.
                }
            }
        }
        // Nothing later than the failure is kept: the set opens as the flush
        // before the merge left it, and merges whole.
        CQIE reopened;
        try {
            OpenTestIndex(reopened, indexPath);
            if (const std::string d = FirstDifference(Results(reopened, true), merged); d != "")
                return failed(7, "reopened: " + d);
            reopened.Commit(nullptr);
            if (const std::string d = FirstDifference(Results(reopened), merged); d != "")
                return failed(8, "merged: " + d);
            if (const std::string problem = CheckIndex(reopened); problem != "")
                return failed(9, "merged: " + problem);
            reopened.Close();
        } catch (const HierarchicalException& e) {
            return failed(10, FormatHierarchicalException(e, "reopened"));
        }
        return 0;
    });
}

TEST_P(MergeOnAFullDisk, FailsCleanlyAndGoesOnOnceThereIsRoom)
{
    const FullMergeCase& c = GetParam();
    const std::vector<std::string> documents = MakeDocuments(900, 17);
    // Committed whole (after its first 450), for comparison.
    std::string merged;
    {
        ScratchFolder referenceFolder;
        CQIE reference;
        OpenTestIndex(reference, referenceFolder.Path());
        for (size_t i = 0; i < documents.size(); ++i) {
            AddText(reference, {documents[i]});
            if (i + 1 == 450)
                reference.Commit(nullptr);
        }
        reference.RemoveDoc(40);
        reference.RemoveDoc(460);
        reference.Commit(nullptr);
        merged = Results(reference);
        reference.Close();
    }
    int failures = 0;
    for (int pages = c.fewestPages; pages <= c.mostPages; pages += c.step) {
        const int result = MergeWithPagesLeft(pages, c.smallCaches, documents, merged);
        if (result == kSkip && pages == c.fewestPages)
            GTEST_SKIP() << "no tmpfs can be mounted here";
        failures += result != 0;
        EXPECT_EQ(result, 0) << pages << " pages left";
    }
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeOnAFullDisk,
                         ::testing::Values(
                             // The data file's write back fails: searches read its pages.
                             FullMergeCase{"InTheOccurrences", 15, 30, 3, false},
                             // The map file's: the merge writes them again once there is room.
                             FullMergeCase{"InTheMaps", 31, 36, 1, false},
                             // Other files and the journal, before the merge's writes.
                             FullMergeCase{"BeforeTheMergeWrites", 0, 12, 4, false},
                             // In the middle of a group: it ends in memory, then the merge stops.
                             FullMergeCase{"WhileAGroupIsAdded", 0, 16, 1, true}),
                         [](const ::testing::TestParamInfo<FullMergeCase>& info) { return info.param.name; });


// A flush that finds the disk full part-way leaves the engine as it was in
// memory: once there is room, the next flush (or commit) writes the whole
// state and commits it, so that a process killed after it keeps every
// document, those added before the failure and those added after. The flush
// that fails is a plain one, or the one that ends a commit (the merge done);
// where its failure falls depends on the room left: a range of it is tried.
struct FullFlushCase {
    const char* name;
    bool failingCommit;   // the flush that fails ends a commit
    bool retryWithCommit; // the flush after the failure is a commit's
    int fewestPages;
    int mostPages;
};

class FlushOnAFullDisk : public ::testing::TestWithParam<FullFlushCase> {
protected:
    // 0 when every document is there after the kill, else what went wrong
    // (in the child's stderr).
    static int FailWithPagesLeft(long long pagesLeft, const FullFlushCase& c, const std::vector<std::string>& documents,
                                 const std::string& expected);
};

int FlushOnAFullDisk::FailWithPagesLeft(long long pagesLeft, const FullFlushCase& c,
                                        const std::vector<std::string>& documents, const std::string& expected)
{
    ScratchFolder mountPoint;
    return RunOnSmallDisk(mountPoint.Path(), "8m", [&]() -> int {
        const std::string indexPath = mountPoint.File("index");
        const std::string killedPath = mountPoint.File("killed");
        const std::string filler = mountPoint.File("filler");
        auto failed = [&](int code, const std::string& why) {
            std::fprintf(stderr, "%lld pages left: %s\n", pagesLeft, why.c_str());
            return code;
        };
        // Fills the disk once the merge is done, before the flush that ends it.
        struct FillAtTheEnd : WimbrelProgress {
            std::function<void()> fill;
            void CommitProgress(int phase, float) override
            {
                if (phase == 2)
                    fill();
            }
            bool SearchProgress(int) override { return true; }
        } fillAtTheEnd;
        fillAtTheEnd.fill = [&] { Fill(filler, Available(mountPoint.Path()) - pagesLeft * 4096); };
        {
            CQIE index;
            OpenTestIndex(index, indexPath);
            index.SetTempBufSize(1 << 20);
            index.SetNormalCacheSettings(4096, 128, 4096, 1024);
            index.SetCommitCacheSettings(262144, 256, 262144, 4, 16384, 64);
            const size_t third = documents.size() / 3;
            for (size_t i = 0; i < third; ++i)
                AddText(index, {documents[i]});
            index.Commit(nullptr);
            // Buffered, not yet on disk.
            for (size_t i = third; i < 2 * third; ++i)
                AddText(index, {documents[i]});
            try {
                if (c.failingCommit) {
                    index.Commit(&fillAtTheEnd);
                } else {
                    fillAtTheEnd.fill();
                    index.Flush(true);
                }
                return failed(11, "the flush found room");
            } catch (const HierarchicalException& e) {
                if (WhatOf(e) == CQIE::kErrDamaged || !IsFullDisk(e))
                    return failed(2, FormatHierarchicalException(e, "flush"));
            }
            unlink(filler.c_str());
            for (size_t i = 2 * third; i < documents.size(); ++i)
                AddText(index, {documents[i]});
            try {
                if (c.retryWithCommit)
                    index.Commit(nullptr);
                else
                    index.Flush(true);
            } catch (const HierarchicalException& e) {
                return failed(3, FormatHierarchicalException(e, "with room again"));
            }
            // Killed here: what the files hold now is all that is left.
            mkdir(killedPath.c_str(), 0700);
            for (const auto& entry : std::filesystem::directory_iterator(indexPath))
                std::filesystem::copy_file(entry.path(), killedPath + "/" + entry.path().filename().string());
            index.Close();
        }
        CQIE reopened;
        try {
            OpenTestIndex(reopened, killedPath);
            int docs = 0, deleted = 0, words = 0;
            long long size = 0, compaction = 0;
            reopened.Statistics(docs, deleted, words, size, compaction);
            if (docs != static_cast<int>(documents.size()))
                return failed(4, std::to_string(docs) + " documents after the kill");
            if (const std::string d = FirstDifference(Results(reopened, true), expected); d != "")
                return failed(4, "after the kill: " + d);
            reopened.Commit(nullptr);
            if (const std::string d = FirstDifference(Results(reopened), expected); d != "")
                return failed(5, "merged after the kill: " + d);
            if (const std::string problem = CheckIndex(reopened); problem != "")
                return failed(6, "merged after the kill: " + problem);
            reopened.Close();
        } catch (const HierarchicalException& e) {
            return failed(7, FormatHierarchicalException(e, "after the kill"));
        }
        return 0;
    });
}

TEST_P(FlushOnAFullDisk, TheNextFlushWithRoomCommitsEverything)
{
    const FullFlushCase& c = GetParam();
    const std::vector<std::string> documents = MakeDocuments(900, 23);
    std::string expected;
    {
        ScratchFolder referenceFolder;
        CQIE reference;
        OpenTestIndex(reference, referenceFolder.Path());
        for (const std::string& text : documents)
            AddText(reference, {text});
        reference.Commit(nullptr);
        expected = Results(reference);
        reference.Close();
    }
    int failures = 0;
    for (int pages = c.fewestPages; pages <= c.mostPages; ++pages) {
        const int result = FailWithPagesLeft(pages, c, documents, expected);
        if (result == kSkip && pages == c.fewestPages)
            GTEST_SKIP() << "no tmpfs can be mounted here";
        failures += result != 0;
        EXPECT_EQ(result, 0) << pages << " pages left";
    }
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlushOnAFullDisk,
                         ::testing::Values(FullFlushCase{"RetriedByAFlush", false, false, 0, 17},
                                           FullFlushCase{"RetriedByACommit", false, true, 0, 17},
                                           FullFlushCase{"AtACommitsEnd", true, false, 0, 33}),
                         [](const ::testing::TestParamInfo<FullFlushCase>& info) { return info.param.name; });

// ---- Short of descriptors, and after a write that failed ----

// Runs body in a child process: its result, or -1 when it did not exit.
int RunInChild(const std::function<int()>& body)
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        int result = 100;
        try {
            result = body();
        } catch (const HierarchicalException& e) {
            std::fprintf(stderr, "%s", FormatHierarchicalException(e, "child").c_str());
            result = 101;
        } catch (...) {
            result = 102;
        }
        _exit(result);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The address sanitizer's runtime opens a pipe for some of its checks: in a
// process left without descriptors they report faults that are not there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerNeedsDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerNeedsDescriptors = true;
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif

// Takes every descriptor the process may open but `left`, until freed.
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(int left)
    {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        mSaved = limit;
        limit.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &limit);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            mTaken.push_back(fd);
        for (; left > 0 && !mTaken.empty(); --left) {
            close(mTaken.back());
            mTaken.pop_back();
        }
    }
    ~DescriptorsTaken() { Free(); }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
    void Free()
    {
        for (const int fd : mTaken)
            close(fd);
        mTaken.clear();
        setrlimit(RLIMIT_NOFILE, &mSaved);
    }
    bool Any() const { return !mTaken.empty(); }

private:
    rlimit mSaved{};
    std::vector<int> mTaken;
};

bool IsDescriptorShortage(const HierarchicalException& e)
{
    for (const auto& level : e.Levels())
        if (level.err == EMFILE || level.err == ENFILE)
            return true;
    return false;
}

// A flush or commit that finds no descriptor left (for the journal, the
// folder's sync, the sums) wrote nothing that is lost: once descriptors are
// free, the next flush (or commit) stores everything, so that a process
// killed after it keeps every document. Where the shortage falls depends on
// the descriptors left: a range of them is tried.
struct DescriptorCase {
    const char* name;
    bool failingCommit;   // the flush that fails is a commit's
    bool retryWithCommit; // the flush after the failure is a commit's
};

class FlushShortOfDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(FlushShortOfDescriptors, TheNextFlushWithDescriptorsStoresEverything)
{
    if (kSanitizerNeedsDescriptors)
        GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own: it reports faults in a process left "
                        "without";
    const DescriptorCase& c = GetParam();
    const std::vector<std::string> documents = MakeDocuments(300, 29);
    std::string expected;
    {
        ScratchFolder referenceFolder;
        CQIE reference;
        OpenTestIndex(reference, referenceFolder.Path());
        for (const std::string& text : documents)
            AddText(reference, {text});
        reference.Commit(nullptr);
        expected = Results(reference);
        reference.Close();
    }
    int shortages = 0;
    for (int left = 0; left <= 6; ++left) {
        ScratchFolder folder;
        const int result = RunInChild([&]() -> int {
            const std::string indexPath = folder.File("index");
            const std::string killedPath = folder.File("killed");
            auto failed = [&](int code, const std::string& why) {
                std::fprintf(stderr, "%d descriptors left: %s\n", left, why.c_str());
                return code;
            };
            CQIE index;
            OpenTestIndex(index, indexPath);
            index.SetTempBufSize(1 << 20);
            const size_t third = documents.size() / 3;
            for (size_t i = 0; i < third; ++i)
                AddText(index, {documents[i]});
            index.Commit(nullptr);
            for (size_t i = third; i < 2 * third; ++i)
                AddText(index, {documents[i]});
            bool shortage = false;
            {
                DescriptorsTaken taken(left);
                if (!taken.Any())
                    return failed(10, "no descriptor could be taken");
                try {
                    if (c.failingCommit)
                        index.Commit(nullptr);
                    else
                        index.Flush(true);
                } catch (const HierarchicalException& e) {
                    if (WhatOf(e) == CQIE::kErrDamaged || WhatOf(e) == CQIE::kErrWriteFailed ||
                        !IsDescriptorShortage(e))
                        return failed(2, FormatHierarchicalException(e, "short of descriptors"));
                    shortage = true;
                }
            }
            for (size_t i = 2 * third; i < documents.size(); ++i)
                AddText(index, {documents[i]});
            try {
                if (c.retryWithCommit)
                    index.Commit(nullptr);
                else
                    index.Flush(true);
            } catch (const HierarchicalException& e) {
                return failed(3, FormatHierarchicalException(e, "with descriptors again"));
            }
            // Killed here: what the files hold now is all that is left.
            mkdir(killedPath.c_str(), 0700);
            for (const auto& entry : std::filesystem::directory_iterator(indexPath))
                std::filesystem::copy_file(entry.path(), killedPath + "/" + entry.path().filename().string());
            index.Close();
            CQIE reopened;
            OpenTestIndex(reopened, killedPath);
            int docs = 0, deleted = 0, words = 0;
            long long size = 0, compaction = 0;
            reopened.Statistics(docs, deleted, words, size, compaction);
            if (docs != static_cast<int>(documents.size()))
                return failed(4, std::to_string(docs) + " documents after the kill");
            if (const std::string d = FirstDifference(Results(reopened, true), expected); d != "")
                return failed(5, "after the kill: " + d);
            reopened.Commit(nullptr);
            if (const std::string d = FirstDifference(Results(reopened), expected); d != "")
                return failed(6, "merged after the kill: " + d);
            if (const std::string problem = CheckIndex(reopened); problem != "")
                return failed(7, "merged after the kill: " + problem);
            reopened.Close();
            return shortage ? 0 : 1;
        });
        // 1: enough descriptors were left for the flush to pass.
        EXPECT_TRUE(result == 0 || result == 1) << left << " descriptors left: " << result;
        shortages += result == 0;
    }
    // With none left, the first open fails at least.
    EXPECT_GT(shortages, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlushShortOfDescriptors,
                         ::testing::Values(DescriptorCase{"RetriedByAFlush", false, false},
                                           DescriptorCase{"RetriedByACommit", false, true},
                                           DescriptorCase{"OfACommit", true, false}),
                         [](const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

// A write that fails for another reason (here a file size limit) leaves a
// set whose files no later flush can make whole: every later flush and
// commit fails, also once the writes would pass, rather than report
// stored what is not. Opened again, the set is its last flushed state.
TEST(WriteFailure, LaterFlushesAndCommitsFailUntilTheSetIsOpenedAgain)
{
    ScratchFolder folder;
    const std::vector<std::string> documents = MakeDocuments(200, 31);
    const int result = RunInChild([&]() -> int {
        const std::string indexPath = folder.File("index");
        auto failed = [&](int code, const std::string& why) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return code;
        };
        signal(SIGXFSZ, SIG_IGN);
        const size_t half = documents.size() / 2;
        {
            CQIE index;
            OpenTestIndex(index, indexPath);
            index.SetTempBufSize(1 << 20);
            for (size_t i = 0; i < half; ++i)
                AddText(index, {documents[i]});
            index.Commit(nullptr);
            for (size_t i = half; i < documents.size(); ++i)
                AddText(index, {documents[i]});
            rlimit saved{};
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit small = saved;
            small.rlim_cur = 1;
            setrlimit(RLIMIT_FSIZE, &small);
            try {
                index.Flush(true);
                return failed(2, "the flush passed a file size limit of one byte");
            } catch (const HierarchicalException& e) {
                if (IsFullDisk(e) || IsDescriptorShortage(e))
                    return failed(3, FormatHierarchicalException(e, "limited"));
            }
            setrlimit(RLIMIT_FSIZE, &saved);
            const std::function<void()> calls[] = {[&] { index.Flush(true); }, [&] { index.Commit(nullptr); },
                                                   [&] { index.Flush(true); }};
            for (const auto& call : calls) {
                try {
                    call();
                    return failed(4, "a flush or commit after the failed write reported success");
                } catch (const HierarchicalException& e) {
                    if (WhatOf(e) != CQIE::kErrWriteFailed)
                        return failed(5, FormatHierarchicalException(e, "after the failed write"));
                }
            }
            try {
                index.Close();
            } catch (const HierarchicalException&) {
                // Nothing more is stored; the files are let go all the same.
            }
        }
        CQIE reopened;
        OpenTestIndex(reopened, indexPath);
        int docs = 0, deleted = 0, words = 0;
        long long size = 0, compaction = 0;
        reopened.Statistics(docs, deleted, words, size, compaction);
        if (docs != static_cast<int>(half))
            return failed(6, std::to_string(docs) + " documents opened again");
        if (const std::string problem = CheckIndex(reopened); problem != "")
            return failed(7, problem);
        // Opened again, it stores as before.
        AddText(reopened, {documents.back()});
        reopened.Commit(nullptr);
        reopened.Close();
        return 0;
    });
    EXPECT_EQ(result, 0);
}

} // namespace
