// Local launching through the C API with real programs on 127.0.0.1: a
// culler with its gleaner through the launch files, failures reported by a
// stand-in indexer (levels, a missing program, a truncated result file), a
// local warden that gets the local login key by a private file, and both
// launched again after they were killed (connected and searched by
// themselves, nothing left running after the client).
// test-labels: process

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "indexer/tests/support/indexoffolder.h"
#include "client/tests/support/centertest.h"
#include "foundation/tests/support/scoped_env.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/launchparams.h"
#include "foundation/platform/processservices.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

const std::string kGleanerPath = WIMBREL_BINARY_DIR "/bin/gleaner";
const std::string kCullerProgramPath = WIMBREL_BINARY_DIR "/bin/culler";
const std::string kFakeIndexerProgram = WIMBREL_BINARY_DIR "/bin/fakeindexer";
const std::string kStandInCrawlerPath = WIMBREL_BINARY_DIR "/bin/fakecrawler";
constexpr char kLaunchKey[] = "local-launch-key";

struct Completion {
    int calls = 0;
    int error = -1;
    int reason = -1;
};

void Completed(WBSearchCenterRef, void* userData, WBErrorCodeValue error, WBDisconnectReasonCode reason)
{
    auto* completion = static_cast<Completion*>(userData);
    ++completion->calls;
    completion->error = error;
    completion->reason = reason;
}

class LocalIndexerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mHarness.Center()->SetLocalLoginKey(kLaunchKey);
        std::filesystem::create_directories(IndexPath());
    }
    void TearDown() override
    {
        mHarness.Release();
        KillIndexerOf(IndexPath());
    }
    std::string IndexPath() const { return mHome.Root() / "Local.wbindex"; }
    void Launch(const std::string& indexer, const std::string& crawler = kGleanerPath)
    {
        WBLaunchLocalFilesystemIndexer(mHarness.Center(), indexer.c_str(), crawler.c_str(), IndexPath().c_str(),
                                       false, Completed, &mCompletion);
    }
    bool Finished()
    {
        return mHarness.PumpUntil([&] { return mCompletion.calls > 0; });
    }
    void FakeMode(const std::string& mode) { WriteBytes(IndexPath() + "/fake-mode", mode); }
    // Writes files holding word into a folder that the index's Config names
    // as its one indexed location.
    void IndexFiles(const std::string& word, int count)
    {
        const std::string folder = mHome.Root() / "files";
        std::filesystem::create_directories(folder);
        for (int i = 0; i < count; ++i)
            std::ofstream(folder + "/file" + std::to_string(i) + ".txt") << word << " number" << i << "\n";
        IndexedLocation location;
        location.mEnabled = true;
        CUTFConverter::ConvertUTF8toUTF16(folder, location.mPath);
        CUTFConverter::ConvertUTF8toUTF16("files", location.mName);
        location.mFileTypes = kAllFileTypes;
        IndexConfig config;
        config.mSettings.mLocations = {location};
        IndexConfigFile(CFileSpec(IndexPath(), false)).Write(config, {}, false);
    }
    // The documents a search of the source finds for word, once a search
    // finds count of them; -1 when none did within the limit.
    int SearchUntil(SearchSource* source, const char* word, int count)
    {
        int found = -1;
        mHarness.PumpUntil([&] {
            WBSearchRef search = WBNewSearch(mHarness.Center(), kWBSortByRank, true);
            if (!WBSearchAddSource(search, source)) {
                WBReleaseSearch(search);
                return false;
            }
            WBSetSimpleSearchString(search, word, 1u);
            WBPerformSearch(search, 0, nullptr, nullptr, nullptr, nullptr);
            bool finished = false;
            int32_t shown = 0, error = 0;
            mHarness.PumpUntil([&] {
                WBCountMatches(search, &shown, nullptr, &finished, &error);
                return finished;
            });
            WBReleaseSearch(search);
            if (finished && error == 0)
                found = shown;
            return found == count;
        });
        return found;
    }

    WardenHome mHome;
    CenterHarness mHarness;
    Completion mCompletion;
};

}  // namespace

TEST_F(LocalIndexerTest, ARealCullerWithItsGleanerIsConnectedAsAdministrator)
{
    Launch(kCullerProgramPath);
    ASSERT_TRUE(Finished());
    EXPECT_EQ(mCompletion.error, 0);
    SearchSource* source = mHarness.Center()->LocalIndexerSource();
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return source->IsLoggedIn(); }));
    WBSourceInfos infos;
    WBGetSourceInfos(source, &infos);
    EXPECT_STREQ(infos.name, "!WBCategorySearchSource!IndexedFiles!");
    EXPECT_STREQ(infos.host, "127.0.0.1");
    EXPECT_TRUE(source->IsAdministrator()) << "logged in with the local login key";
    EXPECT_NE(infos.collection, nullptr);
    WBErrorCodeValue error = -1;
    EXPECT_TRUE(WBHasLocalFilesystemIndexerFinishedLaunching(mHarness.Center(), &error, nullptr));
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(LaunchFiles::Exists(kIndexerParamsFileName));
    EXPECT_FALSE(LaunchFiles::Exists(kIndexerResultFileName));

    // A second launch while this culler runs does nothing.
    Completion second;
    WBLaunchLocalFilesystemIndexer(mHarness.Center(), kCullerProgramPath.c_str(), kGleanerPath.c_str(),
                                   IndexPath().c_str(), false, Completed, &second);
    for (int i = 0; i < 20; ++i)
        mHarness.Pump();
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(mCompletion.calls, 1);
}

