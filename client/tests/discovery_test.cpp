// DNS-SD discovery in a private DNS-SD world (its own bus and daemon,
// loopback only): a published "_wimbrel-serv._tcp" service becomes a starter
// source of a multi-index search center and goes when it is withdrawn; only
// the starter found by browsing goes, not another source of the same name.
// Skipped where that world cannot be made.
// A browsed starter with an index connection on its way or open waits for
// it before it goes; the tests below make the server go, come back, move
// to another port and end its connections in the orders that met that wait.
// test-labels: process

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "client/searchcenter.h"
#include "client/tests/support/scriptedserver.h"
#include "client/wimbrelsearch.h"
#include "foundation/platform/netservice.h"
#include "foundation/platform/thread.h"
#include "foundation/tests/support/dnssd_sandbox.h"
#include "foundation/tests/support/process_test_support.h"
#include "indexer/wimbrelprotocol.h"

namespace {

constexpr char kServiceName[] = "Lab Starter";
constexpr unsigned short kServicePort = 50123;

namespace WP = WimbrelProtocol;

// The browsed starter of that name (and port, when one is given) not being removed.
SearchSource* Browsed(SearchCenter* center, int port = 0)
{
    for (const std::unique_ptr<SearchSource>& source : center->Sources())
        if (center->IsBrowsedSource(source.get()) && source->GetName() == kServiceName && !source->IsBeingRemoved() &&
            (port == 0 || source->GetPort() == port))
            return source.get();
    return nullptr;
}

bool PumpUntil(SearchCenter* center, const std::function<bool()>& condition)
{
    return WaitFor(
        [&] {
            WBIdle(center);
            return condition();
        },
        60);
}

// Sees what the daemon announces, to know when the center has had it too.
class Announcements : public CNetServiceBrowserListener {
public:
    void ServiceBrowserAddService(CNetServiceBrowser*, const char* name, const char*, unsigned short port) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (name && name == std::string(kServiceName))
            mPort = port;
    }
    void ServiceBrowserRemoveService(CNetServiceBrowser*, const char* name) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (name && name == std::string(kServiceName))
            mPort = 0;
    }
    void ServiceBrowserRefreshUI(CNetServiceBrowser*) override {}
    unsigned short Port()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPort;
    }

private:
    std::mutex mMutex;
    unsigned short mPort = 0;
};

// An index server that logs in anyone and answers everything else emptily.
ScriptedServer::Script OpenIndex()
{
    return ScriptedServer::IndexServer([](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == WP::getIndexInfo)
            session.Send(IndexInfoReply(""));
        else if (name == WP::login)
            session.Send(IndexLoginReply(true, false, 0));
        else
            session.Send(mxmlNewElement(MXML_NO_PARENT, WP::wimbrelQueryResult));
    });
}

// An index of the starter, connecting to port.
SearchSource* ConnectIndex(SearchCenter* center, SearchSource* starter, unsigned short port)
{
    SearchSource* index = center->AddQuerySource(1, "127.0.0.1", port, false, true, false, false, false, false, false,
                                                 "", "Held Index", starter, false);
    index->SetLogin("user", "password", false);
    index->SetClearTextLoginAllowed(true);  // the scripted server speaks clear text
    index->Connect(false, false);
    return index;
}

// Pumps the center for that long: whatever the events thread has passed on
// by then is handled.
void PumpFor(SearchCenter* center, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        WBIdle(center);
        CThread::Sleep(0.05);
    }
}

}  // namespace

TEST(DiscoveryTest, APublishedStarterBecomesASourceOfAMultiIndexCenterAndGoesWhenWithdrawn)
{
    DNSSDSandbox sandbox;
    if (!sandbox.Start())
        GTEST_SKIP() << "no private DNS-SD daemon: " << sandbox.Reason();
    auto* center = static_cast<SearchCenter*>(WBInitSearchCenter(nullptr, nullptr, true, true));
    auto* single = static_cast<SearchCenter*>(WBInitSearchCenter(nullptr, nullptr, false, false));
    // Another source of the same name, not found by browsing.
    SearchSource* named = center->AddStarterSource("127.0.0.2", 50000, false, false, false, false, false, false,
                                                   kServiceName, nullptr);

    CNetService service;
    ASSERT_TRUE(service.RegisterService(kServiceName, kWimbrelServerType, kServicePort, false, nullptr));
    SearchSource* source = nullptr;
    ASSERT_TRUE(PumpUntil(center, [&] { return (source = Browsed(center)) != nullptr; })) << sandbox.DaemonLog();
    EXPECT_EQ(source->GetHost(), "127.0.0.1") << "this machine";
    EXPECT_EQ(source->GetPort(), kServicePort);
    EXPECT_EQ(source->GetKind(), SearchSource::kStarter);
    EXPECT_FALSE(source->IsUserAdded());
    EXPECT_EQ(source->GetConnectionState(), kWBNotConnected);
    WBIdle(single);
    EXPECT_TRUE(single->Sources().empty()) << "a center for one index browses nothing";

    service.UnregisterService();
    ASSERT_TRUE(PumpUntil(center, [&] { return source->IsBeingRemoved(); })) << sandbox.DaemonLog();
    EXPECT_FALSE(named->IsBeingRemoved()) << "only the browsed starter goes";
    WBReleaseSearchCenter(center);
    WBReleaseSearchCenter(single);
}

