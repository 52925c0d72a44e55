// The culler program started as its launchers start it, with the fake crawler.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "foundation/core/exceptions.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/settings/startersettings.h"
#include "foundation/tests/support/journalhold_env.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelprotocol.h"
#include "support/cullerprocess.h"

namespace {

IndexerResult ParsedResult(const std::optional<std::string>& bytes)
{
    IndexerResult result;
    EXPECT_TRUE(bytes.has_value());
    if (bytes) {
        EXPECT_TRUE(ParseIndexerResult(*bytes, result));
    }
    return result;
}

// The first level of a class, as (what, when); (-1, -1) when there is none.
std::pair<long, long> FirstLevel(const IndexerResult& result, unsigned long classCode)
{
    for (const auto& level : result.levels)
        if (level.classCode == classCode)
            return {static_cast<long>(level.what), static_cast<long>(level.when)};
    return {-1, -1};
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t CountIn(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::string PidElement(int pid) { return "<IndexerPID>" + std::to_string(pid) + "</IndexerPID>"; }

TEST(Culler, StartsAnswersTheGreetingAndStopsOnSigterm)
{
    CullerProcess culler;
    const auto bytes = culler.Launch(culler.DefaultParams());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), kIndexerResultHeaderSize);
    const IndexerResult result = ParsedResult(bytes);
    EXPECT_TRUE(result.levels.empty());
    EXPECT_NE(result.crawlerPort, 0);
    ASSERT_NE(result.queryPort, 0);
    EXPECT_FALSE(LaunchFiles::Exists(kIndexerParamsFileName));
    EXPECT_TRUE(Has(culler.Config(), PidElement(culler.Pid())));
    ASSERT_EQ(culler.CrawlerPids().size(), 1u);

    const std::string welcome = std::string(WimbrelProtocol::greatingAnswer) + "\n3.0\n";
    struct Case {
        const char* line;
        bool accepted;
    };
    const Case cases[] = {
        {"Hello Wimbrel\n", true},     {"Hello Wimbrel\r\n", true},     {"Hello Wimbrel   \n", true},
        {" Hello Wimbrel\n", false},   {"hello wimbrel\n", false},      {"Hello Wimbrel now\n", false},
        {"Hello Gleaner\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(GreetServer(result.queryPort, c.line), c.accepted ? welcome : "");
    }

    culler.Terminate();
    ASSERT_TRUE(culler.WaitForExit());
    EXPECT_TRUE(WIFEXITED(culler.ExitStatus()));
    EXPECT_EQ(WEXITSTATUS(culler.ExitStatus()), 0);
    const std::string config = culler.Config();
    EXPECT_TRUE(Has(config, "<Config>"));
    EXPECT_FALSE(Has(config, "IndexerPID"));
    const std::string log = culler.Log();
    EXPECT_TRUE(Has(log, "Starting Indexer (pid=" + std::to_string(culler.Pid()) + ")"));
    EXPECT_TRUE(Has(log, "SIGTERM\n"));
    EXPECT_TRUE(Has(log, "Stopping Indexer\n" + std::string(71, '-') + "\n"));
    EXPECT_LT(log.find("SIGTERM"), log.rfind("Stopping Indexer"));
    // An ordinary stop is no failure.
    EXPECT_FALSE(Has(log, "error")) << log;
    // The crawler quits once its link is closed.
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(culler.CrawlerPids()[0]); }, kStopLimitSeconds));
    struct stat st;
    EXPECT_EQ(stat((culler.IndexPath() + "/Contents/PkgInfo").c_str(), &st), 0);
    EXPECT_EQ(ReadText(culler.IndexPath() + "/Contents/PkgInfo"), "WBIxWBPo");
}

