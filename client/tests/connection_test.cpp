// test-labels: tsan
// Index-server connections against the scripted server: handshake and
// version checks, TLS, login and its hash, the disconnect reasons (each
// reported once), commands left by an ended connection, idle ends (and
// requests made while one is on its way), the end of a manager whose
// server is silent and the user's end of a connection stuck before its
// login.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/tests/support/centertest.h"
#include "client/tests/support/scriptedserver.h"
#include "client/wimbrelmanager.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/settings/preferences.h"
#include "foundation/text/utfconverter.h"
#include "foundation/tests/support/file_test_support.h"
#include "indexer/wimbrelprotocol.h"
#include "starter/starterprotocol.h"

namespace WP = WimbrelProtocol;

namespace {

constexpr char kChallenge[] = "Ch4llenge";
constexpr char kPassword[] = "s3cret";

// An index server that logs in whoever sends the expected hash (or any login
// when expected is empty) and answers searches with one document.
ScriptedServer::Handler IndexHandler(std::string challenge = kChallenge, int refusal = 0,
                                     int adminMajor = 1)
{
    return [=](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == WP::getIndexInfo) {
            session.Send(IndexInfoReply(challenge));
        } else if (name == WP::login) {
            bool admin = false;
            XMLHelper::GetBool(request, WP::admin, admin);
            session.Send(refusal ? IndexLoginReply(false, false, refusal) : IndexLoginReply(true, admin, 0, adminMajor));
        } else if (name == WP::search) {
            int tag = 0;
            XMLHelper::GetInt(request, WP::tag, tag);
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult);
            mxml_node_t* found = mxmlNewElement(root, WP::foundDocuments);
            XMLHelper::AddInt(found, WP::tag, tag);
            session.Send(root);
        } else {
            session.Send(mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult));
        }
    };
}

// A port where nothing listens.
unsigned short ClosedPort()
{
    CNetConnection listener;
    const unsigned short port = listener.SetServerPort(false, 0, 0, 1);
    listener.Disconnect();
    return port;
}

bool Idle(SearchSource* source) { return source->GetConnectionState() == kWBNotConnected && !source->GetManager()->IsConnected(); }

}  // namespace

TEST(Connection, EachFailureIsReportedOnceWithItsReason)
{
    struct Case {
        const char* what;
        ScriptedServer::Script script;
        bool admin;
        WBDisconnectReason reason;
    };
    auto script = [](auto edit) {
        ScriptedServer::Script s = ScriptedServer::IndexServer(IndexHandler());
        edit(s);
        return s;
    };
    std::vector<Case> cases;
    cases.push_back({"answer line", script([](auto& s) { s.answer = "Welcome to Foo"; }), false,
                     kWBReasonProtocolError});
    cases.push_back({"version 4.0", script([](auto& s) { s.version = "4.0"; }), false,
                     kWBReasonNewerVersionRequired});
    cases.push_back({"version 1.9", script([](auto& s) { s.version = "1.9"; }), false,
                     kWBReasonVersionNotSupported});
    cases.push_back({"TLS garbage", script([](auto& s) { s.tls = ScriptedServer::TLSAnswer::kGarbage; }), false,
                     kWBReasonTLSFailure});
    cases.push_back({"wrong password", script([](auto& s) { s.handler = IndexHandler(kChallenge, 3001); }), false,
                     kWBReasonWrongLogin});
    cases.push_back({"no credentials", script([](auto& s) { s.handler = IndexHandler(kChallenge, 3000); }), false,
                     kWBReasonLoginRequired});
    cases.push_back({"not for this index", script([](auto& s) { s.handler = IndexHandler(kChallenge, 3004); }),
                     false, kWBReasonNotAuthorised});
    cases.push_back({"administrator without AdminMajorVersion",
                     script([](auto& s) { s.handler = IndexHandler(kChallenge, 0, 0); }), true,
                     kWBReasonVersionNotSupported});
    cases.push_back({"administrator of a newer version",
                     script([](auto& s) { s.handler = IndexHandler(kChallenge, 0, 2); }), true,
                     kWBReasonNewerVersionRequired});

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.script);
        CenterHarness harness;
        SearchSource* source = harness.AddIndex(server.Port());
        source->SetLogin("user", kPassword, false);
        source->SetClearTextLoginAllowed(true);  // the scripted server speaks clear text
        source->Connect(c.admin, false);
        ASSERT_TRUE(harness.PumpUntil([&] { return Idle(source) && !harness.Reasons(source).empty(); }));
        harness.Pump();
        EXPECT_EQ(harness.Reasons(source), std::vector<int>{c.reason});
        EXPECT_FALSE(source->IsLoggedIn());
        EXPECT_EQ(source->GetCollection(), nullptr);
    }
}

