// test-labels: process
// The local login key goes only over loopback to a server whose socket is
// this user's: this user's warden takes it, directly and through a relay of
// this user, while a listener of another user (a relay run as nobody) never
// receives it, and the client says why. A starter's key is the one its
// running file keeps for its port. The relays record every byte the
// client sent; behind them, scripted servers of both protocols answer in
// clear text so that the record can be read.

#include <gtest/gtest.h>

#include <string>

#include "client/tests/support/driverprocess.h"
#include "client/tests/support/scriptedserver.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/settings/startersettings.h"
#include "foundation/tests/support/userrelay.h"
#include "indexer/wimbrelprotocol.h"
#include "starter/starterprotocol.h"
#include "starter/tests/support/wardenprocess.h"

namespace SP = StarterProtocol;
namespace WP = WimbrelProtocol;

namespace {

// One value serves as the --key argument, the contents of the key files and the text searched for
// in the relay's record, so a hit in the record means this key went over the wire.
constexpr char kLoopbackKey[] = "loopback-only-key";
// The client's message is this text, the port, then kOtherOwner. Successful runs are searched for
// this first part alone, so the message would be found whatever port it named.
constexpr char kNotSent[] = "the local login key is not sent to 127.0.0.1 port ";
constexpr char kOtherOwner[] = ": the server's socket is not this user's";

// Logs in as administrator whoever sends the key; anything else has given
// no credentials.
bool KeyGiven(mxml_node_t* request)
{
    // Starts empty, so a request from which no key is read compares unequal and counts as having
    // given nothing.
    std::string key;
    XMLHelper::GetConditionalString(request, SP::localLoginKey, key);
    return key == kLoopbackKey;
}

// Keeps no state between requests: the login answer depends on the key in that one request. A
// request with another name than the three handled here gets no reply from this handler.
ScriptedServer::Handler Starter()
{
    return [](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == SP::getPublicInfos) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::getPublicInfosResult);
            XMLHelper::AddInt(root, SP::starterID, 0x130000);
            XMLHelper::AddInt(root, SP::productType, SP::starterProductType);
            XMLHelper::AddInt(root, SP::loginType, SP::loginTypeUsers);
            XMLHelper::AddString(root, SP::challengeKey, std::string("Ch4l"));
            session.Send(root);
        } else if (name == SP::login) {
            const bool key = KeyGiven(request);
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::loginResult);
            XMLHelper::AddBool(root, SP::logged, key);
            XMLHelper::AddBool(root, SP::admin, key);
            // With the key the reply says logged, admin and error 0; without it both flags are
            // false and the error says nothing was given, which the tests expect the client to
            // report as reason=9.
            XMLHelper::AddInt(root, SP::error, key ? 0 : SP::loginErrorNothingGiven);
            session.Send(root);
        } else if (name == SP::getSources) {
            session.Send(mxmlNewElement(MXML_NO_PARENT, SP::getSourcesResult));
        }
    };
}

// The index counterpart of Starter(), with the same rule for the key. Requests other than the info
// and the login get an empty query result, so the client is not left waiting for a reply.
ScriptedServer::Handler Index()
{
    return [](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == WP::getIndexInfo) {
            session.Send(IndexInfoReply("Ch4l"));
        } else if (name == WP::login) {
            const bool key = KeyGiven(request);
            session.Send(IndexLoginReply(key, key, key ? 0 : 3000));
        } else {
            session.Send(mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult));
        }
    };
}

std::vector<std::string> ClientArguments(bool index, unsigned short port, bool expectLogin)
{
    std::vector<std::string> arguments{"--key", kLoopbackKey, "--admin"};
    if (index)
        arguments.insert(arguments.end(), {"--index", "127.0.0.1", std::to_string(port), "4"});
    else
        arguments.insert(arguments.end(), {"--starter", "127.0.0.1", std::to_string(port)});
    // A run whose key is held back never logs in, so it has to wait for the reason instead.
    arguments.insert(arguments.end(), {"--until", expectLogin ? "logged" : "reason"});
    return arguments;
}

}  // namespace