TEST_F(LocalIndexerTest, AnIndexerKilledIsLaunchedAgainConnectedAndSearchedByItself)
{
    constexpr int kFiles = 3;
    IndexFiles("relaunched", kFiles);
    Launch(kCullerProgramPath);
    ASSERT_TRUE(Finished());
    ASSERT_EQ(mCompletion.error, 0);
    SearchSource* source = mHarness.Center()->LocalIndexerSource();
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(SearchUntil(source, "relaunched", kFiles), kFiles) << "the files indexed by the first culler";
    const int first = IndexerPID(IndexPath());
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(first); }, 30))
        << "the killed culler's end";

    mCompletion = {};
    Launch(kCullerProgramPath);
    ASSERT_TRUE(Finished()) << "the second launch's completion";
    EXPECT_EQ(mCompletion.error, 0);
    EXPECT_EQ(mCompletion.calls, 1);
    EXPECT_EQ(mHarness.Center()->LocalIndexerSource(), source) << "the source of the first launch, taken again";
    EXPECT_EQ(source->GetConnectionState(), kWBConnected) << "connected when the launch reports success";
    const int second = IndexerPID(IndexPath());
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return source->IsLoggedIn() && source->IsAdministrator(); }))
        << "the login to the second culler";
    EXPECT_EQ(SearchUntil(source, "relaunched", kFiles), kFiles) << "a search of the second culler";

    // Asked to quit when this client goes: no culler outlives it.
    mHarness.Release();
    EXPECT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(second); }, 60))
        << "the second culler's end after the client's release";
}

// Killed while its pass over the files' contents is held (their names are
// indexed, what the pass read is found but not yet written), the culler
// launched again has the pass to do again: it does it by itself, without a
// client asking for its progress, and a search then finds every file.
TEST_F(LocalIndexerTest, AnIndexerKilledDuringItsPassOverContentsDoesItWhenLaunchedAgain)
{
    constexpr int kFiles = 3;
    IndexFiles("resumed", kFiles);
    {
        const ScopedEnv held("WIMBREL_FAKE_CRAWLER",
                             ("walk,hangon:" + mHome.Root() / "files/file2.txt").c_str());
        Launch(kCullerProgramPath, kStandInCrawlerPath);
        ASSERT_TRUE(Finished());
        ASSERT_EQ(mCompletion.error, 0);
    }
    SearchSource* source = mHarness.Center()->LocalIndexerSource();
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(IndexPath() + "/fakecrawler.held"); }, 60))
        << "the pass over contents held on the last file";
    ASSERT_EQ(SearchUntil(source, "resumed", kFiles - 1), kFiles - 1) << "the contents read before the held one";
    const int first = IndexerPID(IndexPath());
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    std::ifstream crawlers(IndexPath() + "/fakecrawler.pids");
    for (int crawler = 0; crawlers >> crawler;)
        kill(crawler, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(first); }, 30))
        << "the killed culler's end";

    mCompletion = {};
    Launch(kCullerProgramPath);
    ASSERT_TRUE(Finished()) << "the second launch's completion";
    ASSERT_EQ(mCompletion.error, 0);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return source->IsLoggedIn(); })) << "the login to the second culler";
    EXPECT_EQ(SearchUntil(source, "resumed", kFiles), kFiles)
        << "a search of the second culler; its log:\n" << ReadText(IndexPath() + "/WimbrelIndexer.log");
}

// Released before its login went through (the launch still going on, or
// just reported), the client asked its culler nothing yet: it ends it.
TEST_F(LocalIndexerTest, AClientReleasedBeforeItsLoginLeavesNoCullerBehind)
{
    for (const bool waitForTheLaunch : {false, true}) {
        SCOPED_TRACE(waitForTheLaunch ? "after the launch's completion" : "during the launch");
        CenterHarness harness;
        Completion completion;
        WBLaunchLocalFilesystemIndexer(harness.Center(), kCullerProgramPath.c_str(), kGleanerPath.c_str(),
                                       IndexPath().c_str(), false, Completed, &completion);
        const int pid = harness.Center()->LocalIndexerPID();
        ASSERT_GT(pid, 0);
        if (waitForTheLaunch) {
            ASSERT_TRUE(harness.PumpUntil([&] { return completion.calls > 0; })) << "the launch's completion";
            EXPECT_EQ(completion.error, 0);
        }
        harness.Release();
        EXPECT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(pid); }, 60))
            << "the culler's end after the client's release";
    }
}

