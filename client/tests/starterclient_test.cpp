// test-labels: tsan
// The starter client against a scripted starter and a scripted index
// server: public information, login, source lists turned into index sources
// that connect on the inherited login, a user login that ends after the
// list, launches of stopped indexes, lists that move or drop indexes, and
// answers that arrive after the starter was removed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "client/adminmodels.h"
#include "client/startermanager.h"
#include "client/tests/support/centertest.h"
#include "client/tests/support/scriptedserver.h"
#include "client/wimbrelmanager.h"
#include "foundation/net/xmlhelper.h"
#include "indexer/wimbrelprotocol.h"
#include "starter/starterprotocol.h"

namespace SP = StarterProtocol;
namespace WP = WimbrelProtocol;

namespace {

// The scripted starter sends this key in its public information, and the first test hashes the
// password with the same constant. Both sides therefore change together if it is edited.
constexpr char kStarterChallenge[] = "St4rterKey";

// One entry of the starter's list, which the handler turns into a source element. The tests fill
// it by position, so the order of the fields matters: {11, "Docs", "", 4999, false} is id, name,
// host, port, running.
struct ListedSource {
    int id;
    std::string name;
    std::string host;  // "" for the starter's own host
    int port;
    // Set by a launch request as well as by the tests, so an entry that starts as false is listed
    // as running after its launch.
    bool running;
};

// A starter whose answers the test can change while it runs.
class StarterScript {
public:
    // Read and changed by the handler under the mutex. The tests fill it without the lock before
    // the server exists and take the lock for each later change.
    std::vector<ListedSource> sources;
    // The error code of the login answer, where 0 accepts the login. The handler reads it without
    // the lock, so it has to be set before the server is started.
    int loginError = 0;
    // Counted when the request arrives, before the answer is built. A test that sees the count
    // rise can't yet assume that the client has taken in the list.
    std::atomic<int> lists{0};
    std::atomic<int> launches{0};
    // Guards sources and nothing else: the counters are atomic, and loginError stays fixed while a
    // server runs.
    std::mutex mutex;

    // The returned handler keeps a pointer to this object, so the script must outlive the server
    // that uses it. The tests declare the script before the server for that reason, as locals are
    // destroyed in reverse order.
    ScriptedServer::Handler Handler()
    {
        return [this](ScriptedSession& session, mxml_node_t* request) {
            // A request whose name matches none of the branches below gets no answer at all.
            const std::string name = RequestName(request);
            if (name == SP::getPublicInfos) {
                mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::getPublicInfosResult);
                XMLHelper::AddInt(root, SP::starterID, 0x120000);
                XMLHelper::AddInt(root, SP::productType, SP::starterProductType);
                XMLHelper::AddString(root, SP::name, std::string("Office"));
                XMLHelper::AddInt(root, SP::loginType, SP::loginTypeUsers);
                XMLHelper::AddString(root, SP::challengeKey, std::string(kStarterChallenge));
                session.Send(root);
            } else if (name == SP::login) {
                bool admin = false;
                XMLHelper::GetBool(request, SP::admin, admin);
                mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::loginResult);
                XMLHelper::AddBool(root, SP::logged, loginError == 0);
                // Administrator rights are granted when the login succeeds and the request asked
                // for them, so the same script serves both user and administrator logins.
                XMLHelper::AddBool(root, SP::admin, loginError == 0 && admin);
                XMLHelper::AddInt(root, SP::error, loginError);
                session.Send(root);
            } else if (name == SP::getSources) {
                ++lists;
                // Held until the answer has been sent, so a test that swaps the list can't change
                // it halfway through a reply.
                std::lock_guard<std::mutex> lock(mutex);
                mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::getSourcesResult);
                for (const ListedSource& listed : sources) {
                    mxml_node_t* source = mxmlNewElement(root, SP::source);
                    XMLHelper::AddInt(source, SP::sourceKind, 1);
                    XMLHelper::AddInt(source, SP::sourceID, listed.id);
                    XMLHelper::AddString(source, SP::sourceName, listed.name);
                    // An entry without a host is sent without the element, which leaves the client
                    // to fall back on the starter's own host. The first test checks this with
                    // Docs.
                    if (!listed.host.empty())
                        XMLHelper::AddString(source, SP::sourceHost, listed.host);
                    XMLHelper::AddInt(source, SP::sourcePort, listed.port);
                    XMLHelper::AddBool(source, SP::sourceRunning, listed.running);
                }
                session.Send(root);
            } else if (name == SP::launchSources) {
                ++launches;
                // The tag of the command goes back in the result below, which ties the answer to
                // the launch it belongs to.
                int tag = 0, id = 0;
                XMLHelper::GetInt(request, SP::commandTag, tag);
                XMLHelper::GetInt(request, SP::sourceID, id);
                {
                    // The change is what makes the next list show the index as running. The inner
                    // block releases the lock before the reply is sent.
                    std::lock_guard<std::mutex> lock(mutex);
                    for (ListedSource& listed : sources)
                        if (listed.id == id)
                            listed.running = true;
                }
                mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::starterAdminResult);
                mxml_node_t* result = mxmlNewElement(root, SP::result);
                XMLHelper::AddInt(result, SP::resultTag, tag);
                // Success is reported even for an id that is not in the list; in that case no
                // entry was changed.
                XMLHelper::AddBool(result, SP::resultSuccess, true);
                XMLHelper::AddInt(mxmlNewElement(result, SP::resultLaunchSources), SP::error, 0);
                session.Send(root);
            }
        };
    }
};

