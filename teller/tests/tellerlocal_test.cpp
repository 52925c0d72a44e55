// teller with a local index ("-"): it launches the real culler and gleaner
// found beside it and searches what they indexed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings/preferences.h"
#include "foundation/tests/support/scoped_env.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "indexer/tests/support/indexoffolder.h"
#include "indexer/tests/support/intruderprobe.h"
#include "starter/tests/support/wardenprocess.h"
#include "teller/teller.h"
#include "teller/tests/support/tellerprocess.h"

namespace {

// Whether the index's Config holds no walk still to do or to end.
bool CrawlQueueEmpty(const std::string& index)
{
    const std::string config = ReadText(index + "/Config");
    const size_t at = config.find("<CrawlerQueue");
    if (at == std::string::npos)
        return false;
    const size_t close = config.find('>', at);
    if (close == std::string::npos)
        return false;
    const size_t next = config.find_first_not_of(" \t\r\n", close + 1);
    return config[close - 1] == '/' ||
           (next != std::string::npos && config.compare(next, 15, "</CrawlerQueue>") == 0);
}

class TellerLocalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(IndexPath());
        std::filesystem::create_directories(Docs());
    }
    void TearDown() override
    {
        mTeller.Kill();
        KillIndexerOf(IndexPath());
        unsetenv("WIMBREL_FAKE_CRAWLER");
    }
    std::string IndexPath() const { return mHome.Root() / "Local.wbindex"; }
    std::string Docs() const { return mHome.Root() / "docs folder"; }
    void Write(const std::string& name, const std::string& text) { WriteBytes(Docs() + "/" + name, text); }
    // An index whose one location is the documents folder, indexed at launch.
    void PrepareIndex()
    {
        WriteIndexOfFolder(IndexPath(), Docs());
    }
    // Starts teller on the scratch index and waits for its connection.
    void StartConnected(const char* mode)
    {
        ASSERT_TRUE(mTeller.Start({"-product", "-", "-mode", mode, "-index", IndexPath()}));
        ASSERT_TRUE(mTeller.Expect("Collection \"Indexed Files\" on 127.0.0.1 has connected\n"))
            << mTeller.Output() << mTeller.Errors();
    }
    WardenHome mHome;
    TellerProcess mTeller{mHome.Root() / "teller.err"};
};

TEST_F(TellerLocalTest, AWordTwoFilesHoldFindsTwoItemsWithTheirNamesTypesAndSizes)
{
    Write("heron.txt", "the grey heron waits by the water\n");
    Write("both.txt", "a heron and a wimbrel\n");
    Write("other.txt", "nothing to see\n");
    PrepareIndex();
    StartConnected("c");
    ASSERT_TRUE(mTeller.SearchUntil("heron", "2")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect("       2: ") && mTeller.Expect(")\n")) << mTeller.Output();
    const std::string output = mTeller.Output();
    const std::string results = output.substr(output.rfind("2 items found\n"));
    for (const char* name : {"heron.txt", "both.txt"}) {
        const std::string size = std::to_string(std::filesystem::file_size(Docs() + "/" + name));
        EXPECT_NE(results.find(std::string(", ") + name + " (Plain Text, " + size + " bytes)\n"), std::string::npos)
            << results;
    }
    EXPECT_NE(results.find("\n       1: "), std::string::npos) << results;
    EXPECT_NE(results.find("\n       2: "), std::string::npos) << results;
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
    EXPECT_NE(mTeller.Unread().find("...done\nbye!\n"), std::string::npos);
}

// The culler teller starts for a local index has no accounts: it is its
// owner's. Another user, over loopback or from a second loopback address,
// reads nothing of it before or after a wrong login; teller searches on.
TEST_F(TellerLocalTest, AnotherUserReadsNothingOfTheLocalIndexAndTellerSearchesOn)
{
    if (!UserRelay::Possible())
        GTEST_SKIP() << "needs root to act as another user";
    Write("secret.txt", "the sandpiper nests in a private place\n");
    PrepareIndex();
    StartConnected("c");
    ASSERT_TRUE(mTeller.SearchUntil("sandpiper", "1")) << mTeller.Output();
    const int culler = IndexerPID(IndexPath());
    ASSERT_GT(culler, 0);
    const unsigned short port = ListeningPortOf(culler);
    ASSERT_NE(port, 0);
    ExpectAnotherUserReadsNothing(port, "sandpiper", mHome.Root() / "relay.record", false);
    ASSERT_TRUE(mTeller.SearchUntil("sandpiper", "1")) << mTeller.Output();
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
}

TEST_F(TellerLocalTest, FortyOneResultsShowItemsOneToTwentyThenTheGapThenTwentyTwoToFortyOne)
{
    for (int i = 0; i < 41; ++i)
        Write("plover" + std::to_string(i) + ".txt", "plover number " + std::to_string(i) + "\n");
    PrepareIndex();
    StartConnected("c");
    ASSERT_TRUE(mTeller.SearchUntil("plover", "41")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect("      41: ") && mTeller.Expect(")\n")) << mTeller.Output();
    const std::string output = mTeller.Output();
    std::string results = output.substr(output.rfind("41 items found\n"));
    if (const size_t menu = results.find("\n\n"); menu != std::string::npos)
        results.resize(menu + 1);  // the menu may follow at once
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = results.find('\n', at)) != std::string::npos && at + 1 < results.size()) {
        const size_t end = results.find('\n', at + 1);
        lines.push_back(results.substr(at + 1, end - at - 1));
        at = end;
    }
    ASSERT_EQ(lines.size(), 41u) << results;
    for (int i = 0; i < 41; ++i) {
        if (i == 20) {
            EXPECT_EQ(lines[i], "     ...");
            continue;
        }
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "    %4d: ", i + 1);
        EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(", plover"), std::string::npos) << lines[i];
    }
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
}

