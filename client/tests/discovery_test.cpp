// DNS-SD discovery in a private DNS-SD world (its own bus and daemon,
// loopback only): a published "_wimbrel-serv._tcp" service becomes a starter
// source of a multi-index search center and goes when it is withdrawn; only
// the starter found by browsing goes, not another source of the same name.
// Skipped where that world cannot be made.
// test-labels: process

#include <gtest/gtest.h>

#include "client/searchcenter.h"
#include "client/wimbrelsearch.h"
#include "foundation/platform/netservice.h"
#include "foundation/platform/thread.h"
#include "foundation/tests/support/dnssd_sandbox.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

constexpr char kServiceName[] = "Lab Starter";
constexpr unsigned short kServicePort = 50123;

SearchSource* Browsed(SearchCenter* center)
{
    for (const std::unique_ptr<SearchSource>& source : center->Sources())
        if (center->IsBrowsedSource(source.get()) && source->GetName() == kServiceName)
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