TEST_F(LocalIndexerTest, FailuresOfTheLaunchAreReportedOnce)
{
    struct Case {
        const char* mode;
        std::string program;
        int error;
    };
    const Case cases[] = {
        {"levels 3 5", kFakeIndexerProgram, 1003},  // 'Indx' 5 and 'Wmbl' 3: the engine's error wins
        {"file", kFakeIndexerProgram, 999},         // neither engine nor indexer level
        {"die", kFakeIndexerProgram, 999},          // no result file at all
        {"truncated", kFakeIndexerProgram, 999},    // a result file cut short
        {"ok", WIMBREL_BINARY_DIR "/bin/no-such-indexer", 102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        FakeMode(c.mode);
        mCompletion = {};
        Launch(c.program);
        ASSERT_TRUE(Finished());
        EXPECT_EQ(mCompletion.error, c.error);
        EXPECT_EQ(mCompletion.calls, 1);
        // WBIdle goes on without trouble; nothing of the launch is left.
        for (int i = 0; i < 5; ++i)
            EXPECT_NO_THROW(mHarness.Pump());
        EXPECT_EQ(mCompletion.calls, 1);
        EXPECT_FALSE(LaunchFiles::Exists(kIndexerResultFileName));
        EXPECT_FALSE(LaunchFiles::Exists(kIndexerParamsFileName));
        EXPECT_EQ(mHarness.Center()->LocalIndexerSource(), nullptr);
    }
}

// The index's Config names a process number that a process named culler
// now has, one started after the Config was last written (the number was
// used again): it is not the index's culler, and the launch, although the
// index is marked as being rebuilt, does not wait for it.
TEST_F(LocalIndexerTest, AProcessNumberUsedAgainIsNotTakenForTheIndexsCuller)
{
    const std::string fake = mHome.Root() / "other/culler";
    std::filesystem::create_directories(mHome.Root() / "other");
    std::filesystem::copy_file("/bin/sleep", fake);
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    const pid_t other = fork();
    if (other == 0) {
        execl(fake.c_str(), "culler", "120", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(other, 0);
    std::string name;
    ASSERT_TRUE(WaitFor([&] { return CProcessServices::GetProcessServices()->GetProcessName(other, name) && name == "culler"; }, 10));
    WriteBytes(IndexPath() + "/Config", ConfigText(IndexConfig(), {}, true, other));
    // Last written a minute before that process started.
    const timespec written[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (IndexPath() + "/Config").c_str(), written, 0), 0);
    WriteBytes(IndexPath() + "/IndexRebuilding", "the index was found damaged; it is being rebuilt\n");
    Launch(kCullerProgramPath);
    const bool finished = mHarness.PumpUntil([&] { return mCompletion.calls > 0; });
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    ASSERT_TRUE(finished) << "the launch waited for the process that took the number";
    EXPECT_EQ(mCompletion.error, 0);
    EXPECT_NE(IndexerPID(IndexPath()), other);
}

TEST_F(LocalIndexerTest, AnAbortedLaunchKillsTheIndexerAndCallsNothing)
{
    FakeMode("hang");
    Launch(kFakeIndexerProgram);
    int pid = 0;
    ASSERT_TRUE(mHarness.PumpUntil([&] { return (pid = IndexerPID(IndexPath())) > 0; }));
    WBAbortLocalFilesystemIndexer(mHarness.Center());
    EXPECT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(pid); }, 30));
    for (int i = 0; i < 5; ++i)
        mHarness.Pump();
    EXPECT_EQ(mCompletion.calls, 0);
    EXPECT_TRUE(WBHasLocalFilesystemIndexerFinishedLaunching(mHarness.Center(), nullptr, nullptr));
}

// An indexer that never reports its start does not hold the launch files for
// ever: after the result wait the launch stops it and fails once, in
// words, and another launcher of the user takes the files at once.
TEST_F(LocalIndexerTest, AnIndexerThatNeverReportsIsStoppedAndLetsTheLaunchFilesGo)
{
    FakeMode("hang");
    Launch(kFakeIndexerProgram);
    int pid = 0;
    ASSERT_TRUE(mHarness.PumpUntil([&] { return (pid = IndexerPID(IndexPath())) > 0; }));
    {
        CLaunchLock other(kIndexerLaunchLockName);
        EXPECT_FALSE(other.Acquire(0)) << "the launch holds the launch files";
    }
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mCompletion.calls > 0; }, kLocalLaunchResultWaitSeconds + 60))
        << "the launch still waits for its indexer";
    EXPECT_EQ(mCompletion.error, kLaunchErrorOther);
    const char* reason = "";
    WBGetLocalFilesystemIndexerFailure(mHarness.Center(), &reason, nullptr);
    EXPECT_NE(std::string(reason).find("did not report its start"), std::string::npos) << reason;
    EXPECT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(pid); }, 30));
    CLaunchLock other(kIndexerLaunchLockName);
    EXPECT_TRUE(other.Acquire(0)) << "the launch files are still held";
    EXPECT_FALSE(LaunchFiles::Exists(kIndexerParamsFileName));
    for (int i = 0; i < 5; ++i)
        mHarness.Pump();
    EXPECT_EQ(mCompletion.calls, 1);
    EXPECT_FALSE(WBIsLocalFilesystemIndexerRunning(mHarness.Center()));
}