// An index server that accepts whatever login it gets and grants administrator rights as
// requested. It keeps no state, so one handler can serve several connections, and a test can wrap
// it to change the answer to a single request.
ScriptedServer::Handler LoggingIndex()
{
    return [](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == WP::getIndexInfo) {
            session.Send(IndexInfoReply("IdxKey"));
        } else if (name == WP::login) {
            bool admin = false;
            XMLHelper::GetBool(request, WP::admin, admin);
            session.Send(IndexLoginReply(true, admin, 0));
        } else {
            // Other requests get an empty query result, so a client that goes on to query after
            // its login still receives a reply.
            session.Send(mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult));
        }
    };
}

// Gives nullptr while the starter has no index source with that id, for instance before its first
// list has arrived. Waiting conditions therefore test the result before they use it.
SearchSource* Child(SearchSource* starter, int id) { return starter->FindChild(id); }

// The starter on that port, connected as its administrator once its index
// `id` has logged in too (nullptr when it has not).
SearchSource* AdministeredStarter(CenterHarness& harness, unsigned short port, int id)
{
    auto* source = static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", port, true, false, true));
    // The login and the permission for clear text are in place before the connect, so the first
    // login request can already be sent with them.
    WBSetSourceLogin(source, "admin", "adminpw", false);
    WBAllowClearTextLogin(source, true);  // the scripted server speaks clear text
    WBConnectSource(source, true, false);
    // The child is looked up anew on each pass because it does not exist until the list has been
    // taken in. When the wait runs out the caller gets nullptr, and its ASSERT_NE ends the test
    // before the pointer is used.
    return harness.PumpUntil([&] { return Child(source, id) && Child(source, id)->IsLoggedIn(); }) ? source : nullptr;
}

}  // namespace