TEST(Culler, FailedStartsReportTheirLevelInTheResultFile)
{
    struct Case {
        const char* what;
        const char* crawlerMode;
        bool missingParent;
        int indxWhat;
        int indxWhen;
    };
    const Case cases[] = {
        {"index folder inside a missing folder", nullptr, true, kIndxWhatNoParentFolder, kIndxWhenOpen},
        {"bad welcome", "badwelcome", false, kIndxWhatBadWelcome, kIndxWhenCrawler},
        {"crawler version 2.0", "version2", false, kIndxWhatBadVersion, kIndxWhenCrawler},
        {"crawler exits at once", "exit", false, kIndxWhatCrawlerExited, kIndxWhenCrawler},
        // A failure of the link itself gets the indexer's level on top.
        {"crawler closes the link unanswered", "hangup", false, kIndxWhatCrawlerExited, kIndxWhenCrawler},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CullerProcess culler;
        culler.SetCrawlerMode(c.crawlerMode);
        IndexerParams params = culler.DefaultParams();
        if (c.missingParent)
            params.indexPath = culler.Root() / "missing/index.wbindex";
        const IndexerResult result = ParsedResult(culler.Launch(params));
        ASSERT_FALSE(result.levels.empty());
        EXPECT_EQ(FirstLevel(result, kClassIndexer), std::make_pair(long(c.indxWhat), long(c.indxWhen)));
        ASSERT_TRUE(culler.WaitForExit());
        EXPECT_EQ(WEXITSTATUS(culler.ExitStatus()), 0);
        if (c.missingParent) {
            ASSERT_EQ(result.levels.size(), 1u);
            EXPECT_EQ(result.levels[0].err, 0);
            EXPECT_TRUE(Has(culler.TempLog(), "class=Indx, what=6, when=1, err=0"));
            EXPECT_FALSE(PathExists(culler.Root() / "missing"));
            continue;
        }
        // The launched crawler was stopped; the index is closed and marked stopped.
        const auto pids = culler.CrawlerPids();
        ASSERT_EQ(pids.size(), 1u);
        EXPECT_TRUE(ProcessGone(pids[0]));
        EXPECT_FALSE(Has(culler.Config(), "IndexerPID"));
        EXPECT_TRUE(Has(culler.Log(), "### HIERARCHICAL EXCEPTION CAUGHT ###"));
    }
}

TEST(Culler, CrawlerKilledWhileLinkedIsRelaunched)
{
    CullerProcess culler;
    const IndexerResult result = ParsedResult(culler.Launch(culler.DefaultParams()));
    ASSERT_TRUE(result.levels.empty());
    ASSERT_EQ(culler.CrawlerPids().size(), 1u);
    const int first = culler.CrawlerPids()[0];
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return culler.CrawlerPids().size() == 2; }, kStartLimitSeconds));
    ASSERT_TRUE(WaitFor([&] { return Has(culler.Log(), "crawler port = "); }, 1));
    EXPECT_TRUE(WaitFor([&] { return Has(culler.Log(), "The crawler has exited"); }, kStartLimitSeconds));
    // The indexer goes on serving, with its new crawler.
    EXPECT_FALSE(culler.Reap());
    EXPECT_EQ(GreetServer(result.queryPort, "Hello Wimbrel\n"), "Welcome to Wimbrel\n3.0\n");
    const int second = culler.CrawlerPids()[1];
    EXPECT_NE(second, first);
    EXPECT_FALSE(ProcessGone(second));
    culler.Terminate();
    ASSERT_TRUE(culler.WaitForExit());
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(second); }, kStopLimitSeconds));
}

// The crawler refuses the indexer's first connections; the indexer tries
// again until the crawler listens. Meanwhile the port the crawler published
// stays its own: another program binding it (here the test, as any program
// of the machine may be handed a free port) is refused, and the indexer
// still reaches its crawler.
TEST(Culler, CrawlerRefusingConnectionsAtFirstIsReachedLater)
{
    CullerProcess culler;
    culler.SetCrawlerMode("refuse");
    const std::string mark = culler.IndexPath() + "/fakecrawler.refusing";
    int taker = -1;
    int takeError = 0;
    std::thread other([&] {
        std::string text;
        if (!WaitFor([&] { return !(text = ReadText(mark)).empty() && text.back() == '\n'; }, kStartLimitSeconds))
            return;
        taker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str())));
        takeError = bind(taker, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    });
    const IndexerResult result = ParsedResult(culler.Launch(culler.DefaultParams()));
    other.join();
    if (taker >= 0)
        close(taker);
    ASSERT_TRUE(PathExists(mark)) << "the crawler did not refuse";
    EXPECT_EQ(takeError, EADDRINUSE) << "the crawler's port was free while it refused connections";
    EXPECT_TRUE(result.levels.empty()) << culler.Log();
    EXPECT_TRUE(Has(culler.Log(), "    connection refused, retrying\n"));
    culler.Terminate();
    EXPECT_TRUE(culler.WaitForExit());
}

