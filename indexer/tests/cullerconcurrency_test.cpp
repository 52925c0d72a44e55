// test-labels: tsan
// culler answers the queries that only read (index information, login,
// search, status) on its sessions' threads, beside the indexer thread: while
// that thread is held in a long action, while documents are replaced, and
// while the culler stops. A real culler with the stand-in crawler.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/xmlhelper.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/launchparams.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "indexer/indexer.h"
#include "indexer/querygate.h"
#include "indexer/wimbrelprotocol.h"
#include "support/cullerprocess.h"
#include "support/protocolclient.h"

namespace {

using namespace WimbrelProtocol;

constexpr char kLoginKey[] = "concurrency-key";
// Generous wait for an indexing round on a loaded machine.
constexpr double kIndexingLimitSeconds = 120;
// How long a query may take while the indexer thread is held.
constexpr double kHeldAnswerSeconds = 20;

// A word of letters only (a number would be a word of its own).
std::string LettersWord(const std::string& prefix, int n)
{
    std::string word = prefix;
    for (int i = 0; i < 4; ++i, n /= 26)
        word += static_cast<char>('a' + n % 26);
    return word;
}

bool LogInAsAdministrator(ProtocolClient& client)
{
    mxml_node_t* login = Element(WimbrelProtocol::login, 1);
    XMLHelper::AddString(login, localLoginKey, std::string(kLoginKey));
    XMLHelper::AddBool(login, admin, true);
    ReplyTree answer(client.Query(login));
    bool isAdmin = false;
    XMLHelper::GetBool(answer.node, admin, isAdmin);
    return isAdmin;
}

// The paths of the documents a search finds (with their data); "(no path)"
// for one found without its record.
std::multiset<std::string> Search(ProtocolClient& client, const std::string& text)
{
    mxml_node_t* search = Element(WimbrelProtocol::search, 8);
    mxml_node_t* query = XMLHelper::AddElement(search, WimbrelProtocol::query);
    XMLHelper::AddString(query, WimbrelProtocol::string, text, true);
    XMLHelper::AddInt(search, maxResults, 1000);
    XMLHelper::AddBool(search, wantDocData, true);
    ReplyTree answer(client.Query(search));
    std::multiset<std::string> paths;
    for (mxml_node_t* doc = XMLHelper::GetElement(answer.node, document); doc;
         doc = XMLHelper::GetNextTwinElement(doc)) {
        std::string found;
        XMLHelper::GetString(doc, path, found, true);
        paths.insert(found.empty() ? "(no path)" : found);
    }
    return paths;
}

// The index status (-1 when the command failed).
int IndexState(ProtocolClient& client)
{
    ReplyTree answer(client.Admin(Element(getIndexStatus, 2)));
    bool success = false;
    int status = -1;
    if (XMLHelper::GetBool(answer.node, resultSuccess, success) && success)
        XMLHelper::GetInt(answer.node, resultStatus, status);
    return status;
}

class CullerConcurrencyTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "---- culler log ----\n" << mCuller.Log() << "----\n";
    }
    // Files A/quince-<name>.txt holding "plum <word>": their paths, sorted.
    std::vector<std::string> MakeFiles(int count)
    {
        const std::string folder = mCuller.Root() / "A";
        mkdir(folder.c_str(), 0700);
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            names.push_back(folder + "/quince-" + LettersWord("name", i) + ".txt");
            WriteBytes(names.back(), "plum " + LettersWord("word", i) + "\n");
        }
        std::sort(names.begin(), names.end());
        IndexedLocation location;
        location.mEnabled = true;
        CUTFConverter::ConvertUTF8toUTF16(folder, location.mPath);
        location.mName = location.mPath;
        location.mFileTypes = kAllFileTypes;
        IndexConfig config;
        config.mSettings.mLocations = {location};
        IndexConfigFile(CFileSpec(mCuller.IndexPath(), false)).Write(config, {}, false);
        return names;
    }
    // Starts culler with the stand-in crawler in mode; mClient logged in as
    // an administrator.
    void Start(const std::string& mode)
    {
        mCuller.SetCrawlerMode(mode.c_str());
        IndexerParams params = mCuller.DefaultParams();
        params.localLoginKey = kLoginKey;
        const auto bytes = mCuller.Launch(params);
        ASSERT_TRUE(bytes.has_value());
        IndexerResult result;
        ASSERT_TRUE(ParseIndexerResult(*bytes, result));
        ASSERT_TRUE(result.levels.empty());
        mQueryPort = result.queryPort;
        mClient = std::make_unique<ProtocolClient>();
        ASSERT_TRUE(mClient->Open(mQueryPort));
        ASSERT_TRUE(LogInAsAdministrator(*mClient));
    }
    bool WaitForIdle()
    {
        return WaitFor([&] { return IndexState(*mClient) == kIndexStateIdle; }, kIndexingLimitSeconds);
    }
    void Stop()
    {
        mClient.reset();
        mCuller.Terminate();
        ASSERT_TRUE(mCuller.WaitForExit());
        EXPECT_TRUE(WIFEXITED(mCuller.ExitStatus()) && WEXITSTATUS(mCuller.ExitStatus()) == 0)
            << "wait status " << mCuller.ExitStatus();
    }

    CullerProcess mCuller;
    unsigned short mQueryPort = 0;
    std::unique_ptr<ProtocolClient> mClient;
};

