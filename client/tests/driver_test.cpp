// The library as a client program uses it: the driver program calls the C
// API, pumps WBIdle and prints the source changes, against a real culler and
// against the scripted server for the failures.

#include <gtest/gtest.h>

#include "client/tests/support/driverprocess.h"
#include "client/tests/support/scriptedserver.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/launchparams.h"
#include "indexer/wimbrelprotocol.h"

namespace WP = WimbrelProtocol;

TEST(Driver, LogsInToARealCullerAsAdministratorWithTheLocalKey)
{
    CullerProcess culler;
    IndexerParams params = culler.DefaultParams();
    params.sourceID = 5;
    params.localLoginKey = "driver-local-key";
    const auto bytes = culler.Launch(params);
    ASSERT_TRUE(bytes.has_value());
    IndexerResult result;
    ASSERT_TRUE(ParseIndexerResult(*bytes, result));
    ASSERT_TRUE(result.levels.empty());

    const DriverRun run = RunDriver(culler.Root(), {"--index", "127.0.0.1", std::to_string(result.queryPort), "5",
                                                    "--key", "driver-local-key", "--admin", "--until", "logged"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.Lines({"kind=index", "conn=2", "logged=1", "admin=1", "collection=1"}).size(), 1u) << run.output;
    EXPECT_TRUE(run.Lines({"reason=5"}).empty()) << run.output;

    // A wrong key and nothing else counts as no credentials, reported once.
    const DriverRun refused = RunDriver(culler.Root(), {"--index", "127.0.0.1", std::to_string(result.queryPort), "5",
                                                        "--key", "not-the-key", "--admin", "--until", "reason"});
    EXPECT_EQ(refused.status, 0) << refused.output;
    EXPECT_TRUE(refused.Lines({"logged=1"}).empty()) << refused.output;
    EXPECT_EQ(refused.Lines({"reason=9"}).size(), 1u) << refused.output;
    culler.Terminate();
    EXPECT_TRUE(culler.WaitForExit());
}

TEST(Driver, ReportsEachFailureOnceWithItsReason)
{
    ScratchFolder scratch;
    auto handler = [](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == WP::getIndexInfo)
            session.Send(IndexInfoReply("key"));
        else if (name == WP::login)
            session.Send(IndexLoginReply(false, false, 3001));
    };
    ScriptedServer wrongPassword(ScriptedServer::IndexServer(handler));
    ScriptedServer::Script newer = ScriptedServer::IndexServer(handler);
    newer.version = "4.0";
    ScriptedServer newerServer(newer);
    CNetConnection closed;
    const unsigned short closedPort = closed.SetServerPort(false, 0, 0, 1);
    closed.Disconnect();

    struct Case {
        std::string host;
        unsigned short port;
        int reason;
    } cases[] = {{"127.0.0.1", wrongPassword.Port(), 5},
                 {"127.0.0.1", newerServer.Port(), 17},
                 {"127.0.0.1", closedPort, 3},
                 {"no-such.invalid", 4000, 2}};
    for (const Case& c : cases) {
        const DriverRun run = RunDriver(scratch, {"--index", c.host, std::to_string(c.port), "1", "--user", "ann",
                                                  "--password", "pw", "--until", "reason"});
        EXPECT_EQ(run.status, 0) << run.output;
        const std::string reason = "reason=" + std::to_string(c.reason);
        EXPECT_EQ(run.Lines({reason}).size(), 1u) << run.output;
        EXPECT_EQ(run.Lines({"reason="}).size() - run.Lines({"reason=0"}).size(), 1u) << run.output;
    }
}