TEST(Culler, IndexersRelaunchingTogetherEachGetTheirOwnCrawler)
{
    CullerHome home;
    CullerProcess first(home, "first.wbindex");
    CullerProcess second(home, "second.wbindex");
    const IndexerResult firstResult = ParsedResult(first.Launch(first.DefaultParams()));
    const IndexerResult secondResult = ParsedResult(second.Launch(second.DefaultParams()));
    ASSERT_TRUE(firstResult.levels.empty());
    ASSERT_TRUE(secondResult.levels.empty());
    EXPECT_NE(firstResult.crawlerPort, secondResult.crawlerPort);
    // A crawler is killed only once it has sent its whole answer to the
    // greeting: one dying during the greeting is a failed relaunch, which
    // ends the indexer. The first ones have answered (the launch has ended),
    // but may not have said so yet.
    for (CullerProcess* culler : {&first, &second})
        ASSERT_TRUE(WaitFor([&] { return culler->LinkedCrawlerPids() == culler->CrawlerPids(); }, kStartLimitSeconds))
            << "crawlers started: " << ::testing::PrintToString(culler->CrawlerPids())
            << ", linked: " << ::testing::PrintToString(culler->LinkedCrawlerPids());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const size_t starts = first.CrawlerPids().size();
        ASSERT_EQ(second.CrawlerPids().size(), starts);
        // Both crawlers die at once: both indexers launch again at the same time.
        kill(first.CrawlerPids().back(), SIGKILL);
        kill(second.CrawlerPids().back(), SIGKILL);
        // Each new crawler was launched by its own indexer and is linked to it.
        for (CullerProcess* culler : {&first, &second}) {
            const bool linked = WaitFor(
                [&] {
                    const std::vector<int> linked = culler->LinkedCrawlerPids();
                    return linked.size() == starts + 1 && culler->CrawlerPids().size() == starts + 1 &&
                           linked.back() == culler->CrawlerPids().back();
                },
                kStartLimitSeconds);
            if (!linked)
                culler->PrintThreadStacks();
            ASSERT_TRUE(linked) << culler->Log() << "crawlers started: "
                                << ::testing::PrintToString(culler->CrawlerPids())
                                << ", linked: " << ::testing::PrintToString(culler->LinkedCrawlerPids());
            const std::string log = culler->Log();
            EXPECT_TRUE(Has(log, "OK (pid=" + std::to_string(culler->CrawlerPids().back()) + ")")) << log;
            EXPECT_EQ(CountIn(log, "    OK\n"), starts + 1) << log;
        }
        EXPECT_FALSE(first.Reap());
        EXPECT_FALSE(second.Reap());
    }
    EXPECT_EQ(GreetServer(firstResult.queryPort, "Hello Wimbrel\n"), "Welcome to Wimbrel\n3.0\n");
    EXPECT_EQ(GreetServer(secondResult.queryPort, "Hello Wimbrel\n"), "Welcome to Wimbrel\n3.0\n");
    first.Terminate();
    second.Terminate();
    EXPECT_TRUE(first.WaitForExit());
    EXPECT_TRUE(second.WaitForExit());
    for (CullerProcess* culler : {&first, &second}) {
        const int last = culler->CrawlerPids().back();
        EXPECT_TRUE(WaitFor([&] { return ProcessGone(last); }, kStopLimitSeconds));
    }
}