TEST_F(TellerLocalTest, AFolderAddedAndUpdatedIsIndexedWithItsProgressAndSearched)
{
    Write("heron.txt", "the grey heron waits by the water\n");
    Write("both.txt", "a heron and a wimbrel\n");
    WriteFillerFiles(Docs(), kFillerFiles);
    WriteBytes(mHome.Root() / "plain file", "not a folder\n");
    StartConnected("a");
    ASSERT_TRUE(mTeller.Saw("Indexer is on idle\n")) << mTeller.Output();
    // Refused paths change nothing.
    mTeller.Send("A");
    ASSERT_TRUE(mTeller.Answer("folder path: ", mHome.Root() / "no such folder"));
    ASSERT_TRUE(mTeller.Expect("Error: the folder \"" + (mHome.Root() / "no such folder") +
                               "\" does not exist: type the path of a folder of this machine\n"))
        << mTeller.Output();
    mTeller.Send("a");
    ASSERT_TRUE(mTeller.Answer("folder path: ", mHome.Root() / "plain file"));
    ASSERT_TRUE(mTeller.Expect("Error: \"" + (mHome.Root() / "plain file") +
                               "\" is a file, not a folder: type the path of a folder\n"))
        << mTeller.Output();
    // The folder typed between quotes, as a terminal pastes a dragged path.
    mTeller.Send("A");
    ASSERT_TRUE(mTeller.Answer("folder path: ", "\"" + Docs() + "\""));
    ASSERT_TRUE(mTeller.Expect("Choice: "));
    // The update's state is shown (a fast machine may end it before a
    // "Crawling: " or "Indexing: " line), then its end.
    mTeller.Send("U");
    ASSERT_TRUE(mTeller.Expect("Indexer is on idle\n")) << mTeller.Output();
    ASSERT_TRUE(mTeller.SearchUntil("heron", "2")) << mTeller.Output();
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
    EXPECT_EQ(mTeller.Output().find("Error, indexer not responding"), std::string::npos) << mTeller.Output();
}

// A whole script piped at once, as a shell gives it: each command waits for
// the index it needs and for the work of the line before, so the folder is
// added, indexed and searched, and the run quits with the search's hits.
TEST_F(TellerLocalTest, AWholePipedScriptAddsAFolderIndexesItSearchesAndQuits)
{
    Write("heron.txt", "the grey heron waits by the water\n");
    Write("both.txt", "a heron and a wimbrel\n");
    Write("other.txt", "nothing to see\n");
    ASSERT_TRUE(mTeller.Start({"-product", "-", "-index", IndexPath()}));
    mTeller.Write("a\nA\n" + Docs() + "\nU\nS\nheron\nQ\n");
    mTeller.CloseInput();
    EXPECT_EQ(mTeller.Finish(2 * kTellerTextLimit), 0) << mTeller.Output();
    const std::string output = mTeller.Output();
    const size_t found = output.find("2 items found\n");
    ASSERT_NE(found, std::string::npos) << output;
    const std::string results = output.substr(found);
    EXPECT_NE(results.find(", heron.txt (Plain Text, "), std::string::npos) << results;
    EXPECT_NE(results.find(", both.txt (Plain Text, "), std::string::npos) << results;
    EXPECT_EQ(output.find("Error"), std::string::npos) << output;
    EXPECT_NE(output.find("...done\nbye!\n", found), std::string::npos) << output;
    // The update's end says what the index holds: the folder and its files
    // (added by this update, or by the walk of the folder added before it).
    EXPECT_NE(output.find("Indexer is on idle\nUpdate done: 4 documents (folders and files) in the index; files "
                          "added "),
              std::string::npos)
        << output;
}

