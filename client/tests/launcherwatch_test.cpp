// A culler that a client launched for itself ends, with its crawler, once
// that client is gone: the client (the driver program) is killed at each step
// of the launch, from the culler's start to its login and after it; nothing
// is left running, and the next launch on the same index succeeds. A culler
// whose client was killed before it read its params leaves the params of the
// next client's launch to that client's own culler.
// test-labels: process

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/tests/support/driverprocess.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/launchparams.h"
#include "foundation/settings/startersettings.h"

namespace {

const std::string kGleanerProgram = WIMBREL_BINARY_DIR "/bin/gleaner";
constexpr char kKey[] = "launcher-watch-key";
constexpr double kEndLimitSeconds = 60;

// The process ID Config of the index folder records, 0 when none.
int RecordedIndexer(const std::string& indexPath)
{
    const std::string config = ReadText(indexPath + "/Config");
    constexpr char kOpen[] = "<IndexerPID>";
    const size_t at = config.find(kOpen);
    return at == std::string::npos ? 0 : std::atoi(config.c_str() + at + sizeof kOpen - 1);
}

// The default index, which a culler that was given no params opens.
std::string DefaultIndexPath()
{
    const CFileSpec folder(CBasicFileSpec::kStdLibrary, std::string(StarterSettings::kServerFolderName), false);
    return CFileSpec(folder, std::string(StarterSettings::kDefaultIndexName), false).FullPath8bit();
}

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

// The thread of process pid that has that name; 0 when there is none.
int ThreadNamed(int pid, const std::string& name)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::string comm;
        try {
            comm = ReadBytes(task.path() / "comm");
        } catch (const std::exception&) {
            continue;
        }
        if (comm == name + "\n")
            return std::atoi(task.path().filename().c_str());
    }
    return 0;
}

// One thread of another process held stopped (traced) until Release, while
// the process's other threads go on.
class StoppedThread {
public:
    ~StoppedThread() { Release(); }
    // False when the thread cannot be traced here.
    bool Stop(int tid)
    {
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
            return false;
        mTid = tid;
        int status = 0;
        return ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && waitpid(tid, &status, __WALL) == tid;
    }
    void Release()
    {
        if (mTid > 0)
            ptrace(PTRACE_DETACH, mTid, nullptr, nullptr);
        mTid = 0;
    }

private:
    int mTid = 0;
};

class LauncherWatchTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(IndexPath()); }
    void TearDown() override
    {
        KillDriver();
        mNext.Kill();
        for (const char* name : {"culler", "gleaner"})
            for (const ListedProcess& left : HomeProcesses(Home(), name))
                kill(left.pid, SIGKILL);
    }
    std::string Home() const { return mHome.Root() / "home"; }
    std::string IndexPath() const { return mHome.Root() / "Local.wbindex"; }
    std::string Output() const { return ReadBytes(mHome.Root() / "driver.out"); }
    std::string IndexLog() const { return ReadBytes(IndexPath() + "/WimbrelIndexer.log"); }

    // Starts the driver launching the culler (the program given); it stays
    // until killed.
    void StartDriver(const std::string& culler = kCullerProgram)
    {
        mDriver = SpawnLauncher(culler, IndexPath(), "driver.out");
        ASSERT_GT(mDriver, 0);
    }
    // A driver launching culler on the index, its output in the file named.
    pid_t SpawnLauncher(const std::string& culler, const std::string& index, const std::string& output,
                        const std::string& crawler = kGleanerProgram) const
    {
        const std::vector<std::string> args{kDriverProgram, "--key",  kKey,  "--launch-indexer", culler,
                                            crawler,        index, "--until", "never", "--seconds", "600"};
        return SpawnWithOutput(args, mHome.Root() / output);
    }
    // The child of parent of that name; 0 when there is none.
    int ChildNamed(pid_t parent, const std::string& name) const
    {
        for (const ListedProcess& child : HomeProcesses(Home(), name))
            if (child.parent == parent)
                return child.pid;
        return 0;
    }
    // The next client, killed at the end of the test however it ends.
    ChildProcess& SpawnNextLauncher(const std::string& culler, const std::string& index,
                                    const std::string& crawler = kGleanerProgram)
    {
        mNext.Adopt(SpawnLauncher(culler, index, "next.out", crawler));
        return mNext;
    }
    std::string NextOutput() const { return ReadBytes(mHome.Root() / "next.out"); }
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
    ChildProcess mNext;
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

