// A culler that a client launched for itself ends, with its crawler, once
// that client is gone: the client (the driver program) is killed at each step
// of the launch, from the culler's start to its login and after it; nothing
// is left running, and the next launch on the same index succeeds.
// test-labels: process

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/tests/support/driverprocess.h"

namespace {

const std::string kGleanerProgram = WIMBREL_BINARY_DIR "/bin/gleaner";
constexpr char kKey[] = "launcher-watch-key";
constexpr double kEndLimitSeconds = 60;

// The running processes of this test's home (their HOME is its own), by name.
std::vector<ListedProcess> HomeProcesses(const std::string& home, const std::string& name)
{
    std::vector<ListedProcess> found;
    for (const ListedProcess& process : RunningProcesses()) {
        if (process.name != name)
            continue;
        // A process that ends meanwhile is no longer there to be read.
        std::string environment;
        try {
            environment = ReadBytes("/proc/" + std::to_string(process.pid) + "/environ");
        } catch (const std::exception&) {
            continue;
        }
        if (environment.find(std::string("HOME=") + home + '\0') != std::string::npos)
            found.push_back(process);
    }
    return found;
}

class LauncherWatchTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(IndexPath()); }
    void TearDown() override
    {
        KillDriver();
        for (const char* name : {"culler", "gleaner"})
            for (const ListedProcess& left : HomeProcesses(Home(), name))
                kill(left.pid, SIGKILL);
    }
    std::string Home() const { return mHome.Root() / "home"; }
    std::string IndexPath() const { return mHome.Root() / "Local.wbindex"; }
    std::string Output() const { return ReadBytes(mHome.Root() / "driver.out"); }
    std::string IndexLog() const { return ReadBytes(IndexPath() + "/WimbrelIndexer.log"); }

    // Starts the driver launching the culler; it stays until killed.
    void StartDriver()
    {
        const std::string out = mHome.Root() / "driver.out";
        const std::vector<std::string> args{kDriverProgram, "--key",  kKey,  "--launch-indexer", kCullerProgram,
                                            kGleanerProgram, IndexPath(), "--until", "never", "--seconds", "600"};
        mDriver = SpawnWithOutput(args, out);
        ASSERT_GT(mDriver, 0);
    }
    void KillDriver()
    {
        if (mDriver <= 0)
            return;
        kill(mDriver, SIGKILL);
        waitpid(mDriver, nullptr, 0);
        mDriver = -1;
    }
    int Culler() const
    {
        for (const ListedProcess& culler : HomeProcesses(Home(), "culler"))
            if (culler.parent == mDriver)
                return culler.pid;
        return 0;
    }
    bool NothingRuns() const
    {
        return HomeProcesses(Home(), "culler").empty() && HomeProcesses(Home(), "gleaner").empty();
    }

    CullerHome mHome;
    pid_t mDriver = -1;
};

TEST_F(LauncherWatchTest, ACullerEndsWithItsCrawlerWhenTheClientThatLaunchedItIsKilledAtAnyStep)
{
    // How far the launch has come, and whether the culler is held stopped
    // (SIGSTOP) while its client is killed, so that it goes on from that
    // very point without it.
    struct Step {
        const char* name;
        std::function<bool()> reached;
        bool holdCuller;
    };
    const Step steps[] = {
        {"the culler has just started", [&] { return Culler() > 0; }, true},
        {"its crawler runs, the start not yet reported",
         [&] {
             const int culler = Culler();
             for (const ListedProcess& gleaner : HomeProcesses(Home(), "gleaner"))
                 if (culler > 0 && gleaner.parent == culler)
                     return true;
             return false;
         },
         true},
        {"the start reported, the client not connected",
         [&] { return IndexLog().find("query server port = ") != std::string::npos; }, false},
        {"the client connecting, not logged in",
         [&] {
             const std::string output = Output();
             return output.find("kind=index") != std::string::npos;
         },
         false},
        {"the client logged in", [&] { return Output().find("logged=1") != std::string::npos; }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::filesystem::remove(IndexPath() + "/WimbrelIndexer.log");
        ASSERT_NO_FATAL_FAILURE(StartDriver());
        ASSERT_TRUE(WaitFor(step.reached, kEndLimitSeconds)) << Output();
        const int culler = Culler();
        ASSERT_GT(culler, 0) << Output();
        if (step.holdCuller)
            kill(culler, SIGSTOP);
        else
            kill(mDriver, SIGSTOP);  // it does nothing more before its end
        KillDriver();
        if (step.holdCuller)
            kill(culler, SIGCONT);
        EXPECT_TRUE(WaitFor([&] { return NothingRuns(); }, kEndLimitSeconds))
            << HomeProcesses(Home(), "culler").size() << " culler, " << HomeProcesses(Home(), "gleaner").size()
            << " gleaner left\n"
            << IndexLog();
        // Once its log is open the culler says why it ended: its launcher is
        // gone, or (logged in) the client that asked it to quit left first.
        if (!step.holdCuller) {
            const std::string log = IndexLog();
            EXPECT_TRUE(log.find("the client that launched this indexer has ended") != std::string::npos ||
                        log.find("the client that asked to quit on disconnect has left") != std::string::npos)
                << log;
        }
    }

    // The index is free for the next client: its launch ends logged in, and
    // its culler ends with it.
    const DriverRun next = RunDriver(mHome.Root(), {"--key", kKey, "--launch-indexer", kCullerProgram,
                                                    kGleanerProgram, IndexPath(), "--until", "launched"});
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_NE(next.output.find("launched error=0"), std::string::npos) << next.output;
    EXPECT_TRUE(WaitFor([&] { return NothingRuns(); }, kEndLimitSeconds)) << IndexLog();
}

}  // namespace