// The files a folder adds are counted by the run that indexed them: a folder
// added (its walk starts at once), then an update, piped whole, say each
// file added once over their "Update done" lines (the walk's end and the
// update's, or one line for both when the update is asked during the walk),
// whether the update is asked right after or after a search.
TEST_F(TellerLocalTest, TheFilesAnAddedFolderBringsAreCountedByTheRunThatIndexedThem)
{
    Write("heron.txt", "the grey heron waits by the water\n");
    Write("both.txt", "a heron and a wimbrel\n");
    Write("other.txt", "nothing to see\n");
    const struct {
        const char* why;
        std::string script;
    } cases[] = {
        {"the update right after", "A\n" + Docs() + "\nU\nQ\n"},
        {"a search between", "A\n" + Docs() + "\nS\nheron\nU\nQ\n"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string index = mHome.Root() / ("New" + std::to_string(++round) + ".wbindex");
        TellerProcess teller{mHome.Root() / "added.err"};
        ASSERT_TRUE(teller.Start({"-product", "-", "-mode", "a", "-index", index}));
        teller.Write(c.script);
        teller.CloseInput();
        EXPECT_EQ(teller.Finish(2 * kTellerTextLimit), 0) << teller.Output() << teller.Errors();
        const std::string output = teller.Output();
        EXPECT_EQ(UpdatedFileCounts(output), (std::array<int, 3>{3, 0, 0})) << output;
        EXPECT_NE(output.find("Update done: 4 documents (folders and files) in the index; files added 3, changed 0, "
                              "removed 0\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("Error"), std::string::npos) << output;
        ASSERT_TRUE(WaitFor([&] { return IndexerPID(index) == 0 || kill(IndexerPID(index), 0) != 0; },
                            kTellerExitLimit));
    }
}

// An update's last progress line is its end: what the index holds and the
// files (not folders) that update added, changed and removed, after a
// folder was changed (two files added, one edited, one deleted).
TEST_F(TellerLocalTest, AnUpdateEndsWithTheFilesItAddedChangedAndRemoved)
{
    Write("heron.txt", "the grey heron waits by the water\n");
    Write("both.txt", "a heron and a wimbrel\n");
    Write("other.txt", "nothing to see\n");
    PrepareIndex();
    StartConnected("a");
    ASSERT_TRUE(mTeller.SearchUntil("heron", "2")) << mTeller.Output();
    ASSERT_TRUE(mTeller.SearchUntil("nothing", "1")) << mTeller.Output();
    // The first walk, at the launch, has ended (its files are found before its
    // end), and teller has taken its end: one it showed ends with its own
    // line, else an update asked now would end both together.
    ASSERT_TRUE(WaitFor([&] { return CrawlQueueEmpty(IndexPath()); }, kTellerTextLimit));
    ASSERT_TRUE(mTeller.SearchUntil("heron", "2")) << mTeller.Output();
    const std::string launchEnd =
        "Update done: 4 documents (folders and files) in the index; files added 3, changed 0, removed 0\n";
    const std::string shown = mTeller.Output();
    if (shown.find("Indexing: ") != std::string::npos && shown.find(launchEnd) == std::string::npos) {
        ASSERT_TRUE(mTeller.Expect(launchEnd)) << mTeller.Output();
    }
    Write("snipe.txt", "a snipe in the reeds\n");
    Write("crane.txt", "a crane and a heron\n");
    Write("both.txt", "a wimbrel alone\n");
    // Edited within the second of its last write: its date moves.
    const std::string edited = Docs() + "/both.txt";
    std::filesystem::last_write_time(edited, std::filesystem::last_write_time(edited) - std::chrono::hours(1));
    std::filesystem::remove(Docs() + "/other.txt");
    mTeller.Send("U");
    ASSERT_TRUE(mTeller.Expect("Update done: 5 documents (folders and files) in the index; files added 2, changed 1, "
                               "removed 1\n"))
        << mTeller.Output();
    ASSERT_TRUE(mTeller.SearchUntil("heron", "2")) << mTeller.Output();
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
}

// A command piped as the first line, read before the index has connected,
// waits for the index it needs as a search does: connected and logged in.
// An update, in client or admin mode, then updates the index (one file
// added, one changed, one removed since the run before), and K quits it.
TEST_F(TellerLocalTest, ACommandPipedAsTheFirstLineWaitsForTheIndexItNeeds)
{
    const struct {
        const char* why;
        const char* mode;
        const char* script;
        const char* said;
    } cases[] = {
        {"an update in client mode", "c", "U\nQ\n", "; files added 1, changed 1, removed 1\n"},
        {"an update in admin mode", "a", "U\nQ\n", "; files added 1, changed 1, removed 1\n"},
        {"K in admin mode", "a", "K\nQ\n", "Quitting Indexed Files on 127.0.0.1\n"},
    };
    const int rounds = static_cast<int>(std::size(cases));
    Write("edited.txt", "plover edited 0\n");
    for (int round = 0; round < rounds; ++round)
        Write("gone" + std::to_string(round) + ".txt", "plover gone\n");
    PrepareIndex();
    StartConnected("a");
    ASSERT_TRUE(mTeller.SearchUntil("plover", std::to_string(rounds + 1))) << mTeller.Output();
    mTeller.Send("Q");
    ASSERT_EQ(mTeller.Finish(), 0);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(WaitFor([&] { return IndexerPID(IndexPath()) == 0 || kill(IndexerPID(IndexPath()), 0) != 0; },
                            kTellerExitLimit))
            << "the indexer of the run before has quit";
        ++round;
        Write("new" + std::to_string(round) + ".txt", "a snipe in the reeds\n");
        const std::string edited = Docs() + "/edited.txt";
        Write("edited.txt", "plover edited " + std::to_string(round) + "\n");
        std::filesystem::last_write_time(edited,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(round));
        std::filesystem::remove(Docs() + "/gone" + std::to_string(round - 1) + ".txt");
        TellerProcess teller{mHome.Root() / "first.err"};
        ASSERT_TRUE(teller.Start({"-product", "-", "-mode", c.mode, "-index", IndexPath()}));
        teller.Write(c.script);
        teller.CloseInput();
        EXPECT_EQ(teller.Finish(2 * kTellerTextLimit), 0) << teller.Output() << teller.Errors();
        EXPECT_NE(teller.Output().find(c.said), std::string::npos) << teller.Output();
        EXPECT_EQ(teller.Output().find("Error"), std::string::npos) << teller.Output();
        EXPECT_EQ(teller.Errors(), "");
    }
}

// Answers from Windows through a pipe end in "\r\n", the first two typed
// ahead of their prompts; a folder typed relative to teller's working folder,
// another whole with names to drop: the index gets both full and normalised,
// and their files are found.
TEST_F(TellerLocalTest, CrLfAnswersAndRelativeAndRootedFoldersAreAddedWholeAndTheirFilesFound)
{
    const std::string other = mHome.Root() / "other";
    std::filesystem::create_directories(other);
    std::filesystem::create_directories(mHome.Root() / "sub");
    Write("heron.txt", "the grey heron waits by the water\n");
    WriteBytes(other + "/plover.txt", "a plover and a heron on the shore\n");
    mTeller.SetWorkingFolder(mHome.Root().Path());
    ASSERT_TRUE(mTeller.Start({"-index", IndexPath()}));
    mTeller.Write("-\r\na\r\n");
    ASSERT_TRUE(mTeller.Expect("Client or Admin mode? (c/a)\n")) << mTeller.Output();
    // The menu prompt may come before the collection connects: it waits.
    ASSERT_TRUE(mTeller.Saw("Collection \"Indexed Files\" on 127.0.0.1 has connected\n"))
        << mTeller.Output() << mTeller.Errors();
    EXPECT_EQ(mTeller.Output().find("Single-index, multi-indices, or server mode? (-/+/s)\n"),
              mTeller.Output().rfind("Single-index, multi-indices, or server mode? (-/+/s)\n"))
        << "the product was asked once\n" << mTeller.Output();
    ASSERT_TRUE(mTeller.Saw("Indexer is on idle\n")) << mTeller.Output();
    const std::vector<std::string> typed = {"./sub/../docs folder/", other + "//./../other/"};
    for (const std::string& path : typed) {
        ASSERT_TRUE(mTeller.Expect("Choice: ")) << mTeller.Output();
        mTeller.Write("A\r\n");
        ASSERT_TRUE(mTeller.Expect("folder path: ")) << mTeller.Output();
        mTeller.Write(path + "\r\n");
    }
    ASSERT_TRUE(mTeller.Expect("Choice: ")) << mTeller.Output();
    mTeller.Write("U\r\n");
    ASSERT_TRUE(mTeller.SearchUntil("heron", "2")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect(")\n") && mTeller.Expect(")\n")) << mTeller.Output();
    const std::string output = mTeller.Output();
    const std::string results = output.substr(output.rfind("2 items found\n"));
    EXPECT_NE(results.find(", heron.txt ("), std::string::npos) << results;
    EXPECT_NE(results.find(", plover.txt ("), std::string::npos) << results;
    EXPECT_EQ(output.find("Error"), std::string::npos) << output;
    mTeller.Write("Q\r\n");
    EXPECT_EQ(mTeller.Finish(), 0);
    EXPECT_NE(mTeller.Unread().find("...done\nbye!\n"), std::string::npos) << mTeller.Unread();

    // The index keeps the two folders as teller checked them.
    ASSERT_TRUE(WaitFor([&] { return IndexerPID(IndexPath()) == 0 || kill(IndexerPID(IndexPath()), 0) != 0; },
                        kTellerExitLimit))
        << "the indexer quits once teller has left";
    IndexConfig config;
    std::vector<ResumeItem> resume;
    ASSERT_EQ(IndexConfigFile(CFileSpec(IndexPath(), false)).Read(config, resume),
              IndexConfigFile::ReadResult::kRead);
    std::vector<std::string> paths;
    for (const IndexedLocation& location : config.mSettings.mLocations) {
        std::string path;
        CUTFConverter::ConvertUTF16toUTF8(location.mPath, path);
        paths.push_back(path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{Docs(), other}));
}

// The names of the last list teller printed ("    N: RANK, NAME (TYPE, SIZE bytes)").
std::multiset<std::string> ListedNames(const std::string& output)
{
    std::multiset<std::string> names;
    const size_t found = output.rfind(" items found\n");
    if (found == std::string::npos)
        return names;
    std::istringstream in(output.substr(found + 13));
    for (std::string line; std::getline(in, line) && line.rfind("    ", 0) == 0;) {
        const size_t comma = line.find(", "), type = line.rfind(" (");
        if (comma != std::string::npos && type != std::string::npos && type > comma)
            names.insert(line.substr(comma + 2, type - comma - 2));
    }
    return names;
}

// A damaged index says "being rebuilt" on every search until the rebuild has
// indexed its folder again; then the clean index's list comes back, never a
// short one. The indexer that rebuilds stays when its teller quits, and
// quits once the rebuild has ended; a teller started meanwhile waits for it,
// then launches its own. One killed mid-rebuild leaves the rebuild to the
// next. The stand-in crawler, its extraction held on one file until the
// index folder holds its release mark, keeps the rebuild from ending while
// the searches are made.
TEST_F(TellerLocalTest, ADamagedIndexIsSaidToBeRebuiltOnEverySearchUntilItIsWhole)
{
    constexpr int kFiles = 12;
    for (int i = 0; i < kFiles; ++i)
        Write("s" + std::to_string(100 + i) + ".txt", "sandpiper tide" + std::to_string(i) + "\n");
    PrepareIndex();
    const std::string crawler = WIMBREL_BINARY_DIR "/bin/fakecrawler";
    const std::vector<std::string> args{"-product", "-", "-mode", "c", "-index", IndexPath(), "-crawler", crawler};
    const std::string log = IndexPath() + "/WimbrelIndexer.log";
    auto ended = [](int pid) { return WaitFor([&] { return pid <= 0 || kill(pid, 0) != 0; }, kTellerExitLimit); };
    auto indexerEnded = [&] { return ended(IndexerPID(IndexPath())); };
    // Each run's teller sees its collection connect, searches, and quits.
    auto run = [&](const char* crawlerMode, const std::function<void(TellerProcess&)>& searches) {
        setenv("WIMBREL_FAKE_CRAWLER", crawlerMode, 1);
        TellerProcess teller{mHome.Root() / "teller.err"};
        ASSERT_TRUE(teller.Start(args));
        ASSERT_TRUE(teller.Expect("Collection \"Indexed Files\" on 127.0.0.1 has connected\n", kTellerExitLimit))
            << teller.Output() << teller.Errors();
        searches(teller);
        teller.Send("Q");
        EXPECT_EQ(teller.Finish(), 0);
    };
    auto refused = [&](TellerProcess& teller) {
        for (int search = 0; search < 2; ++search) {
            teller.Send("S");
            ASSERT_TRUE(teller.Answer("search string: ", "sandpiper"));
            EXPECT_EQ(teller.ExpectOneOf({" items found\n", "Error: the index was found damaged and is being "
                                                              "rebuilt from its folders: search again once the "
                                                              "rebuild has ended\n"}),
                      1)
                << teller.Output();
        }
    };
    std::multiset<std::string> clean;
    run("walk", [&](TellerProcess& teller) {
        ASSERT_TRUE(teller.SearchUntil("sandpiper", std::to_string(kFiles))) << teller.Output();
        ASSERT_TRUE(teller.Expect("      " + std::to_string(kFiles) + ": ") && teller.Expect(")\n")) << teller.Output();
        clean = ListedNames(teller.Output());
    });
    ASSERT_EQ(clean.size(), static_cast<size_t>(kFiles));
    EXPECT_TRUE(indexerEnded()) << "the indexer quits with its client";

    truncate((IndexPath() + "/Index.docToc").c_str(), 10);
    const std::string held = "walk,hangon:" + Docs() + "/s105.txt";
    // The run that meets the damage; its indexer, killed, leaves the rebuild
    // to the next run's; that one stays once its teller has quit.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the run that meets the damage" : "a run after its indexer was killed");
        run(held.c_str(), refused);
        EXPECT_TRUE(std::filesystem::exists(IndexPath() + "/IndexRebuilding"));
        const int rebuilding = IndexerPID(IndexPath());
        EXPECT_TRUE(WaitFor([&] { return ReadText(log).find("quitting once the rebuild has ended") !=
                                         std::string::npos; },
                            kTellerExitLimit))
            << ReadText(log);
        EXPECT_EQ(kill(rebuilding, 0), 0) << "the indexer stays while it rebuilds";
        if (round == 0) {
            kill(rebuilding, SIGKILL);
            EXPECT_TRUE(ended(rebuilding));
            std::filesystem::remove(log);
        }
    }

    // A teller started meanwhile waits for that indexer; the rebuild let go
    // on, it ends, its indexer quits, and the new run's searches find what
    // the clean index found.
    const int rebuilding = IndexerPID(IndexPath());
    setenv("WIMBREL_FAKE_CRAWLER", "walk", 1);
    TellerProcess teller{mHome.Root() / "teller.err"};
    ASSERT_TRUE(teller.Start(args));
    ASSERT_TRUE(teller.Expect("waiting for the Indexer to be launched...\n")) << teller.Output() << teller.Errors();
    WriteBytes(IndexPath() + "/fakecrawler.release", "");
    EXPECT_TRUE(ended(rebuilding)) << "the indexer quits once its rebuild has ended";
    EXPECT_NE(ReadText(log).find("the rebuild has ended; quitting as asked"), std::string::npos) << ReadText(log);
    ASSERT_TRUE(teller.Expect("Collection \"Indexed Files\" on 127.0.0.1 has connected\n", kTellerExitLimit))
        << teller.Output() << teller.Errors();
    EXPECT_FALSE(std::filesystem::exists(IndexPath() + "/IndexRebuilding"));
    ASSERT_TRUE(teller.SearchUntil("sandpiper", std::to_string(kFiles))) << teller.Output();
    ASSERT_TRUE(teller.Expect("      " + std::to_string(kFiles) + ": ") && teller.Expect(")\n")) << teller.Output();
    EXPECT_EQ(ListedNames(teller.Output().substr(teller.Output().rfind(" items found\n"))), clean) << teller.Output();
    teller.Send("Q");
    EXPECT_EQ(teller.Finish(), 0);
    EXPECT_TRUE(indexerEnded()) << "the indexer quits with its client";
}

// A damaged index is made whole when every teller run is short: each run
// lasts at most a few seconds (at least 4, three times the connection time
// of a run on the whole index): it searches once if its index has connected
// by then, and is ended (Q, a kill, or a SIGTERM when it still waits for its
// index). The indexer that rebuilds goes on without its teller; within a
// bounded number of runs one finds the whole index, and after its Q no
// indexer is left.
TEST_F(TellerLocalTest, ADamagedIndexIsMadeWholeWhenEveryTellerRunIsShort)
{
    constexpr int kFiles = 60;
    for (int i = 0; i < kFiles; ++i)
        Write("s" + std::to_string(100 + i) + ".txt", "sandpiper tide" + std::to_string(i) + "\n");
    PrepareIndex();
    // The stand-in crawler, slowed down, makes the rebuild outlast a run.
    const std::vector<std::string> args{"-product", "-", "-mode", "c", "-index", IndexPath(),
                                        "-crawler", WIMBREL_BINARY_DIR "/bin/fakecrawler"};
    setenv("WIMBREL_FAKE_CRAWLER", "walk", 1);
    auto indexerEnded = [&] {
        return WaitFor([&] { return IndexerPID(IndexPath()) <= 0 || kill(IndexerPID(IndexPath()), 0) != 0; },
                       kTellerExitLimit);
    };
    double runSeconds = 4;
    {
        TellerProcess teller{mHome.Root() / "teller.err"};
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(teller.Start(args));
        ASSERT_TRUE(teller.Expect("has connected\n", kTellerExitLimit)) << teller.Output() << teller.Errors();
        runSeconds = std::max(runSeconds,
                              3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_TRUE(teller.SearchUntil("sandpiper", std::to_string(kFiles))) << teller.Output();
        teller.Send("Q");
        ASSERT_EQ(teller.Finish(), 0);
    }
    ASSERT_TRUE(indexerEnded());
    truncate((IndexPath() + "/Index.docToc").c_str(), 10);
    // Each file a fifth of a second: the rebuild takes three runs or more.
    setenv("WIMBREL_FAKE_CRAWLER", "walk,pace:200", 1);

    constexpr int kRunLimit = 40;
    const auto damaged = std::chrono::steady_clock::now();
    bool whole = false;
    int runs = 0;
    for (; runs < kRunLimit && !whole; ++runs) {
        TellerProcess teller{mHome.Root() / ("short" + std::to_string(runs) + ".err")};
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(teller.Start(args));
        const bool connected = teller.Expect("has connected\n", runSeconds);
        std::string answer = "not connected";
        if (connected) {
            teller.Send("S");
            ASSERT_TRUE(teller.Answer("search string: ", "sandpiper"));
            const int found = teller.ExpectOneOf({" items found\n", "is being rebuilt"});
            ASSERT_GE(found, 0) << teller.Output();
            if (found == 1) {
                answer = "being rebuilt";
            } else {
                const std::string& output = teller.Output();
                const size_t end = output.rfind(" items found\n");
                size_t digits = end;
                while (digits > 0 && std::isdigit(static_cast<unsigned char>(output[digits - 1])))
                    --digits;
                answer = output.substr(digits, end - digits) + " items found";
            }
            whole = answer == std::to_string(kFiles) + " items found";
            if (whole) {
                ASSERT_TRUE(teller.Expect("      " + std::to_string(kFiles) + ": ") && teller.Expect(")\n"))
                    << "never a short list: " << teller.Output();
            }
        }
        // Connected, every other run is killed, the others quit; one still
        // waiting for its index is ended as a time limit ends it.
        const char* end = !connected ? "SIGTERM" : runs % 2 == 1 && !whole ? "killed" : "quit";
        if (!connected) {
            teller.Signal(SIGTERM);
            teller.Finish();
        } else if (runs % 2 == 1 && !whole) {
            teller.Signal(SIGKILL);
            teller.Finish();
        } else {
            teller.Send("Q");
            EXPECT_EQ(teller.Finish(), 0) << teller.Output();
            EXPECT_EQ(teller.Errors(), "") << "no launch error in run " << runs;
        }
        std::printf("[ run %2d   ] %4.1f s, %s; %s\n", runs,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), answer.c_str(),
                    end);
    }
    EXPECT_TRUE(whole) << "within " << kRunLimit << " short runs";
    std::printf("[ whole    ] after %d runs of at most %.1f s, %.1f s after the damage\n", runs, runSeconds,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - damaged).count());
    EXPECT_FALSE(std::filesystem::exists(IndexPath() + "/IndexRebuilding"));
    EXPECT_TRUE(indexerEnded()) << "no indexer is left";
}