namespace {

// The warden settings of the local starter tests: an ephemeral port, no
// start-up item, the test users and one stopped index.
void WriteLocalStarterSettings(const WardenHome& home)
{
    StarterSettings settings;
    settings.mName = "Local Starter";
    settings.mStarterPortRangeFirst = settings.mStarterPortRangeLast = 0;
    settings.mDisableLaunchAtStartup = true;
    StarterSettings::Source docs;
    docs.mID = 1;
    docs.mName = "Docs";
    docs.mPath = home.Root() / "Docs.wbindex";
    settings.mSources = {docs};
    settings.mHighestSrcID = 1;
    WriteUsers(home, settings);
}

// How a warden comes to quit.
enum class WardenQuit { kOrphaned, kAskedByAClient };

class LocalStarterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteLocalStarterSettings(mHome);
        mHarness.Center()->SetLocalLoginKey(kLaunchKey);
    }
    void TearDown() override
    {
        // The launched warden while it is still that one: the release may
        // have reaped it, and its number be another process's by now.
        const int launched = mHarness.Center() ? mHarness.Center()->StarterLaunch().pid : 0;
        const unsigned long long started = launched > 0 ? ProcessStartTicks(launched) : 0;
        mHarness.Release();
        KillIndexerOf(mHome.Root() / "Docs.wbindex");
        if (started != 0 && KillRecordedProcess(launched, "warden", -1, started))
            waitpid(launched, nullptr, 0);
    }
    bool Finished()
    {
        return mHarness.PumpUntil([&] { return mCompletion.calls > 0; });
    }
    // Launches the local warden with its index, found half rebuilt, and has
    // the warden quit so while the rebuild goes on.
    void QuitWhileTheIndexRebuilds(WardenQuit how);

    WardenHome mHome;
    CenterHarness mHarness;
    Completion mCompletion;
};

}  // namespace

TEST_F(LocalStarterTest, ALaunchedWardenGetsTheKeyByFileAndLaunchesTheStoppedIndexOnce)
{
    WBLaunchLocalStarter(mHarness.Center(), kWardenProgram.c_str(), false, Completed, &mCompletion);
    const int pid = mHarness.Center()->StarterLaunch().pid;
    ASSERT_GT(pid, 0);
    const std::string keyFile = LaunchFiles::PathOf(mHarness.Center()->StarterLaunch().keyFile);
    struct stat status {};
    ASSERT_EQ(stat(keyFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Read once the child runs warden (before its exec it shows the test's).
    std::string commandLine;
    WaitFor(
        [&] {
            commandLine = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
            std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
            return commandLine.find("-quitorphan") != std::string::npos;
        },
        kWardenStartLimit);
    EXPECT_EQ(commandLine.find(kLaunchKey), std::string::npos) << commandLine;
    EXPECT_NE(commandLine.find("-localloginkey @"), std::string::npos) << commandLine;

    ASSERT_TRUE(Finished()) << ReadText(mHome.LogPath());
    EXPECT_EQ(mCompletion.error, 0);
    EXPECT_NE(stat(keyFile.c_str(), &status), 0) << "the key file is gone once the launch has ended";
    SearchSource* starter = mHarness.Center()->LocalStarterSource();
    ASSERT_NE(starter, nullptr);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return WBGetLocalStarter(mHarness.Center()) != nullptr; }));
    EXPECT_TRUE(starter->IsAdministrator()) << "logged in with the local login key";

    // The stopped index is launched (once) and reached.
    ASSERT_NE(WaitForAdministeredIndex(mHarness, starter, 1), nullptr) << ReadText(mHome.LogPath());
    const std::string log = ReadText(mHome.LogPath());
    size_t launches = 0;
    for (size_t at = log.find("Launching indexer"); at != std::string::npos; at = log.find("Launching indexer", at + 1))
        ++launches;
    EXPECT_EQ(launches, 1u) << log;
}

