// A Windows program, run under wine, speaks to this culler on 127.0.0.1: the
// greeting, GetIndexInfo, StartTLS and GetIndexInfo again under TLS. The
// Windows tree runs this test with WIMBREL_WINDOWS_HANDSHAKE naming its
// program; without it the test is skipped.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/net/sslconnection.h"
#include "foundation/settings/startersettings.h"
#include "foundation/platform/launchparams.h"
#include "support/cullerprocess.h"

namespace {

// The program's standard output and exit status.
std::string RunUnderWine(const std::string& program, unsigned short port, int& status)
{
    // The single quotes keep a path with spaces as one shell word, and 2>&1 puts the program's
    // errors into the text that a failed check prints.
    const std::string command = std::string("'") + WIMBREL_SOURCE_DIR + "/scripts/wine-run.sh' '" + program +
                                "' 127.0.0.1 " + std::to_string(port) + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        // No shell was started; -1 keeps the caller's check for status 0 from passing.
        status = -1;
        return output;
    }
    char buffer[512];
    // fread returns 0 only at end of file or on an error, so this blocks until the writing end of
    // the pipe is closed.
    while (size_t got = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, got);
    // pclose waits for the command and gives a wait status, not the bare exit code: exit 1 arrives
    // as 256, while 0 still means success.
    status = pclose(pipe);
    return output;
}

TEST(WindowsClient, HandshakeStartTLSAndIndexInfoWithALinuxCuller)
{
    const char* program = std::getenv("WIMBREL_WINDOWS_HANDSHAKE");
    // A variable set to an empty string skips the test too, before any culler is made.
    if (!program || !*program)
        GTEST_SKIP() << "run from the Windows tree (WIMBREL_WINDOWS_HANDSHAKE names its program)";
    CullerProcess culler;
    const std::string certificate = culler.Root() / "server.pem";
    const std::string key = culler.Root() / "server.key";
    ASSERT_TRUE(CSSLConnection::CreateSelfSignedCertificate(2048, 1, 30, certificate.c_str(), key.c_str()));
    StarterSettings settings;
    settings.mTLSCertificate = certificate;
    settings.mTLSPrivateKey = key;
    ASSERT_TRUE(settings.WriteStarterSettings(true, false));

    IndexerParams params = culler.DefaultParams();
    // The id 7 expected in both replies below comes from here.
    params.sourceID = 7;
    const auto bytes = culler.Launch(params);
    ASSERT_TRUE(bytes.has_value());
    IndexerResult result;
    ASSERT_TRUE(ParseIndexerResult(*bytes, result));

    int status = 0;
    const std::string output = RunUnderWine(program, result.queryPort, status);
    // EXPECT rather than ASSERT from here on, so a mismatch still reaches the shutdown at the end.
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("greeting: Welcome to Wimbrel 3.0"), std::string::npos) << output;
    EXPECT_NE(output.find("plain: tag 1 id 7 path type posix"), std::string::npos) << output;
    EXPECT_NE(output.find("tls: in use"), std::string::npos) << output;
    EXPECT_NE(output.find("tls: tag 2 id 7 path type posix"), std::string::npos) << output;

    culler.Terminate();
    EXPECT_TRUE(culler.WaitForExit());
}

}  // namespace