// The crawler starts while the index opens: a culler whose open fails (the
// index is held by another culler) ends the crawler it launched and leaves
// the holder, its crawler and the Config file as they were.
TEST(Culler, OpenFailureEndsTheCrawlerLaunchedMeanwhile)
{
    CullerHome home;
    CullerProcess holder(home, "index.wbindex");
    CullerProcess second(home, "index.wbindex");
    const IndexerResult held = ParsedResult(holder.Launch(holder.DefaultParams()));
    ASSERT_TRUE(held.levels.empty());
    ASSERT_EQ(holder.CrawlerPids().size(), 1u);
    const int holderCrawler = holder.CrawlerPids()[0];

    const IndexerResult refused = ParsedResult(second.Launch(second.DefaultParams()));
    EXPECT_FALSE(refused.levels.empty());
    ASSERT_TRUE(second.WaitForExit());
    // Every crawler the log names but the holder's has ended (the second
    // culler's may be ended before it records itself).
    const std::string log = second.Log();
    const std::string launched = "OK (pid=";
    for (size_t at = log.find(launched); at != std::string::npos; at = log.find(launched, at + 1)) {
        const int pid = std::atoi(log.c_str() + at + launched.size());
        ASSERT_GT(pid, 0) << log;
        if (pid != holderCrawler) {
            EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }, kStopLimitSeconds)) << pid << "\n" << log;
        }
    }
    EXPECT_FALSE(ProcessGone(holderCrawler));
    EXPECT_TRUE(Has(holder.Config(), PidElement(holder.Pid())));
    EXPECT_EQ(GreetServer(held.queryPort, "Hello Wimbrel\n"), "Welcome to Wimbrel\n3.0\n");

    holder.Terminate();
    EXPECT_TRUE(holder.WaitForExit());
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(holderCrawler); }, kStopLimitSeconds));
}

// The files of the index that a running culler holds and that are no longer
// in the folder (deleted under it, so what it writes there is lost).
std::vector<std::string> HeldFilesGone(int pid, const std::string& indexPath)
{
    std::vector<std::string> gone;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(indexPath + "/Index.", 0) == 0 && Has(target, " (deleted)"))
            gone.push_back(target);
    }
    return gone;
}

// Two cullers started at once on an index not made yet: the first is held
// as it starts making the set (see journalhold.cpp), the second makes it
// meanwhile and serves it. The first, let go, ends without touching the
// set the second holds; before, it went on making its own, failed on the
// table of contents and its rollback deleted every file of the set.
struct NewIndexHold {
    const char* at;
};
void PrintTo(const NewIndexHold& hold, std::ostream* out) { *out << hold.at; }

class NewIndexTwoCullersTest : public ::testing::TestWithParam<NewIndexHold> {};

TEST_P(NewIndexTwoCullersTest, TheCullerThatMadeTheIndexKeepsItsFiles)
{
    CullerHome home;
    CullerProcess late(home, "index.wbindex");
    CullerProcess maker(home, "index.wbindex");
    const std::string gate = home.Root() / "gate";
    ASSERT_EQ(mkdir(gate.c_str(), 0700), 0);
    WriteBytes(gate + "/at", std::string(GetParam().at) + "\n");
    WriteBytes(gate + "/armed", "");
    {
        ScopedJournalHold hold(gate);
        late.SpawnWith(late.DefaultParams());
    }
    ASSERT_TRUE(WaitFor([&] { return PathExists(gate + "/held"); }, kStartLimitSeconds)) << late.Log();
    EXPECT_EQ(std::atoi(ReadText(gate + "/held").c_str()), late.Pid());

    const IndexerResult made = ParsedResult(maker.Launch(maker.DefaultParams()));
    ASSERT_TRUE(made.levels.empty()) << maker.Log();
    ASSERT_TRUE(HeldFilesGone(maker.Pid(), maker.IndexPath()).empty());

    WriteBytes(gate + "/release", "");
    ASSERT_TRUE(late.WaitForExit()) << late.Log();
    EXPECT_EQ(HeldFilesGone(maker.Pid(), maker.IndexPath()), std::vector<std::string>{}) << late.Log();
    EXPECT_TRUE(PathExists(maker.IndexPath() + "/Index.toc"));
    EXPECT_FALSE(PathExists(maker.IndexPath() + "/Index.journal"));
    EXPECT_TRUE(Has(maker.Config(), PidElement(maker.Pid())));
    EXPECT_EQ(GreetServer(made.queryPort, "Hello Wimbrel\n"), "Welcome to Wimbrel\n3.0\n");

    maker.Terminate();
    ASSERT_TRUE(maker.WaitForExit());
    // The set reopens as it was left: not taken for damaged, not made anew.
    CullerProcess next(home, "index.wbindex");
    const size_t logged = next.Log().size();
    ASSERT_TRUE(ParsedResult(next.Launch(next.DefaultParams())).levels.empty()) << next.Log();
    EXPECT_FALSE(Has(next.Log().substr(logged), "damaged")) << next.Log();
    next.Terminate();
    EXPECT_TRUE(next.WaitForExit());
}

