// test-labels: tsan
// culler with the real gleaner: the launch, the link, the relaunch of a
// crawler that died and the stop, as the culler tests run them with the
// fake crawler.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crawler/crawler.h"
#include "foundation/net/crawlerlink.h"
#include "indexer/tests/support/cullerprocess.h"

namespace {

const std::string kGleanerProgram = WIMBREL_BINARY_DIR "/bin/gleaner";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The running children of a process that bear this name, from /proc.
std::vector<int> ChildrenNamed(int parent, const std::string& name)
{
    std::vector<int> children;
    DIR* proc = opendir("/proc");
    if (!proc)
        return children;
    while (dirent* entry = readdir(proc)) {
        const int pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ..."; comm may hold blanks, so parse after ')'.
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == name && state != "Z")
            children.push_back(pid);
    }
    closedir(proc);
    return children;
}

std::vector<int> GleanerChildren(int parent) { return ChildrenNamed(parent, "gleaner"); }

bool IsZombie(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
}

class CullerWithGleanerTest : public ::testing::Test {
protected:
    IndexerResult Launch()
    {
        IndexerParams params = culler.DefaultParams();
        params.crawlerPath = kGleanerProgram;
        const auto bytes = culler.Launch(params);
        IndexerResult result;
        EXPECT_TRUE(bytes && ParseIndexerResult(*bytes, result));
        return result;
    }
    std::string CrawlerLog() const { return ReadText(culler.IndexPath() + "/WimbrelCrawler.log"); }

    CullerProcess culler;
};

TEST_F(CullerWithGleanerTest, LaunchesLinksAndStopsTheCrawler)
{
    const IndexerResult result = Launch();
    ASSERT_TRUE(result.levels.empty());
    EXPECT_NE(result.crawlerPort, 0);
    const std::vector<int> crawlers = GleanerChildren(culler.Pid());
    ASSERT_EQ(crawlers.size(), 1u);
    EXPECT_TRUE(Contains(CrawlerLog(), "Starting Crawler (pid=" + std::to_string(crawlers[0]) + ")"));
    EXPECT_EQ(GreetServer(result.queryPort, "Hello Wimbrel\n"), "Welcome to Wimbrel\n3.0\n");

    culler.Terminate();
    ASSERT_TRUE(culler.WaitForExit());
    EXPECT_TRUE(WIFEXITED(culler.ExitStatus()));
    EXPECT_EQ(WEXITSTATUS(culler.ExitStatus()), 0);
    // The crawler ends with its link.
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(crawlers[0]); }, kStopLimitSeconds));
    const std::string log = CrawlerLog();
    EXPECT_TRUE(Contains(log, "Stopping Crawler\n" + std::string(71, '-') + "\n")) << log;
    EXPECT_FALSE(Contains(log, "EXCEPTION")) << log;
}

TEST_F(CullerWithGleanerTest, ACrawlerKilledWhileLinkedIsRelaunched)
{
    const IndexerResult result = Launch();
    ASSERT_TRUE(result.levels.empty());
    const std::vector<int> first = GleanerChildren(culler.Pid());
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(kill(first[0], SIGKILL), 0);
    std::vector<int> second;
    ASSERT_TRUE(WaitFor(
        [&] {
            second = GleanerChildren(culler.Pid());
            return second.size() == 1 && second[0] != first[0];
        },
        kStartLimitSeconds));
    EXPECT_TRUE(WaitFor([&] { return Contains(culler.Log(), "The crawler has exited"); }, kStartLimitSeconds));
    // Linked again: the new crawler logged its start and the indexer serves.
    EXPECT_TRUE(WaitFor(
        [&] { return Contains(CrawlerLog(), "Starting Crawler (pid=" + std::to_string(second[0]) + ")"); },
        kStartLimitSeconds));
    EXPECT_FALSE(culler.Reap());
    EXPECT_EQ(GreetServer(result.queryPort, "Hello Wimbrel\n"), "Welcome to Wimbrel\n3.0\n");

    culler.Terminate();
    ASSERT_TRUE(culler.WaitForExit());
    EXPECT_EQ(WEXITSTATUS(culler.ExitStatus()), 0);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(second[0]); }, kStopLimitSeconds));
}

// A crawler whose indexer is killed before it connects: the crawler sees its
// launcher gone and ends, well within its wait for the indexer.
TEST_F(CullerWithGleanerTest, ACrawlerWhoseIndexerIsKilledAtItsLaunchEnds)
{
    IndexerParams params = culler.DefaultParams();
    params.crawlerPath = kGleanerProgram;
    ASSERT_NO_FATAL_FAILURE(culler.SpawnWith(params));
    std::vector<int> crawlers;
    ASSERT_TRUE(WaitFor(
        [&] {
            crawlers = GleanerChildren(culler.Pid());
            return !crawlers.empty() || culler.Reap();
        },
        kStartLimitSeconds));
    ASSERT_EQ(crawlers.size(), 1u);
    culler.Kill();
    // Reparented, it may stay a zombie where nobody reaps orphans.
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(crawlers[0]) || IsZombie(crawlers[0]); },
                        Crawler::kIndexerAcceptTimeout + kStopLimitSeconds));
}