TEST(Connection, UnreachableServersGiveTheirReasons)
{
    struct Case {
        std::string host;
        unsigned short port;
        WBDisconnectReason reason;
    } cases[] = {{"127.0.0.1", ClosedPort(), kWBReasonConnectionFailed},
                 {"no-such.invalid", 4000, kWBReasonHostNotResolved}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        CenterHarness harness;
        SearchSource* source = harness.AddIndex(c.port, 1, c.host);
        source->Connect(false, false);
        ASSERT_TRUE(harness.PumpUntil([&] { return Idle(source) && !harness.Reasons(source).empty(); }));
        harness.Pump();
        EXPECT_EQ(harness.Reasons(source), std::vector<int>{c.reason});
    }
}

TEST(Connection, AcceptedVersionsLogInWithTheChallengeHash)
{
    for (const char* version : {"3", "3.7", "2.2"}) {
        SCOPED_TRACE(version);
        ScriptedServer::Script script = ScriptedServer::IndexServer(IndexHandler());
        script.version = version;
        ScriptedServer server(script);
        CenterHarness harness;
        harness.Center()->SetLocalLoginKey("LOCALKEY");
        SearchSource* source = harness.AddIndex(server.Port());
        source->SetLogin("user", kPassword, false);
        source->SetClearTextLoginAllowed(true);  // the scripted server speaks clear text
        source->Connect(true, false);
        ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
        EXPECT_TRUE(source->IsAdministrator());
        EXPECT_NE(source->GetCollection(), nullptr);
        EXPECT_NE(_WBValidateCollection(source->GetCollection()), nullptr);

        const std::vector<std::string> logins = server.RequestsWith("<Login>");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(ScriptedServer::ElementText(logins[0], WP::passwordHash), LoginPasswordHash(kPassword, kChallenge));
        EXPECT_EQ(ScriptedServer::ElementText(logins[0], WP::user), "user");
        // 127.0.0.1 is this machine: the local login key goes there.
        EXPECT_EQ(ScriptedServer::ElementText(logins[0], WP::localLoginKey), "LOCALKEY");
        EXPECT_EQ(server.RequestsWith(WP::enableCompression).size(), 0u) << "no compression on this machine";
    }
}

TEST(Connection, WithoutAChallengeKeyNoPasswordHashIsSent)
{
    ScriptedServer server(ScriptedServer::IndexServer(IndexHandler("")));
    CenterHarness harness;
    SearchSource* source = harness.AddIndex(server.Port());
    source->SetLogin("user", kPassword, false);
    source->SetClearTextLoginAllowed(true);  // the scripted server speaks clear text
    source->Connect(false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
    const std::vector<std::string> logins = server.RequestsWith("<Login>");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(ScriptedServer::ElementText(logins[0], WP::passwordHash), "");
    std::string stored;
    CSSLConnection::CryptographicHash(kPassword, kPasswordSalt, stored);
    EXPECT_TRUE(server.RequestsWith(stored).empty()) << "never the replayable stored hash";
}

TEST(Connection, ANewConnectionAfterOneEndedWithAReplyOutstandingWorksAndReplaysNothing)
{
    std::atomic<int> searches{0};
    ScriptedServer server(ScriptedServer::IndexServer([&](ScriptedSession& session, mxml_node_t* request) {
        // The first search ends its connection unanswered.
        if (RequestName(request) == WP::search && searches++ == 0) {
            session.Close();
            return;
        }
        IndexHandler()(session, request);
    }));
    CenterHarness harness;
    SearchSource* source = harness.AddIndex(server.Port());
    source->Connect(false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));

    WBWimbrelManager* manager = source->GetIndexManager();
    manager->Search({{"first", 1, 0, 0}}, 0, false, nullptr);
    // A quit and a request queued behind the unanswered one.
    manager->GetDocContent(5);
    WBDisconnectSource(source);
    ASSERT_TRUE(harness.PumpUntil([&] { return Idle(source); }));
    // By the user, or by the peer when its close came first.
    ASSERT_EQ(harness.Reasons(source).size(), 1u);
    EXPECT_TRUE(harness.Reasons(source)[0] == kWBReasonByUser || harness.Reasons(source)[0] == kWBReasonByPeer);

    WBConnectSource(source, false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
    int tag = 0;
    manager->Search({{"second", 1, 0, 0}}, 0, false, &tag);
    ASSERT_TRUE(harness.PumpUntil([&] { return server.RequestsWith("second").size() == 1; }));
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.RequestsWith("<GetDocContent>").size(), 0u) << "nothing of the first connection is replayed";
    EXPECT_EQ(source->GetConnectionState(), kWBConnected);
}

