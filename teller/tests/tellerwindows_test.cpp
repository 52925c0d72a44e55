// teller.exe of the Windows tree, under wine: in server mode against this
// machine's warden and culler on 127.0.0.1, and in "+" mode with the
// Drover.exe beside it. warden keeps the server's
// starter settings in the wine prefix's roaming application-data folder, so
// both read one file. The Windows tree runs this test with
// WIMBREL_WINDOWS_PROGRAMS naming the folder of its programs; without it the
// test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/platform/folder.h"
#include "foundation/tests/support/scoped_env.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "starter/tests/support/wardenprocess.h"
#include "starter/tests/support/wineprograms.h"
#include "teller/tests/support/tellerprocess.h"

namespace {

int CountOf(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class TellerWindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* folder = std::getenv("WIMBREL_WINDOWS_PROGRAMS");
        if (!folder || !*folder)
            GTEST_SKIP() << "run from the Windows tree (WIMBREL_WINDOWS_PROGRAMS names its programs' folder)";
        mProgram = std::string(folder) + "/teller.exe";
    }

    WardenHome mHome;
    std::string mProgram;
};

TEST_F(TellerWindowsTest, HelpPrintsTheUsage)
{
    TellerProcess teller(mHome.Root() / "teller.err", kWineRun);
    ASSERT_TRUE(teller.Start({mProgram, "-h"}));
    EXPECT_EQ(teller.Finish(), 0);
    EXPECT_NE(teller.Output().find("usage: Teller [options...]"), std::string::npos) << teller.Output();
    EXPECT_NE(teller.Output().find("-product \"-\" | \"+\" | \"s\""), std::string::npos) << teller.Output();
}

TEST_F(TellerWindowsTest, ServerModeLogsInAndSearchesTheIndex)
{
    // Makes the prefix before its folder is used as warden's data folder.
    TellerProcess help(mHome.Root() / "help.err", kWineRun);
    ASSERT_TRUE(help.Start({mProgram, "-h"}));
    ASSERT_EQ(help.Finish(), 0);

    const std::string roaming = WineRoamingFolder();
    const std::string settingsFolder = roaming + "/Wimbrel Server";
    ScopedEnv data("XDG_DATA_HOME", roaming.c_str());
    StarterSettings settings;
    settings.mName = "Windows Test Starter";
    StarterSettings::Source docs;
    docs.mID = 1;
    docs.mName = "Docs";
    docs.mPath = mHome.Root() / "Docs.wbindex";
    docs.mUserUIDs = {2};
    docs.mAllowRemoteConnection = true;
    settings.mSources = {docs};
    settings.mHighestSrcID = 1;
    WriteUsers(mHome, settings);
    // The index's one location, indexed when the culler starts; one document
    // holds a word that is not ASCII, in its text and in its name.
    const std::string docsFolder = mHome.Root() / "docs";
    std::filesystem::create_directories(docsFolder);
    WriteBytes(docsFolder + "/heron.txt", "the grey heron waits by the water\n");
    WriteBytes(docsFolder + "/gr\xc3\xbc\xc3\x9f" "e.txt", "a heron sends gr\xc3\xbc\xc3\x9f" "e from the marsh\n");
    IndexedLocation location;
    location.mEnabled = true;
    CUTFConverter::ConvertUTF8toUTF16(docsFolder, location.mPath);
    location.mFileTypes = kAllFileTypes;
    IndexConfig config;
    config.mSettings.mLocations = {location};
    IndexConfigFile(CFileSpec(docs.mPath, false)).Write(config, {}, false);
    WardenProcess warden(mHome);
    ASSERT_NE(warden.StartListening({"-launch"}), 0) << warden.Errors();
    ASSERT_TRUE(WaitFor(
        [&] {
            const StarterSettings now = mHome.Settings();
            return !now.mSources.empty() && now.mSources.front().mPort != 0;
        },
        kWardenStartLimit))
        << mHome.Log();

    TellerProcess teller(mHome.Root() / "teller.err", kWineRun);
    ASSERT_TRUE(teller.Start({mProgram, "-product", "s", "-mode", "c"}));
    EXPECT_TRUE(teller.Answer("Log in \"Windows Test Starter\" as:\n", "reader")) << teller.Output();
    EXPECT_TRUE(teller.Answer("Password:\n", "reader-pw")) << teller.Output();
    EXPECT_TRUE(teller.Expect("Collection \"Docs\" on 127.0.0.1 has connected\n")) << teller.Output()
                                                                                      << teller.Errors();
    // A word both documents hold, then the word that is not ASCII.
    EXPECT_TRUE(teller.SearchUntil("heron", "2")) << teller.Output() << mHome.Log();
    EXPECT_TRUE(teller.Expect(" (type: 5; size:")) << teller.Output();
    EXPECT_TRUE(teller.SearchUntil("gr\xc3\xbc\xc3\x9f" "e", "1")) << teller.Output();
    EXPECT_TRUE(teller.Expect("       1: ")) << teller.Output();
    EXPECT_TRUE(teller.Expect(", gr\xc3\xbc\xc3\x9f" "e.txt (type: 5; size:")) << teller.Output();
    teller.Send("q");
    EXPECT_EQ(teller.Finish(), 0);
    EXPECT_NE(teller.Output().find("bye!\n"), std::string::npos) << teller.Output();

    warden.Kill();
    if (const int pid = IndexerPID(mHome.Root() / "Docs.wbindex"); pid > 0)
        kill(pid, SIGKILL);
    CFolder(CFileSpec(settingsFolder, false)).DeleteOrTrashWithoutError(true, true);
}

