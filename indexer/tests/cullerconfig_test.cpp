// The culler program and its index's Config file: what it finds there it
// keeps, in the current names, and a Config it cannot read is kept aside.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/tests/support/scoped_env.h"
#include "indexer/indexconfig.h"
#include "support/cullerprocess.h"

namespace {

// A Config as an older indexer left it: the older IndexState spelling and
// stop date, a saved crawler session and statistics.
const char kOlderConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Config><IndexerPID>999999</IndexerPID>"
    "<IndexSettings><IndexedLocations>"
    "<Location><Enabled>true</Enabled><Path>/srv/documents</Path>"
    "<OnlyIndexFilePatterns><Pattern>*.txt</Pattern></OnlyIndexFilePatterns><FileTypes>255</FileTypes></Location>"
    "</IndexedLocations><IgnoredFiles><IgnoredFile>/srv/documents/crash.pdf</IgnoredFile></IgnoredFiles>"
    "<Update><Every><Enabled>false</Enabled><Day>3</Day><Hour>4</Hour><Minute>5</Minute></Every></Update>"
    "</IndexSettings>"
    "<Indexstate><CrawlerQueue><CrawlerQueueItem><Location><Enabled>true</Enabled><Path>/srv/documents</Path>"
    "</Location><PathFlags>7</PathFlags><Phase>2</Phase></CrawlerQueueItem></CrawlerQueue>"
    "<IndexInfos><LocationSignature><Signature>\xE2\x80\x96/srv/documents</Signature>"
    "<NumberOfItems>12</NumberOfItems><NumberOfExtractable>7</NumberOfExtractable></LocationSignature></IndexInfos>"
    "<LastUpdateDate>2024-03-01T10:00:00</LastUpdateDate></Indexstate>"
    "<IndexerOptions><LogQuery>true</LogQuery><CrawlerMinTimeout>5</CrawlerMinTimeout></IndexerOptions>"
    "<SomethingUnknown/></Config>\n";

void RunAndStop(CullerProcess& culler)
{
    const auto result = culler.Launch(culler.DefaultParams());
    ASSERT_TRUE(result.has_value());
    culler.Terminate();
    ASSERT_TRUE(culler.WaitForExit());
    EXPECT_TRUE(WIFEXITED(culler.ExitStatus()));
}

}  // namespace

// The saved session is resumed as the culler starts: held on its one file,
// it is still saved when the culler stops.
TEST(CullerConfig, WhatTheConfigHoldsIsKeptInTheCurrentNames)
{
    CullerProcess culler;
    const std::string documents = culler.Root() / "documents";
    std::filesystem::create_directories(documents);
    WriteBytes(documents + "/held.txt", "held\n");
    std::string older = kOlderConfig;
    for (size_t at = 0; (at = older.find("/srv/documents", at)) != std::string::npos; at += documents.size())
        older.replace(at, std::string("/srv/documents").size(), documents);
    std::filesystem::create_directories(culler.IndexPath());
    WriteBytes(culler.IndexPath() + "/Config", older);
    {
        const ScopedEnv held("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + documents + "/held.txt").c_str());
        ASSERT_TRUE(culler.Launch(culler.DefaultParams()).has_value());
    }
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(culler.IndexPath() + "/fakecrawler.held"); }, 60))
        << culler.Log();
    culler.Terminate();
    WriteBytes(culler.IndexPath() + "/fakecrawler.release", "");
    ASSERT_TRUE(culler.WaitForExit());
    EXPECT_TRUE(WIFEXITED(culler.ExitStatus()));

    IndexConfig expected;
    std::vector<ResumeItem> expectedQueue;
    ASSERT_TRUE(ReadConfigText(older, expected, expectedQueue));
    // Every start sets the extraction time-outs.
    expected.mCrawlerMinTimeout = kDefaultCrawlerMinTimeout;

    const std::string text = culler.Config();
    IndexConfig written;
    std::vector<ResumeItem> writtenQueue;
    ASSERT_TRUE(ReadConfigText(text, written, writtenQueue));
    EXPECT_EQ(written, expected);
    EXPECT_EQ(writtenQueue, expectedQueue);
    EXPECT_EQ(written.mSettings.mLocations.at(0).mFileTypes, 0xFFFF00FFu);
    EXPECT_EQ(written.mLastUpdateStopDate, 1709287200);
    EXPECT_TRUE(written.mLogQuery);

    for (const char* gone : {"Indexstate", "LastUpdateDate", "IndexerPID", "SomethingUnknown"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    EXPECT_NE(text.find("<IndexState>"), std::string::npos);
    EXPECT_NE(text.find("<LastUpdateStopDate>2024-03-01T10:00:00</LastUpdateStopDate>"), std::string::npos);
}

TEST(CullerConfig, AConfigThatCannotBeReadIsKeptAside)
{
    CullerProcess culler;
    std::filesystem::create_directories(culler.IndexPath());
    const std::string damaged = "<Config><IndexSettings><IndexedLocations><Location><Path>/srv/precious";
    WriteBytes(culler.IndexPath() + "/Config", damaged);
    RunAndStop(culler);

    EXPECT_EQ(ReadBytes(culler.IndexPath() + "/Config.damaged"), damaged);
    IndexConfig written;
    std::vector<ResumeItem> queue;
    ASSERT_TRUE(ReadConfigText(culler.Config(), written, queue));
    EXPECT_TRUE(written.mSettings.mLocations.empty());
    // Said in the log open at that point of the start.
    EXPECT_NE(culler.TempLog().find("Config.damaged"), std::string::npos);
}