INSTANTIATE_TEST_SUITE_P(
    HeldAt, NewIndexTwoCullersTest,
    ::testing::Values(
        // Before its journal is made: the second makes the whole set meanwhile.
        NewIndexHold{"culler create Index.journal 1"},
        // Its journal made, not yet opened: the second removes it as a
        // leftover, and the first's open of it fails.
        NewIndexHold{"culler open Index.journal 1"}),
    [](const ::testing::TestParamInfo<NewIndexHold>& info) {
        return info.index == 0 ? "BeforeItsJournalIsMade" : "WithItsJournalMadeNotYetOpened";
    });

TEST(Culler, ParamsFilePlantedAsSymbolicLinkIsRefused)
{
    CullerProcess culler;
    LaunchFiles::FolderPath();
    WriteBytes(culler.Root() / "planted", FormatIndexerParams(culler.DefaultParams()));
    ASSERT_EQ(symlink((culler.Root() / "planted").c_str(), LaunchFiles::PathOf(kIndexerParamsFileName).c_str()), 0);
    culler.Spawn();
    const IndexerResult result = ParsedResult(culler.WaitForResult());
    ASSERT_FALSE(result.levels.empty());
    EXPECT_EQ(result.levels[0].classCode, kClassFile);
    EXPECT_EQ(result.levels[0].what, 5);
    EXPECT_EQ(result.levels[0].err, ELOOP);
    ASSERT_TRUE(culler.WaitForExit());
    EXPECT_FALSE(LaunchFiles::Exists(kIndexerParamsFileName));
    EXPECT_TRUE(PathExists(culler.Root() / "planted"));
    EXPECT_FALSE(PathExists(culler.IndexPath()));
}

TEST(Culler, RuntimeFolderOfAnotherUserIsNotUsed)
{
    if (getuid() != 0)
        GTEST_SKIP() << "only root can give a folder away";
    CullerProcess culler;
    const std::string folder = LaunchFiles::FolderPath();
    WriteBytes(folder + "/" + kIndexerParamsFileName, FormatIndexerParams(culler.DefaultParams()));
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    culler.Spawn();
    ASSERT_TRUE(culler.WaitForExit());
    EXPECT_TRUE(PathExists(folder + "/" + kIndexerParamsFileName));
    EXPECT_FALSE(PathExists(folder + "/" + kIndexerResultFileName));
    EXPECT_FALSE(PathExists(culler.IndexPath()));
    // It looked for its parameters in this user's own folder, found none.
    EXPECT_NE(LaunchFiles::FolderPath(), folder);
    EXPECT_FALSE(LaunchFiles::Exists(kIndexerParamsFileName));
    ASSERT_EQ(chown(folder.c_str(), getuid(), getgid()), 0);
}

TEST(Culler, IndexLeftDamagedIsRebuilt)
{
    CullerProcess culler;
    ASSERT_TRUE(ParsedResult(culler.Launch(culler.DefaultParams())).levels.empty());
    culler.Terminate();
    ASSERT_TRUE(culler.WaitForExit());
    WriteBytes(culler.IndexPath() + "/Index.dirty", "");

    const IndexerResult result = ParsedResult(culler.Launch(culler.DefaultParams()));
    EXPECT_TRUE(result.levels.empty());
    const std::string log = culler.Log();
    EXPECT_TRUE(Has(log, "class=Wmbl, what=19"));
    EXPECT_TRUE(Has(log, "rebuilding it from its indexed locations"));
    EXPECT_FALSE(PathExists(culler.IndexPath() + "/Index.dirty"));
    culler.Terminate();
    EXPECT_TRUE(culler.WaitForExit());
}

TEST(Culler, DeleteFlagRemovesTheIndexFileSetOnly)
{
    CullerProcess culler;
    ASSERT_TRUE(ParsedResult(culler.Launch(culler.DefaultParams())).levels.empty());
    culler.Terminate();
    ASSERT_TRUE(culler.WaitForExit());
    WriteBytes(culler.IndexPath() + "/Index.words", "not an index file");

    IndexerParams params = culler.DefaultParams();
    params.deleteIndex = true;
    // Without the delete flag this set would not open.
    EXPECT_TRUE(ParsedResult(culler.Launch(params)).levels.empty());
    EXPECT_TRUE(PathExists(culler.IndexPath() + "/Config"));
    EXPECT_NE(ReadText(culler.IndexPath() + "/Index.words"), "not an index file");
    culler.Terminate();
    EXPECT_TRUE(culler.WaitForExit());
}

