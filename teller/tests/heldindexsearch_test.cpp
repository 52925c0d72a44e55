// wimbrelquery search on an index that another program's culler holds
// (teller's, a Warden's, Seeker's): the answer comes through that culler,
// logged in with the local login key its launcher gave it, and holds what a
// direct read of the index finds once that culler is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/platform/posix/sockettable.h"
#include "foundation/tests/support/journalhold_env.h"
#include "foundation/tests/support/scoped_env.h"
#include "indexer/indexconfig.h"
#include "indexer/tests/support/indexoffolder.h"
#include "indexer/tests/support/queryprogram.h"
#include "starter/tests/support/wardenprocess.h"
#include "teller/tests/support/tellerprocess.h"

namespace {

// Longest wait for a culler to have indexed its location.
constexpr double kIndexedLimitSeconds = 120;
// The files of the index's location.
constexpr const char* kHeldIndexFiles[] = {"heron.txt", "both.txt", "other.txt"};

// Ended, or a zombie no one has reaped yet.
bool HolderEnded(int pid)
{
    if (kill(pid, 0) != 0)
        return true;
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class HeldIndexSearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteIndexWithLocation(IndexPath(), Docs(),
                               {{"heron.txt", "the grey heron waits by the water\n"},
                                {"both.txt", "a heron and a wimbrel on C++ and C#\n"},
                                {"other.txt", "nothing to see, plain c\n"}});
    }
    void TearDown() override
    {
        mTeller.Kill();
        mWarden.Kill();
        mSeeker.Kill();
        mHome.KillRecordedWarden();
        KillIndexerOf(IndexPath());
    }
    std::string IndexPath() const { return mHome.Root() / "Held.wbindex"; }
    std::string Docs() const { return mHome.Root() / "docs"; }
    QueryOutcome Search(const std::string& query)
    {
        return RunQueryProgram({"search", "--index", IndexPath(), query}, mHome.Root().Path());
    }
    // Searches until the answer counts the documents (the culler indexes
    // its location once launched); the last answer.
    QueryOutcome SearchUntilFound(const std::string& query, const std::string& found)
    {
        QueryOutcome run;
        WaitFor(
            [&] {
                run = Search(query);
                return run.out.find(found) != std::string::npos;
            },
            kIndexedLimitSeconds);
        return run;
    }
    // Searches until a word of each file's contents finds it: the first
    // crawl of the index takes in the names, then the contents one file at a
    // time, and until a file's contents are in it is found and ranked by its
    // name alone (heron.txt then outranks both.txt by 8 to 1, not 9 to 1).
    // False when they are not all found in time; run: the last answer.
    bool SearchUntilContentsIndexed(QueryOutcome& run)
    {
        return WaitFor(
            [&] {
                run = Search("grey | wimbrel | nothing");
                return std::all_of(std::begin(kHeldIndexFiles), std::end(kHeldIndexFiles), [&](const char* name) {
                    return run.out.find(Docs() + "/" + name + "\n") != std::string::npos;
                });
            },
            kIndexedLimitSeconds);
    }
    // The answers of the queries through the holding culler: each found, no
    // culler of wimbrelquery's own started, the holder still running.
    std::vector<std::string> AnswersThroughHolder(int holder)
    {
        std::vector<std::string> answers;
        for (const char* query : {"heron", "\"grey heron\"", "C++", "c"}) {
            const QueryOutcome run = Search(query);
            EXPECT_EQ(run.status, 0) << query << ": " << run.err;
            EXPECT_EQ(run.err, "") << query;
            answers.push_back(run.out);
        }
        EXPECT_FALSE(std::filesystem::exists(IndexPath() + "/wimbrelquery.running"));
        EXPECT_EQ(IndexerPID(IndexPath()), holder);
        EXPECT_EQ(kill(holder, 0), 0);
        EXPECT_EQ(ReadText(IndexPath() + "/WimbrelIndexer.log").find("login failed"), std::string::npos)
            << "the holder's launcher's key is the one given";
        return answers;
    }
    // The same queries read directly once the holder has ended.
    void ExpectTheDirectReadAgrees(int holder, const std::vector<std::string>& answers)
    {
        ASSERT_TRUE(WaitFor([&] { return HolderEnded(holder); }, kWardenStopLimit));
        std::vector<std::string> direct;
        for (const char* query : {"heron", "\"grey heron\"", "C++", "c"})
            direct.push_back(Search(query).out);
        EXPECT_EQ(direct, answers);
    }