// The client is killed at a step of its launch where its culler holds the
// index, and the user's next client launches on the same index at once,
// while that culler is still ending: the next launch waits for it and ends
// logged in, instead of failing because the index is held.
TEST_F(LauncherWatchTest, ALaunchRightAfterItsClientWasKilledWaitsForTheCullerLeftEnding)
{
    const struct {
        const char* name;
        std::function<bool()> reached;
    } steps[] = {
        {"the culler opening the index", [&] { return Culler() > 0 && !LaunchFiles::Exists(kIndexerParamsFileName); }},
        {"the start reported, the client not connected",
         [&] { return IndexLog().find("query server port = ") != std::string::npos; }},
        {"the client logged in", [&] { return Output().find("logged=1") != std::string::npos; }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        std::filesystem::remove(IndexPath() + "/WimbrelIndexer.log");
        ASSERT_NO_FATAL_FAILURE(StartDriver());
        ASSERT_TRUE(WaitFor(step.reached, kEndLimitSeconds)) << Output();
        KillDriver();
        const DriverRun next = RunDriver(mHome.Root(), {"--key", kKey, "--launch-indexer", kCullerProgram,
                                                        kGleanerProgram, IndexPath(), "--until", "launched"});
        EXPECT_EQ(next.status, 0) << next.output;
        EXPECT_NE(next.output.find("launched error=0"), std::string::npos) << next.output << IndexLog();
        EXPECT_TRUE(WaitFor([&] { return NothingRuns(); }, kEndLimitSeconds)) << IndexLog();
    }
}

// The first client's culler is held between its start and its look at its
// params, and the client is killed: the launch lock is free, and the next
// client writes its own params in their place and starts its culler, held
// too. The orphan goes on first and finds the next launch's params: it
// leaves them and ends, and the next client's culler takes them and serves
// the index that client asked for (before, the orphan took them and the
// next culler, finding none, opened the default index: the launch said done
// over the wrong index).
TEST_F(LauncherWatchTest, ACullerOrphanedBeforeItReadsItsParamsLeavesTheNextLaunchsParamsToItsCuller)
{
    ScopedSubreaper subreaper;
    ASSERT_TRUE(subreaper.Set());
    HeldProgram first(mHome.Root() / "heldculler1", kCullerProgram);
    HeldProgram second(mHome.Root() / "heldculler2", kCullerProgram);
    const std::string secondIndex = mHome.Root() / "Second.wbindex";

    ASSERT_NO_FATAL_FAILURE(StartDriver(first.Script()));
    int orphan = 0;
    ASSERT_TRUE(WaitFor([&] { return (orphan = ChildNamed(mDriver, first.Name())) > 0; }, kEndLimitSeconds))
        << Output();
    ASSERT_TRUE(LaunchFiles::Exists(kIndexerParamsFileName));
    KillDriver();

    ChildProcess next;
    next.Adopt(SpawnLauncher(second.Script(), secondIndex, "next.out"));
    int nextCuller = 0;
    ASSERT_TRUE(WaitFor([&] { return (nextCuller = ChildNamed(next.Pid(), second.Name())) > 0; }, kEndLimitSeconds))
        << ReadBytes(mHome.Root() / "next.out");

    // Now a child of this process.
    first.Open();
    EXPECT_TRUE(WaitFor([&] { return waitpid(orphan, nullptr, WNOHANG) == orphan; }, kEndLimitSeconds));
    second.Open();
    EXPECT_TRUE(WaitFor([&] { return ReadBytes(mHome.Root() / "next.out").find("launched ") != std::string::npos; },
                        kEndLimitSeconds));
    const std::string output = ReadBytes(mHome.Root() / "next.out");
    EXPECT_NE(output.find("launched error=0"), std::string::npos) << output;
    EXPECT_EQ(RecordedIndexer(secondIndex), nextCuller) << ReadText(secondIndex + "/Config");
    EXPECT_FALSE(PathExists(DefaultIndexPath()));
    EXPECT_FALSE(LaunchFiles::Exists(kIndexerParamsFileName));

    next.Signal(SIGKILL);
    EXPECT_TRUE(next.WaitForExit(kEndLimitSeconds));
    EXPECT_TRUE(WaitFor([&] { return NothingRuns(); }, kEndLimitSeconds));
}

// A culler of an older client, which names no launcher in its params, is
// held at its crawler's start (before its result) while that client ends:
// the launch lock is free, and the next client writes its params and starts
// its culler, held before it reads them. The orphan's crawler goes on and the
// orphan reports its start: the next client leaves that result aside, as its
// own culler has not taken its params yet, and goes on waiting; its culler
// then takes them and serves the index asked for (before, the client took
// the orphan's result, said done over the orphan's index, and took its
// params away from its own culler, which opened the default index).
TEST_F(LauncherWatchTest, AResultWrittenBeforeTheLaunchsCullerTookItsParamsIsLeftAside)
{
    ScopedSubreaper subreaper;
    ASSERT_TRUE(subreaper.Set());
    HeldProgram orphanCrawler(mHome.Root() / "heldgleaner", kGleanerProgram);
    HeldProgram nextCuller(mHome.Root() / "heldculler", kCullerProgram);
    CullerProcess orphan(mHome, "Orphaned.wbindex");
    IndexerParams params = orphan.DefaultParams();
    params.crawlerPath = orphanCrawler.Script();
    params.localLoginKey = kKey;
    // The launch lock is let go as the launch ends here.
    ASSERT_NO_FATAL_FAILURE(orphan.SpawnWith(params));
    ASSERT_TRUE(WaitFor([&] { return ChildNamed(orphan.Pid(), orphanCrawler.Name()) > 0 || orphan.Reap(); },
                        kEndLimitSeconds));
    ASSERT_FALSE(orphan.Reap()) << orphan.Log();

    const std::string nextIndex = mHome.Root() / "Next.wbindex";
    ChildProcess& next = SpawnNextLauncher(nextCuller.Script(), nextIndex);
    int culler = 0;
    ASSERT_TRUE(WaitFor([&] { return (culler = ChildNamed(next.Pid(), nextCuller.Name())) > 0; }, kEndLimitSeconds))
        << NextOutput();

    RenamedIntoFolder renamed(LaunchFiles::FolderPath());
    ASSERT_TRUE(renamed.Watching());
    orphanCrawler.Open();
    ASSERT_TRUE(WaitFor([&] { return renamed.Seen(kIndexerResultFileName); }, kEndLimitSeconds)) << orphan.Log();
    // Taken by the next client, or left aside by it.
    EXPECT_TRUE(WaitFor([&] { return !LaunchFiles::Exists(kIndexerResultFileName); }, kEndLimitSeconds));
    EXPECT_TRUE(LaunchFiles::Exists(kIndexerParamsFileName));

    nextCuller.Open();
    EXPECT_TRUE(WaitFor([&] { return NextOutput().find("launched ") != std::string::npos; }, kEndLimitSeconds));
    const std::string output = NextOutput();
    EXPECT_NE(output.find("launched error=0"), std::string::npos) << output;
    EXPECT_EQ(RecordedIndexer(nextIndex), culler) << ReadText(nextIndex + "/Config");
    EXPECT_FALSE(PathExists(DefaultIndexPath()));

    next.Signal(SIGKILL);
    EXPECT_TRUE(next.WaitForExit(kEndLimitSeconds));
    orphan.Kill();
}

// A culler whose client is killed after the culler's last look at it, and
// before the culler reports its start (the look held off: the culler's
// watch of its launcher is stopped), while the next client launches a culler
// that takes its params (and waits for the crawler launch lock, the
// orphan's until its held crawler links): the orphan sees, as it is about
// to report, that its launcher is no longer its parent; it writes no result
// and ends, and the next client's launch ends with its own culler's result
// (before, the next client took the orphan's result as its own culler's).
TEST_F(LauncherWatchTest, ACullerWhoseClientIsGoneAsItReportsWritesNoResult)
{
    ScopedSubreaper subreaper;
    ASSERT_TRUE(subreaper.Set());
    HeldProgram orphanCrawler(mHome.Root() / "heldgleaner1", kGleanerProgram);
    HeldProgram nextCrawler(mHome.Root() / "heldgleaner2", kGleanerProgram);
    mDriver = SpawnLauncher(kCullerProgram, IndexPath(), "driver.out", orphanCrawler.Script());
    ASSERT_GT(mDriver, 0);
    int orphan = 0;
    ASSERT_TRUE(WaitFor([&] { return (orphan = Culler()) > 0 && ChildNamed(orphan, orphanCrawler.Name()) > 0; },
                        kEndLimitSeconds))
        << Output();
    int watch = 0;
    ASSERT_TRUE(WaitFor([&] { return (watch = ThreadNamed(orphan, "launcher watch")) > 0; }, kEndLimitSeconds));
    StoppedThread stopped;
    if (!stopped.Stop(watch))
        GTEST_SKIP() << "the culler's threads cannot be traced here";
    KillDriver();

    const std::string nextIndex = mHome.Root() / "Next.wbindex";
    ChildProcess& next = SpawnNextLauncher(kCullerProgram, nextIndex, nextCrawler.Script());
    int culler = 0;
    // That culler has taken its params; it waits for the crawler launch lock,
    // the orphan's until its crawler has linked.
    ASSERT_TRUE(WaitFor(
        [&] {
            return (culler = ChildNamed(next.Pid(), "culler")) > 0 && !LaunchFiles::Exists(kIndexerParamsFileName);
        },
        kEndLimitSeconds))
        << NextOutput();

    orphanCrawler.Open();
    const std::string orphanLog = IndexPath() + "/WimbrelIndexer.log";
    EXPECT_TRUE(WaitFor(
        [&] {
            return ReadBytes(orphanLog).find("before the indexer reported") != std::string::npos ||
                   NextOutput().find("launched ") != std::string::npos;
        },
        kEndLimitSeconds));
    EXPECT_EQ(NextOutput().find("launched "), std::string::npos) << NextOutput();
    stopped.Release();
    EXPECT_TRUE(WaitFor([&] { return waitpid(orphan, nullptr, WNOHANG) == orphan; }, kEndLimitSeconds));

    nextCrawler.Open();
    EXPECT_TRUE(WaitFor([&] { return NextOutput().find("launched ") != std::string::npos; }, kEndLimitSeconds));
    EXPECT_NE(NextOutput().find("launched error=0"), std::string::npos) << NextOutput();
    EXPECT_EQ(RecordedIndexer(nextIndex), culler) << ReadText(nextIndex + "/Config");
    EXPECT_FALSE(LaunchFiles::Exists(kIndexerResultFileName));

    next.Signal(SIGKILL);
    EXPECT_TRUE(next.WaitForExit(kEndLimitSeconds));
    EXPECT_TRUE(WaitFor([&] { return NothingRuns(); }, kEndLimitSeconds));
}

}  // namespace
