// test-labels: wine
// Windows programs, run under wine, speak to this machine's culler on
// 127.0.0.1: a plain protocol client (greeting, GetIndexInfo, StartTLS and
// GetIndexInfo again under TLS) and the driver of the client library. The
// Windows tree runs these tests with WIMBREL_WINDOWS_PROGRAMS naming the
// folder of its programs; without it they are skipped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/tests/support/driverprocess.h"
#include "foundation/net/sslconnection.h"
#include "foundation/platform/launchparams.h"
#include "foundation/settings/startersettings.h"
#include "starter/tests/support/wineprograms.h"

namespace {

// An empty mFolder marks a skipped test: SetUp fills it only once the environment names a folder,
// and TearDown reads it to tell whether there is a culler to end.
class WindowsClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* folder = std::getenv("WIMBREL_WINDOWS_PROGRAMS");
        // A variable that is set but empty counts as unset; otherwise the program paths would
        // start at the root folder.
        if (!folder || !*folder)
            GTEST_SKIP() << "run from the Windows tree (WIMBREL_WINDOWS_PROGRAMS names its programs' folder)";
        mFolder = folder;
        ForgetKnownServers();
    }

    // Starts the culler with a TLS certificate in the starter settings.
    void StartCuller(IndexerParams params)
    {
        // The order counts: the certificate files exist before the settings name them, and the
        // settings are written before the culler is launched.
        const std::string certificate = mCuller.Root() / "server.pem";
        const std::string key = mCuller.Root() / "server.key";
        ASSERT_TRUE(CSSLConnection::CreateSelfSignedCertificate(2048, 1, 30, certificate.c_str(), key.c_str()));
        StarterSettings settings;
        settings.mTLSCertificate = certificate;
        settings.mTLSPrivateKey = key;
        ASSERT_TRUE(settings.WriteStarterSettings(true, false));
        const auto bytes = mCuller.Launch(params);
        ASSERT_TRUE(bytes.has_value());
        // The parsed result gives the query port that each test passes to its Windows program.
        ASSERT_TRUE(ParseIndexerResult(*bytes, mResult));
    }

    // The command is the wine script followed by the program's full path; the given arguments come
    // after both.
    DriverRun RunWindowsProgram(const std::string& name, const std::vector<std::string>& arguments)
    {
        return RunClientProgram({WIMBREL_SOURCE_DIR "/scripts/wine-run.sh", mFolder + "/" + name}, mCuller.Root(),
                                arguments);
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp skipped the test, and then no culler was
        // launched.
        if (mFolder.empty())
            return;
        mCuller.Terminate();
        EXPECT_TRUE(mCuller.WaitForExit());
    }

    std::string mFolder;
    CullerProcess mCuller;
    IndexerResult mResult;
};

// Both requests must return the launched source's ID, 7, under tags 1 and 2, the second one after
// TLS is in use. The path type is posix because the culler runs on this machine, although its
// client is a Windows program.
TEST_F(WindowsClient, HandshakeStartTLSAndIndexInfo)
{
    IndexerParams params = mCuller.DefaultParams();
    params.sourceID = 7;
    StartCuller(params);
    const DriverRun run = RunWindowsProgram("indexhandshake.exe", {"127.0.0.1", std::to_string(mResult.queryPort)});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("greeting: Welcome to Wimbrel 3.0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("plain: tag 1 id 7 path type posix"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("tls: in use"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("tls: tag 2 id 7 path type posix"), std::string::npos) << run.output;
}

TEST_F(WindowsClient, LibraryLogsInAsAdministratorWithTheLocalKey)
{
    // The ID and the key given to the culler here must match the "5" and the "--key" value on the
    // driver's command line below.
    IndexerParams params = mCuller.DefaultParams();
    params.sourceID = 5;
    params.localLoginKey = "windows-local-key";
    StartCuller(params);
    const DriverRun run = RunWindowsProgram("wbdriver.exe", {"--index", "127.0.0.1", std::to_string(mResult.queryPort),
                                                             "5", "--key", "windows-local-key", "--admin", "--until",
                                                             "logged"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.Lines({"kind=index", "conn=2", "logged=1", "admin=1", "collection=1"}).size(), 1u) << run.output;
}

}  // namespace
