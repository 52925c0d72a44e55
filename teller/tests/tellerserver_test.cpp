// teller in server mode ("s") against a real warden on 127.0.0.1 that runs
// the real culler of its one index: the starter recorded in the server's
// settings is joined, a user logs in at the prompt, and the index connects
// and is searched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/servertrust.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/posix/sockettable.h"
#include "foundation/settings/startersettings.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "indexer/tests/support/indexoffolder.h"
#include "starter/tests/support/wardenprocess.h"
#include "teller/tests/support/tellerprocess.h"

namespace {

// The settings of the starter "Test Starter" with one index "Docs" (ID 1) in
// the folder path, which the user "reader" may search.
StarterSettings OneIndexSettings(const std::string& path)
{
    StarterSettings settings;
    settings.mName = "Test Starter";
    StarterSettings::Source docs;
    docs.mID = 1;
    docs.mName = "Docs";
    docs.mPath = path;
    docs.mUserUIDs = {2};
    docs.mAllowRemoteConnection = true;  // listed to users
    settings.mSources = {docs};
    settings.mHighestSrcID = 1;
    return settings;
}

class TellerServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(Docs());
        WriteUsers(mHome, OneIndexSettings(mHome.Root() / "Docs.wbindex"));
        // The index's one location, indexed when the culler starts.
        WriteBytes(Docs() + "/heron.txt", "the grey heron waits by the water\n");
        WriteBytes(Docs() + "/both.txt", "a heron and a wimbrel\n");
        WriteIndexOfFolder(mHome.Root() / "Docs.wbindex", Docs());
        const unsigned short port = mWarden.StartListening({"-launch"});
        ASSERT_NE(port, 0) << mWarden.Errors();
        ForgetWardenKey(port);
        // The index is listed as running once its culler has its port.
        ASSERT_TRUE(WaitFor(
            [&] {
                const StarterSettings now = mHome.Settings();
                return !now.mSources.empty() && now.mSources.front().mPort != 0;
            },
            kWardenStartLimit))
            << mHome.Log();
    }
    std::string Docs() const { return mHome.Root() / "docs"; }
    // Without the key the warden keeps for this user's clients, teller meets
    // it as a server of another user's: a login is asked for.
    void ForgetWardenKey(unsigned short port)
    {
        ASSERT_TRUE(WaitFor([&] { return LaunchFiles::Exists(RunningStarterKeyName(port)); }, kWardenStartLimit));
        LaunchFiles::Remove(RunningStarterKeyName(port));
    }
    void TearDown() override
    {
        mWarden.Kill();
        KillIndexerOf(mHome.Root() / "Docs.wbindex");
    }

    WardenHome mHome;
    WardenProcess mWarden{mHome};
    TellerProcess mTeller{mHome.Root() / "teller.err"};
};

TEST_F(TellerServerTest, AUserLogsInAtThePromptAfterAWrongPasswordAndSearchesTheIndex)
{
    ASSERT_TRUE(mTeller.Start({"-product", "s", "-mode", "c"}));
    ASSERT_TRUE(mTeller.Answer("Log in \"Test Starter\" as:\n", "reader")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Answer("Password:\n", "wrong"));
    ASSERT_TRUE(mTeller.Expect("Login failed on \"Test Starter\": Unknown login name, or invalid password\n"))
        << mTeller.Output();
    ASSERT_TRUE(mTeller.Answer("Retry? (y/n)\n", "y"));
    ASSERT_TRUE(mTeller.Answer("Log in \"Test Starter\" as:\n", "reader"));
    ASSERT_TRUE(mTeller.Answer("Password:\n", "reader-pw"));
    // The login is taken when the index the starter lists to this user
    // connects with it. The starter's own connection of a user who is no
    // administrator ends once that list has come: a teller slow to look may
    // never see it connected, and then does not say so.
    ASSERT_TRUE(mTeller.Expect("Collection \"Docs\" on 127.0.0.1 has connected\n"))
        << mTeller.Output() << mTeller.Errors() << mHome.Log();
    ASSERT_TRUE(mTeller.SearchUntil("heron", "2")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect(", both.txt (Plain Text, 22 bytes)\n")) << mTeller.Output();
    mTeller.Send("q");
    EXPECT_EQ(mTeller.Finish(), 0);
    EXPECT_NE(mTeller.Unread().find("...done\nbye!\n"), std::string::npos) << mTeller.Output();
    // The console's login is not remembered in the search center's settings.
    EXPECT_EQ(mTeller.Output().find("reader-pw"), std::string::npos);
}