// Follows one administrator login through to an index: the starter lists two indexes, the running
// one is connected with the starter's user name and password, and the stopped one is left alone.
TEST(StarterClient, AnAdministratorGetsTheIndexesWhichConnectOnTheInheritedLogin)
{
    ScriptedServer index(ScriptedServer::IndexServer(LoggingIndex()));
    StarterScript script;
    // Docs points at the scripted index, which is why that server is created first. Mail is listed
    // as stopped, so nothing has to listen on its port.
    script.sources = {{11, "Docs", "", index.Port(), true}, {12, "Mail", "", 4999, false}};
    ScriptedServer starter(ScriptedServer::Starter(script.Handler()));

    CenterHarness harness;
    SearchSource* source = AdministeredStarter(harness, starter.Port(), 11);
    ASSERT_NE(source, nullptr);

    EXPECT_TRUE(source->IsAdministrator());
    EXPECT_NE(source->GetServer(), nullptr);
    EXPECT_EQ(source->GetName(), "Office");
    EXPECT_EQ(source->GetSourceID(), 0x120000);
    SearchSource* docs = Child(source, 11);
    SearchSource* mail = Child(source, 12);
    // Mail needs its own check, since the helper waited for index 11 alone.
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(docs->GetRunningState(), kWBRunning);
    EXPECT_EQ(mail->GetRunningState(), kWBRunningStopped);
    EXPECT_EQ(mail->GetConnectionState(), kWBNotConnected) << "a stopped index is not connected";
    EXPECT_EQ(docs->GetHost(), "127.0.0.1") << "no SourceHost: the starter's host";
    EXPECT_TRUE(docs->IsAdministrator());
    EXPECT_NE(docs->GetCollection(), nullptr);

    WBSourceInfos infos;
    WBGetSourceInfos(docs, &infos);
    EXPECT_EQ(infos.parent, source);
    EXPECT_EQ(infos.kind, 2);
    EXPECT_EQ(infos.collection, docs->GetCollection());
    EXPECT_EQ(infos.parentServer, source->GetServer());
    EXPECT_STREQ(infos.name, "Docs");

    const std::vector<std::string> starterLogins = starter.RequestsWith("<Login>");
    // Exactly one request also shows that the login was not sent a second time.
    ASSERT_EQ(starterLogins.size(), 1u);
    EXPECT_EQ(ScriptedServer::ElementText(starterLogins[0], SP::passwordHash),
              LoginPasswordHash("adminpw", kStarterChallenge));
    const std::vector<std::string> indexLogins = index.RequestsWith("<Login>");
    ASSERT_EQ(indexLogins.size(), 1u);
    EXPECT_EQ(ScriptedServer::ElementText(indexLogins[0], WP::user), "admin");
    // The index hands out a different key from the starter's, so the hash must be made afresh from
    // the inherited password. Passing on the starter's hash would fail here.
    EXPECT_EQ(ScriptedServer::ElementText(indexLogins[0], WP::passwordHash), LoginPasswordHash("adminpw", "IdxKey"));
    EXPECT_EQ(source->GetConnectionState(), kWBConnected) << "an administrator stays connected";
}

// A login without administrator rights is good for one list. The client then ends the connection
// itself and keeps the index sources it has learnt.
TEST(StarterClient, AUserGetsTheListOnceAndThenReasonOne)
{
    StarterScript script;
    script.sources = {{11, "Docs", "", 4998, false}};
    ScriptedServer starter(ScriptedServer::Starter(script.Handler()));
    CenterHarness harness;
    SearchSource* source =
        static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", starter.Port(), true, false, false));
    WBSetSourceLogin(source, "ann", "pw", false);
    WBAllowClearTextLogin(source, true);  // the scripted server speaks clear text
    WBConnectSource(source, false, false);
    // A reason is part of the condition because a source that has not connected yet is also in the
    // state kWBNotConnected. Without it the wait could end before anything had happened.
    ASSERT_TRUE(harness.PumpUntil([&] {
        return source->GetConnectionState() == kWBNotConnected && !source->GetManager()->IsConnected() &&
               !harness.Reasons(source).empty();
    }));
    // One more round, so that a second reason still on its way would show up in the exact
    // comparison below.
    harness.Pump();
    EXPECT_EQ(script.lists.load(), 1);
    EXPECT_EQ(harness.Reasons(source), std::vector<int>{kWBReasonByUser});
    // The index source outlives the connection that brought it, whereas the server object is gone.
    ASSERT_NE(Child(source, 11), nullptr);
    EXPECT_EQ(source->GetServer(), nullptr);
}