// The indexer teller launched, killed, is launched again and says so: the
// next search finds the index at once. Quit by K, it stays ended.
TEST_F(TellerLocalTest, ADeadIndexerIsLaunchedAgainAndKLetsItEnd)
{
    Write("heron.txt", "the grey heron waits by the water\n");
    Write("both.txt", "a heron and a wimbrel\n");
    PrepareIndex();
    StartConnected("a");
    ASSERT_TRUE(mTeller.SearchUntil("heron", "2")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect("Choice: "));
    for (int kill = 0; kill < 2; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill + 1));
        const int first = IndexerPID(IndexPath());
        ASSERT_GT(first, 0);
        const auto killed = std::chrono::steady_clock::now();
        ::kill(first, SIGKILL);
        ASSERT_TRUE(mTeller.Expect("The indexer has ended: launching it again\n", kTellerExitLimit))
            << mTeller.Output();
        // The next search answers, from the new indexer.
        mTeller.Send("S");
        ASSERT_TRUE(mTeller.Answer("search string: ", "heron"));
        ASSERT_EQ(mTeller.ExpectOneOf({"2 items found\n", "Error: "}, kTellerExitLimit), 0) << mTeller.Output();
        std::printf("[ relaunch ] the next search answered %.1f s after the kill\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
        ASSERT_TRUE(mTeller.Expect("Choice: "));
        EXPECT_NE(IndexerPID(IndexPath()), first);
    }
    const int last = IndexerPID(IndexPath());
    mTeller.Send("K");
    ASSERT_TRUE(mTeller.Expect("Quitting Indexed Files on 127.0.0.1\n")) << mTeller.Output();
    ASSERT_TRUE(WaitFor([&] { return kill(last, 0) != 0; }, kTellerExitLimit));
    mTeller.Send("S");
    ASSERT_TRUE(mTeller.Answer("search string: ", "heron"));
    ASSERT_TRUE(mTeller.Expect("Error: no index connected: its indexer has ended and is not launched again here; "
                               "start teller again to search it\n"))
        << mTeller.Output();
    EXPECT_EQ(mTeller.Output().find("launching it again", mTeller.Output().find("Quitting Indexed Files")),
              std::string::npos)
        << mTeller.Output();
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
}

