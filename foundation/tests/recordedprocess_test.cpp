// The tests' cleanup of a process an index's Config names: only the
// recorded indexer is killed, never a process that took its number since.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/process_test_support.h"

extern char** environ;

namespace {

// Starts a copy of sleep named name (from the folder); its handle.
void StartCopyOfSleepNamed(const ScratchFolder& folder, const std::string& name, ChildProcess& child)
{
    const std::string program = folder / name;
    WriteBytes(program, ReadBytes("/bin/sleep"));
    chmod(program.c_str(), 0755);
    std::string seconds = "600";
    char* argv[] = {const_cast<char*>(program.c_str()), seconds.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    child.Adopt(pid);
    // Running as itself, not as the spawning copy of this program.
    ASSERT_TRUE(WaitFor([&] { return ProcessRunsProgram(pid, name); }, 30));
}

TEST(RecordedProcess, OnlyTheIndexerAConfigRecordsIsKilled)
{
    const struct {
        const char* what;
        const char* program;
        double writtenAgo;  // seconds before the start
        bool killed;
    } cases[] = {
        {"the indexer that wrote its Config", "culler", 0, true},
        {"another program with the recorded number", "sleeper", 0, false},
        {"an indexer started after the Config was last written", "culler", 3600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        const std::string index = folder / "Docs.wbindex";
        std::filesystem::create_directories(index);
        ChildProcess child;
        ASSERT_NO_FATAL_FAILURE(StartCopyOfSleepNamed(folder, c.program, child));
        const std::string config = index + "/Config";
        WriteBytes(config, "<?xml version=\"1.0\"?>\n<Config>\n\t<IndexerPID>" + std::to_string(child.Pid()) +
                               "</IndexerPID>\n</Config>\n");
        if (c.writtenAgo > 0) {
            timeval now{};
            gettimeofday(&now, nullptr);
            now.tv_sec -= static_cast<time_t>(c.writtenAgo);
            const timeval times[2] = {now, now};
            ASSERT_EQ(utimes(config.c_str(), times), 0);
        }

        EXPECT_EQ(KillIndexerOf(index), c.killed);
        if (c.killed) {
            ASSERT_TRUE(child.WaitForExit(30));
            EXPECT_TRUE(WIFSIGNALED(child.ExitStatus()) && WTERMSIG(child.ExitStatus()) == SIGKILL);
        } else {
            EXPECT_FALSE(child.Reap()) << "it runs on";
        }
        child.Kill();
    }
}

// A Config without an indexer, or none at all, names no process to kill.
TEST(RecordedProcess, AConfigWithoutAnIndexerKillsNothing)
{
    ScratchFolder folder;
    const std::string index = folder / "Docs.wbindex";
    EXPECT_FALSE(KillIndexerOf(index));
    std::filesystem::create_directories(index);
    WriteBytes(index + "/Config", "<?xml version=\"1.0\"?>\n<Config>\n</Config>\n");
    EXPECT_FALSE(KillIndexerOf(index));
}

}  // namespace