// A warden writes its settings again as it goes (an index launched): a
// connection to it under way when the file changes is kept, not dropped and
// made anew (a warden that quits when orphaned would quit meanwhile).
TEST_F(LocalStarterTest, ItsSettingsChangingWhileTheClientLogsInLeaveTheConnectionBe)
{
    const std::string settings = mHome.SettingsPath();
    // Joined on every way out of the test.
    struct Toucher {
        std::atomic<bool> stop{false};
        std::thread thread;
        void Join()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
        ~Toucher() { Join(); }
    } toucher;
    toucher.thread = std::thread([&] {
        // Every change of time is a change of the file for the client.
        for (long tick = 1; !toucher.stop.load(); ++tick) {
            const timespec times[2] = {{tick, 0}, {tick, 0}};
            utimensat(AT_FDCWD, settings.c_str(), times, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    WBLaunchLocalStarter(mHarness.Center(), kWardenProgram.c_str(), false, Completed, &mCompletion);
    const bool finished = Finished();
    toucher.Join();
    ASSERT_TRUE(finished) << mHome.Log();
    EXPECT_EQ(mCompletion.error, 0) << mHome.Log();
    const std::string log = mHome.Log();
    size_t connections = 0;
    for (size_t at = log.find("client connected"); at != std::string::npos; at = log.find("client connected", at + 1))
        ++connections;
    EXPECT_EQ(connections, 1u) << log;
}

// A warden killed (its source disconnected by the peer) and launched again:
// the launch ends only once the new warden is connected, the key file lives
// until then, and the client logs in to it by itself.
TEST_F(LocalStarterTest, AWardenKilledIsLaunchedAgainAndLoggedInToByItself)
{
    WBLaunchLocalStarter(mHarness.Center(), kWardenProgram.c_str(), false, Completed, &mCompletion);
    ASSERT_TRUE(Finished()) << ReadText(mHome.LogPath());
    ASSERT_EQ(mCompletion.error, 0);
    SearchSource* starter = mHarness.Center()->LocalStarterSource();
    ASSERT_NE(starter, nullptr);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return WBGetLocalStarter(mHarness.Center()) != nullptr; }));
    const int first = mHarness.Center()->StarterLaunch().pid;
    ASSERT_GT(first, 0);
    // Killed once its index runs and is reached: the index's culler, which
    // outlives it, is then recorded with its port for the next warden (the
    // next test kills one while it launches).
    ASSERT_NE(WaitForAdministeredIndex(mHarness, starter, 1), nullptr) << ReadText(mHome.LogPath());
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // An idle connection learns of its end when it is next used: its status
    // is asked for every half second, as an application does.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        if (starter->GetConnectionState() == kWBConnected &&
            std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(500)) {
            WBUpdateSourceStatus(starter);
            asked = std::chrono::steady_clock::now();
        }
        return starter->GetDisconnectReason(false) == kWBReasonByPeer;
    }))
        << "the end of the connection to the killed warden";
    // Its sockets close before it has ended: until then it is still the
    // running starter its settings name.
    ASSERT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(first); },
                        kWardenStopLimit));

    mCompletion = {};
    WBLaunchLocalStarter(mHarness.Center(), kWardenProgram.c_str(), false, Completed, &mCompletion);
    const int second = mHarness.Center()->StarterLaunch().pid;
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    const std::string keyFile = LaunchFiles::PathOf(mHarness.Center()->StarterLaunch().keyFile);
    for (int i = 0; i < 5 && mCompletion.calls == 0; ++i)
        mHarness.Pump();
    if (mCompletion.calls == 0) {
        struct stat status {};
        EXPECT_EQ(stat(keyFile.c_str(), &status), 0) << "the key file lives while the launch goes on";
    }
    ASSERT_TRUE(Finished()) << ReadText(mHome.LogPath());
    EXPECT_EQ(mCompletion.error, 0);
    EXPECT_EQ(mCompletion.calls, 1);
    SearchSource* relaunched = mHarness.Center()->LocalStarterSource();
    ASSERT_NE(relaunched, nullptr);
    EXPECT_EQ(relaunched->GetConnectionState(), kWBConnected) << "connected when the launch reports success";
    ASSERT_TRUE(mHarness.PumpUntil([&] { return WBGetLocalStarter(mHarness.Center()) != nullptr; }))
        << "the login to the new warden with the local key; its log:\n" << ReadText(mHome.LogPath());
    EXPECT_TRUE(CProcessServices::GetProcessServices()->IsProcessRunning(second));
    EXPECT_EQ(ReadText(mHome.LogPath()).find("No such file"), std::string::npos) << ReadText(mHome.LogPath());

    // Its index is reached again, and neither the warden nor the culler it
    // took over outlives the client (the indexes a starter runs are its own,
    // as after a first launch).
    SearchSource* index = WaitForAdministeredIndex(mHarness, relaunched, 1);
    ASSERT_NE(index, nullptr) << ReadText(mHome.LogPath());
    const int culler = IndexerPID(mHome.Root() / "Docs.wbindex");
    ASSERT_GT(culler, 0);
    mHarness.Release();
    EXPECT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(second); },
                        kWardenStopLimit))
        << "the second warden's end after the client's release";
    EXPECT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(culler); },
                        kWardenStopLimit))
        << "the end of the culler it took over; its log:\n"
        << ReadText(mHome.LogPath());
}

// A warden that quits leaves an index it launched that rebuilds to end its
// rebuild, whether it quits when orphaned or at a client's Quit: the culler
// quits once the rebuild has ended, and the index is whole. The warden and
// culler run from a folder where the crawler is the stand-in, its extraction
// held on one file until the index folder holds its release mark.
void LocalStarterTest::QuitWhileTheIndexRebuilds(WardenQuit how)
{
    const std::string docs = mHome.Root() / "docs";
    std::filesystem::create_directories(docs);
    for (int i = 0; i < 8; ++i)
        WriteBytes(docs + "/f" + std::to_string(i) + ".txt", "godwit " + std::to_string(i) + "\n");
    const std::string index = mHome.Root() / "Docs.wbindex";
    WriteIndexOfFolder(index, docs);
    // An earlier culler left the index half rebuilt.
    WriteBytes(index + "/IndexRebuilding", "the index was found damaged; it is being rebuilt\n");
    const std::string bin = mHome.Root() / "bin";
    std::filesystem::create_directories(bin);
    ASSERT_EQ(symlink(kWardenProgram.c_str(), (bin + "/warden").c_str()), 0);
    ASSERT_EQ(symlink(kCullerProgramPath.c_str(), (bin + "/culler").c_str()), 0);
    ASSERT_EQ(symlink(WIMBREL_BINARY_DIR "/bin/fakecrawler", (bin + "/gleaner").c_str()), 0);
    const ScopedEnv crawler("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + docs + "/f3.txt").c_str());

    WBLaunchLocalStarter(mHarness.Center(), (bin + "/warden").c_str(), false, Completed, &mCompletion);
    ASSERT_TRUE(Finished()) << ReadText(mHome.LogPath());
    ASSERT_EQ(mCompletion.error, 0);
    const int warden = mHarness.Center()->StarterLaunch().pid;
    SearchSource* starter = mHarness.Center()->LocalStarterSource();
    ASSERT_NE(starter, nullptr);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return WBGetLocalStarter(mHarness.Center()) != nullptr; }));
    ASSERT_NE(WaitForAdministeredIndex(mHarness, starter, 1), nullptr) << ReadText(mHome.LogPath());
    const int culler = IndexerPID(index);
    ASSERT_GT(culler, 0);
    const std::string log = index + "/WimbrelIndexer.log";
    ASSERT_TRUE(WaitFor([&] { return ReadText(log).find("the index is being rebuilt") != std::string::npos; },
                        kWardenStartLimit))
        << ReadText(log);

    // The warden quits (the starter alone told to quit, or its last client
    // gone); the culler stays.
    if (how == WardenQuit::kAskedByAClient)
        WBQuitSource(starter, false, false);
    else
        mHarness.Release();
    auto wardenGone = [&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(warden); };
    ASSERT_TRUE(how == WardenQuit::kAskedByAClient ? mHarness.PumpUntil(wardenGone)
                                                   : WaitFor(wardenGone, kWardenStopLimit))
        << ReadText(mHome.LogPath());
    EXPECT_NE(ReadText(mHome.LogPath()).find("rebuilds its index: it quits once the rebuild has ended"),
              std::string::npos)
        << ReadText(mHome.LogPath());
    ASSERT_TRUE(WaitFor([&] { return ReadText(log).find("quitting once the rebuild has ended") != std::string::npos; },
                        kWardenStopLimit))
        << ReadText(log);
    EXPECT_TRUE(CProcessServices::GetProcessServices()->IsProcessRunning(culler)) << "the culler stays";

    // The rebuild let go on, it ends, and the culler with it.
    WriteBytes(index + "/fakecrawler.release", "");
    EXPECT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(culler); },
                        kWardenStopLimit))
        << ReadText(log);
    EXPECT_NE(ReadText(log).find("the rebuild has ended; quitting as asked"), std::string::npos) << ReadText(log);
    EXPECT_FALSE(std::filesystem::exists(index + "/IndexRebuilding")) << "the index is whole";
}