// Each error code of the login answer has to reach the user as its own reason, once, and no list
// may be requested after a refusal.
TEST(StarterClient, RefusedLoginsGiveTheirReasons)
{
    struct Case {
        int error;
        WBDisconnectReason reason;
    } cases[] = {{SP::loginErrorRefused, kWBReasonWrongLogin},
                 {SP::loginErrorNothingGiven, kWBReasonLoginRequired},
                 {SP::loginErrorNotAdmin, kWBReasonNotAdministrator},
                 {SP::loginErrorAdminPresent, kWBReasonAdministratorLoggedIn}};
    for (const Case& c : cases) {
        // Script, server and harness are new for each case, so the counters and the recorded
        // reasons start empty.
        StarterScript script;
        script.loginError = c.error;
        ScriptedServer starter(ScriptedServer::Starter(script.Handler()));
        CenterHarness harness;
        SearchSource* source =
            static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", starter.Port(), true, false, true));
        // A login to send (without one, and without a key of this starter,
        // the client asks the user before sending anything).
        WBSetSourceLogin(source, "admin", "adminpw", false);
        WBAllowClearTextLogin(source, true);  // the scripted server speaks clear text
        WBConnectSource(source, true, false);
        ASSERT_TRUE(harness.PumpUntil([&] { return !harness.Reasons(source).empty(); }));
        // The reason can be recorded before the connection is down. Waiting for its end makes the
        // checks below see the final count of lists and reasons.
        harness.PumpUntil([&] { return !source->GetManager()->IsConnected(); });
        harness.Pump();
        EXPECT_EQ(harness.Reasons(source), std::vector<int>{c.reason}) << c.error;
        EXPECT_EQ(script.lists.load(), 0);
    }
}

// The user's Disconnect of a starter that never answers the login ends the
// connection at once (not when the wait for the answer gives up), as the
// user's end; the next connect logs in.
TEST(StarterClient, DisconnectEndsAConnectionWhoseLoginIsUnansweredAndTheNextConnectLogsIn)
{
    StarterScript script;
    const ScriptedServer::Handler answer = script.Handler();
    // Only the login of the first connection is swallowed. Public information is still answered,
    // so the client gets as far as sending its login, and the second connection is served in full.
    ScriptedServer starter(ScriptedServer::Starter([&](ScriptedSession& session, mxml_node_t* request) {
        if (session.Number() == 1 && RequestName(request) == SP::login)
            return;
        answer(session, request);
    }));
    CenterHarness harness;
    SearchSource* source =
        static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", starter.Port(), true, false, true));
    WBSetSourceLogin(source, "admin", "adminpw", false);
    WBAllowClearTextLogin(source, true);  // the scripted server speaks clear text
    WBConnectSource(source, true, false);
    // Waits until the login has reached the starter, so that the disconnect meets a client that is
    // waiting for the answer and not one that is still connecting.
    ASSERT_TRUE(harness.PumpUntil([&] { return starter.RequestsWith("<Login>").size() == 1; }));
    harness.Pump();
    ASSERT_FALSE(source->IsLoggedIn());

    WBDisconnectSource(source);
    // Half the wait for the answer: only the cut can have ended it by then.
    EXPECT_TRUE(harness.PumpUntil(
        [&] { return source->GetConnectionState() == kWBNotConnected && !source->GetManager()->IsConnected(); },
        kClientReceiveTimeout / 2.0))
        << "the connection still waited for the login's answer";
    harness.Pump();
    EXPECT_EQ(harness.Reasons(source), std::vector<int>{kWBReasonByUser});

    WBConnectSource(source, true, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
    // One connection was cut and one logged in; a higher count would mean that the client had also
    // reconnected by itself.
    EXPECT_EQ(starter.Connections(), 2);
}

// The starter's user name and password are passed on to indexes on its own host. An index listed
// with another host starts with both empty.
TEST(StarterClient, IndexesOnAnotherHostDoNotInheritTheStartersLogin)
{
    StarterScript script;
    // Both are listed as stopped, so the test does not depend on reaching either of them; it looks
    // just at the login each source was given.
    script.sources = {{21, "Remote", "192.0.2.44", 4100, false}, {22, "Here", "", 4101, false}};
    ScriptedServer starter(ScriptedServer::Starter(script.Handler()));
    CenterHarness harness;
    SearchSource* source =
        static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", starter.Port(), true, false, true));
    WBSetSourceLogin(source, "admin", "adminpw", false);
    WBAllowClearTextLogin(source, true);  // the scripted server speaks clear text
    WBConnectSource(source, true, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return Child(source, 21) && Child(source, 22); }));
    EXPECT_EQ(Child(source, 21)->GetUserName(), "");
    EXPECT_EQ(Child(source, 21)->GetPassword(), "");
    EXPECT_EQ(Child(source, 22)->GetUserName(), "admin");
    EXPECT_EQ(Child(source, 22)->GetPassword(), "adminpw");
}