TEST(Connection, AnIdleConnectionEndsQuietlyAndTheNextRequestLogsInAgain)
{
    WBProtocolClient::SetIdleLimitSeconds(2);
    ScriptedServer server(ScriptedServer::IndexServer(IndexHandler()));
    CenterHarness harness;
    SearchSource* source = harness.AddIndex(server.Port());
    source->SetLogin("user", kPassword, false);
    source->SetClearTextLoginAllowed(true);  // the scripted server speaks clear text
    source->Connect(false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
    ASSERT_TRUE(harness.PumpUntil([&] { return Idle(source); }));
    WBProtocolClient::SetIdleLimitSeconds(kClientIdleLimitSeconds);
    EXPECT_TRUE(harness.Reasons(source).empty()) << "no user-visible error";

    int tag = 0;
    source->GetIndexManager()->Search({{"again", 1, kSearchOperatorProximity, 3}}, 0, true, &tag);
    EXPECT_NE(tag, 0);
    ASSERT_TRUE(harness.PumpUntil([&] { return server.RequestsWith("again").size() == 1; }));
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_TRUE(source->IsLoggedIn());
    const std::vector<std::string> requests = server.Requests();
    const std::string search = server.RequestsWith("again")[0];
    EXPECT_EQ(ScriptedServer::ElementText(search, WP::proximity), "3");
    EXPECT_EQ(ScriptedServer::ElementText(search, WP::tag), std::to_string(tag));
    // Sent after the second login, with its challenge.
    EXPECT_EQ(server.RequestsWith("<Login>").size(), 2u);
    EXPECT_LT(std::find(requests.begin(), requests.end(), server.RequestsWith("<Login>")[1]) - requests.begin(),
              std::find(requests.begin(), requests.end(), search) - requests.begin());
    EXPECT_TRUE(harness.Reasons(source).empty());
}

TEST(Connection, ReleasingTheCenterWhileTheServerIsSilentReturnsOnceTheThreadEnded)
{
    ScriptedServer::Script script = ScriptedServer::IndexServer(nullptr);
    script.greet = false;
    ScriptedServer server(script);
    CenterHarness harness;
    SearchSource* source = harness.AddIndex(server.Port());
    source->Connect(false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return server.Connections() == 1; }));
    harness.Pump();
    EXPECT_EQ(source->GetConnectionState(), kWBConnecting);
    harness.Release();  // waits for the connection thread, which the close wakes
    SUCCEED();
}