TEST_F(LocalStarterTest, AWardenQuittingOrphanedLetsARebuildingIndexEndItsRebuild)
{
    QuitWhileTheIndexRebuilds(WardenQuit::kOrphaned);
}

TEST_F(LocalStarterTest, AWardenQuitByAClientLetsARebuildingIndexEndItsRebuild)
{
    QuitWhileTheIndexRebuilds(WardenQuit::kAskedByAClient);
}

// A warden killed while it launches its index: the culler, whose port no
// warden knows, ends by itself, and the next warden launches the index.
TEST_F(LocalStarterTest, AWardenKilledWhileItLaunchesTheIndexLeavesNoUnreachableCuller)
{
    WBLaunchLocalStarter(mHarness.Center(), kWardenProgram.c_str(), false, Completed, &mCompletion);
    const int first = mHarness.Center()->StarterLaunch().pid;
    ASSERT_GT(first, 0);
    // The culler is held still as soon as it is launched, and the warden
    // killed: the launch cannot have ended.
    int culler = 0;
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        const std::string log = ReadText(mHome.LogPath());
        const size_t at = log.find("Launching indexer");
        const size_t pid = at == std::string::npos ? at : log.find("pid=", at);
        if (pid == std::string::npos || log.find('\n', pid) == std::string::npos)
            return false;
        culler = std::atoi(log.c_str() + pid + 4);
        return true;
    })) << ReadText(mHome.LogPath());
    ASSERT_GT(culler, 0);
    ASSERT_EQ(kill(culler, SIGSTOP), 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(first); },
                        kWardenStopLimit));
    StarterSettings left = mHome.Settings();
    const StarterSettings::Source* docs = left.SearchSourceWithID(1);
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->mPort, 0) << "no port recorded";
    ASSERT_EQ(kill(culler, SIGCONT), 0);
    EXPECT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(culler); },
                        kWardenStopLimit))
        << "the culler no warden can reach ends";
    const std::string logs = ReadText(mHome.Root() / "home/data/Wimbrel Server/WimbrelIndexer temp.log") +
                             ReadText(mHome.Root() / "Docs.wbindex/WimbrelIndexer.log");
    EXPECT_NE(logs.find("the starter that launched this indexer ended before recording its port"), std::string::npos)
        << logs;

    // The first launch ends one way or the other, and the connection to the
    // killed warden, if it was made, is seen gone.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(mHarness.PumpUntil([&] {
        SearchSource* starter = mHarness.Center()->LocalStarterSource();
        if (starter && starter->GetConnectionState() == kWBConnected &&
            std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(500)) {
            WBUpdateSourceStatus(starter);
            asked = std::chrono::steady_clock::now();
        }
        return mCompletion.calls > 0 && (!starter || starter->GetConnectionState() != kWBConnected);
    })) << "the first launch's end";

    // The next warden launches the index and the client reaches it.
    mCompletion = {};
    WBLaunchLocalStarter(mHarness.Center(), kWardenProgram.c_str(), false, Completed, &mCompletion);
    ASSERT_TRUE(Finished()) << ReadText(mHome.LogPath());
    EXPECT_EQ(mCompletion.error, 0);
    SearchSource* relaunched = mHarness.Center()->LocalStarterSource();
    ASSERT_NE(relaunched, nullptr);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return WBGetLocalStarter(mHarness.Center()) != nullptr; }))
        << ReadText(mHome.LogPath());
    EXPECT_NE(WaitForAdministeredIndex(mHarness, relaunched, 1), nullptr) << ReadText(mHome.LogPath());
}