// Teller quit and started again at once, while the indexer of the run before
// still holds the index's files as it ends: its Config no longer names it (it
// writes it before it lets the index go), and the files are held here by this
// test for as long as it likes, once that indexer has ended (teller's end
// does not wait for it). The new indexer waits for them instead of
// failing, and the new run searches the index once they are let go.
TEST_F(TellerLocalTest, ATellerStartedAgainWhileTheEndingIndexerHoldsTheIndexGetsIt)
{
    Write("heron.txt", "the grey heron waits by the water\n");
    PrepareIndex();
    StartConnected("c");
    ASSERT_TRUE(mTeller.SearchUntil("heron", "1")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect("Choice: "));
    // teller ends without waiting for its indexer's end: here that end is
    // held (the indexer stopped) until teller has ended, and this test
    // stands in for the indexer's files only once it has ended.
    const int ending = IndexerPID(IndexPath());
    ASSERT_GT(ending, 0);
    const unsigned long long started = ProcessStartTicks(ending);
    ASSERT_TRUE(StopProcess(ending));
    mTeller.Send("Q");
    const int status = mTeller.Finish();
    kill(ending, SIGCONT);
    ASSERT_EQ(status, 0) << mTeller.Output() << mTeller.Errors();
    ASSERT_TRUE(WaitFor([&] { return ProcessStartTicks(ending) != started; }, kTellerExitLimit))
        << ReadText(IndexPath() + "/WimbrelIndexer.log");
    ASSERT_EQ(IndexerPID(IndexPath()), 0);
    // One file of the set still open for writing, as its indexer has it
    // until it closes the index.
    const int held = open((IndexPath() + "/Index.data").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    TellerProcess again(mHome.Root() / "again.err");
    ASSERT_TRUE(again.Start({"-product", "-", "-mode", "c", "-index", IndexPath()}));
    const std::string log = IndexPath() + "/WimbrelIndexer.log";
    const bool met = WaitFor([&] {
        return ReadText(log).find("held by another process") != std::string::npos || again.Saw("bye!\n", 0.1);
    }, kTellerExitLimit);
    close(held);
    ASSERT_TRUE(met) << again.Output() << again.Errors();
    ASSERT_TRUE(again.Expect("Collection \"Indexed Files\" on 127.0.0.1 has connected\n", kTellerExitLimit))
        << again.Output() << again.Errors();
    ASSERT_TRUE(again.SearchUntil("heron", "1")) << again.Output();
    again.Send("Q");
    EXPECT_EQ(again.Finish(), 0) << again.Output() << again.Errors();
    EXPECT_EQ(again.Errors(), "");
}

// A second teller on the index while the first one's indexer runs on it: its
// launch waits a while for that indexer, then says in words that another
// indexer holds the index (not an engine error number); the first run
// searches on.
TEST_F(TellerLocalTest, ASecondTellerOnAnIndexInUseSaysAnotherIndexerHoldsIt)
{
    Write("heron.txt", "the grey heron waits by the water\n");
    PrepareIndex();
    StartConnected("c");
    const int holder = IndexerPID(IndexPath());
    ASSERT_GT(holder, 0);
    TellerProcess second(mHome.Root() / "second.err");
    ASSERT_TRUE(second.Start({"-product", "-", "-mode", "c", "-index", IndexPath()}));
    second.CloseInput();
    ASSERT_EQ(second.Finish(kTellerTextLimit), 1) << second.Output() << second.Errors();
    EXPECT_EQ(second.Errors(), "teller: the indexer " WIMBREL_BINARY_DIR "/bin/culler could not open the index " +
                                   IndexPath() +
                                   ": another indexer of it holds its files (one that runs, or one that did not end "
                                   "in time); quit the program that uses the index, then start teller again (details "
                                   "in " + (mHome.Root() / "home/state/Teller.log") + ")\n");
    EXPECT_EQ(IndexerPID(IndexPath()), holder);
    ASSERT_TRUE(mTeller.SearchUntil("heron", "1")) << mTeller.Output();
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
}

// An index named on the command line where none is (a mistyped path, or a
// folder without an index: empty, or holding only what a first run that
// failed left) is made new, and teller says so with its full path; an index
// that is there is opened without a word.
TEST_F(TellerLocalTest, ANewIndexIsSaidWithItsPath)
{
    PrepareIndex();
    std::filesystem::create_directories(mHome.Root() / "empty folder");
    std::filesystem::create_directories(mHome.Root() / "idx");
    WriteBytes(mHome.Root() / "failed run/WimbrelIndexer.log", "Starting Indexer\n");
    const struct {
        const char* why;
        std::string typed;  // relative to the home folder
        bool made;
    } cases[] = {
        {"a mistyped path", "idx/nosuch", true},
        {"an empty folder", "empty folder", true},
        {"a folder a failed first run left its log in", "failed run", true},
        {"an index", "Local.wbindex", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TellerProcess teller(mHome.Root() / "new.err");
        teller.SetWorkingFolder(mHome.Root() / "");
        ASSERT_TRUE(teller.Start({"-product", "-", "-mode", "c", "-index", c.typed}));
        teller.Write("Q\n");
        teller.CloseInput();
        ASSERT_EQ(teller.Finish(kTellerTextLimit), 0) << teller.Output() << teller.Errors();
        const std::string said = "A new index was made at " + (mHome.Root() / c.typed) + " (there was none)\n";
        EXPECT_EQ(teller.Output().find(said) != std::string::npos, c.made) << teller.Output();
        EXPECT_EQ(teller.Output().find("A new index"), teller.Output().rfind("A new index")) << teller.Output();
        EXPECT_TRUE(std::filesystem::exists(mHome.Root() / (c.typed + "/Config"))) << teller.Output();
        KillIndexerOf(mHome.Root() / c.typed);
    }
    // Inside a folder that does not exist, no index is made: said in words.
    TellerProcess teller(mHome.Root() / "none.err");
    teller.SetWorkingFolder(mHome.Root() / "");
    ASSERT_TRUE(teller.Start({"-product", "-", "-mode", "c", "-index", "nope/deeper"}));
    teller.CloseInput();
    ASSERT_EQ(teller.Finish(kTellerTextLimit), 1) << teller.Output();
    EXPECT_EQ(teller.Errors().rfind("teller: the indexer " WIMBREL_BINARY_DIR "/bin/culler could not make the index " +
                                        (mHome.Root() / "nope/deeper") +
                                        ": the folder that would hold it does not exist; create it, or name an "
                                        "index in a folder that exists (details in ",
                                    0),
              0u)
        << teller.Errors();
    EXPECT_FALSE(std::filesystem::exists(mHome.Root() / "nope"));
}

// A folder of documents with no index in it is not made an index: teller
// says so in one sentence, ends with status 1 and writes nothing in it.
TEST_F(TellerLocalTest, AFolderOfDocumentsIsRefusedAsANewIndexAndLeftAsItWas)
{
    Write("notes.txt", "a heron\n");
    TellerProcess teller(mHome.Root() / "docs.err");
    teller.SetWorkingFolder(mHome.Root() / "");
    ASSERT_TRUE(teller.Start({"-product", "-", "-mode", "a", "-index", "docs folder"}));
    teller.Write("A\n" + Docs() + "\nQ\n");
    teller.CloseInput();
    ASSERT_EQ(teller.Finish(kTellerTextLimit), 1) << teller.Output() << teller.Errors();
    EXPECT_EQ(teller.Errors(), "teller: -index " + Docs() +
                                   " holds files (notes.txt) but no index: name a new or empty folder for the index\n");
    EXPECT_EQ(teller.Output().find("waiting for the Indexer"), std::string::npos) << teller.Output();
    EXPECT_TRUE(teller.Output().ends_with("...done\nbye!\n")) << teller.Output();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Docs()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
}

// An index folder the indexer cannot make (its parent may not be written,
// or is a folder of the system's): teller's sentence names the folder and
// gives the system's reason, and the log it names has them too.
TEST_F(TellerLocalTest, AnIndexFolderThatCannotBeMadeIsSaidWithTheSystemsReason)
{
    const std::string locked = mHome.Root() / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
    const struct {
        const char* why;
        std::string index;
    } cases[] = {
        {"a parent that may not be written", locked + "/index"},
        {"a folder of the process list", "/proc/wimbrel-teller-index"},
        {"a folder of the kernel's objects", "/sys/wimbrel-teller-index"},
    };
    int tried = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // What the system says to this user (root writes in any folder).
        if (mkdir(c.index.c_str(), 0700) == 0) {
            rmdir(c.index.c_str());
            continue;
        }
        const std::string reason = std::strerror(errno);
        ++tried;
        TellerProcess teller(mHome.Root() / "unmade.err");
        ASSERT_TRUE(teller.Start({"-product", "-", "-mode", "c", "-index", c.index}));
        teller.CloseInput();
        ASSERT_EQ(teller.Finish(kTellerTextLimit), 1) << teller.Output() << teller.Errors();
        const std::string log = mHome.Root() / "home/state/Teller.log";
        EXPECT_EQ(teller.Errors().rfind("teller: the indexer " WIMBREL_BINARY_DIR "/bin/culler failed to start on the "
                                        "index " + c.index + ": it could not create " + c.index + " (" + reason +
                                            "); check that ",
                                        0),
                  0u)
            << teller.Errors();
        EXPECT_TRUE(teller.Errors().ends_with(" (details in " + log + ")\n")) << teller.Errors();
        const std::string logged = ReadText(log);
        EXPECT_NE(logged.find(c.index + "): " + reason), std::string::npos) << logged;
        EXPECT_FALSE(std::filesystem::exists(c.index));
    }
    EXPECT_GT(tried, 0);
    chmod(locked.c_str(), 0700);
}

// The space teller shows at its start is that of the disk that holds the
// index, named by its folder: an index there, or a new one on another disk
// than the home folder's (a memory file system, when there is one).
TEST_F(TellerLocalTest, TheSpaceShownIsThatOfTheDiskOfTheIndex)
{
    PrepareIndex();
    std::optional<ScratchFolder> otherDisk;
    struct stat home {}, memory {};
    const char* const memoryFolder = "/dev/shm";
    if (stat(std::string(mHome.Root() / "home").c_str(), &home) == 0 && stat(memoryFolder, &memory) == 0 &&
        home.st_dev != memory.st_dev && access(memoryFolder, W_OK) == 0) {
        ScopedEnv temporary("TMPDIR", memoryFolder);
        otherDisk.emplace();
    }
    const struct {
        const char* why;
        std::string index;
    } cases[] = {
        {"an index", IndexPath()},
        {"a new index on another disk", otherDisk ? *otherDisk / "New.wbindex" : std::string()},
    };
    for (const auto& c : cases) {
        if (c.index.empty())
            continue;
        SCOPED_TRACE(c.why);
        TellerProcess teller(mHome.Root() / "space.err");
        ASSERT_TRUE(teller.Start({"-product", "-", "-mode", "c", "-index", c.index}));
        teller.Write("Q\n");
        teller.CloseInput();
        ASSERT_EQ(teller.Finish(kTellerTextLimit), 0) << teller.Output() << teller.Errors();
        const std::string said = "Available space on the disk of the index " + c.index + ": ";
        const std::string& output = teller.Output();
        const size_t at = output.find(said);
        ASSERT_NE(at, std::string::npos) << output;
        double figure = 0;
        char unit[8] = {};
        ASSERT_EQ(std::sscanf(output.c_str() + at + said.size(), "%lf %3s", &figure, unit), 2) << output;
        const double shown = figure * (std::string(unit) == "GiB" ? 1024.0 * 1024 * 1024 : 1024.0 * 1024);
        struct statvfs disk {};
        ASSERT_EQ(statvfs(std::filesystem::path(c.index).parent_path().c_str(), &disk), 0);
        const double available = static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize);
        // Others write on the disk meanwhile.
        EXPECT_NEAR(shown, available, available * 0.05 + 64.0 * 1024 * 1024) << output;
        KillIndexerOf(c.index);
    }
}