    // Settings whose one source is the index; no start-up item.
    void WriteSourceSettings()
    {
        StarterSettings settings;
        settings.mStarterPortRangeFirst = settings.mStarterPortRangeLast = 0;
        settings.mDisableLaunchAtStartup = true;
        StarterSettings::Source source;
        source.mID = 1;
        source.mName = "Held";
        source.mPath = IndexPath();
        settings.mSources = {source};
        settings.mHighestSrcID = 1;
        mHome.WriteSettings(settings);
    }

    WardenHome mHome;
    TellerProcess mTeller{mHome.Root() / "teller.err"};
    WardenProcess mWarden{mHome};
    ChildProcess mSeeker;
};

TEST_F(HeldIndexSearchTest, TellersCullerAnswers)
{
    ASSERT_TRUE(mTeller.Start({"-product", "-", "-mode", "c", "-index", IndexPath()}));
    ASSERT_TRUE(mTeller.Expect("Collection \"Indexed Files\" on 127.0.0.1 has connected\n"))
        << mTeller.Output() << mTeller.Errors();
    QueryOutcome indexed;
    ASSERT_TRUE(SearchUntilContentsIndexed(indexed)) << indexed.out << indexed.err;
    const int holder = IndexerPID(IndexPath());
    ASSERT_GT(holder, 0);
    const std::vector<std::string> answers = AnswersThroughHolder(holder);
    EXPECT_NE(answers[0].find("2 documents found"), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find("1 document found"), std::string::npos) << answers[1];
    EXPECT_NE(answers[2].find("1 document found"), std::string::npos) << answers[2];
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
    ExpectTheDirectReadAgrees(holder, answers);
}

TEST_F(HeldIndexSearchTest, AWardensCullerAnswers)
{
    WriteSourceSettings();
    ASSERT_NE(mWarden.StartListening({"-launch", "-localloginkey", "wardens-own-key"}), 0) << mWarden.Errors();
    ASSERT_TRUE(WaitFor([&] { return IndexerPID(IndexPath()) > 0; }, kWardenStartLimit)) << mHome.Log();
    QueryOutcome indexed;
    ASSERT_TRUE(SearchUntilContentsIndexed(indexed)) << indexed.out << indexed.err;
    const int holder = IndexerPID(IndexPath());
    const std::vector<std::string> answers = AnswersThroughHolder(holder);
    mWarden.Signal(SIGTERM);
    EXPECT_TRUE(mWarden.WaitForExit());
    ExpectTheDirectReadAgrees(holder, answers);
}

// Seeker's culler is the one of the Warden Seeker launches through the client
// library with the key of its settings file: here the library's driver
// program, under Seeker's name, with Seeker's settings file.
TEST_F(HeldIndexSearchTest, SeekersCullerAnswers)
{
    WriteSourceSettings();
    mkdir((mHome.Root() / "home/config").c_str(), 0700);
    const std::string seeker = mHome.Root() / "seeker";
    std::filesystem::copy_file(WIMBREL_BINARY_DIR "/bin/wbdriver", seeker);
    std::vector<std::string> arguments{seeker,           "--settings", mHome.Root() / "home/config/com.velmor.Seeker.prefs",
                                       "--launch-starter", kWardenProgram, "--until", "indexes=99", "--seconds", "600"};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = mHome.Root() / "seeker.out";
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, seeker.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    mSeeker.Adopt(pid);
    ASSERT_TRUE(WaitFor([&] { return IndexerPID(IndexPath()) > 0; }, kWardenStartLimit))
        << ReadText(output) << mHome.Log();
    QueryOutcome indexed;
    ASSERT_TRUE(SearchUntilContentsIndexed(indexed)) << indexed.out << indexed.err;
    const int holder = IndexerPID(IndexPath());
    const std::vector<std::string> answers = AnswersThroughHolder(holder);
    EXPECT_NE(ReadText(mHome.Root() / "home/config/com.velmor.Seeker.prefs").find("localLoginKey"), std::string::npos)
        << "the key the search logged in with";
    mSeeker.Signal(SIGTERM);
    EXPECT_TRUE(mSeeker.WaitForExit(kWardenStopLimit));
    kill(holder, SIGTERM);
    ExpectTheDirectReadAgrees(holder, answers);
}