TEST(Culler, StarterSettingsCreatedAfterStartAreFollowed)
{
    CullerProcess culler;
    IndexerParams params = culler.DefaultParams();
    params.sourceID = 5;
    const IndexerResult result = ParsedResult(culler.Launch(params));
    ASSERT_TRUE(result.levels.empty());

    // Written by the test process: the same home, so the same settings file.
    StarterSettings settings;
    StarterSettings::Source source;
    source.mID = 5;
    source.mName = "Shared";
    source.mPath = culler.IndexPath();
    source.mAllowRemoteConnection = true;
    settings.mSources.push_back(source);
    ASSERT_TRUE(settings.WriteStarterSettings(true, false));
    EXPECT_TRUE(WaitFor([&] { return Has(culler.Log(), "remote connections on"); }, kStartLimitSeconds));

    settings.mSources[0].mAllowRemoteConnection = false;
    ASSERT_TRUE(settings.WriteStarterSettings(true, false));
    EXPECT_TRUE(WaitFor([&] { return Has(culler.Log(), "remote connections off"); }, kStartLimitSeconds));
    // The listener re-bound its port each time and still answers there.
    EXPECT_TRUE(WaitFor(
        [&] {
            try {
                return GreetServer(result.queryPort, "Hello Wimbrel\n") == "Welcome to Wimbrel\n3.0\n";
            } catch (...) {
                return false;
            }
        },
        kStartLimitSeconds));
    culler.Terminate();
    EXPECT_TRUE(culler.WaitForExit());
}

// A culler whose index is deleted ends within seconds, whether its folder was
// removed or its source taken out of the starter's settings that listed it.
TEST(Culler, ACullerOfADeletedIndexEndsWithinSeconds)
{
    // A failure guard: the culler looks every 2 s (the time taken is recorded).
    constexpr double kEndLimitSeconds = 30;
    for (const bool folderRemoved : {true, false}) {
        SCOPED_TRACE(folderRemoved ? "folder removed" : "source removed");
        CullerProcess culler;
        IndexerParams params = culler.DefaultParams();
        params.sourceID = 5;
        StarterSettings settings;
        StarterSettings::Source source;
        source.mID = 5;
        source.mName = "Deleted";
        source.mPath = culler.IndexPath();
        settings.mSources.push_back(source);
        ASSERT_TRUE(settings.WriteStarterSettings(true, false));
        ASSERT_TRUE(ParsedResult(culler.Launch(params)).levels.empty());
        // The culler follows the settings file (it has seen a change of it).
        settings.mSources[0].mAllowRemoteConnection = true;
        ASSERT_TRUE(settings.WriteStarterSettings(true, false));
        ASSERT_TRUE(WaitFor([&] { return Has(culler.Log(), "remote connections on"); }, kStartLimitSeconds));
        const auto deleted = std::chrono::steady_clock::now();
        if (folderRemoved) {
            // The culler may be writing in it meanwhile.
            ASSERT_TRUE(WaitFor(
                [&] {
                    std::error_code error;
                    std::filesystem::remove_all(culler.IndexPath(), error);
                    return !std::filesystem::exists(culler.IndexPath(), error);
                },
                kStartLimitSeconds));
        } else {
            settings.mSources.clear();
            ASSERT_TRUE(settings.WriteStarterSettings(true, false));
        }
        EXPECT_TRUE(culler.WaitForExit(kEndLimitSeconds));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - deleted).count();
        RecordProperty(folderRemoved ? "FolderRemovedSeconds" : "SourceRemovedSeconds", std::to_string(seconds));
        std::cout << (folderRemoved ? "folder removed" : "source removed") << ": ended after " << seconds << " s\n";
        if (!folderRemoved) {
            EXPECT_TRUE(Has(culler.Log(), "the index was removed from the starter's settings: quitting"));
        } else {
            // Its stop wrote nothing that would bring the folder back.
            EXPECT_FALSE(PathExists(culler.IndexPath()));
        }
    }
}