// The indexer thread held in a long action (the crawler's relaunch, which
// waits for the launch lock that another launch holds): a client's index
// information, login, search (the documents added and not yet committed
// included) and status are answered meanwhile.
TEST_F(CullerConcurrencyTest, QueriesAreAnsweredWhileTheIndexerThreadIsHeld)
{
    const std::vector<std::string> names = MakeFiles(12);
    // Held before the file it dies on, so that the test takes the crawler
    // launch lock before the culler wants it for the relaunch.
    Start("walk,hangon:" + names[names.size() - 2] + ",dieon:" + names.back());
    ASSERT_TRUE(WaitFor([&] { return std::ifstream(mCuller.IndexPath() + "/fakecrawler.held").good(); },
                        kIndexingLimitSeconds));
    CLaunchLock launches(kCrawlerLaunchLockName);
    ASSERT_TRUE(launches.Acquire(kStartLimitSeconds));
    WriteBytes(mCuller.IndexPath() + "/fakecrawler.release", "");
    ASSERT_TRUE(WaitFor([&] { return mCuller.Log().find("The crawler has exited") != std::string::npos; },
                        kIndexingLimitSeconds));

    std::atomic<bool> answered{false};
    bool greeted = false, loggedIn = false;
    int loginType = -1, status = -1;
    std::multiset<std::string> contents, named;
    std::thread asker([&] {
        ProtocolClient client;
        greeted = client.Open(mQueryPort);
        if (!greeted)
            return;
        ReplyTree info(client.Query(Element(getIndexInfo, 3)));
        XMLHelper::GetInt(info.node, infoLoginType, loginType);
        loggedIn = LogInAsAdministrator(client);
        contents = Search(client, "plum");
        named = Search(client, "quince");
        status = IndexState(client);
        answered = true;
    });
    const bool inTime = WaitFor([&] { return answered.load(); }, kHeldAnswerSeconds);
    // Still in the relaunch: no crawler launched since the first.
    const int launchesSeen = CountOf(mCuller.Log(), "launching crawler");
    launches.Release();
    asker.join();
    ASSERT_TRUE(inTime) << "no answer within " << kHeldAnswerSeconds << " s while the indexer thread was held";
    EXPECT_EQ(launchesSeen, 1);
    EXPECT_TRUE(greeted);
    EXPECT_GE(loginType, 0);
    EXPECT_TRUE(loggedIn);
    EXPECT_EQ(status, kIndexStateContents);
    EXPECT_EQ(named, std::multiset<std::string>(names.begin(), names.end()));
    EXPECT_EQ(contents, std::multiset<std::string>(names.begin(), names.end() - 1));
    Stop();
}

// Searches of another client while updates replace every document (each
// added again and its old version removed): every answer finds each
// document once, never missing, never twice, never without its record.
TEST_F(CullerConcurrencyTest, SearchesWhileDocumentsAreReplacedFindEachDocumentOnce)
{
    constexpr int kUpdates = 8;
    const std::vector<std::string> names = MakeFiles(40);
    const std::multiset<std::string> all(names.begin(), names.end());
    Start("walk");
    ASSERT_TRUE(WaitForIdle());
    ASSERT_EQ(Search(*mClient, "plum"), all);

    std::atomic<bool> stop{false};
    std::atomic<int> searches{0};
    std::vector<std::string> wrong;
    std::thread searcher([&] {
        ProtocolClient client;
        if (!client.Open(mQueryPort) || !LogInAsAdministrator(client)) {
            wrong.push_back("no session");
            return;
        }
        while (!stop.load()) {
            for (const char* word : {"plum", "quince"}) {
                const std::multiset<std::string> found = Search(client, word);
                if (found != all && wrong.size() < 5) {
                    std::string paths;
                    for (const std::string& path : found)
                        paths += "\n  " + path;
                    wrong.push_back(std::string(word) + ": " + std::to_string(found.size()) + " hits" + paths);
                }
                ++searches;
            }
        }
    });
    for (int update = 1; update <= kUpdates; ++update) {
        for (size_t i = 0; i < names.size(); ++i) {
            WriteBytes(names[i], "plum " + LettersWord("word", static_cast<int>(i)) + " " +
                                    LettersWord("round", update) + "\n");
            const time_t when = time(nullptr) - 1000 + update;
            const utimbuf dates{when, when};
            utime(names[i].c_str(), &dates);
        }
        const int before = searches.load();
        ReplyTree answer(mClient->Admin(Element(updateIndex, 40 + update)));
        EXPECT_TRUE(WaitForIdle()) << "update " << update;
        // Searches ran during the update and after it.
        EXPECT_TRUE(WaitFor([&] { return searches.load() > before + 2; }, kIndexingLimitSeconds));
    }
    stop = true;
    searcher.join();
    for (const std::string& answer : wrong)
        ADD_FAILURE() << answer;
    EXPECT_EQ(Search(*mClient, LettersWord("round", kUpdates)), all);
    Stop();
}