// A search as teller's culler starts: it holds the index (its Config names
// it) before it listens, here for as long as its crawler refuses the link
// (2.5 s). The search waits for it and answers through it.
TEST_F(HeldIndexSearchTest, ASearchBesideTellersStartingCullerWaitsForIt)
{
    ScopedEnv refusing("WIMBREL_FAKE_CRAWLER", "refuse");
    ASSERT_TRUE(mTeller.Start({"-product", "-", "-mode", "c", "-index", IndexPath(), "-crawler",
                               WIMBREL_BINARY_DIR "/bin/fakecrawler"}));
    int holder = 0;
    ASSERT_TRUE(WaitFor([&] { return (holder = IndexerPID(IndexPath())) > 0; }, kIndexedLimitSeconds))
        << mTeller.Output() << mTeller.Errors();
    ASSERT_TRUE(ListeningPorts(holder).empty()) << "the culler already listens: the order was not forced";
    const QueryOutcome run = Search("heron");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(" found"), std::string::npos) << run.out;
    EXPECT_EQ(IndexerPID(IndexPath()), holder) << "answered through teller's culler";
    EXPECT_FALSE(std::filesystem::exists(IndexPath() + "/wimbrelquery.running"));
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
}

// Where the stopping culler's commit is held (see journalhold.cpp; "" for
// its first overwrite).
struct CommitHold {
    const char* name;
    const char* at;
};

void PrintTo(const CommitHold& hold, std::ostream* out) { *out << hold.name; }

// A search while teller's culler stops: its Config no longer names it, and
// the culler commits what it indexed before it closes the index, here held
// at a step of the commit: before its first overwrite, with its journal made
// and not yet opened (a culler waiting for the index must not take it for
// the leftover of a crash), or with the journal written, closed and not yet
// removed. The search does
// not read the files the culler still has open: it answers once the culler
// has let them go, with what it committed (the names of the files its last
// update walked).
class HeldCommitSearchTest : public HeldIndexSearchTest, public ::testing::WithParamInterface<CommitHold> {};

TEST_P(HeldCommitSearchTest, ASearchWhileTellersCullerCommitsAtItsStopWaitsForTheCommit)
{
    ASSERT_EQ(RunQueryProgram({"index", Docs(), "--index", IndexPath()}, mHome.Root().Path()).status, 0);
    for (const char* name : {"plover-1.txt", "plover-2.txt", "plover-3.txt", "z-held.txt"})
        WriteBytes(Docs() + "/" + name, "a late file\n");
    const std::string gate = mHome.Root() / "gate";
    ASSERT_EQ(mkdir(gate.c_str(), 0700), 0);
    if (*GetParam().at)
        WriteBytes(gate + "/at", std::string(GetParam().at) + "\n");
    int holder = 0;
    {
        ScopedEnv mode("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + Docs() + "/z-held.txt").c_str());
        ScopedJournalHold hold(gate);
        // No periodic commit comes before the stop's.
        ScopedEnv flushes("WIMBREL_CULLER_FLUSH_SECONDS", "3600");
        ASSERT_TRUE(mTeller.Start({"-product", "-", "-mode", "a", "-index", IndexPath(), "-crawler",
                                   WIMBREL_BINARY_DIR "/bin/fakecrawler"}));
    }
    ASSERT_TRUE(mTeller.Expect("Collection \"Indexed Files\" on 127.0.0.1 has connected\n"))
        << mTeller.Output() << mTeller.Errors();
    holder = IndexerPID(IndexPath());
    ASSERT_GT(holder, 0);
    // The update walks the new names, then the crawler holds back the last
    // file's contents.
    mTeller.Send("U");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(IndexPath() + "/fakecrawler.held"); },
                        kIndexedLimitSeconds))
        << mTeller.Output();
    // The crawler has sent the other files' contents, which the culler takes
    // in on its own time: it is stopped once it has indexed them (a search
    // through it finds them), or its stop would have nothing of them to
    // commit (they are indexed again at the next start).
    const QueryOutcome indexed = SearchUntilFound("plover", "3 documents found");
    ASSERT_NE(indexed.out.find("3 documents found"), std::string::npos) << indexed.out << indexed.err;
    ASSERT_EQ(IndexerPID(IndexPath()), holder);
    WriteBytes(gate + "/armed", "");
    kill(holder, SIGTERM);
    // The crawler is let go once the stopping culler has ended its link (its
    // Config no longer names it): let go before, it could send the last
    // contents in time to end the update, whose commit would be the one held.
    ASSERT_TRUE(WaitFor([&] { return IndexerPID(IndexPath()) == 0; }, kWardenStopLimit))
        << "the Config no longer names the stopping culler";
    WriteBytes(IndexPath() + "/fakecrawler.release", "");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(gate + "/held"); }, kWardenStopLimit))
        << "the culler's commit at its stop was not held: " << ReadText(IndexPath() + "/WimbrelIndexer.log");
    ASSERT_EQ(std::atoi(ReadText(gate + "/held").c_str()), holder) << "the stopping culler is the one held";
    ASSERT_EQ(IndexerPID(IndexPath()), 0) << "the Config no longer names the stopping culler";
    ASSERT_EQ(kill(holder, 0), 0);

    const std::string out = mHome.Root() / "search.out", err = mHome.Root() / "search.err";
    const pid_t search = SpawnQueryProgram({"search", "--index", IndexPath(), "plover"}, out, err);
    ASSERT_GT(search, 0);
    int status = -1;
    auto ended = [&] { return waitpid(search, &status, WNOHANG) == search; };
    // The search ends (reading the files), or its own culler waits for them.
    const bool endedFirst = WaitFor(
        [&] {
            return ended() ||
                   ReadText(IndexPath() + "/WimbrelIndexer.log").find("the index's files are held by another "
                                                                      "process") != std::string::npos;
        },
        kQueryRunLimitSeconds);
    WriteBytes(gate + "/release", "");
    if (status == -1) {
        EXPECT_TRUE(endedFirst && WaitFor(ended, kQueryRunLimitSeconds)) << ReadText(out) << ReadText(err);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(err);
    EXPECT_NE(ReadText(out).find("3 documents found"), std::string::npos) << ReadText(out) << ReadText(err);
    EXPECT_TRUE(WaitFor([&] { return HolderEnded(holder); }, kWardenStopLimit));
    EXPECT_NE(Search("plover").out.find("3 documents found"), std::string::npos);
    // teller may have launched its culler again: it ends it and its crawler.
    mTeller.Send("Q");
    mTeller.Finish();
    if (const int relaunched = IndexerPID(IndexPath()); relaunched > 0) {
        EXPECT_TRUE(WaitFor([&] { return HolderEnded(relaunched); }, kWardenStopLimit));
    }
}

