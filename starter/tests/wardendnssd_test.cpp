// warden advertises itself: in a private DNS-SD world (its own bus and
// daemon, loopback only), browsing "_wimbrel-serv._tcp" finds the starter's
// Name and port. Skipped where that world cannot be made.
// test-labels: process

#include <condition_variable>
#include <mutex>

#include "foundation/platform/netservice.h"
#include "foundation/tests/support/dnssd_sandbox.h"
#include "support/wardenprocess.h"

namespace {

class Browsed : public CNetServiceBrowserListener {
public:
    void ServiceBrowserAddService(CNetServiceBrowser*, const char* name, const char*, unsigned short port) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFound[name ? name : ""] = port;
        mChanged.notify_all();
    }
    void ServiceBrowserRemoveService(CNetServiceBrowser*, const char*) override {}
    void ServiceBrowserRefreshUI(CNetServiceBrowser*) override {}

    // The port of the instance of that name, 0 when none came in time.
    unsigned short WaitFor(const std::string& name)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mFound.count(name) > 0; });
        return mFound.count(name) ? mFound[name] : 0;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<std::string, unsigned short> mFound;
};

TEST(WardenDNSSDTest, BrowsingFindsTheStarterByNameAndPort)
{
    DNSSDSandbox sandbox;
    if (!sandbox.Start())
        GTEST_SKIP() << "no private DNS-SD daemon: " << sandbox.Reason();
    WardenHome home;
    StarterSettings settings;
    settings.mName = "Test Starter";
    home.WriteSettings(settings);

    Browsed browsed;
    CNetServiceBrowser browser;
    ASSERT_TRUE(browser.BrowseService(StarterProtocol::serviceType, &browsed));
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);
    EXPECT_EQ(browsed.WaitFor("Test Starter"), port) << sandbox.DaemonLog() << warden.Errors();
    browser.StopBrowsing();
}

}  // namespace