// An update of a tree of unchanged files: the crawler's references come
// together (a burst) and wait for the indexer thread, none running an engine
// operation of its own. Clients asking for the status all along are let in
// between two of them: their answers follow the update's progress, instead
// of coming once the whole backlog is done.
TEST_F(CullerConcurrencyTest, QueriesAreAnsweredWhileABacklogOfUnchangedFilesIsWorkedThrough)
{
    constexpr int kFiles = 10000;
    constexpr int kAskers = 4;
    MakeFiles(kFiles);
    Start("walk,burst");
    ASSERT_TRUE(WaitForIdle());

    std::atomic<bool> stop{false};
    std::atomic<int> asking{0};
    std::mutex progressMutex;
    std::set<int> progress; // items done of the answers during the update
    std::vector<std::thread> askers;
    for (int i = 0; i < kAskers; ++i)
        askers.emplace_back([&] {
            ProtocolClient client;
            if (!client.Open(mQueryPort) || !LogInAsAdministrator(client))
                return;
            ++asking;
            while (!stop.load()) {
                ReplyTree answer(client.Admin(Element(getIndexStatus, 2)));
                int status = -1, done = -1, total = -1;
                XMLHelper::GetInt(answer.node, resultStatus, status);
                if (status == kIndexStateUpdate && XMLHelper::GetInt(answer.node, resultItemsDone, done) &&
                    XMLHelper::GetInt(answer.node, resultItemsTotal, total) && done > 0 && done < kFiles) {
                    std::lock_guard<std::mutex> lock(progressMutex);
                    progress.insert(done);
                }
            }
        });
    const bool ready = WaitFor([&] { return asking.load() == kAskers; }, kIndexingLimitSeconds);
    ReplyTree answer(mClient->Admin(Element(updateIndex, 40)));
    const bool idle = WaitForIdle();
    stop = true;
    for (std::thread& asker : askers)
        asker.join();
    ASSERT_TRUE(ready);
    ASSERT_TRUE(idle);
    // Answers all along the backlog, not only at its end.
    EXPECT_GE(progress.size(), 8u) << "answers during the update at " << progress.size() << " points";
    Stop();
}

// A stop (SIGTERM) while clients search: the searches under way end, the
// index closes after them, and culler ends cleanly.
TEST_F(CullerConcurrencyTest, AStopWhileClientsSearchEndsCleanly)
{
    const std::vector<std::string> names = MakeFiles(20);
    Start("walk");
    ASSERT_TRUE(WaitForIdle());
    constexpr int kSearchers = 4;
    std::atomic<int> searches{0};
    std::vector<std::thread> searchers;
    for (int i = 0; i < kSearchers; ++i)
        searchers.emplace_back([&] {
            // Until the culler ends the session (an answer missing); a
            // searcher slow to start may meet the stop at its login.
            try {
                ProtocolClient client;
                if (!client.Open(mQueryPort) || !LogInAsAdministrator(client))
                    return;
                while (Search(client, "plum").size() == names.size())
                    ++searches;
            } catch (...) {
            }
        });
    EXPECT_TRUE(WaitFor([&] { return searches.load() >= 20; }, kIndexingLimitSeconds));
    Stop();
    for (std::thread& searcher : searchers)
        searcher.join();
    EXPECT_NE(mCuller.Log().find("Stopping Indexer"), std::string::npos);
}

}  // namespace

// Between two pieces of its work the gate's holder lets in the queries that
// came meanwhile and takes the gate back once they are done: a query waits
// for one piece at most, however many are queued behind it.
TEST(QueryGateTest, TheHolderLetsTheWaitingQueriesInBetweenTwoPiecesOfWork)
{
    QueryGate gate;
    gate.LockExclusive();
    gate.LetWaitingQueriesIn();  // none waiting: nothing to do
    std::atomic<int> answered{0};
    std::vector<std::thread> queries;
    for (int i = 0; i < 3; ++i)
        queries.emplace_back([&] {
            QueryGate::Shared shared(gate);
            ++answered;
        });
    while (gate.QueriesWaiting() < 3)
        std::this_thread::yield();
    EXPECT_EQ(answered.load(), 0);
    gate.LetWaitingQueriesIn();
    EXPECT_EQ(answered.load(), 3);
    EXPECT_TRUE(gate.HeldExclusivelyByCaller());
    gate.UnlockExclusive();
    for (std::thread& query : queries)
        query.join();
}
