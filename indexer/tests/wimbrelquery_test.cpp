// wimbrelquery as a person runs it: `index` makes an index of a folder through
// the real culler and gleaner, `search` finds its words over the protocol;
// searches started together share one culler; bad input (missing folder or
// index, a query culler refuses, a culler that cannot start) gets a clear
// message and its exit status.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "indexer/wimbrelclient.h"
#include "support/cullerprocess.h"
#include "support/queryprogram.h"

extern char** environ;

namespace {

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class WimbrelQueryTest : public ::testing::Test {
protected:
    // Starts wimbrelquery with args, its output going to name.out and name.err.
    pid_t Spawn(const std::vector<std::string>& args, const std::string& name)
    {
        return SpawnQueryProgram(args, mHome.Root() / (name + ".out"), mHome.Root() / (name + ".err"));
    }
    // Runs wimbrelquery with args to its end, its output captured.
    QueryOutcome Query(const std::vector<std::string>& args) { return RunQueryProgram(args, mHome.Root().Path()); }
    std::string Folder(const std::string& name)
    {
        const std::string path = mHome.Root() / name;
        mkdir(path.c_str(), 0700);
        return path;
    }

    CullerHome mHome;
    const std::string mIndex = mHome.Root() / "index.wbindex";
};

TEST_F(WimbrelQueryTest, IndexesAFolderAndFindsItsWords)
{
    const std::string docs = Folder("docs");
    WriteFile(docs + "/zephyr.txt", "A zephyr crossed the quiet harbour at dawn.\n");
    WriteFile(docs + "/other.txt", "Nothing about the wind in here, only harbour cranes.\n");

    QueryOutcome run = Query({"index", docs, "--index", mIndex});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("done: "), std::string::npos) << run.out;

