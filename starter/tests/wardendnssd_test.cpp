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

    // The names found, with their ports.
    std::string Names()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string names;
        for (const auto& [name, port] : mFound)
            names += "[" + name + "]:" + std::to_string(port) + " ";
        return names;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<std::string, unsigned short> mFound;
};

// A starter without a name is found under this computer's name, the one
// its log gives when the service is not registered.
TEST(WardenDNSSDTest, BrowsingFindsTheStarterByNameAndPort)
{
    DNSSDSandbox sandbox;
    if (!sandbox.Start())
        GTEST_SKIP() << "no private DNS-SD daemon: " << sandbox.Reason();
    for (const std::string& name : {std::string("Test Starter"), std::string()}) {
        SCOPED_TRACE("name \"" + name + "\"");
        WardenHome home;
        StarterSettings settings;
        settings.mName = name;
        home.WriteSettings(settings);

        Browsed browsed;
        CNetServiceBrowser browser;
        ASSERT_TRUE(browser.BrowseService(StarterProtocol::serviceType, &browsed));
        WardenProcess warden(home);
        const unsigned short port = warden.StartListening({});
        ASSERT_NE(port, 0);
        const std::string found = name.empty() ? DefaultServiceName() : name;
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(browsed.WaitFor(found), port)
            << "found: " << browsed.Names() << "\n" << sandbox.DaemonLog() << warden.Errors() << home.Log();
        browser.StopBrowsing();
    }
}

}  // namespace
