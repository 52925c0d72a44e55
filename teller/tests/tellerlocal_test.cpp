// teller with a local index ("-"): it launches the real culler and gleaner
// found beside it and searches what they indexed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/settings/preferences.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "starter/tests/support/wardenprocess.h"
#include "teller/teller.h"
#include "teller/tests/support/tellerprocess.h"

namespace {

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
        if (const int pid = IndexerPID(IndexPath()); pid > 0)
            kill(pid, SIGKILL);
    }
    std::string IndexPath() const { return mHome.Root() / "Local.wbindex"; }
    std::string Docs() const { return mHome.Root() / "docs folder"; }
    void Write(const std::string& name, const std::string& text) { WriteBytes(Docs() + "/" + name, text); }
    // An index whose one location is the documents folder, indexed at launch.
    void PrepareIndex()
    {
        IndexedLocation location;
        location.mEnabled = true;
        CUTFConverter::ConvertUTF8toUTF16(Docs(), location.mPath);
        location.mFileTypes = kAllFileTypes;
        IndexConfig config;
        config.mSettings.mLocations = {location};
        IndexConfigFile(CFileSpec(IndexPath(), false)).Write(config, {}, false);
    }
    // Starts teller on the scratch index and waits for its connection.
    void StartConnected(const char* mode)
    {
        ASSERT_TRUE(mTeller.Start({"-product", "-", "-mode", mode, "-index", IndexPath()}));
        ASSERT_TRUE(mTeller.Expect("Collection \"!WBCategorySearchSource!IndexedFiles!\" on 127.0.0.1 has connected\n"))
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
        EXPECT_NE(results.find(std::string(", ") + name + " (type: 5; size:" + size + ")\n"), std::string::npos)
            << results;
    }
    EXPECT_NE(results.find("\n       1: "), std::string::npos) << results;
    EXPECT_NE(results.find("\n       2: "), std::string::npos) << results;
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
    EXPECT_NE(mTeller.Unread().find("...done\nbye!\n"), std::string::npos);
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
    ASSERT_TRUE(mTeller.Expect("Error: path does not exist\n")) << mTeller.Output();
    mTeller.Send("a");
    ASSERT_TRUE(mTeller.Answer("folder path: ", mHome.Root() / "plain file"));
    ASSERT_TRUE(mTeller.Expect("Error: path is not a folder\n")) << mTeller.Output();
    // The folder typed between quotes, as a terminal pastes a dragged path.
    mTeller.Send("A");
    ASSERT_TRUE(mTeller.Answer("folder path: ", "\"" + Docs() + "\""));
    ASSERT_TRUE(mTeller.Expect("Choice: "));
    mTeller.Send("U");
    ASSERT_TRUE(mTeller.Expect("ing: ")) << mTeller.Output();  // "Crawling: " or "Indexing: "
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
    EXPECT_NE(results.find(", heron.txt (type: 5; size:"), std::string::npos) << results;
    EXPECT_NE(results.find(", both.txt (type: 5; size:"), std::string::npos) << results;
    EXPECT_EQ(output.find("Error"), std::string::npos) << output;
    EXPECT_NE(output.find("...done\nbye!\n", found), std::string::npos) << output;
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
    ASSERT_TRUE(mTeller.Saw("Collection \"!WBCategorySearchSource!IndexedFiles!\" on 127.0.0.1 has connected\n"))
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

TEST_F(TellerLocalTest, AMissingIndexerIsAskedForAndAWrongAnswerEndsTheRunWithItsLaunchError)
{
    ASSERT_TRUE(mTeller.Start({"-product", "-", "-mode", "a", "-indexer", mHome.Root() / "no-culler", "-crawler",
                               WIMBREL_BINARY_DIR "/bin/gleaner"}));
    ASSERT_TRUE(mTeller.Answer("Please type (or drag) the pathname of Binder:\n", "'" + (mHome.Root() / "nothing") + "' "));
    ASSERT_TRUE(mTeller.Expect("Indexer failed to be launched, error 102\n")) << mTeller.Output();
    EXPECT_EQ(mTeller.Finish(), 0);
    EXPECT_EQ(mTeller.Unread(), "...done\nbye!\n");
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
    ASSERT_TRUE(mTeller.Expect("Indexer was not launched within 2 seconds: launch aborted\n")) << mTeller.Output();
    EXPECT_EQ(mTeller.Finish(), 0);
    EXPECT_EQ(mTeller.Unread(), "...done\nbye!\n");
}

}  // namespace