    run = Query({"search", "--index", mIndex, "zephyr"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(docs + "/zephyr.txt"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("other.txt"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1 document found"), std::string::npos) << run.out;

    run = Query({"search", "--index", mIndex, "harbour", "--max", "1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("2 documents found (1 shown)"), std::string::npos) << run.out;

    // A second run updates the same index: a new file is found, nothing lost.
    WriteFile(docs + "/later.txt", "Another zephyr came by at noon.\n");
    run = Query({"index", docs, "--index", mIndex});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    run = Query({"search", "--index", mIndex, "zephyr"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(docs + "/later.txt"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2 documents found"), std::string::npos) << run.out;
}

// The progress lines are samples of each phase: every phase shown is then
// said to be done, so the last lines tell what was done, never a sample
// taken before a phase ended.
TEST_F(WimbrelQueryTest, TheProgressEndsWithEachPhaseDone)
{
    const std::string docs = Folder("docs");
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(docs + "/f" + std::to_string(i) + ".txt", "progress word" + std::to_string(i) + "\n");
    const QueryOutcome run = Query({"index", docs, "--index", mIndex});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[lines.size() - 2].rfind("done: " + std::to_string(kFiles + 1) + " documents", 0), 0u) << run.out;
    // Every phase that showed progress is done after its last sample.
    std::vector<std::string> open;
    for (size_t i = 1; i + 2 < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        const std::string phase = line.substr(0, colon);
        if (line.substr(colon + 2) == "done") {
            EXPECT_NE(std::find(open.begin(), open.end(), phase), open.end()) << line << "\n" << run.out;
            open.erase(std::remove(open.begin(), open.end(), phase), open.end());
        } else if (std::find(open.begin(), open.end(), phase) == open.end()) {
            open.push_back(phase);
        }
    }
    EXPECT_TRUE(open.empty()) << "phases never said done:\n" << run.out;
    const std::string& last = lines[lines.size() - 3];
    EXPECT_EQ(last.substr(last.size() - 6), ": done") << run.out;
}

// The crawler's document fixtures (PDF, RTF, RTFD, calendar event, mail
// metadata) indexed through culler and gleaner are found by words of their
// content, title, people and keywords.
TEST_F(WimbrelQueryTest, MixedDocumentsAreFoundByTheirContentAndFields)
{
    const std::string fixtures = WIMBREL_SOURCE_DIR "/crawler/tests/fixtures/files";
    QueryOutcome run = Query({"index", fixtures, "--index", mIndex});
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    struct Case {
        const char* query;
        const char* file;
    };
    const Case cases[] = {
        {"alpha", "report.pdf"},                   // PDF content
        {"plan", "report.pdf"},                    // PDF title (subject)
        {"Writer", "report.pdf"},                  // PDF people (creator)
        {"fiscal", "report.pdf"},                  // PDF keywords
        {"lait", "letter.rtf"},                    // RTF text
        {"r\xC3\xA9sum\xC3\xA9", "Notes.rtfd"},    // RTFD package, accented word
        {"travel", "Meeting.icalevent"},           // calendar event content
        {"Bob", "Meeting.icalevent"},              // calendar event attendees
        {"Friday", "Lunch.TNMessageMD"},           // mail metadata content
        {"Carol", "Lunch.TNMessageMD"},            // mail metadata people
    };
    for (const Case& c : cases) {
        run = Query({"search", "--index", mIndex, c.query});
        EXPECT_EQ(run.status, 0) << c.query << ": " << run.out << run.err;
        EXPECT_NE(run.out.find(fixtures + "/" + c.file), std::string::npos) << c.query << ": " << run.out;
    }
}

TEST_F(WimbrelQueryTest, BadInputGetsAClearErrorAndItsStatus)
{
    const std::string docs = Folder("docs");
    WriteFile(docs + "/a.txt", "alpha beta\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"index", mHome.Root() / "missing", "--index", mIndex}, 2, "no folder"},
        {{"search", "--index", mIndex, "|alpha"}, 2, "the query is not valid"},
        {{"search", "--index", mHome.Root() / "nowhere", "alpha"}, 2, "no index at"},
        {{"search", "alpha"}, 2, "usage:"},
        {{"index", docs, "--index", mIndex, "--bin", mHome.Root() / "nobin"}, 1, "cannot run"},
        {{"index", docs, "--index", docs + "/a.txt"}, 2, "is not a folder"},
        {{"search", "--index", docs + "/a.txt", "alpha"}, 2, "is not a folder"},
        {{"index", docs, "--index", mHome.Root() / "missing/index"}, 2, "does not exist"},
    };
    for (const Case& c : cases) {
        const QueryOutcome run = Query(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args[1] << ": " << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // The missing folder was not added: the index still searches; several
    // words are one query.
    QueryOutcome run = Query({"search", "--index", mIndex, "beta", "alpha"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("1 document found"), std::string::npos) << run.out;
    run = Query({"search", "--index", mIndex, "beta", "gamma"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("0 documents found"), std::string::npos) << run.out;

    run = Query({"--help"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("usage:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("apple | pear"), std::string::npos) << run.out;
}

// A search while an index runs goes to the culler that indexes: it finds
// what is indexed so far, and that culler keeps its mark in the Config file.
TEST_F(WimbrelQueryTest, SearchesWhileALargeFolderIsIndexed)
{
#if defined(WIMBREL_TEST_ASAN) || defined(WIMBREL_TEST_TSAN)
    constexpr int kFiles = 6000;  // the sanitizers' pace; the normal build walks 60,000
#else
    constexpr int kFiles = 60000;
#endif
    const std::string many = Folder("many");
    for (int i = 0; i < kFiles; ++i) {
        const std::string sub = many + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0)
            mkdir(sub.c_str(), 0700);
        WriteFile(sub + "/f" + std::to_string(i) + ".txt", "plenty\n");
    }
    const pid_t indexing = Spawn({"index", many, "--index", mIndex}, "index");
    ASSERT_GT(indexing, 0);
    const std::string running = mIndex + "/wimbrelquery.running";
    ASSERT_TRUE(WaitFor([&] { return !ReadText(running).empty(); }, kQueryRunLimitSeconds)) << ReadText(mHome.Root() / "index.err");
    const int culler = std::stoi(ReadText(running));

    QueryOutcome run;
    const bool found = WaitFor(
        [&] {
            run = Query({"search", "--index", mIndex, "d0"});
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            return run.status != 0 || run.out.rfind("0 documents found", 0) != 0;
        },
        kQueryRunLimitSeconds);
    EXPECT_TRUE(found) << run.out << run.err;
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(many + "/d0"), std::string::npos) << run.out;
    EXPECT_NE(ReadText(mIndex + "/Config").find("<IndexerPID>" + std::to_string(culler) + "</IndexerPID>"),
              std::string::npos);
    int status = 0;
    EXPECT_EQ(waitpid(indexing, &status, WNOHANG), 0) << "the index is still running";

    // Ending its culler ends the index run.
    kill(culler, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return waitpid(indexing, &status, WNOHANG) == indexing; }, kQueryRunLimitSeconds));
    EXPECT_TRUE(ReadText(running).empty());
}

// Searches started together on an idle index share one culler: each prints
// its results, and the last to end stops the culler.
TEST_F(WimbrelQueryTest, SearchesStartedTogetherAllAnswer)
{
    const std::string docs = Folder("docs");
    WriteFile(docs + "/a.txt", "together alpha\n");
    WriteFile(docs + "/b.txt", "together bravo\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);

    constexpr int kSearches = 3;
    std::vector<pid_t> searches;
    for (int i = 0; i < kSearches; ++i)
        searches.push_back(Spawn({"search", "--index", mIndex, "together"}, "search" + std::to_string(i)));
    for (int i = 0; i < kSearches; ++i) {
        SCOPED_TRACE("search " + std::to_string(i));
        ASSERT_GT(searches[i], 0);
        int status = -1;
        ASSERT_TRUE(WaitFor([&] { return waitpid(searches[i], &status, WNOHANG) == searches[i]; },
                            kQueryRunLimitSeconds))
            << "the search's end";
        const std::string name = mHome.Root() / ("search" + std::to_string(i));
        const std::string out = ReadText(name + ".out"), err = ReadText(name + ".err");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << err;
        EXPECT_NE(out.find("2 documents found"), std::string::npos) << out << err;
        EXPECT_NE(out.find(docs + "/a.txt"), std::string::npos) << out;
    }
    // No culler is left: the running file went with the last search, and the
    // index takes a new culler at once.
    EXPECT_TRUE(ReadText(mIndex + "/wimbrelquery.running").empty());
    const std::string config = ReadText(mIndex + "/Config");
    if (const size_t at = config.find("<IndexerPID>"); at != std::string::npos) {
        const int culler = std::atoi(config.c_str() + at + 12);
        EXPECT_TRUE(WaitFor([&] { return culler <= 0 || kill(culler, 0) != 0; }, kQueryRunLimitSeconds))
            << "the culler " << culler << " still runs";
    }
    const QueryOutcome after = Query({"search", "--index", mIndex, "bravo"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("1 document found"), std::string::npos) << after.out;
}

// A "wimbrelquery.running" left by a run that died names a PID that has since
// gone to another program of the user, and the Config names it too: neither
// an `index` nor a `search` run signals it (another program, or one merely
// named culler that holds no file of the index); they start their own
// culler and answer.
TEST_F(WimbrelQueryTest, AStaleRunningFileNeverEndsAnotherProgram)
{
    const std::string docs = Folder("docs");
    WriteFile(docs + "/a.txt", "stale alpha\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    const std::string namedCuller = Folder("decoy") + "/culler";
    std::filesystem::copy_file("/bin/sleep", namedCuller);
    chmod(namedCuller.c_str(), 0700);

    struct Case {
        const char* name;
        std::string program;
        const char* command;
    };
    for (const Case& c : {Case{"another program", "/bin/sleep", "index"}, Case{"another program", "/bin/sleep", "search"},
                          Case{"a program named culler", namedCuller, "index"},
                          Case{"a program named culler", namedCuller, "search"}}) {
        SCOPED_TRACE(std::string(c.name) + ", " + c.command);
        pid_t other = 0;
        char* argv[] = {const_cast<char*>(c.program.c_str()), const_cast<char*>("300"), nullptr};
        ASSERT_EQ(posix_spawn(&other, c.program.c_str(), nullptr, nullptr, argv, environ), 0);
        // The stale record, and a Config that names the same PID.
        WriteFile(mIndex + "/wimbrelquery.running", std::to_string(other) + "\n1\nstalekey\n");
        std::string config = ReadText(mIndex + "/Config");
        const size_t root = config.find("<Config>");
        ASSERT_NE(root, std::string::npos) << config;
        const size_t pidAt = config.find("<IndexerPID>");
        if (pidAt != std::string::npos)
            config.erase(pidAt, config.find("</IndexerPID>", pidAt) + 13 - pidAt);
        config.insert(root + 8, "<IndexerPID>" + std::to_string(other) + "</IndexerPID>");
        WriteFile(mIndex + "/Config", config);

        const QueryOutcome run = std::string(c.command) == "index" ? Query({"index", docs, "--index", mIndex})
                                                                   : Query({"search", "--index", mIndex, "stale"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        if (std::string(c.command) == "search") {
            EXPECT_NE(run.out.find("1 document found"), std::string::npos) << run.out << run.err;
        }
        int status = 0;
        EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "the other program was signalled";
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
}

// A culler that cannot open the index (another one holds it) ends with its
// failure in the result file; wimbrelquery shows it and fails.
TEST_F(WimbrelQueryTest, ShowsTheFailureOfACullerThatCannotStart)
{
    const std::string docs = Folder("docs");
    WriteFile(docs + "/a.txt", "alpha\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);

    CullerLaunch holder;
    IndexerParams params;
    params.crawlerPath = WIMBREL_BINARY_DIR "/bin/gleaner";
    params.indexPath = mIndex;
    ASSERT_GT(holder.Start(kCullerProgram, params), 0);

    const QueryOutcome run = Query({"search", "--index", mIndex, "alpha"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("culler could not start"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("class="), std::string::npos) << run.err;
    // The failed culler left the Config of the one that holds the index alone.
    EXPECT_NE(ReadText(mIndex + "/Config").find("<IndexerPID>" + std::to_string(holder.Pid()) + "</IndexerPID>"),
              std::string::npos);
    EXPECT_TRUE(holder.Stop());
}

}  // namespace