// The user's Disconnect of a source whose server took the connection and
// then fell silent (it never greeted, never answered the TLS start, or never
// answered the login) ends it at once (not when the wait for the answer
// gives up), as the user's end; the next connect reaches the server, which
// answers everything this time, and logs in.
TEST(Connection, DisconnectEndsAConnectionStuckBeforeItsLoginAndTheNextConnectLogsIn)
{
    struct Case {
        const char* what;
        // The request the first connection waits on, once the server has it
        // (empty: the connection itself).
        std::string awaited;
        int silentConnections;
        int unansweredTLSConnections;
        bool loginUnanswered;
    } cases[] = {
        {"never greeted", "", 1, 0, false},
        {"TLS start unanswered", std::string("<") + WP::startTLS, 0, 1, false},
        {"login unanswered", "<Login>", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer::Handler answer = IndexHandler();
        ScriptedServer::Script script = ScriptedServer::IndexServer([&](ScriptedSession& session, mxml_node_t* request) {
            if (c.loginUnanswered && session.Number() == 1 && RequestName(request) == WP::login)
                return;
            answer(session, request);
        });
        script.silentConnections = c.silentConnections;
        script.unansweredTLSConnections = c.unansweredTLSConnections;
        ScriptedServer server(script);
        CenterHarness harness;
        SearchSource* source = harness.AddIndex(server.Port());
        source->SetLogin("user", kPassword, false);
        source->SetClearTextLoginAllowed(true);  // the scripted server speaks clear text
        source->Connect(false, false);
        ASSERT_TRUE(harness.PumpUntil([&] {
            return server.Connections() == 1 && (c.awaited.empty() || server.RequestsWith(c.awaited).size() == 1);
        }));
        harness.Pump();
        ASSERT_NE(source->GetConnectionState(), kWBNotConnected);
        ASSERT_FALSE(source->IsLoggedIn());

        WBDisconnectSource(source);
        // Half the wait for the answer: only the cut can have ended it by then.
        EXPECT_TRUE(harness.PumpUntil([&] { return Idle(source); }, kClientAnswerTimeout / 2.0))
            << "the connection was still being made";
        harness.Pump();
        EXPECT_EQ(harness.Reasons(source), std::vector<int>{kWBReasonByUser});
        EXPECT_FALSE(source->IsLoggedIn());

        WBConnectSource(source, false, false);
        ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
        EXPECT_EQ(server.Connections(), 2);
        EXPECT_EQ(server.RequestsWith("<Login>").size(), c.loginUnanswered ? 2u : 1u);
        EXPECT_EQ(harness.Reasons(source), std::vector<int>{kWBReasonByUser});
    }
}

TEST(Connection, ARemotePeerIsAskedForCompressionAndNeverGetsTheLocalLoginKey)
{
    ScratchFolder scratch;
    ScopedEnv config("XDG_CONFIG_HOME", scratch.Path().c_str());
    ScriptedServer server(ScriptedServer::IndexServer(IndexHandler()));
    RemoteRelay relay(server.Port());
    CenterHarness harness;
    harness.Center()->SetLocalLoginKey("LOCALKEY");
    SearchSource* source = harness.AddIndex(relay.Port(), 1, RemoteRelay::kHost);
    source->SetLogin("user", kPassword, false);
    source->SetClearTextLoginAllowed(true);  // the scripted server speaks clear text
    source->Connect(false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));

    const std::vector<std::string> enable = server.RequestsWith(WP::enableCompression);
    ASSERT_EQ(enable.size(), 1u);
    EXPECT_EQ(ScriptedServer::ElementText(enable[0], WP::compressionMethod), WP::compressionBZip2);
    // The request itself, the index info request and the login came compressed.
    EXPECT_EQ(server.CompressedRequests(), 3);
    const std::vector<std::string> logins = server.RequestsWith("<Login>");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(ScriptedServer::ElementText(logins[0], WP::localLoginKey), "");
    EXPECT_EQ(ScriptedServer::ElementText(logins[0], WP::passwordHash), LoginPasswordHash(kPassword, kChallenge));
}