TEST_F(LocalStarterTest, ARunningWardenIsAttachedToWithoutAnotherProcess)
{
    WardenProcess warden(mHome);
    ASSERT_NE(warden.StartListening({}), 0) << warden.Errors();
    ASSERT_TRUE(WaitFor([&] { return mHome.Settings().mStarterPID == warden.Pid(); }, kWardenStartLimit));

    WBLaunchLocalStarter(mHarness.Center(), kWardenProgram.c_str(), false, Completed, &mCompletion);
    EXPECT_EQ(mHarness.Center()->StarterLaunch().pid, 0) << "no process is started";
    EXPECT_TRUE(mHarness.Center()->StarterLaunch().attached);
    ASSERT_TRUE(Finished());
    EXPECT_EQ(mCompletion.error, 0);
    ASSERT_NE(mHarness.Center()->LocalStarterSource(), nullptr);
    EXPECT_EQ(mHarness.Center()->LocalStarterSource()->GetPort(), mHome.Settings().mStarterCurrentPort);
}

// A warden launched while another one starts on the same settings (a start
// at login racing the client) refuses once that one has recorded itself:
// the launch goes on with that warden, logged in to by the key it keeps for
// this user's clients, and succeeds. The order is forced: the other warden,
// listening and holding the settings lock, is held before it records itself
// (at its key file for this user's clients) until the launched warden waits
// for the lock. The lock is held throughout: a moment without it would let
// the launched warden start, and rightly.
TEST_F(LocalStarterTest, AWardenLaunchedBesideOneStartingOnTheSameSettingsLeavesTheLaunchToThatOne)
{
    const std::string lockPath = mHome.SettingsLockPath();
    const std::string gate = mHome.Root() / "gate";
    ASSERT_EQ(mkdir(gate.c_str(), 0700), 0);
    WriteBytes(gate + "/at", "warden create WimbrelRunningStarterKey-* 1\n");
    WriteBytes(gate + "/armed", "");
    WardenProcess other(mHome);
    const unsigned short port = other.StartListeningHeld(gate);
    ASSERT_NE(port, 0) << other.Errors();
    ASSERT_TRUE(WaitFor([&] { return PathExists(gate + "/held") || !other.Running(); }, kWardenStartLimit));
    ASSERT_TRUE(PathExists(gate + "/held")) << "the other warden went on unheld: " << other.Errors();
    EXPECT_EQ(mHome.Settings().mStarterPID, 0) << "the other warden recorded itself before its hold";

    WBLaunchLocalStarter(mHarness.Center(), kWardenProgram.c_str(), false, Completed, &mCompletion);
    const int launched = mHarness.Center()->StarterLaunch().pid;
    ASSERT_GT(launched, 0);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return ProcessHasOpen(launched, lockPath); }, kWardenStartLimit));
    WriteBytes(gate + "/release", "");
    // The client learns of the other warden's record and of the end of its
    // own at once.
    ASSERT_TRUE(WaitFor([&] { return !CProcessServices::GetProcessServices()->IsProcessRunning(launched); },
                        kWardenStartLimit))
        << mHome.Log();

    ASSERT_TRUE(Finished()) << mHome.Log();
    EXPECT_EQ(mCompletion.error, 0);
    SearchSource* starter = mHarness.Center()->LocalStarterSource();
    ASSERT_NE(starter, nullptr);
    EXPECT_EQ(starter->GetPort(), port);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return WBGetLocalStarter(mHarness.Center()) != nullptr; }))
        << mHome.Log();
    EXPECT_TRUE(starter->IsAdministrator());
    EXPECT_TRUE(other.Running());
    EXPECT_EQ(mHome.Settings().mStarterPID, other.Pid());
}

// Something holds the settings' lock and no starter is recorded there (a
// warden stuck before recording itself): the warden launched refuses to start
// beside it, and the one started again after its end would too. The client
// starts none while the lock stays held, and starts it once the lock is free.
TEST_F(LocalStarterTest, AWardenEndedBesideAHeldSettingsLockIsStartedAgainOnceTheLockIsFree)
{
    const std::string lockPath = mHome.SettingsLockPath();
    std::filesystem::create_directories(std::filesystem::path(lockPath).parent_path());
    int held = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    struct Closer {
        int& fd;
        ~Closer()
        {
            if (fd >= 0)
                close(fd);
        }
    } closer{held};

    WBLaunchLocalStarter(mHarness.Center(), kWardenProgram.c_str(), false, Completed, &mCompletion);
    const int first = mHarness.Center()->StarterLaunch().pid;
    ASSERT_GT(first, 0);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mCompletion.calls > 0; }, kWardenStartLimit)) << mHome.Log();
    EXPECT_EQ(mCompletion.error, kLaunchErrorStarterEnded);
    const LocalStarterLaunch& launch = mHarness.Center()->StarterLaunch();
    ASSERT_TRUE(launch.relaunchDue);

    // Pumped on past the time it was due: no warden is started.
    auto steady = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    const double due = launch.relaunchAt;
    mHarness.PumpUntil([&] { return steady() > due + 1; });
    EXPECT_EQ(launch.pid, 0) << "a warden started again while the lock stays held";
    EXPECT_FALSE(launch.pending);
    EXPECT_EQ(mCompletion.calls, 1);

    close(held);
    held = -1;
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mCompletion.calls > 1; }, kWardenStartLimit)) << mHome.Log();
    EXPECT_EQ(mCompletion.error, 0);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return WBGetLocalStarter(mHarness.Center()) != nullptr; })) << mHome.Log();
    EXPECT_EQ(mHome.Settings().mStarterPID, launch.pid);
}