// A new index made while the lock of one of its files, closed a moment
// before, is still held (as it is while another process reads the culler's
// open files, /proc/PID/fd, and so holds each for that moment; a preloaded
// library refuses that flock once here): the culler waits the moment out, the
// index is made and said, and the next run opens it as it is.
TEST_F(TellerLocalTest, ANewIndexIsMadeWhenTheLockOfAFileItClosedLingers)
{
    const char* const refused[] = {
        "Index.journal:1",  // the journal of the creation
        "Index.toc:1",      // the first file of the set
        "Index.map:1",      // a file of the set after others are held
        "Index.sums:1",     // the page sums, written last
    };
    for (size_t i = 0; i < std::size(refused); ++i) {
        SCOPED_TRACE(refused[i]);
        const std::string index = mHome.Root() / ("new" + std::to_string(i));
        {
            ScopedEnv preload("LD_PRELOAD", WIMBREL_BINARY_DIR "/lib/flockrefusal.so");
            ScopedEnv refusal("WIMBREL_TEST_REFUSE_FLOCK", refused[i]);
            TellerProcess teller(mHome.Root() / "refused.err");
            ASSERT_TRUE(teller.Start({"-product", "-", "-mode", "c", "-index", index}));
            teller.Write("Q\n");
            teller.CloseInput();
            ASSERT_EQ(teller.Finish(kTellerTextLimit), 0) << teller.Output() << teller.Errors();
            EXPECT_NE(teller.Output().find("A new index was made at " + index + " (there was none)\n"),
                      std::string::npos)
                << teller.Output();
        }
        EXPECT_NE(ReadText(index + "/WimbrelIndexer.log").find("...the index was let go: opened"), std::string::npos)
            << "the refused lock was met and waited out";
        TellerProcess next(mHome.Root() / "next.err");
        ASSERT_TRUE(next.Start({"-product", "-", "-mode", "c", "-index", index}));
        next.Write("Q\n");
        next.CloseInput();
        EXPECT_EQ(next.Finish(kTellerTextLimit), 0) << next.Output() << next.Errors();
        EXPECT_EQ(next.Errors(), "");
        EXPECT_FALSE(std::filesystem::exists(index + "/IndexRebuilding"));
        EXPECT_EQ(ReadText(index + "/WimbrelIndexer.log").find("damaged"), std::string::npos);
        KillIndexerOf(index);
    }
}

