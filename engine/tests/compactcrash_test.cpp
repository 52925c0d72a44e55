// A compaction killed at random moments: the crash driver (--compact) is
// killed just before its N-th file-system write of the compaction, for 20
// random N over a whole run (every N with WIMBREL_CRASH_SWEEP=full). The index, opened again, must pass the checker
// and hold the same live documents and records as before the compaction,
// with either the old counts or the compacted ones; compacting it to the end
// then gives the compacted counts.

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/qie.h"
#include "engine/tests/support/crashdriver.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/indexcheck.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tools/indexcrashplan.h"

namespace {

constexpr int kKills = 20;

// With loss ("journal" or "files"), the kill is a power cut.
DriverRun RunCompactDriver(const std::string& folder, long killAt, const char* loss = nullptr)
{
    std::vector<std::string> args{"--compact", folder};
    if (killAt > 0)
        args.push_back(std::to_string(killAt));
    if (killAt > 0 && loss)
        args.push_back(loss);
    return RunCrashDriver(args);
}

bool Said(const DriverRun& run, const std::string& line)
{
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
}

// What every state of the compaction must show: the live documents found by
// their tokens with their records, the removed ones found nowhere.
std::string Describe(CQIE& engine)
{
    std::ostringstream out;
    const std::vector<int> removedList = indexcrash::CompactRemoved();
    const std::set<int> removed(removedList.begin(), removedList.end());
    for (int id = 0; id < indexcrash::kCompactDocs; ++id) {
        const std::vector<int> found = FoundIDs(engine, indexcrash::DocToken(id));
        const bool alive = !removed.count(id);
        if (found != (alive ? std::vector<int>{id} : std::vector<int>{}))
            out << "token of " << id << " finds " << found.size() << " documents\n";
        if (!alive)
            continue;
        const std::string expected = indexcrash::DocRecord(id, 0);
        if (engine.GetDocDataSize(id) != static_cast<int>(expected.size())) {
            out << "record size of " << id << "\n";
            continue;
        }
        std::string record(expected.size(), '\0');
        engine.GetDocData(id, record.data(), static_cast<int>(record.size()));
        if (record != expected)
            out << "record of " << id << "\n";
    }
    for (int k = 0; k < indexcrash::kVocabulary; ++k) {
        std::vector<int> expected;
        for (int id = 0; id < indexcrash::kCompactDocs; ++id) {
            if (removed.count(id))
                continue;
            const std::vector<std::string> words = indexcrash::DocWords(id);
            if (std::find(words.begin(), words.end(), indexcrash::Word(k)) != words.end())
                expected.push_back(id);
        }
        if (FoundIDs(engine, indexcrash::Word(k)) != expected)
            out << "word " << k << "\n";
    }
    return out.str();
}

TEST(CompactionCrash, KilledAtRandomMomentsLeavesTheOldOrTheNewSet)
{
    long total = 0;
    {
        ScratchFolder folder;
        const DriverRun run = RunCompactDriver(folder.Path(), 0);
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        ASSERT_TRUE(Said(run, "compacted"));
        for (const std::string& line : run.lines)
            if (line.rfind("calls ", 0) == 0)
                total = std::stol(line.substr(6));
        ASSERT_GT(total, 10);
        CQIE engine;
        OpenCrashIndex(engine, folder.Path());
        int docs = 0, deleted = 0, words = 0;
        long long size = 0, compactionSize = 0;
        engine.Statistics(docs, deleted, words, size, compactionSize);
        EXPECT_EQ(docs, 90);
        EXPECT_EQ(deleted, 0);
        EXPECT_EQ(CheckIndex(engine), "");
        EXPECT_EQ(Describe(engine), "");
    }

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moment(1, total);
    std::vector<long> kills;
    for (int k = 0; k < kKills; ++k)
        kills.push_back(moment(random));
    kills.back() = total; // the very last write (the boundary field cleared)
    // Every moment of the run with WIMBREL_CRASH_SWEEP=full.
    if (const char* sweep = std::getenv("WIMBREL_CRASH_SWEEP"); sweep && std::string(sweep) == "full") {
        kills.clear();
        for (long n = 1; n <= total; ++n)
            kills.push_back(n);
    }
    for (const long killAt : kills) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", killed before write " + std::to_string(killAt) + " of " +
                     std::to_string(total));
        ScratchFolder folder;
        const DriverRun run = RunCompactDriver(folder.Path(), killAt);
        ASSERT_TRUE(Said(run, "ready"));
        ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL);
        ASSERT_FALSE(Said(run, "compacted"));

        CQIE engine;
        OpenCrashIndex(engine, folder.Path());
        int docs = 0, deleted = 0, words = 0;
        long long size = 0, compactionSize = 0;
        engine.Statistics(docs, deleted, words, size, compactionSize);
        EXPECT_TRUE((docs == 100 && deleted == 10) || (docs == 90 && deleted == 0)) << docs << " " << deleted;
        EXPECT_EQ(CheckIndex(engine), "");
        EXPECT_EQ(Describe(engine), "");

        engine.StartCompact();
        while (engine.PartialCompact()) {
        }
        engine.Statistics(docs, deleted, words, size, compactionSize);
        EXPECT_EQ(docs, 90);
        EXPECT_EQ(deleted, 0);
        EXPECT_EQ(CheckIndex(engine), "");
        EXPECT_EQ(Describe(engine), "");
        engine.Close();
    }
}

// A power cut at each of the compaction's last writes, where the compacted
// files take their names (at every write with WIMBREL_CRASH_SWEEP=full),
// losing what was not synced of the set's files or of the journal.
TEST(CompactionCrash, APowerCutAtTheSwitchLeavesTheOldOrTheNewSet)
{
    long total = 0;
    {
        ScratchFolder folder;
        const DriverRun run = RunCompactDriver(folder.Path(), 0);
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        for (const std::string& line : run.lines)
            if (line.rfind("calls ", 0) == 0)
                total = std::stol(line.substr(6));
        ASSERT_GT(total, 10);
    }
    const char* sweep = std::getenv("WIMBREL_CRASH_SWEEP");
    const long first = sweep && std::string(sweep) == "full" ? 1 : std::max(1L, total - 60);
    for (const char* loss : {"files", "journal"}) {
        for (long cutAt = first; cutAt <= total; ++cutAt) {
            SCOPED_TRACE(std::string(loss) + " lost at write " + std::to_string(cutAt) + " of " +
                         std::to_string(total));
            ScratchFolder folder;
            const DriverRun run = RunCompactDriver(folder.Path(), cutAt, loss);
            ASSERT_TRUE(Said(run, "ready"));
            ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL);

            CQIE engine;
            ASSERT_NO_THROW(OpenCrashIndex(engine, folder.Path()));
            int docs = 0, deleted = 0, words = 0;
            long long size = 0, compactionSize = 0;
            engine.Statistics(docs, deleted, words, size, compactionSize);
            EXPECT_TRUE((docs == 100 && deleted == 10) || (docs == 90 && deleted == 0)) << docs << " " << deleted;
            EXPECT_EQ(CheckIndex(engine), "");
            EXPECT_EQ(Describe(engine), "");
            engine.Close();
        }
    }
}

} // namespace