// The test itself asks for no launch: the client sends it on finding index 31 stopped in the first
// list. The second half replaces the list and checks that a known index is updated in place and a
// missing one is removed.
TEST(StarterClient, StoppedIndexesAreLaunchedOnceAndDroppedIndexesRemoved)
{
    StarterScript script;
    script.sources = {{31, "Docs", "", 4200, false}, {32, "Old", "", 4201, true}};
    ScriptedServer starter(ScriptedServer::Starter(script.Handler()));
    CenterHarness harness;
    SearchSource* source = harness.Center()->AddStarterSource("127.0.0.1", starter.Port(), true, false, true, false,
                                                              true, false, "local", nullptr);
    // Set before the connect, so the mark is already there when the first list names index 32.
    harness.Center()->SetInactive(32, true);
    source->SetLogin("admin", "adminpw", false);
    source->SetClearTextLoginAllowed(true);  // the scripted server speaks clear text
    source->Connect(true, false);
    // The first list shows 31 as stopped, the launch makes the script mark it running, and a
    // second list has to report that. Hence at least two lists for one launch.
    ASSERT_TRUE(harness.PumpUntil([&] { return script.lists.load() >= 2 && Child(source, 31) &&
                                               Child(source, 31)->GetRunningState() == kWBRunning; }));
    EXPECT_EQ(script.launches.load(), 1);
    ASSERT_NE(source->GetServer(), nullptr);
    EXPECT_EQ(source->GetServer()->Results().Count(), 1u) << "the launch result is kept for the client";

    {
        // The server may be answering a request for the list at this moment, so the swap needs the
        // lock. Index 31 moves from port 4200 to 4202, and 32 disappears.
        std::lock_guard<std::mutex> lock(script.mutex);
        script.sources = {{31, "Docs", "", 4202, true}};
    }
    // Both pointers are taken before the update: the first to show that the same object is kept,
    // the second because a lookup of 32 may find nothing once it has been dropped.
    SearchSource* docs = Child(source, 31);
    SearchSource* old = Child(source, 32);
    WBUpdateSourceStatus(source);
    ASSERT_TRUE(harness.PumpUntil([&] { return old->IsBeingRemoved(); }));
    EXPECT_EQ(Child(source, 31), docs);
    EXPECT_EQ(docs->GetPort(), 4202);
    EXPECT_EQ(script.launches.load(), 1) << "a later list launches nothing";
}

