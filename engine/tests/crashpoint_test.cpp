// Crash points: the index crash driver is killed just before its N-th call
// that writes to the file system, for N spread over one whole run (every N
// with WIMBREL_CRASH_SWEEP=full); or the machine "loses power" there: the
// driver first undoes the unsynced changes of the journal, or of the other
// files. After each crash the index, opened again, must hold exactly the
// documents, words, occurrences, removals and document-data records of its
// last completed flush, and pass the checker. Only a set that crashed while it
// was being created may be reported damaged.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/qie.h"
#include "engine/tests/support/crashdriver.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/indexcheck.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tools/indexcrashplan.h"
#include "foundation/tests/support/scoped_env.h"

namespace {

// Crash points of the reduced sweeps; a sanitizer build, ten times slower,
// looks for memory faults at fewer points.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kReducedKillPoints = 60;
constexpr long kReducedPowerCutPoints = 30;
#else
constexpr long kReducedKillPoints = 240;
constexpr long kReducedPowerCutPoints = 120;
#endif
// A kill loses no write the kernel has taken, so the sets may live in memory,
// where syncs cost nothing.
constexpr const char* kMemoryFolder = "/dev/shm";

DriverRun RunDriver(const std::string& folder, long killAt, const char* loss = nullptr)
{
    std::vector<std::string> args{folder};
    if (killAt > 0)
        args.push_back(std::to_string(killAt));
    if (killAt > 0 && loss)
        args.push_back(loss);
    return RunCrashDriver(args);
}

// The last step whose flush completed (-1: the set was not yet created),
// and whether the next one had begun.
void Progress(const DriverRun& run, int& lastDone, bool& nextBegun)
{
    lastDone = -1;
    nextBegun = false;
    for (const std::string& line : run.lines) {
        if (line.rfind("done ", 0) == 0) {
            lastDone = std::stoi(line.substr(5));
            nextBegun = false;
        } else if (line.rfind("begin ", 0) == 0) {
            nextBegun = true;
        }
    }
}

// "" when the open index holds exactly state, else what differs.
std::string Compare(CQIE& engine, const indexcrash::State& state, int maxIssued)
{
    std::ostringstream faults;
    int docs = -1, deleted = -1, words = -1;
    long long size = 0, compaction = 0;
    engine.Statistics(docs, deleted, words, size, compaction);
    if (docs != state.issued || deleted != static_cast<int>(state.removed.size()))
        faults << "statistics: " << docs << " documents, " << deleted << " deleted\n";
    for (int id = 0; id < maxIssued; ++id) {
        const bool live = id < state.issued && !state.removed.count(id);
        const std::vector<int> found = FoundIDs(engine, indexcrash::DocToken(id), true);
        if (found != (live ? std::vector<int>{id} : std::vector<int>{}))
            faults << "document " << id << (live ? " missing\n" : " present\n");
    }
    for (int k = 0; k < indexcrash::kVocabulary; ++k) {
        std::vector<int> expected;
        for (int id = 0; id < state.issued; ++id) {
            const auto text = indexcrash::DocWords(id);
            if (!state.removed.count(id) && std::find(text.begin(), text.end(), indexcrash::Word(k)) != text.end())
                expected.push_back(id);
        }
        if (FoundIDs(engine, indexcrash::Word(k), true) != expected)
            faults << "hits of " << indexcrash::Word(k) << " differ\n";
    }
    for (const auto& [id, record] : state.records) {
        const int length = engine.GetDocDataSize(id);
        std::string got(static_cast<size_t>(std::max(length, 0)), '\0');
        if (length > 0)
            engine.GetDocData(id, got.data(), length);
        if (got != record)
            faults << "record of " << id << ": '" << got << "'\n";
    }
    return faults.str();
}

class CrashPoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        const bool inMemory = access(kMemoryFolder, W_OK) == 0;
        temporary = std::make_unique<ScopedEnv>("TMPDIR", inMemory ? kMemoryFolder : std::getenv("TMPDIR"));
        states = indexcrash::States();
        maxIssued = states.back().issued;
        ScratchFolder place;
        const DriverRun whole = RunDriver(place.Path(), 0);
        ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << whole.status;
        ASSERT_FALSE(whole.lines.empty());
        ASSERT_EQ(whole.lines.back().rfind("calls ", 0), 0u);
        total = std::stol(whole.lines.back().substr(6));
        ASSERT_GT(total, 100);
        CQIE engine;
        OpenCrashIndex(engine, place.Path());
        EXPECT_EQ(Compare(engine, states.back(), maxIssued), "");
        EXPECT_EQ(CheckIndex(engine), "");
        engine.Close();
    }

    // Crashes the driver at points spread over its run; "" when every
    // reopened index was right, else the first faults.
    void Sweep(long reducedPoints, const char* loss)
    {
        const char* sweep = std::getenv("WIMBREL_CRASH_SWEEP");
        const bool full = sweep && std::string(sweep) == "full";
        const long step = full ? 1 : std::max(1L, total / reducedPoints);
        int failures = 0;
        for (long point = 1; point <= total && failures < 5; point += step) {
            SCOPED_TRACE("crashed at call " + std::to_string(point) + " of " + std::to_string(total));
            if (!CheckPoint(point, loss))
                ++failures;
        }
    }

    bool CheckPoint(long point, const char* loss)
    {
        ScratchFolder place;
        const DriverRun run = RunDriver(place.Path(), point, loss);
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
        int lastDone = -1;
        bool nextBegun = false;
        Progress(run, lastDone, nextBegun);

        CQIE engine;
        try {
            OpenCrashIndex(engine, place.Path());
        } catch (const HierarchicalException& e) {
            const bool creating = lastDone < 0 && !e.Levels().empty() && e.Levels()[0].what == CQIE::kErrDamaged;
            if (!creating)
                ADD_FAILURE() << FormatHierarchicalException(e);
            return creating;
        }
        // A crash inside a step may come before or after its flush.
        std::vector<int> candidates{std::max(lastDone, 0)};
        if (nextBegun)
            candidates.push_back(lastDone + 1);
        std::string differences;
        bool matched = false;
        for (int candidate : candidates) {
            const std::string d = Compare(engine, states[static_cast<size_t>(candidate)], maxIssued);
            if (d.empty()) {
                matched = true;
                break;
            }
            differences += "against state " + std::to_string(candidate) + ":\n" + d;
        }
        const std::string check = CheckIndex(engine);
        engine.Close();
        if (!matched || !check.empty()) {
            ADD_FAILURE() << differences << check;
            return false;
        }
        return true;
    }

    std::unique_ptr<ScopedEnv> temporary;
    std::vector<indexcrash::State> states;
    int maxIssued = 0;
    long total = 0;
};

TEST_F(CrashPoints, EveryKillLeavesTheLastFlushedState)
{
    Sweep(kReducedKillPoints, nullptr);
}

TEST_F(CrashPoints, EveryPowerCutLeavesTheLastFlushedState)
{
    for (const char* loss : {"journal", "files"}) {
        SCOPED_TRACE(std::string("unsynced changes lost: ") + loss);
        Sweep(kReducedPowerCutPoints, loss);
    }
}

} // namespace