// The warden is tried directly first, then through each relay. The direct run shows that key and
// warden work together, so a later refusal comes from the relay's owner.
TEST(LocalLoginKey, ThisUsersWardenTakesTheKeyAndAWardenBehindAnotherUsersListenerNeverSeesIt)
{
    WardenHome home;
    WriteUsers(home);
    const std::string keyFile = home.SecretFile("key", std::string(kLoopbackKey) + "\n");
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({"-localloginkey", "@" + keyFile});
    // Port 0 means the warden did not start listening; nothing after this could work, so the test
    // stops with the warden's errors.
    ASSERT_NE(port, 0) << warden.Errors();

    const DriverRun direct = RunDriver(home.Root(), ClientArguments(false, port, true));
    EXPECT_EQ(direct.status, 0) << direct.output;
    EXPECT_FALSE(direct.Lines({"kind=starter", "logged=1", "admin=1"}).empty()) << direct.output;
    EXPECT_EQ(direct.output.find(kNotSent), std::string::npos) << direct.output;

    struct Case {
        const char* name;
        bool asNobody;
    };
    for (const Case& c : {Case{"relay of this user", false}, Case{"relay of nobody", true}}) {
        SCOPED_TRACE(c.name);
        // Running the relay as nobody needs root. Without it this case is skipped with a note, and
        // the test can still pass.
        if (c.asNobody && !UserRelay::Possible()) {
            std::cout << "not root: no listener of another user\n";
            continue;
        }
        UserRelay relay(port, home.Root() / "record", c.asNobody);
        ASSERT_NE(relay.Port(), 0) << relay.Error();
        // The key this user's starter keeps, as for the relay's port.
        const std::string keyName = RunningStarterKeyName(relay.Port());
        // Written for the relay of nobody too: the client then has a key at hand in both cases,
        // and the owner of the socket is what differs.
        LaunchFiles::Write(keyName, keyName + ".tmp", std::string(kLoopbackKey) + "\n");
        const DriverRun run = RunDriver(home.Root(), ClientArguments(false, relay.Port(), !c.asNobody));
        LaunchFiles::Remove(keyName);
        // Status 0 is expected of the refused run as well, since there the driver was told to wait
        // for the reason.
        EXPECT_EQ(run.status, 0) << run.output;
        const std::string notSent = kNotSent + std::to_string(relay.Port()) + kOtherOwner;
        if (c.asNobody) {
            // The warden would take the key; without it the login has no
            // credentials.
            EXPECT_FALSE(run.Lines({"kind=starter", "logged=0", "reason=9"}).empty()) << run.output;
            EXPECT_TRUE(run.Lines({"logged=1"}).empty()) << run.output;
            EXPECT_NE(run.output.find(notSent), std::string::npos) << run.output;
        } else {
            EXPECT_FALSE(run.Lines({"kind=starter", "logged=1", "admin=1"}).empty()) << run.output;
            EXPECT_EQ(run.output.find(kNotSent), std::string::npos) << run.output;
        }
    }
}

TEST(LocalLoginKey, AListenerOfAnotherUserNeverReceivesTheKeyOfEitherProtocol)
{
    ScratchHome home;
    struct Case {
        const char* name;
        bool index;
        bool asNobody;
    };
    // Each protocol runs through this user's relay as well, which proves that the record would
    // show the key if it were sent.
    const Case cases[] = {
        {"starter, relay of this user", false, false},
        {"starter, relay of nobody", false, true},
        {"index, relay of this user", true, false},
        {"index, relay of nobody", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asNobody && !UserRelay::Possible()) {
            std::cout << "not root: no listener of another user\n";
            continue;
        }
        // A new server for each case, so the logins counted below belong to this case alone.
        ScriptedServer server(c.index ? ScriptedServer::IndexServer(Index()) : ScriptedServer::Starter(Starter()));
        UserRelay relay(server.Port(), home.Root() / "record", c.asNobody);
        ASSERT_NE(relay.Port(), 0) << relay.Error();
        // The name is derived from the port, so the relay must have its port before the key can be
        // stored.
        const std::string keyName = RunningStarterKeyName(relay.Port());
        if (!c.index)
            LaunchFiles::Write(keyName, keyName + ".tmp", std::string(kLoopbackKey) + "\n");
        const DriverRun run = RunDriver(home.Root(), ClientArguments(c.index, relay.Port(), !c.asNobody));
        // Removed before the ASSERT below, which would leave the test and the key file behind.
        LaunchFiles::Remove(keyName);
        EXPECT_EQ(run.status, 0) << run.output;

        const std::string record = relay.Record();
        const std::vector<std::string> logins = server.RequestsWith("<Login>");
        // Exactly one login: the client neither skips it nor tries again after a refusal. The
        // checks below read logins[0], so an empty list must stop here.
        ASSERT_EQ(logins.size(), 1u) << record;
        // The element is present in both cases, which also shows that the record is readable text.
        // The search leaves out the closing bracket, so it matches with or without a value.
        EXPECT_NE(record.find("<LocalLoginKey"), std::string::npos) << record;
        const std::string notSent = kNotSent + std::to_string(relay.Port()) + kOtherOwner;
        if (c.asNobody) {
            // The empty login the user gave goes, without the key.
            EXPECT_EQ(record.find(kLoopbackKey), std::string::npos) << record;
            // The record covers every byte sent, while this checks what the server parsed from the
            // login itself.
            EXPECT_EQ(ScriptedServer::ElementText(logins[0], SP::localLoginKey), "");
            EXPECT_FALSE(run.Lines({"logged=0", "reason=9"}).empty()) << run.output;
            EXPECT_NE(run.output.find(notSent), std::string::npos) << run.output;
        } else {
            // The same relay of this user passes the key on.
            EXPECT_NE(record.find(std::string(">") + kLoopbackKey + "<"), std::string::npos) << record;
            EXPECT_EQ(ScriptedServer::ElementText(logins[0], SP::localLoginKey), kLoopbackKey);
            EXPECT_FALSE(run.Lines({"logged=1", "admin=1"}).empty()) << run.output;
            EXPECT_EQ(run.output.find(kNotSent), std::string::npos) << run.output;
        }
    }
}
