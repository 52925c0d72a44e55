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
#include "foundation/platform/processstart.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/process_test_support.h"
#include "foundation/tests/support/scoped_env.h"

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

}  // namespace