// "+": teller.exe launches Drover.exe found beside it, which serves on any
// free port; leaving, teller's last connection ends and the starter, launched
// to quit when orphaned, ends too.
TEST_F(TellerWindowsTest, ProductPlusLaunchesDroverBesideItAndItsServerConnects)
{
    TellerProcess help(mHome.Root() / "help.err", kWineRun);
    ASSERT_TRUE(help.Start({mProgram, "-h"}));
    ASSERT_EQ(help.Finish(), 0);
    const std::string settingsFolder = WineRoamingFolder() + "/Wimbrel Server";
    const std::string logFolder = WineDocumentsFolder() + "/Wimbrel Server";
    for (const std::string& folder : {settingsFolder, logFolder})
        CFolder(CFileSpec(folder, false)).DeleteOrTrashWithoutError(true, true);
    ScopedEnv data("XDG_DATA_HOME", WineRoamingFolder().c_str());
    StarterSettings settings;
    settings.mName = "Windows Drover";
    settings.mDisableLaunchAtStartup = true;
    settings.mStarterPortRangeFirst = settings.mStarterPortRangeLast = 0;  // any free port
    mHome.WriteSettings(settings);

    TellerProcess teller(mHome.Root() / "teller.err", kWineRun);
    ASSERT_TRUE(teller.Start({mProgram, "-product", "+", "-mode", "a"}));
    EXPECT_TRUE(teller.Saw("Server \"Windows Drover\" on 127.0.0.1 has connected\n"))
        << teller.Output() << teller.Errors() << ReadText(logFolder + "/WimbrelStarter.log");
    const int waits = CountOf(teller.Output(), "waiting for the Starter to be launched...\n");
    EXPECT_LE(waits, 30) << teller.Output();
    const StarterSettings running = mHome.Settings();
    EXPECT_NE(running.mStarterPID, 0);
    EXPECT_NE(running.mStarterCurrentPort, 0);
    ASSERT_TRUE(teller.Expect("Choice: ")) << teller.Output();
    teller.Send("Q");
    EXPECT_EQ(teller.Finish(), 0);
    EXPECT_NE(teller.Output().find("bye!\n"), std::string::npos) << teller.Output();
    // Drover.exe was launched with -quitorphan: it ends and clears its record.
    EXPECT_TRUE(WaitFor([&] { return mHome.Settings().mStarterPID == 0; }, kWardenStopLimit))
        << ReadText(logFolder + "/WimbrelStarter.log");
    EXPECT_TRUE(WaitFor(  // logged after the record is cleared
        [&] { return ReadText(logFolder + "/WimbrelStarter.log").find("Stopping Starter") != std::string::npos; }, 30));
    for (const std::string& folder : {settingsFolder, logFolder})
        CFolder(CFileSpec(folder, false)).DeleteOrTrashWithoutError(true, true);
}

}  // namespace