TEST_F(TellerLocalTest, AMissingIndexerIsAskedForAndAWrongAnswerEndsTheRunWithItsLaunchError)
{
    ASSERT_TRUE(mTeller.Start({"-product", "-", "-mode", "a", "-indexer", mHome.Root() / "no-culler", "-crawler",
                               WIMBREL_BINARY_DIR "/bin/gleaner"}));
    ASSERT_TRUE(mTeller.Expect(mHome.Root() / "no-culler was not found\n")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Answer("Please type (or drag) the pathname of culler:\n", "'" + (mHome.Root() / "nothing") + "' "));
    EXPECT_EQ(mTeller.Finish(), 1);
    EXPECT_EQ(mTeller.Unread(), "...done\nbye!\n");
    EXPECT_EQ(mTeller.Errors(), "teller: the indexer " + (mHome.Root() / "nothing") +
                                    " could not be started: check that it exists and may be run, or name it with "
                                    "-indexer (details in " + (mHome.Root() / "home/state/Teller.log") + ")\n");
}

TEST_F(TellerLocalTest, ALaunchThatNeverFinishesIsAbortedAfterTheWaitSetting)
{
    CPreferences preferences(Teller::kPreferencesDomain);
    preferences.SetInteger(Teller::kLaunchWaitKey, 2);
    ASSERT_TRUE(preferences.Synchronize());
    // An indexer that starts and never answers.
    const std::string silent = mHome.Root() / "silent-indexer";
    WriteBytes(silent, "#!/bin/sh\nexec sleep 60\n");
    chmod(silent.c_str(), 0755);
    ASSERT_TRUE(mTeller.Start({"-product", "-", "-mode", "c", "-indexer", silent, "-crawler",
                               WIMBREL_BINARY_DIR "/bin/gleaner", "-index", IndexPath()}));
    ASSERT_TRUE(mTeller.Expect("waiting for the Indexer to be launched...\n")) << mTeller.Output();
    EXPECT_EQ(mTeller.Finish(), 1);
    EXPECT_EQ(mTeller.Errors(), "teller: the indexer " + silent + " was not ready within 2 seconds, so its launch was "
                                "aborted: see its log, or raise LaunchWaitSeconds in the preferences "
                                "com.velmor.Teller\n");
    // Only the waits come before the farewell.
    std::string rest = mTeller.Unread();
    for (size_t at; (at = rest.find("waiting for the Indexer to be launched...\n")) != std::string::npos;)
        rest.erase(at, std::strlen("waiting for the Indexer to be launched...\n"));
    EXPECT_EQ(rest, "...done\nbye!\n") << mTeller.Unread();
}

}  // namespace