// Another machine's server that wants a password or an account gets no
// empty login: the user is asked first (the login-required reason), and
// what the user then gives, an empty login included, is sent. An open
// server is logged in to at once.
TEST(Connection, ARemoteServerIsSentNoEmptyLoginUnlessTheUserGaveIt)
{
    struct Case {
        int loginType;
        bool sentAtOnce;
    } cases[] = {{1, false}, {2, false}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loginType);
        ScratchFolder scratch;
        ScopedEnv config("XDG_CONFIG_HOME", scratch.Path().c_str());
        ScriptedServer server(ScriptedServer::IndexServer([&](ScriptedSession& session, mxml_node_t* request) {
            if (RequestName(request) == WP::getIndexInfo)
                session.Send(IndexInfoReply(kChallenge, c.loginType));
            else if (RequestName(request) == WP::login)
                session.Send(IndexLoginReply(true, false, 0));
            else
                session.Send(mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult));
        }));
        RemoteRelay relay(server.Port());
        CenterHarness harness;
        SearchSource* source = harness.AddIndex(relay.Port(), 1, RemoteRelay::kHost);
        source->Connect(false, false);
        if (c.sentAtOnce) {
            ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
            EXPECT_EQ(server.RequestsWith("<Login>").size(), 1u);
            continue;
        }
        ASSERT_TRUE(harness.PumpUntil([&] { return Idle(source); }));
        EXPECT_EQ(source->GetDisconnectReason(false), kWBReasonLoginRequired);
        EXPECT_TRUE(server.RequestsWith("<Login>").empty()) << "an empty login was sent";
        // The dialog's answer: no name, no password, Connect.
        source->SetLogin("", "", false);
        WBConnectSource(source, false, false);
        ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
        EXPECT_EQ(server.RequestsWith("<Login>").size(), 1u);
    }
}

TEST(Connection, TheDisableCompressionPreferenceKeepsARemoteConnectionPlain)
{
    ScratchFolder scratch;
    ScopedEnv config("XDG_CONFIG_HOME", scratch.Path().c_str());
    {
        CPreferences preferences("com.velmor.WimbrelPro");
        preferences.SetBool("DisableCompression", true);
        ASSERT_TRUE(preferences.Synchronize());
    }
    ScriptedServer server(ScriptedServer::IndexServer(IndexHandler()));
    RemoteRelay relay(server.Port());
    CenterHarness harness;
    SearchSource* source = harness.AddIndex(relay.Port(), 1, RemoteRelay::kHost);
    source->SetLogin("user", kPassword, false);
    source->SetClearTextLoginAllowed(true);  // the scripted server speaks clear text
    source->Connect(false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
    EXPECT_TRUE(server.RequestsWith(WP::enableCompression).empty());
    EXPECT_EQ(server.CompressedRequests(), 0);

    // The first domain that sets it decides.
    CPreferences first("com.velmor.Wimbrel");
    first.SetBool("DisableCompression", false);
    ASSERT_TRUE(first.Synchronize());
    WBDisconnectSource(source);
    ASSERT_TRUE(harness.PumpUntil([&] { return Idle(source); }));
    WBConnectSource(source, false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
    EXPECT_EQ(server.RequestsWith(WP::enableCompression).size(), 1u);
}

TEST(Connection, AConnectionSwitchedToTLSIsReportedEncryptedButNotTrusted)
{
    ScratchFolder scratch;
    const std::string certificate = scratch / "server.pem", key = scratch / "server.key";
    ASSERT_TRUE(CSSLConnection::CreateSelfSignedCertificate(2048, 1, 30, certificate.c_str(), key.c_str()));
    CSSLConnection::InitialiseSSLContext(certificate.c_str(), key.c_str());
    ScriptedServer::Script script = ScriptedServer::IndexServer(IndexHandler());
    script.tls = ScriptedServer::TLSAnswer::kYes;
    ScriptedServer server(script);
    CenterHarness harness;
    SearchSource* source = harness.AddIndex(server.Port());
    source->SetLogin("user", kPassword, false);
    source->SetClearTextLoginAllowed(true);  // the scripted server speaks clear text
    source->Connect(false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
    bool encrypted = false, trusted = true;
    source->IsConnectionSecure(&encrypted, &trusted);
    EXPECT_TRUE(encrypted);
    EXPECT_FALSE(trusted) << "a self-signed certificate nobody trusted";
    EXPECT_EQ(ScriptedServer::ElementText(server.RequestsWith("<Login>").at(0), WP::passwordHash),
              LoginPasswordHash(kPassword, kChallenge));
    harness.Release();
    CSSLConnection::TerminateSSLContext();
}

TEST(Connection, AnIndexSharedFromWindowsIsMappedOnceMountedAndItsVolumeAskedForOnce)
{
    ScriptedServer server(ScriptedServer::IndexServer([](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) == WP::getIndexInfo) {
            mxml_node_t* reply = IndexInfoReply(kChallenge);
            mxml_node_t* info = XMLHelper::GetElement(reply, WP::indexInfo);
            XMLHelper::SetString(info, WP::infoPathType, std::string("windows"));
            XMLHelper::AddString(info, WP::infoSharedRoot, std::string("D:\\Shared"));
            XMLHelper::AddString(info, WP::infoSharedVolumeName, std::string("\\\\srv\\no-such-share-here"));
            XMLHelper::AddString(info, WP::infoSharedVolumeUrl, std::string("smb://ann:pw@srv.example/share"));
            session.Send(reply);
            return;
        }
        IndexHandler()(session, request);
    }));
    CenterHarness harness;
    SearchSource* source = harness.AddIndex(server.Port());
    // Not mounted until the volume is found.
    source->SetMounted(false, "");
    source->Connect(false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));

    WBWimbrelManager* manager = source->GetIndexManager();
    EXPECT_EQ(manager->GetIndexPathType(), kIndexPathWindows);
    std::string root;
    CUTFConverter::ConvertUTF16toUTF8(manager->GetIndexSharedRoot(), root);
    EXPECT_EQ(root, "D:\\Shared\\");

    WBSourceInfos infos;
    WBGetSourceInfos(source, &infos);
    EXPECT_TRUE(infos.shared);
    EXPECT_TRUE(infos.autoMountPossible);
    EXPECT_FALSE(infos.mounted);
    // The user is asked once to mount the volume, however often it changes.
    harness.Center()->NotifySourceChanged(source);
    harness.Pump();
    harness.Center()->NotifySourceChanged(source);
    harness.Pump();
    int asked = 0;
    for (const SourceChange& change : harness.Changes())
        asked += change.source == source && change.mountRequest;
    EXPECT_EQ(asked, 1);

    EXPECT_FALSE(WBSourceAutomountMountPoint(source)) << "a URL with user information is not mounted";
    std::string local;
    source->ComputeMountedPath("D:\\Shared\\Docs\\a.txt", local, false);
    EXPECT_EQ(local, "D:\\Shared\\Docs\\a.txt") << "unmapped while not mounted";
    WBSetSourceMountPoint(source, true, "/mnt/Shared");
    source->ComputeMountedPath("D:\\Shared\\Docs\\a.txt", local, false);
    EXPECT_EQ(local, "/mnt/Shared/Docs/a.txt");
}