// The end of the connection alone does not count as the end of the indexer. The source stays in
// kWBRunningQuitRequested until a list from the starter says that the index is stopped.
TEST(StarterClient, AQuitIndexIsStoppedOnlyOnceItsStarterListsItStopped)
{
    // The index ends the connection on quit, as an indexer does before it
    // has closed its files; its starter lists it running until the test
    // says it has ended.
    ScriptedServer::Handler logging = LoggingIndex();
    ScriptedServer index(ScriptedServer::IndexServer([&](ScriptedSession& session, mxml_node_t* request) {
        if (RequestName(request) == WP::quit)
            session.Close();
        else
            logging(session, request);
    }));
    StarterScript script;
    script.sources = {{41, "Docs", "", index.Port(), true}};
    ScriptedServer starter(ScriptedServer::Starter(script.Handler()));
    CenterHarness harness;
    SearchSource* source = AdministeredStarter(harness, starter.Port(), 41);
    ASSERT_NE(source, nullptr);
    SearchSource* docs = Child(source, 41);

    WBQuitSource(docs, false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return docs->GetConnectionState() == kWBNotConnected; }));
    // The baseline for counting the lists requested while the index quits.
    const int listed = script.lists.load();
    // The condition is never true, so this pumps for the full 1.5 seconds. At least two further
    // lists are expected in that time, though the test requests none itself.
    harness.PumpUntil([] { return false; }, 1.5);
    EXPECT_EQ(docs->GetRunningState(), kWBRunningQuitRequested) << "listed running: not startable yet";
    EXPECT_GE(script.lists.load(), listed + 2) << "the starter is asked again while the index quits";
    EXPECT_EQ(docs->GetConnectionState(), kWBNotConnected) << "and not connected again";

    {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.sources[0].running = false;
    }
    ASSERT_TRUE(harness.PumpUntil([&] { return docs->GetRunningState() == kWBRunningStopped; }));
    // The quit was requested on this side, so the closed connection is reported as the user's
    // doing even though the index closed it.
    EXPECT_EQ(docs->GetDisconnectReason(false), kWBReasonByUser);
    const int after = script.lists.load();
    harness.PumpUntil([] { return false; }, 1.0);
    // One more list is allowed, since a request may already have been under way when the stopped
    // state was seen.
    EXPECT_LE(script.lists.load(), after + 1) << "no more asking once stopped";
}

// The indexer ended and its starter lists it stopped before the end of its
// connection has come (a loaded machine): a launch then is sent, the old
// connection is ended as its peer's, and the index is connected again on
// the port its starter lists once it runs again.
TEST(StarterClient, AnIndexListedStoppedWhileStillConnectedIsLaunchedAndConnectedAgain)
{
    // Two servers stand for the index before and after its launch. Their ports differ, so the
    // connection counts tell which of them the client reached.
    ScriptedServer ended(ScriptedServer::IndexServer(LoggingIndex()));
    ScriptedServer relaunched(ScriptedServer::IndexServer(LoggingIndex()));
    StarterScript script;
    script.sources = {{51, "Docs", "", ended.Port(), true}};
    ScriptedServer starter(ScriptedServer::Starter(script.Handler()));
    CenterHarness harness;
    SearchSource* source = AdministeredStarter(harness, starter.Port(), 51);
    ASSERT_NE(source, nullptr);
    SearchSource* docs = Child(source, 51);

    {
        std::lock_guard<std::mutex> lock(script.mutex);
        // The list now says stopped and names the new port, while the first server still holds its
        // connection open. That is the order of events under test.
        script.sources = {{51, "Docs", "", relaunched.Port(), false}};
    }
    WBUpdateSourceStatus(source);
    ASSERT_TRUE(harness.PumpUntil([&] { return docs->GetRunningState() == kWBRunningStopped; }));
    ASSERT_NE(docs->GetCollection(), nullptr) << "still connected: the order forced";

    WBLaunchSource(docs, false, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return script.launches.load() == 1; })) << "the launch is sent";
    // Asked for its list every half second, as the index pane does.
    auto next = std::chrono::steady_clock::now();
    // The first pass asks at once, as the time starts at now, and later passes ask every 500
    // milliseconds. A list answered before the launch was recorded is thus followed by a newer
    // one.
    EXPECT_TRUE(harness.PumpUntil([&] {
        if (std::chrono::steady_clock::now() >= next) {
            next += std::chrono::milliseconds(500);
            WBUpdateSourceStatus(source);
        }
        // The count on the new server is what separates the two connections: the login and the
        // collection could still belong to the old one.
        return relaunched.Connections() == 1 && docs->GetCollection() && docs->IsLoggedIn();
    })) << "connected to the index launched again";
    EXPECT_EQ(docs->GetPort(), relaunched.Port());
    // The old port was not tried again after the launch.
    EXPECT_EQ(ended.Connections(), 1);
}