// An empty search string is no search: teller says so at once and reads the
// next line, where it waited on an answer that never comes.
TEST_F(TellerServerTest, AnEmptySearchStringIsSaidAtOnceAndTheNextLineRead)
{
    ASSERT_TRUE(mTeller.Start({"-product", "s", "-mode", "c"}));
    mTeller.Write("reader\nreader-pw\nS\n\nS\nheron\nq\n");
    mTeller.CloseInput();
    // Well within the wait for an answer.
    ASSERT_EQ(mTeller.Finish(kTellerExitLimit), 0) << mTeller.Output() << mTeller.Errors();
    ASSERT_TRUE(mTeller.Expect("search string: Error: the query has nothing to search for")) << mTeller.Output();
    EXPECT_TRUE(mTeller.Expect(" items found\n")) << mTeller.Output();
    EXPECT_EQ(mTeller.Output().find("within"), std::string::npos) << mTeller.Output();
    EXPECT_TRUE(mTeller.Output().ends_with("...done\nbye!\n")) << mTeller.Output();
}

// A script piped whole before teller reads any of it: the login it answers
// comes before its menu lines and is read in order, the wrong password's
// retry too; and a script that ends at a question ends the run, saying so.
// Both end within the limit, never waiting on an input that has ended.
TEST_F(TellerServerTest, APipedScriptLogsInInOrderAndItsEndAtAQuestionEndsTheRun)
{
    const struct {
        const char* why;
        const char* script;
        int status;
        const char* lastPrompt;
    } cases[] = {
        {"a whole script", "reader\nwrong\ny\nreader\nreader-pw\nS\nheron\nq\n", 0, "Choice: "},
        {"ended at the retry", "reader\nwrong\n", 1, "Retry? (y/n)\n"},
        {"ended at the login", "", 1, "Log in \"Test Starter\" as:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TellerProcess teller(mHome.Root() / "piped.err");
        ASSERT_TRUE(teller.Start({"-product", "s", "-mode", "c"}));
        teller.Write(c.script);
        teller.CloseInput();
        ASSERT_EQ(teller.Finish(kTellerTextLimit), c.status) << teller.Output() << teller.Errors();
        const std::string output = teller.Output();
        EXPECT_NE(output.find(c.lastPrompt), std::string::npos) << output;
        if (c.status == 0) {
            EXPECT_NE(output.find("Login failed on \"Test Starter\": Unknown login name, or invalid password\n"
                                  "Retry? (y/n)\n"),
                      std::string::npos)
                << output;
            EXPECT_NE(output.find(" items found\n"), std::string::npos) << output;
            EXPECT_EQ(output.find("Error"), std::string::npos) << output;
            EXPECT_EQ(teller.Errors(), "");
        } else {
            EXPECT_EQ(teller.Errors(), "teller: the input ended before a question was answered: the run ends "
                                       "without its answer\n");
        }
        EXPECT_TRUE(output.ends_with("...done\nbye!\n")) << output;
    }
}

// The administrator's first command after the login, piped with it, waits
// for the index it needs, logged in as its administrator: the sharing is
// shown and asked, the update ends with what it did.
TEST_F(TellerServerTest, TheAdministratorsFirstPipedCommandWaitsForTheIndexItNeeds)
{
    const struct {
        const char* why;
        const char* script;
        const char* said;
    } cases[] = {
        {"the sharing", "C\nn\n", "\nShare? (y/n): "},
        {"an update", "U\n", "Update done: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TellerProcess teller(mHome.Root() / "first.err");
        ASSERT_TRUE(teller.Start({"-product", "s", "-mode", "a"}));
        teller.Write(std::string("admin\nadmin-pw\n") + c.script + "q\n");
        teller.CloseInput();
        EXPECT_EQ(teller.Finish(2 * kTellerTextLimit), 0) << teller.Output() << teller.Errors();
        EXPECT_NE(teller.Output().find(c.said), std::string::npos) << teller.Output();
        EXPECT_EQ(teller.Output().find("Error"), std::string::npos) << teller.Output();
        EXPECT_EQ(teller.Errors(), "");
    }
}

// In server mode a folder is one of the server's machine: teller sends it as
// typed (not made whole against its own working folder, nor looked for on
// its own machine) and the server judges it; a folder the server refuses is
// said, and nothing is added.
TEST_F(TellerServerTest, AFolderOfTheServerIsSentAsTypedAndOneTheServerRefusesIsSaid)
{
    const std::string birds = mHome.Root() / "more birds";
    std::filesystem::create_directories(birds);
    WriteBytes(birds + "/snipe.txt", "a snipe in the reeds\n");
    // Typed with a "." the client would have taken away.
    const std::string typed = mHome.Root() / "./more birds";
    mTeller.SetWorkingFolder(Docs());
    ASSERT_TRUE(mTeller.Start({"-product", "s", "-mode", "a"}));
    ASSERT_TRUE(mTeller.Answer("Log in \"Test Starter\" as:\n", "admin")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Answer("Password:\n", "admin-pw"));
    ASSERT_TRUE(mTeller.Expect("Collection \"Docs\" on 127.0.0.1 has connected\n"))
        << mTeller.Output() << mTeller.Errors() << mHome.Log();
    // The collection is administered once its status has come.
    ASSERT_TRUE(mTeller.Saw("Indexer is on idle\n")) << mTeller.Output();
    struct Refused {
        const char* why;
        std::string typed;
    };
    const Refused refused[] = {
        {"a relative path, of no folder on the server", "heron.txt"},
        {"no folder on the server", mHome.Root() / "no such folder"},
        {"a file, not a folder", Docs() + "/heron.txt"},
    };
    for (const Refused& folder : refused) {
        SCOPED_TRACE(folder.why);
        mTeller.Send("A");
        ASSERT_TRUE(mTeller.Answer("folder path: ", folder.typed)) << mTeller.Output();
        ASSERT_TRUE(mTeller.Expect("Error: the indexer refused the folder \"" + folder.typed +
                                   "\", which was not added: type the full path of a folder of the indexer's "
                                   "machine\n"))
            << mTeller.Output();
    }
    mTeller.Send("A");
    ASSERT_TRUE(mTeller.Answer("folder path: ", typed)) << mTeller.Output();
    ASSERT_TRUE(mTeller.SearchUntil("snipe", "1")) << mTeller.Output() << mHome.Log();
    EXPECT_EQ(mTeller.Output().find("refused the folder \"" + typed), std::string::npos) << mTeller.Output();
    mTeller.Send("q");
    EXPECT_EQ(mTeller.Finish(), 0);

    IndexConfig config;
    std::vector<ResumeItem> queue;
    ASSERT_EQ(IndexConfigFile(CFileSpec(mHome.Root() / "Docs.wbindex", false)).Read(config, queue),
              IndexConfigFile::ReadResult::kRead);
    std::vector<std::string> paths;
    for (const IndexedLocation& location : config.mSettings.mLocations) {
        std::string path;
        CUTFConverter::ConvertUTF16toUTF8(location.mPath, path);
        if (location.mWBDefID.empty())
            paths.push_back(path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{Docs(), typed})) << "the refused folders were not added";
}

// The server's certificate changes between two runs (the warden made a new
// one): teller refuses before the login, shows both fingerprints, and goes on
// only when started with -acceptcertificate and the new one's fingerprint.
TEST_F(TellerServerTest, AChangedServerCertificateIsRefusedUntilAcceptedOnTheCommandLine)
{
    ASSERT_TRUE(mTeller.Start({"-product", "s", "-mode", "c"}));
    // The first connection shows the fingerprint it remembers, before the login.
    const std::string server = "127.0.0.1:" + std::to_string(mHome.Settings().mStarterCurrentPort);
    ASSERT_TRUE(mTeller.Expect("remembered the certificate of " + server + ", SHA-256 ")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect("\n"));
    const std::string first = mTeller.Output();
    const size_t from = first.rfind(", SHA-256 ") + std::strlen(", SHA-256 ");
    const std::string remembered = first.substr(from, first.find('\n', from) - from);
    EXPECT_EQ(remembered.size(), 95u) << first;
    ASSERT_TRUE(mTeller.Answer("Log in \"Test Starter\" as:\n", "reader")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Answer("Password:\n", "reader-pw"));
    // The login taken (see above).
    ASSERT_TRUE(mTeller.Expect("Collection \"Docs\" on 127.0.0.1 has connected\n")) << mTeller.Output();
    mTeller.Send("q");
    ASSERT_EQ(mTeller.Finish(), 0);
    EXPECT_EQ(mTeller.Output().find("remembered the certificate of " + server),
              mTeller.Output().rfind("remembered the certificate of " + server))
        << "shown once\n" << mTeller.Output();

    // A new certificate: the warden's own files removed, made again at its
    // start, on the port the first was met at (trust goes by address).
    mWarden.Kill();
    const StarterSettings settings = mHome.Settings();
    ASSERT_FALSE(settings.mTLSCertificate.empty());
    std::filesystem::remove(settings.mTLSCertificate);
    std::filesystem::remove(settings.mTLSPrivateKey);
    // The system may have given the port to another process meanwhile (an
    // outgoing connection of another test): started again once it is free.
    unsigned short port = 0;
    for (int attempt = 0; attempt < 40 && port != settings.mStarterCurrentPort; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        port = mWarden.StartListening({"-port", std::to_string(settings.mStarterCurrentPort)});
    }
    ASSERT_EQ(port, settings.mStarterCurrentPort) << mWarden.Errors();
    // The killed warden's port stays in the settings until the new one writes its own.
    ASSERT_TRUE(mWarden.WaitForRecordedPort(port)) << mHome.Log();
    ForgetWardenKey(port);

    TellerProcess refused{mHome.Root() / "teller2.err"};
    ASSERT_TRUE(refused.Start({"-product", "s", "-mode", "c"}));
    ASSERT_TRUE(refused.Expect("Can't connect to the server \"Test Starter\": its SSL/TLS certificate has changed; "
                               "nothing was sent\n"))
        << refused.Output();
    ASSERT_TRUE(refused.Expect("start Teller with -acceptcertificate ")) << refused.Output();
    ASSERT_TRUE(refused.Expect("\n"));
    const std::string output = refused.Output();
    const size_t at = output.rfind("-acceptcertificate ") + std::strlen("-acceptcertificate ");
    const std::string fingerprint = output.substr(at, output.find('\n', at) - at);
    EXPECT_EQ(fingerprint.size(), 95u) << output;
    EXPECT_NE(output.find("presented certificate SHA-256:  " + fingerprint), std::string::npos) << output;
    EXPECT_NE(output.find("remembered certificate SHA-256: " + remembered + "\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("remembered the certificate of"), std::string::npos) << output;
    EXPECT_EQ(output.find("Log in"), std::string::npos) << "no login was asked: " << output;
    refused.Send("q");
    EXPECT_EQ(refused.Finish(), 0);

    TellerProcess accepted{mHome.Root() / "teller3.err"};
    ASSERT_TRUE(accepted.Start({"-product", "s", "-mode", "c", "-acceptcertificate", fingerprint}));
    ASSERT_TRUE(accepted.Expect("Accepting the new certificate as asked by -acceptcertificate\n")) << accepted.Output();
    // The certificate it remembers from then on is the new one.
    ASSERT_TRUE(accepted.Expect("remembered the certificate of " + server + ", SHA-256 ")) << accepted.Output();
    ASSERT_TRUE(accepted.Expect(fingerprint + "\n")) << accepted.Output();
    ASSERT_TRUE(accepted.Answer("Log in \"Test Starter\" as:\n", "reader")) << accepted.Output();
    ASSERT_TRUE(accepted.Answer("Password:\n", "reader-pw"));
    ASSERT_TRUE(accepted.Expect("Collection \"Docs\" on 127.0.0.1 has connected\n")) << accepted.Output();
    accepted.Send("q");
    EXPECT_EQ(accepted.Finish(), 0);
}

// A command that needs an index, against a server from which none can come,
// ends the run at once in one sentence: no warden runs, the warden has no
// index, or its one index is not this user's. An index that still connects
// is waited for (the piped script above searches right after its login).
TEST(TellerServerNoIndexTest, AServerWithoutAnIndexForThisUserIsSaidAtOnceAndEndsTheRun)
{
    const struct {
        const char* why;
        bool warden;
        std::vector<int> indexUsers;  // none: no index at all
        const char* script;
        const char* sentence;
    } cases[] = {
        {"no warden", false, {}, "S\nheron\nq\n",
         "no warden runs on this computer, so there is no index to search: start warden, then start teller again"},
        {"a warden without an index", true, {}, "reader\nreader-pw\nS\nheron\nq\n",
         "the server \"Test Starter\" runs no index this login may search: its administrator adds indexes and "
         "lets users search them in Seeker, and starts them there, with teller -mode a or with warden -launch; then "
         "start teller again"},
        {"an index of another user", true, {1}, "reader\nreader-pw\nS\nheron\nq\n",
         "the server \"Test Starter\" runs no index this login may search: its administrator adds indexes and "
         "lets users search them in Seeker, and starts them there, with teller -mode a or with warden -launch; then "
         "start teller again"},
        {"a refused login", true, {2}, "reader\nwrong\nn\nS\nheron\nq\n",
         "the server \"Test Starter\" did not let this console in, so there is no index to search: start teller "
         "again and log in as one of its users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WardenHome home;
        WardenProcess warden(home);
        if (c.warden) {
            StarterSettings settings;
            settings.mName = "Test Starter";
            if (!c.indexUsers.empty()) {
                StarterSettings::Source docs;
                docs.mID = 1;
                docs.mName = "Docs";
                docs.mPath = home.Root() / "Docs.wbindex";
                docs.mUserUIDs = c.indexUsers;
                docs.mAllowRemoteConnection = true;
                settings.mSources = {docs};
                settings.mHighestSrcID = 1;
            }
            WriteUsers(home, settings);
            const unsigned short port = warden.StartListening({});
            ASSERT_NE(port, 0) << warden.Errors();
            // Met as another user's server: a login is asked for.
            ASSERT_TRUE(WaitFor([&] { return LaunchFiles::Exists(RunningStarterKeyName(port)); }, kWardenStartLimit));
            ASSERT_TRUE(warden.WaitForRecordedPort(port)) << home.Log();
            LaunchFiles::Remove(RunningStarterKeyName(port));
        }
        TellerProcess teller(home.Root() / "teller.err");
        ASSERT_TRUE(teller.Start({"-product", "s", "-mode", "c"}));
        teller.Write(c.script);
        teller.CloseInput();
        // Well within the wait for an index that connects.
        ASSERT_EQ(teller.Finish(kTellerExitLimit), 1) << teller.Output() << teller.Errors() << home.Log();
        EXPECT_EQ(teller.Errors(), std::string("teller: ") + c.sentence + "\n") << teller.Output();
        const std::string output = teller.Output();
        EXPECT_NE(output.find("Choice: search string: "), std::string::npos) << output;
        EXPECT_EQ(output.find("within"), std::string::npos) << output;
        EXPECT_TRUE(output.ends_with("...done\nbye!\n")) << output;
        // The run ended at the search: the menu was not shown again.
        EXPECT_EQ(output.find("Choice: ", output.find("search string: ")), std::string::npos) << output;
    }
}

// A warden started by hand, without -launch: its one index is listed but
// does not run. A user's search says so at once, with how to start it, and
// ends the run; the administrator's login (by password, or by the key of
// this user's own warden) starts it, and the script updates and searches it.
// Each run ends well within the wait for an index that connects.
TEST(TellerServerStoppedIndexTest, AStoppedIndexIsSaidToAUserAndStartedForTheAdministrator)
{
    const struct {
        const char* why;
        const char* mode;
        bool key;  // this user's own warden: no login is asked
        const char* script;
        int status;
        const char* index;  // its folder, in the home folder
    } cases[] = {
        {"a user", "c", false, "reader\nreader-pw\nS\nheron\nq\n", 1, "Docs.wbindex"},
        {"the administrator", "a", false, "admin\nadmin-pw\nU\nS\nheron\nq\n", 0, "Docs.wbindex"},
        {"this user's own warden, as its administrator", "a", true, "U\nS\nheron\nq\n", 0, "Docs.wbindex"},
        {"an index that cannot start", "a", true, "S\nheron\nq\n", 1, "no such folder/Docs.wbindex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WardenHome home;
        const std::string index = home.Root() / c.index;
        WriteUsers(home, OneIndexSettings(index));
        const std::string folder = home.Root() / "docs";
        std::filesystem::create_directories(folder);
        WriteBytes(folder + "/heron.txt", "the grey heron waits by the water\n");
        WriteBytes(folder + "/both.txt", "a heron and a wimbrel\n");
        if (std::filesystem::exists(std::filesystem::path(index).parent_path()))
            WriteIndexOfFolder(index, folder);
        WardenProcess warden(home);
        const unsigned short port = warden.StartListening({"-port", "0"});
        ASSERT_NE(port, 0) << warden.Errors();
        // The key file is written before the settings record the port.
        ASSERT_TRUE(warden.WaitForRecordedPort(port));
        ASSERT_TRUE(LaunchFiles::Exists(RunningStarterKeyName(port)));
        if (!c.key)
            LaunchFiles::Remove(RunningStarterKeyName(port));
        TellerProcess teller(home.Root() / "teller.err");
        ASSERT_TRUE(teller.Start({"-product", "s", "-mode", c.mode}));
        teller.Write(c.script);
        teller.CloseInput();
        ASSERT_EQ(teller.Finish(kTellerExitLimit), c.status) << teller.Output() << teller.Errors() << home.Log();
        const std::string output = teller.Output();
        EXPECT_EQ(output.find("within"), std::string::npos) << output;
        if (c.status == 1 && c.key) {
            EXPECT_EQ(teller.Errors(), "teller: the server \"Test Starter\" could not start the index \"Docs\": see "
                                       "the server's log, then start teller again\n")
                << output;
        } else if (c.status == 1) {
            // A user is listed only the indexes that run.
            EXPECT_EQ(teller.Errors(), "teller: the server \"Test Starter\" runs no index this login may search: its "
                                       "administrator adds indexes and lets users search them in Seeker, and starts "
                                       "them there, with teller -mode a or with warden -launch; then start teller again\n")
                << output;
            EXPECT_EQ(IndexerPID(index), 0) << "a user's search starts nothing";
        } else {
            EXPECT_NE(output.find("Starting the index \"Docs\" of the server \"Test Starter\"\n"),
                      std::string::npos)
                << output;
            EXPECT_NE(output.find("2 items found\n"), std::string::npos) << output << teller.Errors() << home.Log();
            EXPECT_EQ(teller.Errors(), "");
        }
        EXPECT_TRUE(output.ends_with("...done\nbye!\n")) << output;
        warden.Kill();
        KillIndexerOf(index);
    }
}

// A server with two indexes its user "reader" may search, both running:
// "Docs" (heron.txt) and "More" (egret.txt, which holds "heron" too). The
// culler of "More" can be held (stopped in every thread).
class TellerServerTwoIndexesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StarterSettings settings = OneIndexSettings(mHome.Root() / "Docs.wbindex");
        StarterSettings::Source more = settings.mSources.front();
        more.mID = 2;
        more.mName = "More";
        more.mPath = mMorePath;
        settings.mSources.push_back(more);
        settings.mHighestSrcID = 2;
        WriteUsers(mHome, settings);
        const std::string docs = mHome.Root() / "docs", moreDocs = mHome.Root() / "more";
        std::filesystem::create_directories(docs);
        std::filesystem::create_directories(moreDocs);
        WriteBytes(docs + "/heron.txt", "the grey heron waits by the water\n");
        WriteBytes(moreDocs + "/egret.txt", "an egret beside a heron\n");
        WriteIndexOfFolder(mMorePath, moreDocs);
        WriteIndexOfFolder(mDocsPath, docs);
        const unsigned short port = mWarden.StartListening({"-launch"});
        ASSERT_NE(port, 0) << mWarden.Errors();
        ASSERT_TRUE(WaitFor([&] { return LaunchFiles::Exists(RunningStarterKeyName(port)); }, kWardenStartLimit));
        LaunchFiles::Remove(RunningStarterKeyName(port));
        // Both indexes are listed as running once their cullers have their ports.
        ASSERT_TRUE(WaitFor(
            [&] {
                const StarterSettings now = mHome.Settings();
                return now.mSources.size() == 2 && now.mSources[0].mPort != 0 && now.mSources[1].mPort != 0;
            },
            kWardenStartLimit))
            << mHome.Log();
    }
    void TearDown() override
    {
        if (mHeld > 0)
            kill(mHeld, SIGCONT);
        mWarden.Kill();
        KillIndexerOf(mDocsPath);
        KillIndexerOf(mMorePath);
    }
    // Stops every thread of the culler that listens where the server lists
    // "More": one still running a moment after the signal could answer.
    void HoldMore()
    {
        const unsigned short heldPort = mHome.Settings().mSources[1].mPort;
        int held = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos ||
                ReadText(entry.path() / "comm") != "culler\n")
                continue;
            const std::vector<unsigned short> ports = ListeningPorts(std::stol(name));
            if (std::find(ports.begin(), ports.end(), heldPort) != ports.end())
                held = std::stoi(name);
        }
        ASSERT_GT(held, 0) << "no culler listens on " << heldPort << "; the index's culler is "
                           << IndexerPID(mMorePath);
        // The index's Config names the culler that serves it.
        EXPECT_EQ(IndexerPID(mMorePath), held);
        mHeld = held;
        ASSERT_TRUE(StopProcess(held, kTellerTextLimit));
    }
    void ReleaseMore() { ASSERT_EQ(kill(mHeld, SIGCONT), 0); }
    // The held culler's state, should it have been woken: a stopped process
    // whose process group is orphaned (the runner's parent ended) is sent a
    // hangup and continued by the system, and culler ends on a hangup.
    std::string HeldState() const { return ReadText("/proc/" + std::to_string(mHeld) + "/stat"); }
    // Starts teller as "reader" and waits for both indexes to answer.
    void StartTeller()
    {
        ASSERT_TRUE(mTeller.Start({"-product", "s", "-mode", "c"}));
        ASSERT_TRUE(mTeller.Answer("Log in \"Test Starter\" as:\n", "reader")) << mTeller.Output();
        ASSERT_TRUE(mTeller.Answer("Password:\n", "reader-pw"));
        if (!mTerminal) {
            ASSERT_TRUE(mTeller.SearchUntil("heron", "2")) << mTeller.Output() << mHome.Log();
            return;
        }
        // Each index's answer is printed as it comes (two answers taken in
        // one step print one list): once both have connected, searches are
        // typed until one lists both files. A culler just started may answer
        // without its files a while; a search typed anew drops the last.
        for (const char* name : {"Docs", "More"})
            ASSERT_TRUE(mTeller.Saw("Collection \"" + std::string(name) + "\" on 127.0.0.1 has connected\n"))
                << mTeller.Output() << mHome.Log();
        for (int tries = 0;; ++tries) {
            ASSERT_LT(tries, kTerminalSearchTries) << mTeller.Output();
            mTeller.Send("S");
            ASSERT_TRUE(mTeller.Answer("search string: ", "heron"));
            if (mTeller.Expect("2 items found\n", kTerminalSearchSeconds))
                break;
        }
        ASSERT_TRUE(mTeller.Saw("egret.txt") && mTeller.Saw("heron.txt")) << mTeller.Output();
    }
    // Searches typed before both indexes answer with their files, and how
    // long each is given before the next.
    static constexpr int kTerminalSearchTries = 30;
    static constexpr double kTerminalSearchSeconds = 10;
    void UseTerminal()
    {
        mTerminal = true;
        mTeller.SetTerminalInput();
    }

    WardenHome mHome;
    const std::string mDocsPath = mHome.Root() / "Docs.wbindex";
    const std::string mMorePath = mHome.Root() / "More.wbindex";
    WardenProcess mWarden{mHome};
    TellerProcess mTeller{mHome.Root() / "teller.err"};
    int mHeld = 0;
    bool mTerminal = false;
};

// One of the two indexes' cullers is held when a piped search reaches it:
// the other's answer is printed first, and the next line waits until the
// held one has answered too, so that the list printed last holds both
// indexes' files before the run ends.
TEST_F(TellerServerTwoIndexesTest, APipedSearchWaitsForEveryIndexBeforeTheNextLine)
{
    ASSERT_NO_FATAL_FAILURE(StartTeller());
    ASSERT_NO_FATAL_FAILURE(HoldMore());
    mTeller.Send("S");
    ASSERT_TRUE(mTeller.Answer("search string: ", "heron"));
    ASSERT_TRUE(mTeller.Expect("1 items found\n")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect("heron.txt")) << mTeller.Output();
    mTeller.Send("q");
    mTeller.CloseInput();
    // The run must not end on the held index's unanswered search.
    EXPECT_FALSE(mTeller.Saw("bye!\n", 3)) << mTeller.Output() << "held culler: " << HeldState();
    ASSERT_NO_FATAL_FAILURE(ReleaseMore());
    ASSERT_EQ(mTeller.Finish(kTellerTextLimit), 0) << mTeller.Output() << mTeller.Errors();
    EXPECT_TRUE(mTeller.Expect("2 items found\n")) << mTeller.Output();
    EXPECT_TRUE(mTeller.Expect("egret.txt")) << mTeller.Output();
    EXPECT_TRUE(mTeller.Expect("Choice: ")) << mTeller.Output();
    EXPECT_TRUE(mTeller.Output().ends_with("...done\nbye!\n")) << mTeller.Output();
    EXPECT_EQ(mTeller.Errors(), "");
}

// Typed at a terminal, a new search goes while the last one is still being
// answered (one index's culler held): the new round shows its own answers
// only, never the held index's late answer to the old words; a quit while
// a round is still being answered ends teller at once, cleanly.
TEST_F(TellerServerTwoIndexesTest, TypedCommandsWhileARoundIsAnsweredShowOnlyTheirOwnRound)
{
    UseTerminal();
    ASSERT_NO_FATAL_FAILURE(StartTeller());
    ASSERT_NO_FATAL_FAILURE(HoldMore());
    mTeller.Send("S");
    ASSERT_TRUE(mTeller.Answer("search string: ", "heron"));
    ASSERT_TRUE(mTeller.Expect("1 items found\n")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect("heron.txt")) << mTeller.Output();
    // The old round still waits on "More", whose late answer (egret.txt)
    // must not join the new one: "water" is in heron.txt alone.
    mTeller.Send("S");
    ASSERT_TRUE(mTeller.Answer("search string: ", "water"));
    const size_t roundStart = mTeller.Output().size();
    ASSERT_TRUE(mTeller.Expect("1 items found\n")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect("heron.txt")) << mTeller.Output();
    ASSERT_NO_FATAL_FAILURE(ReleaseMore());
    // The round ends with "More"'s own answer to it.
    ASSERT_TRUE(mTeller.Expect("1 items found\n")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect("heron.txt")) << mTeller.Output();
    const std::string round = mTeller.Output().substr(roundStart);
    EXPECT_EQ(round.find("egret.txt"), std::string::npos) << round;
    EXPECT_EQ(round.find("2 items found"), std::string::npos) << round;

    // A quit typed while "More" holds the next round.
    ASSERT_NO_FATAL_FAILURE(HoldMore());
    mTeller.Send("S");
    ASSERT_TRUE(mTeller.Answer("search string: ", "heron"));
    ASSERT_TRUE(mTeller.Expect("1 items found\n")) << mTeller.Output();
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(kTellerTextLimit), 0) << mTeller.Output() << mTeller.Errors() << HeldState();
    EXPECT_TRUE(mTeller.Output().ends_with("...done\nbye!\n")) << mTeller.Output();
    EXPECT_EQ(mTeller.Errors(), "");
}

}  // namespace

// What stands at the path of the known servers cannot be read (a FIFO): the
// server's certificate is not recorded, and teller says so instead of that
// it remembered it.
TEST_F(TellerServerTest, ACertificateThatCouldNotBeRecordedIsSaidNotRemembered)
{
    const std::string path = ServerTrust::KnownServersPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ASSERT_TRUE(mTeller.Start({"-product", "s", "-mode", "c"}));
    const std::string server = "127.0.0.1:" + std::to_string(mHome.Settings().mStarterCurrentPort);
    ASSERT_TRUE(mTeller.Expect("could not remember the certificate of " + server + ", SHA-256 ")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Expect(": the file of known servers could not be read or written\n")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Answer("Log in \"Test Starter\" as:\n", "reader")) << mTeller.Output();
    ASSERT_TRUE(mTeller.Answer("Password:\n", "reader-pw"));
    ASSERT_TRUE(mTeller.Expect("Collection \"Docs\" on 127.0.0.1 has connected\n")) << mTeller.Output();
    mTeller.Send("q");
    EXPECT_EQ(mTeller.Finish(), 0);
    EXPECT_EQ(mTeller.Output().find("remembered the certificate"), std::string::npos) << mTeller.Output();
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "replaced";
    std::filesystem::remove(path);
}