// The server goes while the center is still connecting to one of its indexes,
// and that connection then fails: the starter goes too.
TEST(DiscoveryTest, AStarterThatWentGoesOnceItsIndexConnectionFails)
{
    DNSSDSandbox sandbox;
    if (!sandbox.Start())
        GTEST_SKIP() << "no private DNS-SD daemon: " << sandbox.Reason();
    auto* center = static_cast<SearchCenter*>(WBInitSearchCenter(nullptr, nullptr, true, true));
    CNetService service;
    ASSERT_TRUE(service.RegisterService(kServiceName, kWimbrelServerType, kServicePort, false, nullptr));
    SearchSource* starter = nullptr;
    ASSERT_TRUE(PumpUntil(center, [&] { return (starter = Browsed(center)) != nullptr; })) << sandbox.DaemonLog();

    Announcements announced;
    CNetServiceBrowser watching;
    ASSERT_TRUE(watching.BrowseService(kWimbrelServerType, &announced));
    ASSERT_TRUE(WaitFor([&] { return announced.Port() == kServicePort; }, 60));
    ScriptedServer::Script silentScript;
    silentScript.greet = false;
    auto silent = std::make_unique<ScriptedServer>(silentScript);
    SearchSource* index = ConnectIndex(center, starter, silent->Port());
    ASSERT_TRUE(PumpUntil(center, [&] { return silent->Connections() == 1; }));
    ASSERT_EQ(index->GetConnectionState(), kWBConnecting);

    service.UnregisterService();
    ASSERT_TRUE(WaitFor([&] { return announced.Port() == 0; }, 60));
    PumpFor(center, 1);
    EXPECT_FALSE(starter->IsBeingRemoved()) << "removed while its index connection was on its way";
    silent.reset();
    EXPECT_TRUE(PumpUntil(center, [&] { return starter->IsBeingRemoved(); }))
        << "the index connection ended " << index->GetConnectionState();
    watching.StopBrowsing();
    WBReleaseSearchCenter(center);
}

// The server moves to another port while an index of its first instance is
// connected, and then goes: its second instance goes. It comes back on its
// first port before that index's connection ends: its first instance stays.
TEST(DiscoveryTest, AStarterWaitingForItsIndexFollowsItsServerMovingGoingAndComingBack)
{
    DNSSDSandbox sandbox;
    if (!sandbox.Start())
        GTEST_SKIP() << "no private DNS-SD daemon: " << sandbox.Reason();
    auto* center = static_cast<SearchCenter*>(WBInitSearchCenter(nullptr, nullptr, true, true));
    CNetService service;
    ASSERT_TRUE(service.RegisterService(kServiceName, kWimbrelServerType, kServicePort, false, nullptr));
    SearchSource* first = nullptr;
    ASSERT_TRUE(PumpUntil(center, [&] { return (first = Browsed(center)) != nullptr; })) << sandbox.DaemonLog();
    auto indexServer = std::make_unique<ScriptedServer>(OpenIndex());
    SearchSource* index = ConnectIndex(center, first, indexServer->Port());
    ASSERT_TRUE(PumpUntil(center, [&] { return index->GetConnectionState() == kWBConnected; }));

    constexpr unsigned short kMovedPort = kServicePort + 1;
    ASSERT_TRUE(service.RegisterService(kServiceName, kWimbrelServerType, kMovedPort, false, nullptr));
    SearchSource* moved = nullptr;
    ASSERT_TRUE(PumpUntil(center, [&] { return (moved = Browsed(center, kMovedPort)) != nullptr; }));
    EXPECT_FALSE(first->IsBeingRemoved()) << "its index is still connected";

    service.UnregisterService();
    EXPECT_TRUE(PumpUntil(center, [&] { return moved->IsBeingRemoved(); })) << "the server that moved went";

    Announcements announced;
    CNetServiceBrowser watching;
    ASSERT_TRUE(watching.BrowseService(kWimbrelServerType, &announced));
    ASSERT_TRUE(service.RegisterService(kServiceName, kWimbrelServerType, kServicePort, false, nullptr));
    ASSERT_TRUE(WaitFor([&] { return announced.Port() == kServicePort; }, 60));
    PumpFor(center, 5);
    indexServer.reset();
    ASSERT_TRUE(PumpUntil(center, [&] { return index->GetConnectionState() == kWBNotConnected; }));
    PumpFor(center, 1);
    EXPECT_FALSE(first->IsBeingRemoved()) << "the server is announced again on that port";

    service.UnregisterService();
    EXPECT_TRUE(PumpUntil(center, [&] { return first->IsBeingRemoved(); }));
    watching.StopBrowsing();
    WBReleaseSearchCenter(center);
}