// The index folder deleted, then its crawler killed before the culler has
// looked twice (its looks are 2 s apart): the culler that takes its settings
// up again for the next crawler does not make the folder again, and ends.
TEST(Culler, ACullerWhoseCrawlerDiesAfterItsIndexIsDeletedDoesNotMakeItAgain)
{
    CullerProcess culler;
    ASSERT_TRUE(ParsedResult(culler.Launch(culler.DefaultParams())).levels.empty());
    ASSERT_EQ(culler.CrawlerPids().size(), 1u);
    const int crawler = culler.CrawlerPids()[0];
    // A file the culler writes meanwhile can fail one removal of the tree.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::error_code error;
            std::filesystem::remove_all(culler.IndexPath(), error);
            return !std::filesystem::exists(culler.IndexPath());
        },
        5));
    ASSERT_EQ(kill(crawler, SIGKILL), 0);
    EXPECT_TRUE(culler.WaitForExit(30));
    EXPECT_FALSE(PathExists(culler.IndexPath()));
}

// A culler whose client launched it for itself and was gone before the
// culler first looked at it, where orphans go to a process other than init
// (a service manager, a container's first process, here the test itself):
// its parent is that process from its start, and it ends all the same, with
// its crawler.
TEST(Culler, ACullerWhoseLauncherIsGoneBeforeItLooksEndsThoughOrphansGoToASubreaper)
{
    ScopedSubreaper subreaper;
    ASSERT_TRUE(subreaper.Set());
    CullerProcess culler;
    const std::string orphanStarter = culler.Root() / "orphanstart";
    WriteOrphanStarter(orphanStarter, kCullerProgram);
    ShellLauncher launcher(orphanStarter, false);
    ASSERT_GT(launcher.Pid(), 0);
    IndexerParams params = culler.DefaultParams();
    params.launcherPID = launcher.Pid();
    {
        CLaunchLock lock(kIndexerLaunchLockName);
        ASSERT_TRUE(lock.Acquire(kStartLimitSeconds));
        LaunchFiles::Remove(kIndexerResultFileName);
        LaunchFiles::Write(kIndexerParamsFileName, "WimbrelIndexerParamsTemp", FormatIndexerParams(params));
        const pid_t started = launcher.Go();
        ASSERT_GT(started, 0);
        culler.Adopt(started);
        launcher.Wait();
    }
    // Now a child of this process.
    EXPECT_TRUE(culler.WaitForExit()) << culler.Log();
    EXPECT_TRUE(Has(culler.Log(), "the client that launched this indexer has ended")) << culler.Log();
    for (const int crawler : culler.CrawlerPids())
        EXPECT_TRUE(WaitFor([&] { return waitpid(crawler, nullptr, WNOHANG) == crawler || ProcessGone(crawler); },
                            kStopLimitSeconds));
}

}  // namespace

// An indexer launched to update quits once it is idle and its last client has
// gone, unless its source is set to keep running or it was not launched to
// update.
TEST(Culler, LaunchedToUpdateQuitsWhenIdleAndNoClientIsLeft)
{
    struct Case {
        const char* name;
        bool updateAtLaunch;
        bool runInBackground;
        bool quits;
    };
    const Case cases[] = {
        {"update at launch", true, false, true},
        {"source runs in background", true, true, false},
        {"not launched to update", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CullerProcess culler;
        constexpr int kSourceID = 0x10007;
        StarterSettings settings;
        StarterSettings::Source source;
        source.mID = kSourceID;
        source.mName = "Updated";
        source.mPath = culler.IndexPath();
        source.mRunInBackground = c.runInBackground;
        settings.mSources.push_back(source);
        ASSERT_TRUE(settings.WriteStarterSettings(true, false));

        IndexerParams params = culler.DefaultParams();
        params.updateAtLaunch = c.updateAtLaunch;
        params.sourceID = kSourceID;
        const IndexerResult result = ParsedResult(culler.Launch(params));
        ASSERT_TRUE(result.levels.empty());
        // A client comes and goes: its session's end is when the test is made.
        EXPECT_EQ(GreetServer(result.queryPort, "Hello Wimbrel\n"),
                  std::string(WimbrelProtocol::greatingAnswer) + "\n3.0\n");
        if (c.quits) {
            EXPECT_TRUE(culler.WaitForExit()) << culler.Log();
        } else {
            EXPECT_FALSE(culler.WaitForExit(3)) << culler.Log();
            culler.Terminate();
            EXPECT_TRUE(culler.WaitForExit());
        }
    }
}