namespace {

// Holds the connection thread inside its need-idle call once armed: the
// next result it queues (the end of an idle connection) is then queued
// while the thread still runs, until released. letThrough results queued
// after arming pass first (the exception before a peer's end).
struct EndHold {
    std::thread::id client = std::this_thread::get_id();
    std::atomic<bool> armed{false}, held{false}, released{false};
    std::atomic<int> letThrough{0};

    static void NeedIdle(WBSearchCenterRef, void* data)
    {
        auto* hold = static_cast<EndHold*>(data);
        if (std::this_thread::get_id() == hold->client || !hold->armed || hold->letThrough.fetch_sub(1) > 0 ||
            !hold->armed.exchange(false))
            return;
        hold->held = true;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!hold->released && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // True once the connection thread is held (at most 60 s).
    bool WaitHeld() const
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!held && std::chrono::steady_clock::now() < limit)
            CThread::Sleep(0.01);
        return held;
    }
};

}  // namespace

// A request made while the client is ending an idle connection, at each
// point of that end, is not lost: the next connection sends it once logged
// in, as it sends a request made after the end.
TEST(Connection, ARequestMadeWhileAnIdleConnectionEndsIsSentOnTheNextConnection)
{
    enum class At { kEndQueuedThreadRunning, kEndAppliedThreadRunning, kThreadGoneEndNotApplied };
    struct Case {
        const char* what;
        At at;
    } cases[] = {{"the end queued, the thread still running", At::kEndQueuedThreadRunning},
                 {"the end applied, the thread still running", At::kEndAppliedThreadRunning},
                 {"the thread gone, its end not applied yet", At::kThreadGoneEndNotApplied}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WBProtocolClient::SetIdleLimitSeconds(1);
        ScriptedServer server(ScriptedServer::IndexServer(IndexHandler()));
        EndHold hold;
        CenterHarness harness(&EndHold::NeedIdle, &hold);
        SearchSource* source = harness.AddIndex(server.Port());
        source->SetLogin("user", kPassword, false);
        source->SetClearTextLoginAllowed(true);  // the scripted server speaks clear text
        source->Connect(false, false);
        ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
        WBProtocolClient::SetIdleLimitSeconds(kClientIdleLimitSeconds);
        WBWimbrelManager* manager = source->GetIndexManager();

        if (c.at == At::kThreadGoneEndNotApplied) {
            // Not pumped: the end waits in the result pipe.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (manager->IsConnected() && std::chrono::steady_clock::now() < limit)
                CThread::Sleep(0.01);
            ASSERT_FALSE(manager->IsConnected());
            ASSERT_EQ(source->GetConnectionState(), kWBConnected) << "the order forced";
        } else {
            hold.armed = true;
            ASSERT_TRUE(hold.WaitHeld());
            if (c.at == At::kEndAppliedThreadRunning) {
                ASSERT_TRUE(harness.PumpUntil([&] { return source->GetConnectionState() == kWBNotConnected; }));
            }
            ASSERT_TRUE(manager->IsConnected()) << "the order forced";
        }
        const int tag = manager->GetDocContent(7);
        EXPECT_NE(tag, 0);
        hold.released = true;
        EXPECT_TRUE(harness.PumpUntil([&] { return server.RequestsWith("<GetDocContent>").size() == 1; }, 20))
            << "the request was lost";
        EXPECT_EQ(server.Connections(), 2);
        EXPECT_TRUE(source->IsLoggedIn());
        EXPECT_TRUE(harness.Reasons(source).empty()) << "no user-visible error";
        const std::vector<std::string> sent = server.RequestsWith("<GetDocContent>");
        if (!sent.empty()) {
            EXPECT_EQ(ScriptedServer::ElementText(sent[0], WP::tag), std::to_string(tag));
        }
    }
}