// A warden that hangs as it starts: flock(1) by the name warden holding the
// settings' lock; its process group is killed at the end of the scope.
class HungWarden {
public:
    explicit HungWarden(WardenHome& home) : mLockPath(home.SettingsLockPath())
    {
        std::filesystem::create_directories(std::filesystem::path(mLockPath).parent_path());
        const std::string program = home.Root() / "warden";
        std::filesystem::copy_file("/usr/bin/flock", program);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-o"),
                        const_cast<char*>(mLockPath.c_str()), const_cast<char*>("sleep"), const_cast<char*>("300"),
                        nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawn(&mGroup, program.c_str(), nullptr, &attributes, argv, environ) != 0)
            mGroup = 0;
        posix_spawnattr_destroy(&attributes);
    }
    ~HungWarden() { End(); }
    void End()
    {
        if (mGroup <= 0)
            return;
        kill(-mGroup, SIGKILL);
        waitpid(mGroup, nullptr, 0);
        mGroup = 0;
    }
    // Started, and holding the lock.
    bool Holds() const
    {
        return mGroup > 0 && WaitFor(
                                 [&] {
                                     const int probe = open(mLockPath.c_str(), O_RDWR | O_CLOEXEC);
                                     const bool taken = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0;
                                     if (probe >= 0)
                                         close(probe);
                                     return taken;
                                 },
                                 kWardenStartLimit);
    }

private:
    std::string mLockPath;
    pid_t mGroup = 0;
};

// A warden that hangs as it starts holds the settings' lock: the warden the
// user's launch started gives up beside it, and the launch does not end with
// it but waits, as the relaunches do, and goes on with the warden that serves
// the settings once it answers (here one started as the hung one ends): its
// one completion is that success.
TEST_F(LocalStarterTest, AUsersLaunchBesideAWardenStartingOnTheSettingsAttachesToItOnceItAnswers)
{
    const std::string lockPath = mHome.SettingsLockPath();
    HungWarden hung(mHome);
    ASSERT_TRUE(hung.Holds());

    WBLaunchLocalStarter(mHarness.Center(), kWardenProgram.c_str(), false, Completed, &mCompletion);
    const int first = mHarness.Center()->StarterLaunch().pid;
    ASSERT_GT(first, 0);
    // Seen ended by the launch.
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mHarness.Center()->StarterLaunch().pid != first; }, kWardenStartLimit));
    EXPECT_EQ(mCompletion.calls, 0) << "the launch ended with the warden it started, error " << mCompletion.error;

    // Another warden waits for the lock; the hung one ends, and it starts.
    WardenProcess other(mHome);
    other.Start({"-port", "0", "-autostart", "0"});
    ASSERT_TRUE(WaitFor([&] { return ProcessHasOpen(other.Pid(), lockPath); }, kWardenStartLimit));
    hung.End();
    ASSERT_TRUE(WaitFor([&] { return mHome.Settings().mStarterPID == other.Pid(); }, kWardenStartLimit))
        << other.Errors();

    ASSERT_TRUE(Finished()) << mHome.Log();
    EXPECT_EQ(mCompletion.calls, 1);
    EXPECT_EQ(mCompletion.error, 0);
    SearchSource* starter = mHarness.Center()->LocalStarterSource();
    ASSERT_NE(starter, nullptr);
    EXPECT_EQ(starter->GetPort(), mHome.Settings().mStarterCurrentPort);
    EXPECT_TRUE(mHarness.Center()->StarterLaunch().attached);
}

// The same with a warden that stays hung: the launch waits for it a while,
// then ends with the error of a warden that ended, once; no warden is
// started while the lock stays held.
TEST_F(LocalStarterTest, AUsersLaunchBesideAWardenThatStaysHungEndsWithAnError)
{
    HungWarden hung(mHome);
    ASSERT_TRUE(hung.Holds());

    WBLaunchLocalStarter(mHarness.Center(), kWardenProgram.c_str(), false, Completed, &mCompletion);
    const LocalStarterLaunch& launch = mHarness.Center()->StarterLaunch();
    const int first = launch.pid;
    ASSERT_GT(first, 0);
    ASSERT_TRUE(mHarness.PumpUntil([&] { return launch.awaitingHolder; }, kWardenStartLimit)) << mHome.Log();
    ASSERT_TRUE(mHarness.PumpUntil([&] { return mCompletion.calls > 0; }, kWardenStartLimit + 60)) << mHome.Log();
    EXPECT_EQ(mCompletion.calls, 1);
    EXPECT_EQ(mCompletion.error, kLaunchErrorStarterEnded);
    EXPECT_FALSE(launch.awaitingHolder);
    EXPECT_TRUE(launch.relaunchDue);
    EXPECT_EQ(launch.pid, 0) << "a warden started while the lock stays held";
}

TEST_F(LocalStarterTest, AMissingStarterProgramIs102)
{
    WBLaunchLocalStarter(mHarness.Center(), (mHome.Root() / "no-warden").c_str(), false, Completed, &mCompletion);
    ASSERT_TRUE(Finished());
    EXPECT_EQ(mCompletion.error, 102);
    WBErrorCodeValue error = 0;
    EXPECT_TRUE(WBHasLocalStarterFinishedLaunching(mHarness.Center(), &error, nullptr));
    EXPECT_EQ(error, 102);
    EXPECT_TRUE(mHarness.Center()->StarterLaunch().keyFile.empty());
}