// A starter removed while an answer of its connection is still on its way:
// the answer that comes after the removal (its login, its first list of
// indexes) adds nothing to the client, neither an index source nor a
// connection to an index, nor a logged-in server.
TEST(StarterClient, AnswersThatArriveAfterTheStarterWasRemovedAddNothing)
{
    struct Case {
        const char* what;
        const char* held;  // the request whose answer waits for the removal
    } cases[] = {{"the login", SP::login}, {"the first list", SP::getSources}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer index(ScriptedServer::IndexServer(LoggingIndex()));
        StarterScript script;
        script.sources = {{61, "Docs", "", index.Port(), true}};
        // The two flags hand control back and forth: the server's handler sets asked when the
        // chosen request is in, and the test sets removed to let the answer go. They are declared
        // before the server because its handler refers to them.
        std::atomic<bool> asked{false}, removed{false};
        ScriptedServer::Handler answer = script.Handler();
        ScriptedServer starter(ScriptedServer::Starter([&](ScriptedSession& session, mxml_node_t* request) {
            if (RequestName(request) == c.held) {
                asked = true;
                // A failed ASSERT leaves the test before removed is set. The limit lets the
                // handler finish in that case too, instead of looping for ever.
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!removed && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            answer(session, request);
        }));
        CenterHarness harness;
        auto* source = static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", starter.Port(), true,
                                                              false, true));
        WBSetSourceLogin(source, "admin", "adminpw", false);
        WBAllowClearTextLogin(source, true);  // the scripted server speaks clear text
        WBConnectSource(source, true, false);
        ASSERT_TRUE(harness.PumpUntil([&] { return asked.load(); }));
        // The removal is made and checked while the answer is still held back. Releasing it first
        // would let it arrive in time and test something else.
        WBRemoveSource(source);
        ASSERT_TRUE(source->IsBeingRemoved());
        removed = true;
        ASSERT_TRUE(harness.PumpUntil([&] {
            return source->GetConnectionState() == kWBNotConnected && !source->GetManager()->IsConnected();
        }));
        // There is no event to wait for when nothing should happen, so half a second is given in
        // which a late answer could still add a source or open a connection.
        harness.PumpUntil([] { return false; }, 0.5);

        // The removed starter may still be in the list itself, marked as being removed. A source
        // without that mark can only have been added by the late answer.
        for (const std::unique_ptr<SearchSource>& each : harness.Center()->Sources())
            EXPECT_TRUE(each->IsBeingRemoved()) << "source " << each->GetName() << " added after the removal";
        EXPECT_EQ(index.Connections(), 0) << "an index of a removed starter was connected";
        EXPECT_EQ(source->GetServer(), nullptr);
        EXPECT_FALSE(source->IsLoggedIn());
        // When the login is held, no list may be requested at all, which gives 0. When the list is
        // held, that one request came before the removal, which gives 1.
        EXPECT_EQ(starter.RequestsWith("<GetSources").size(), std::string(c.held) == SP::getSources ? 1u : 0u)
            << "a removed starter is asked for nothing";
    }
}