// The user connects again once the end of the connection is reported but
// its thread has not gone yet (it still tears down, as on a loaded
// machine): the next connection starts once that thread is gone and logs
// in, where before the connect was dropped and the source stayed
// unconnected. The server ends the connection on a request (an index's, a
// starter's), or the client ends it idle.
TEST(Connection, AConnectAskedWhileTheEndedThreadIsStillGoingLogsInOnceItIsGone)
{
    namespace SPr = StarterProtocol;
    struct Case {
        const char* what;
        bool starter;
        bool byPeer;
    } cases[] = {{"an index ended by the server", false, true},
                 {"an index ended idle", false, false},
                 {"a starter ended by the server", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first connection ends on the index's document request, or on
        // the starter's second list request.
        std::atomic<int> lists{0};
        ScriptedServer::Handler index = [&](ScriptedSession& session, mxml_node_t* request) {
            if (RequestName(request) == WP::getDocContent && session.Number() == 1) {
                session.Close();
                return;
            }
            IndexHandler()(session, request);
        };
        ScriptedServer::Handler starter = [&](ScriptedSession& session, mxml_node_t* request) {
            const std::string name = RequestName(request);
            if (name == SPr::getPublicInfos) {
                mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SPr::getPublicInfosResult);
                XMLHelper::AddInt(root, SPr::starterID, 0x120000);
                XMLHelper::AddInt(root, SPr::productType, SPr::starterProductType);
                XMLHelper::AddInt(root, SPr::loginType, SPr::loginTypeUsers);
                XMLHelper::AddString(root, SPr::challengeKey, std::string(kChallenge));
                session.Send(root);
            } else if (name == SPr::login) {
                mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SPr::loginResult);
                XMLHelper::AddBool(root, SPr::logged, true);
                XMLHelper::AddBool(root, SPr::admin, true);
                XMLHelper::AddInt(root, SPr::error, 0);
                session.Send(root);
            } else if (name == SPr::getSources) {
                if (++lists == 2 && session.Number() == 1) {
                    session.Close();
                    return;
                }
                session.Send(mxmlNewElement(MXML_NO_PARENT, SPr::getSourcesResult));
            }
        };
        ScriptedServer server(c.starter ? ScriptedServer::Starter(starter) : ScriptedServer::IndexServer(index));
        EndHold hold;
        CenterHarness harness(&EndHold::NeedIdle, &hold);
        SearchSource* source = c.starter ? static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1",
                                                                                  server.Port(), true, false, true))
                                         : harness.AddIndex(server.Port());
        WBSetSourceLogin(source, "admin", kPassword, false);
        WBAllowClearTextLogin(source, true);  // the scripted server speaks clear text
        if (!c.byPeer)
            WBProtocolClient::SetIdleLimitSeconds(1);
        // A starter as its administrator, who gets its list.
        WBConnectSource(source, c.starter, false);
        // The list's answer received, so no answer is still on its way when
        // the hold is armed.
        ASSERT_TRUE(harness.PumpUntil(
            [&] { return source->IsLoggedIn() && (!c.starter || WBGetListedIndexCount(source) >= 0); }));
        harness.Pump();
        WBProtocolClient::SetIdleLimitSeconds(kClientIdleLimitSeconds);
        WBProtocolManager* manager = source->GetManager();
        if (c.byPeer) {
            // The exception of the failed read passes, the end is held.
            hold.letThrough = 1;
            hold.armed = true;
            if (c.starter)
                WBUpdateSourceStatus(source);
            else
                source->GetIndexManager()->GetDocContent(5);
        } else {
            hold.armed = true;
        }
        ASSERT_TRUE(hold.WaitHeld());
        ASSERT_TRUE(harness.PumpUntil([&] { return source->GetConnectionState() == kWBNotConnected; }));
        ASSERT_TRUE(manager->IsConnected()) << "the order forced: the thread still there";

        WBConnectSource(source, c.starter, false);
        hold.released = true;
        EXPECT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }, 20)) << "the connect was dropped";
        EXPECT_EQ(server.Connections(), 2);
        EXPECT_EQ(harness.Reasons(source), c.byPeer ? std::vector<int>{kWBReasonByPeer} : std::vector<int>{});
    }
}

