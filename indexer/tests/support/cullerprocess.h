#pragma once
// Starting the real culler as its launchers do, for the process-level tests:
// a private runtime folder and home per test, the params file written under
// the indexer launch lock, the program started without arguments, and the
// wait for its result file or its end. The fake crawler stands in for the
// crawler (its failure mode passed through the environment).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/net/netconnection.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/thread.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/process_test_support.h"
#include "foundation/platform/launchparams.h"

extern char** environ;

inline const std::string kCullerProgram = WIMBREL_BINARY_DIR "/bin/culler";
inline const std::string kFakeCrawlerProgram = WIMBREL_BINARY_DIR "/bin/fakecrawler";
// Generous limits for a loaded machine.
inline constexpr double kStartLimitSeconds = 90;
inline constexpr double kStopLimitSeconds = 60;

inline bool ProcessGone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Sanitizer builds: their memory figures are not the culler's own.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WIMBREL_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define WIMBREL_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WIMBREL_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define WIMBREL_TEST_TSAN 1
#endif

// The peak resident memory of a running process (VmHWM), in bytes; -1 when
// it cannot be read.
inline long long PeakResidentBytes(int pid)
{
    std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::atoll(line.c_str() + 6) * 1024;
    }
    return -1;
}

// A private runtime folder and home for the culler processes of one test.
class CullerHome : public ScratchHome {
private:
    ScopedEnv mMode{"WIMBREL_FAKE_CRAWLER"};
};

// One culler process and its index, in its own home or in a shared one.
class CullerProcess : public ChildProcess {
public:
    CullerProcess() : mOwnHome(std::make_unique<CullerHome>()), mShared(*mOwnHome), mRoot(mShared.Root()) {}
    CullerProcess(CullerHome& home, std::string indexName)
        : mShared(home), mRoot(home.Root()), mIndexName(std::move(indexName))
    {
    }
    ~CullerProcess() { Kill(); }

    CullerProcess(const CullerProcess&) = delete;
    CullerProcess& operator=(const CullerProcess&) = delete;

    const ScratchFolder& Root() const { return mRoot; }
    std::string IndexPath() const { return mRoot / mIndexName; }
    IndexerParams DefaultParams() const
    {
        IndexerParams params;
        params.crawlerPath = kFakeCrawlerProgram;
        params.indexPath = IndexPath();
        return params;
    }
    void SetCrawlerMode(const char* mode)
    {
        if (mode)
            setenv("WIMBREL_FAKE_CRAWLER", mode, 1);
        else
            unsetenv("WIMBREL_FAKE_CRAWLER");
    }

    // Starts culler without arguments.
    void Spawn()
    {
        char* argv[] = {const_cast<char*>(kCullerProgram.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, kCullerProgram.c_str(), nullptr, nullptr, argv, environ), 0);
        Adopt(pid);
    }

    // Launches as a launcher does; the result file's bytes, or none when the
    // process ended without one.
    std::optional<std::string> Launch(const IndexerParams& params)
    {
        CLaunchLock lock(kIndexerLaunchLockName);
        EXPECT_TRUE(lock.Acquire(kStartLimitSeconds));
        SpawnWithParams(params);
        return WaitForResult();
    }

    // Starts culler as a launcher does, without waiting for its result.
    void SpawnWith(const IndexerParams& params)
    {
        CLaunchLock lock(kIndexerLaunchLockName);
        ASSERT_TRUE(lock.Acquire(kStartLimitSeconds));
        SpawnWithParams(params);
    }

    // Writes the params file and starts culler; the launch lock is held.
    void SpawnWithParams(const IndexerParams& params)
    {
        LaunchFiles::Remove(kIndexerResultFileName);
        LaunchFiles::Write(kIndexerParamsFileName, "WimbrelIndexerParamsTemp", FormatIndexerParams(params));
        Spawn();
    }

    std::optional<std::string> WaitForResult()
    {
        std::string bytes;
        const bool seen = WaitFor(
            [&] {
                if (LaunchFiles::Read(kIndexerResultFileName, &bytes))
                    return true;
                return Reap();
            },
            kStartLimitSeconds);
        EXPECT_TRUE(seen) << "culler neither reported nor ended";
        if (LaunchFiles::Read(kIndexerResultFileName, &bytes))
            return bytes;
        return std::nullopt;
    }

    bool WaitForExit(double seconds = kStopLimitSeconds) { return ChildProcess::WaitForExit(seconds); }
    void Terminate() { Signal(SIGTERM); }
    // Kills culler and the crawlers it started.
    void Kill()
    {
        ChildProcess::Kill();
        KillProcessesListedIn(IndexPath() + "/fakecrawler.pids", "fakecrawler");
    }

    std::string Log() const { return ReadText(IndexPath() + "/WimbrelIndexer.log"); }
    // Where a culler that stopped answering waits, on standard error, when gdb
    // is there (for failures seen only on a loaded machine).
    void PrintThreadStacks() const
    {
        if (Pid() <= 0 || kill(Pid(), 0) != 0 || access("/usr/bin/gdb", X_OK) != 0)
            return;
        const std::string command = "/usr/bin/gdb -p " + std::to_string(Pid()) +
                                    " -batch -nx -ex 'thread apply all bt' >&2 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            std::cerr << "(no thread stacks)\n";
    }
    std::string TempLog() const { return ReadText(mRoot / "home/data/Wimbrel Server/WimbrelIndexer temp.log"); }
    std::string Config() const { return ReadText(IndexPath() + "/Config"); }
    // The fake crawlers started for this index, and those that have answered
    // the indexer's greeting (in start order).
    std::vector<int> CrawlerPids() const { return PidsIn("fakecrawler.pids"); }
    std::vector<int> LinkedCrawlerPids() const { return PidsIn("fakecrawler.linked"); }

private:
    std::vector<int> PidsIn(const std::string& fileName) const
    {
        std::vector<int> pids;
        std::istringstream in(ReadText(IndexPath() + "/" + fileName));
        for (int pid = 0; in >> pid;)
            pids.push_back(pid);
        return pids;
    }

    std::unique_ptr<CullerHome> mOwnHome;
    CullerHome& mShared;
    const ScratchFolder& mRoot;
    std::string mIndexName = "index.wbindex";
};

// Sends a greeting line to host:port; everything the server answered before
// it closed (or until two lines came).
inline std::string GreetServer(unsigned short port, const std::string& line, const std::string& host = "127.0.0.1")
{
    CNetConnection client;
    client.ResolveRemoteHost(host, port);
    client.Connect(10);
    client.SendData(line, 10);
    std::string answer;
    try {
        for (int i = 0; i < 2; ++i) {
            std::string received;
            client.ReceiveLine(&received, 30, 256);
            answer += received + "\n";
        }
    } catch (...) {
    }
    return answer;
}