// The same where orphans go to a process other than init (a service manager,
// a container's first process, here the test itself), the indexer killed
// before its crawler first looks at its launcher or once it runs: the crawler
// ends all the same, well before its wait for the indexer would end it.
TEST_F(CullerWithGleanerTest, ACrawlerWhoseIndexerIsKilledAtItsLaunchEndsThoughOrphansGoToASubreaper)
{
    ScopedSubreaper subreaper;
    ASSERT_TRUE(subreaper.Set());
    const std::string orphanStarter = culler.Root() / "orphanstart";
    WriteOrphanStarter(orphanStarter, kGleanerProgram);
    struct Case {
        const char* name;
        bool beforeItLooks;  // the crawler starts only once its indexer is gone
    };
    const Case cases[] = {{"before the crawler looks", true}, {"once the crawler runs", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(culler.IndexPath() + "/WimbrelCrawler.log");
        IndexerParams params = culler.DefaultParams();
        params.crawlerPath = c.beforeItLooks ? orphanStarter : kGleanerProgram;
        ASSERT_NO_FATAL_FAILURE(culler.SpawnWith(params));
        std::vector<int> crawlers;
        ASSERT_TRUE(WaitFor(
            [&] {
                crawlers = ChildrenNamed(culler.Pid(), c.beforeItLooks ? "orphanstart" : "gleaner");
                return !crawlers.empty() || culler.Reap();
            },
            kStartLimitSeconds));
        ASSERT_EQ(crawlers.size(), 1u);
        culler.Kill();
        // Now a child of this process.
        EXPECT_TRUE(WaitFor([&] { return waitpid(crawlers[0], nullptr, WNOHANG) == crawlers[0]; }, kStopLimitSeconds))
            << CrawlerLog();
        // Once it runs, the indexer may have linked to it before the kill:
        // then the end of the link ends it first.
        if (c.beforeItLooks) {
            EXPECT_TRUE(Contains(CrawlerLog(), "the indexer that launched the crawler is gone\n")) << CrawlerLog();
        }
    }
}

// A crawler held between its start and its look at its params while its
// indexer is killed: the crawler launch lock is free, and another index's
// culler writes its own crawler params and starts its crawler, held too. The
// orphan goes on first and finds those params: it leaves them and ends, and
// the other culler's crawler takes them (its port, its index folder and
// language maps) and links (before, the orphan took them and the other
// crawler, finding none, ran without them).
TEST_F(CullerWithGleanerTest, ACrawlerOrphanedBeforeItReadsItsParamsLeavesTheNextLaunchsParamsToItsCrawler)
{
    ScopedSubreaper subreaper;
    ASSERT_TRUE(subreaper.Set());
    CullerHome home;
    CullerProcess first(home, "First.wbindex");
    CullerProcess second(home, "Second.wbindex");
    HeldProgram firstCrawler(home.Root() / "heldgleaner1", kGleanerProgram);
    HeldProgram secondCrawler(home.Root() / "heldgleaner2", kGleanerProgram);
    // The held crawler of culler, once culler started it.
    auto heldCrawler = [](CullerProcess& culler, const HeldProgram& crawler) {
        IndexerParams params = culler.DefaultParams();
        params.crawlerPath = crawler.Script();
        culler.SpawnWith(params);
        std::vector<int> held;
        EXPECT_TRUE(WaitFor(
            [&] {
                held = ChildrenNamed(culler.Pid(), crawler.Name());
                return !held.empty() || culler.Reap();
            },
            kStartLimitSeconds));
        return held.size() == 1 ? held[0] : 0;
    };

    const int orphan = heldCrawler(first, firstCrawler);
    ASSERT_GT(orphan, 0) << first.Log();
    first.Kill();
    const int next = heldCrawler(second, secondCrawler);
    ASSERT_GT(next, 0) << second.Log();

    // Now a child of this process.
    firstCrawler.Open();
    EXPECT_TRUE(WaitFor([&] { return waitpid(orphan, nullptr, WNOHANG) == orphan; }, kStopLimitSeconds));
    secondCrawler.Open();
    const std::optional<std::string> bytes = second.WaitForResult();
    IndexerResult result;
    ASSERT_TRUE(bytes && ParseIndexerResult(*bytes, result)) << second.Log();
    EXPECT_TRUE(result.levels.empty()) << second.Log();
    const std::string log = ReadText(second.IndexPath() + "/WimbrelCrawler.log");
    EXPECT_TRUE(Contains(log, "Starting Crawler (pid=" + std::to_string(next) + ")")) << log;
    EXPECT_FALSE(LaunchFiles::Exists(CrawlerCommand::paramsFileName));

    second.Terminate();
    EXPECT_TRUE(second.WaitForExit());
    EXPECT_TRUE(WaitFor([&] { return waitpid(next, nullptr, WNOHANG) == next || ProcessGone(next); },
                        kStopLimitSeconds));
}

}  // namespace
