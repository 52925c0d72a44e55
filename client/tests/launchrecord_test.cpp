// The record of the servers this user's clients launched: what it returns
// are the recorded processes still running as recorded and the culler and
// gleaner processes they started; never an unrecorded process, a process
// that ended, or another process that took a recorded ID.
// test-labels: process

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "client/launchrecord.h"
#include "client/tests/support/driverprocess.h"
#include "foundation/platform/processstart.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/journalhold_env.h"
#include "foundation/tests/support/process_test_support.h"
#include "foundation/tests/support/scoped_env.h"
#include "starter/tests/support/wardenprocess.h"

extern char** environ;

namespace {

pid_t Spawn(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

void End(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The children of pid, by their parent ID, once count of them run their own
// programs (a child forked by the shell is named like it until it execs).
std::vector<int> ChildrenOf(int pid, size_t count)
{
    const std::string parentName = ReadText("/proc/" + std::to_string(pid) + "/comm");
    std::vector<int> children;
    for (int attempt = 0; attempt < 2000 && children.size() < count; ++attempt) {
        children.clear();
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string stat = ReadText((entry.path() / "stat").string());
            const size_t close = stat.rfind(')');
            if (close != std::string::npos && std::atoi(stat.c_str() + close + 4) == pid &&
                ReadText((entry.path() / "comm").string()) != parentName)
                children.push_back(std::stoi(name));
        }
        if (children.size() < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(children.size(), count) << "waited in vain for the children of " << pid;
    return children;
}

class LaunchRecordTest : public ::testing::Test {
protected:
    ScratchFolder mScratch;
    ScopedEnv mRuntime{"XDG_RUNTIME_DIR", mScratch.Path().c_str()};
};

TEST_F(LaunchRecordTest, RunningGivesTheRecordedProcessesAndTheIndexersAndCrawlersTheyStarted)
{
    // Programs named like the servers: copies of sleep.
    const std::string culler = mScratch / "culler";
    const std::string gleaner = mScratch / "gleaner";
    const std::string other = mScratch / "other";
    for (const std::string& copy : {culler, gleaner, other})
        std::filesystem::copy_file("/bin/sleep", copy);
    // The recorded "starter" starts an indexer, a crawler and something else.
    const pid_t starter = Spawn({"/bin/sh", "-c", culler + " 600 & " + gleaner + " 600 & " + other + " 600 & wait"});
    const pid_t foreign = Spawn({culler, "600"});
    const std::vector<int> children = ChildrenOf(starter, 3);
    EXPECT_TRUE(LaunchRecord::Running().empty());
    LaunchRecord::Add(starter);

    std::vector<int> running = LaunchRecord::Running();
    ASSERT_FALSE(running.empty());
    EXPECT_EQ(running.front(), starter);
    std::sort(running.begin(), running.end());
    std::vector<int> expected{starter};
    for (int child : children) {
        const std::string name = ReadText("/proc/" + std::to_string(child) + "/comm");
        if (name == "culler\n" || name == "gleaner\n")
            expected.push_back(child);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected.size(), 3u);
    EXPECT_EQ(running, expected) << "neither the foreign culler nor the other child";

    // The file is private; clearing forgets every record.
    struct stat st {};
    ASSERT_EQ(stat(LaunchFiles::PathOf(LaunchRecord::kFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    LaunchRecord::Clear();
    EXPECT_TRUE(LaunchRecord::Running().empty());

    for (int child : children)
        kill(child, SIGKILL);
    End(starter);
    End(foreign);
}

TEST_F(LaunchRecordTest, AnEndedProcessOrAnotherWithItsIDIsNotTakenForARecordedOne)
{
    const pid_t ended = Spawn({"/bin/sleep", "600"});
    LaunchRecord::Add(ended);
    End(ended);
    EXPECT_TRUE(LaunchRecord::Running().empty());

    // A record of this process's ID with another start time: a recycled ID.
    const pid_t live = Spawn({"/bin/sleep", "600"});
    const unsigned long long start = ProcessStartTicks(live);
    ASSERT_GT(start, 0u);
    LaunchFiles::Write(LaunchRecord::kFileName, "RecordTemp",
                       std::to_string(live) + " " + std::to_string(start + 1) + "\n");
    EXPECT_TRUE(LaunchRecord::Running().empty());
    // Garbage lines are skipped, the good record before them read.
    LaunchFiles::Write(LaunchRecord::kFileName, "RecordTemp",
                       std::to_string(live) + " " + std::to_string(start) + "\nnot a record\n");
    EXPECT_EQ(LaunchRecord::Running(), std::vector<int>{live});
    End(live);
}

// The first recorded process named name whose parent is parent; 0 when none.
int RecordedChild(int parent, const std::string& name)
{
    for (int pid : LaunchRecord::Running()) {
        const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && std::atoi(stat.c_str() + close + 4) == parent &&
            ReadText("/proc/" + std::to_string(pid) + "/comm") == name + "\n")
            return pid;
    }
    return 0;
}

// Two clients of one user launching at once (one a warden, the other an
// index), the first held inside its record's update while the second
// records its launch: both launched servers stay recorded.
TEST(LaunchRecordClients, TwoLaunchesAtOnceKeepBothRecords)
{
    struct Case {
        const char* call;  // where the first client is held
    } cases[] = {{"create"}, {"rename"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        WardenHome home;
        StarterSettings settings;
        settings.mStarterPortRangeFirst = settings.mStarterPortRangeLast = 0;
        settings.mDisableLaunchAtStartup = true;
        WriteUsers(home, settings);
        const std::string index = home.Root() / "Local.wbindex";
        std::filesystem::create_directories(index);
        const std::string gate = home.Root() / "gate";
        std::filesystem::create_directories(gate);
        WriteBytes(gate + "/at", std::string("wbdriver ") + c.call + " WimbrelLaunchedServersTemp 1\n");
        WriteBytes(gate + "/armed", "");

        pid_t first = 0;
        {
            ScopedJournalHold hold(gate);
            first = SpawnWithOutput({kDriverProgram, "--settings", home.Root() / "first.prefs", "--launch-starter",
                                     kWardenProgram, "--until", "never", "--seconds", "600"},
                                    home.Root() / "first.out");
        }
        ASSERT_GT(first, 0);
        const bool held = WaitFor([&] { return std::filesystem::exists(gate + "/held"); }, 60);
        pid_t second = 0;
        if (held)
            second = SpawnWithOutput({kDriverProgram, "--launch-indexer", kCullerProgram,
                                      WIMBREL_BINARY_DIR "/bin/gleaner", index, "--until", "never", "--seconds", "600"},
                                     home.Root() / "second.out");
        // The second has recorded its culler, or waits for the first to be
        // done with the record.
        const std::string lockPath = LaunchFiles::PathOf(LaunchRecord::kLockName);
        const bool reached = second > 0 && WaitFor(
                                               [&] {
                                                   return RecordedChild(second, "culler") != 0 ||
                                                          ProcessHasOpen(second, lockPath);
                                               },
                                               60);
        WriteBytes(gate + "/release", "");
        const bool both = reached && WaitFor(
                                         [&] {
                                             return RecordedChild(first, "warden") != 0 &&
                                                    RecordedChild(second, "culler") != 0;
                                         },
                                         30);
        EXPECT_TRUE(held) << "the first client was never held";
        EXPECT_TRUE(reached) << "the second client never launched its index";
        EXPECT_TRUE(both) << "warden of the first recorded: " << RecordedChild(first, "warden")
                          << ", culler of the second: " << RecordedChild(second, "culler") << "\n"
                          << ReadText(LaunchFiles::PathOf(LaunchRecord::kFileName));

        for (pid_t driver : {first, second})
            if (driver > 0) {
                kill(driver, SIGKILL);
                waitpid(driver, nullptr, 0);
            }
        for (int pid : LaunchRecord::Running())
            kill(pid, SIGKILL);
        KillIndexerOf(index);
        home.KillRecordedWarden();
    }
}

}  // namespace