INSTANTIATE_TEST_SUITE_P(HeldIndexSearchTest, HeldCommitSearchTest,
                         ::testing::Values(CommitHold{"AtItsFirstOverwrite", ""},
                                           CommitHold{"WithItsJournalMadeNotYetOpened", "culler open Index.journal +1"},
                                           CommitHold{"WithItsJournalWrittenNotYetRemoved",
                                                      "culler unlink Index.journal +1"}),
                         [](const ::testing::TestParamInfo<CommitHold>& info) { return info.param.name; });

// The locations of the index's settings, as read from its Config.
std::vector<ustring> Locations(const std::string& indexPath)
{
    IndexConfig config;
    std::vector<ResumeItem> queue;
    EXPECT_EQ(IndexConfigFile(CFileSpec(indexPath, false)).Read(config, queue), IndexConfigFile::ReadResult::kRead);
    std::vector<ustring> paths;
    for (const IndexedLocation& location : config.mSettings.mLocations)
        paths.push_back(location.mPath);
    return paths;
}

// wimbrelquery index on the index teller's culler holds, naming a folder the
// index holds or one it does not: the index takes one culler at a time, and
// the run says so, naming that culler and teller, and what to do; the
// index's settings and teller's culler are left as they were (its Config
// names it, so searches still go through it).
class HeldIndexRunTest : public HeldIndexSearchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldIndexRunTest, NamesTellerAndWhatToDoAndLeavesTheSettings)
{
    const bool newFolder = GetParam();
    const std::string folder = newFolder ? mHome.Root() / "more" : Docs();
    if (newFolder) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        WriteBytes(folder + "/later.txt", "a heron seen later\n");
    }
    ASSERT_TRUE(mTeller.Start({"-product", "-", "-mode", "c", "-index", IndexPath()}));
    ASSERT_TRUE(mTeller.Expect("Collection \"Indexed Files\" on 127.0.0.1 has connected\n"))
        << mTeller.Output() << mTeller.Errors();
    ASSERT_NE(SearchUntilFound("heron", "2 documents found").out.find("2 documents found"), std::string::npos);
    const int holder = IndexerPID(IndexPath());
    ASSERT_GT(holder, 0);
    const std::vector<ustring> locations = Locations(IndexPath());
    const QueryOutcome run = RunQueryProgram({"index", folder, "--index", IndexPath()}, mHome.Root().Path());
    EXPECT_EQ(run.status, 5) << run.out << run.err;
    EXPECT_NE(run.err.find("is held by culler (process " + std::to_string(holder) + ") of teller (process " +
                           std::to_string(mTeller.Pid()) + ")"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("quit teller"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("connection to culler failed"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(IndexerPID(IndexPath()), holder);
    EXPECT_EQ(Locations(IndexPath()), locations);
    EXPECT_EQ(kill(holder, 0), 0);
    EXPECT_NE(Search("heron").out.find("2 documents found"), std::string::npos);
    EXPECT_EQ(IndexerPID(IndexPath()), holder);
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(HeldIndexSearchTest, HeldIndexRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ANewFolder" : "AFolderOfTheIndex";
                         });

}  // namespace