// The server ends the connection and the client asks to connect again
// before it has applied that end (the thread gone, its end queued): no
// second connection starts beside the ended one, the end is reported once
// as the peer's, and the next connection's requests go out (no late end of
// the first drops them).
TEST(Connection, AConnectAskedWhileTheServersEndIsOnItsWayWaitsForThatEnd)
{
    std::atomic<int> logins{0};
    ScriptedServer server(ScriptedServer::IndexServer([&](ScriptedSession& session, mxml_node_t* request) {
        IndexHandler()(session, request);
        // The first login is answered, then its connection ended.
        if (RequestName(request) == WP::login && logins++ == 0)
            session.Close();
    }));
    CenterHarness harness;
    SearchSource* source = harness.AddIndex(server.Port());
    source->Connect(false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
    WBWimbrelManager* manager = source->GetIndexManager();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (manager->IsConnected() && std::chrono::steady_clock::now() < limit)
        CThread::Sleep(0.01);
    ASSERT_FALSE(manager->IsConnected());
    ASSERT_EQ(source->GetConnectionState(), kWBConnected) << "the order forced: the end not applied yet";

    WBConnectSource(source, false, false);
    harness.PumpUntil([] { return false; }, 0.5);
    EXPECT_EQ(source->GetConnectionState(), kWBNotConnected);
    EXPECT_EQ(harness.Reasons(source), std::vector<int>{kWBReasonByPeer});
    EXPECT_EQ(server.Connections(), 1) << "no connection beside the ended one";

    WBConnectSource(source, false, false);
    const int tag = manager->GetDocContent(3);
    ASSERT_TRUE(harness.PumpUntil([&] { return server.RequestsWith("<GetDocContent>").size() == 1; }));
    EXPECT_EQ(ScriptedServer::ElementText(server.RequestsWith("<GetDocContent>")[0], WP::tag), std::to_string(tag));
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(source->GetConnectionState(), kWBConnected);
    EXPECT_EQ(harness.Reasons(source), std::vector<int>{kWBReasonByPeer});
}
