// warden advertises itself: in a private DNS-SD world (its own bus and
// daemon, loopback only), browsing "_wimbrel-serv._tcp" finds the starter's
// Name and port. Skipped where that world cannot be made.
// test-labels: process

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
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
    void ServiceBrowserRemoveService(CNetServiceBrowser*, const char* name) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFound.erase(name ? name : "");
        mChanged.notify_all();
    }
    void ServiceBrowserRefreshUI(CNetServiceBrowser*) override {}

    // The port of the instance of that name, 0 when none came in time.
    unsigned short WaitFor(const std::string& name)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mFound.count(name) > 0; });
        return mFound.count(name) ? mFound[name] : 0;
    }

    // Whether the instance of that name went within the time given.
    bool WaitForRemoval(const std::string& name, double seconds)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return mFound.count(name) == 0; });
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

// Keeps the starter's log as it was when the instance of that name went.
class WatchedStop : public Browsed {
public:
    WatchedStop(const WardenHome& home, std::string name) : mHome(home), mName(std::move(name)) {}
    void ServiceBrowserRemoveService(CNetServiceBrowser* browser, const char* name) override
    {
        if (name && name == mName) {
            std::lock_guard<std::mutex> lock(mLogMutex);
            mLogAtRemoval = mHome.Log();
            mRemoved = true;
        }
        Browsed::ServiceBrowserRemoveService(browser, name);
    }
    bool Removed(std::string& log)
    {
        std::lock_guard<std::mutex> lock(mLogMutex);
        log = mLogAtRemoval;
        return mRemoved;
    }

private:
    const WardenHome& mHome;
    std::string mName;
    std::mutex mLogMutex;
    std::string mLogAtRemoval;
    bool mRemoved = false;
};

// A warden that stops withdraws its advertisement as its stop begins, not
// once it ends: its indexers may take a while to end, and a client that
// finds it meanwhile could not log in. Its stand-in indexer takes seconds
// to end, and the warden's last line comes after it has.
TEST(WardenDNSSDTest, AStoppingWardenIsNoLongerAdvertisedWhileItEndsItsIndexers)
{
    DNSSDSandbox sandbox;
    if (!sandbox.Start())
        GTEST_SKIP() << "no private DNS-SD daemon: " << sandbox.Reason();
    WardenHome home;
    const std::string bin = home.Root() / "bin";
    mkdir(bin.c_str(), 0700);
    ASSERT_EQ(symlink(kWardenProgram.c_str(), (bin + "/warden").c_str()), 0);
    std::filesystem::copy_file(WIMBREL_BINARY_DIR "/bin/fakeindexer", bin + "/culler");
    const std::string index = home.Root() / "index1";
    mkdir(index.c_str(), 0700);
    WriteBytes(index + "/fake-mode", "slow-stop");
    StarterSettings settings;
    settings.mName = "Advertised Starter";
    StarterSettings::Source source;
    source.mID = 1;
    source.mName = "Index 1";
    source.mPath = index;
    settings.mSources.push_back(source);
    home.WriteSettings(settings);
    // Whatever fails, the stand-in does not outlive the test.
    struct EndIndexer {
        ~EndIndexer()
        {
            KillIndexerOf(path);
        }
        std::string path;
    } endIndexer{index};

    WatchedStop browsed(home, settings.mName);
    CNetServiceBrowser browser;
    ASSERT_TRUE(browser.BrowseService(StarterProtocol::serviceType, &browsed));
    WardenProcess warden(home, bin + "/warden");
    const unsigned short port = warden.StartListening({"-localloginkey", "dnssd-key"});
    ASSERT_NE(port, 0);
    ASSERT_EQ(browsed.WaitFor(settings.mName), port) << "found: " << browsed.Names() << "\n" << sandbox.DaemonLog();
    StarterClient admin;
    ASSERT_TRUE(admin.Open(port));
    ASSERT_EQ(admin.Login("", "", true, false, "dnssd-key"), 0);
    mxml_node_t* launch = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
    XMLHelper::AddInt(AdminCommand(launch, StarterProtocol::launchSources, 1), StarterProtocol::sourceID, 1);
    mxmlDelete(admin.Request(launch));
    ASSERT_TRUE(WaitFor([&] { return IndexerPID(index) > 0; }, kWardenStartLimit)) << home.Log();

    const size_t logged = home.Log().size();
    warden.Signal(SIGTERM);
    ASSERT_TRUE(warden.WaitForExit());
    EXPECT_EQ(warden.ExitCode(), 0);
    ASSERT_TRUE(browsed.WaitForRemoval(settings.mName, 60)) << "still advertised: " << browsed.Names();
    std::string log;
    ASSERT_TRUE(browsed.Removed(log));
    EXPECT_EQ(log.find("Stopping Starter", logged), std::string::npos)
        << "withdrawn only as the warden ended; its log then:\n" << log.substr(logged);
    browser.StopBrowsing();
}

// The DNS-SD daemon restarts while the warden runs: the warden is
// advertised again, and a browse started since finds it.
TEST(WardenDNSSDTest, AWardenIsAdvertisedAgainAfterTheDaemonRestarts)
{
    DNSSDSandbox sandbox;
    if (!sandbox.Start())
        GTEST_SKIP() << "no private DNS-SD daemon: " << sandbox.Reason();
    WardenHome home;
    StarterSettings settings;
    settings.mName = "Restarted Daemon";
    home.WriteSettings(settings);
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);
    {
        Browsed browsed;
        CNetServiceBrowser browser;
        ASSERT_TRUE(browser.BrowseService(StarterProtocol::serviceType, &browsed));
        ASSERT_EQ(browsed.WaitFor(settings.mName), port) << "found: " << browsed.Names() << "\n" << sandbox.DaemonLog();
    }
    ASSERT_TRUE(sandbox.RestartDaemon()) << sandbox.Reason();
    Browsed browsed;
    CNetServiceBrowser browser;
    ASSERT_TRUE(browser.BrowseService(StarterProtocol::serviceType, &browsed));
    EXPECT_EQ(browsed.WaitFor(settings.mName), port)
        << "found: " << browsed.Names() << "\n" << sandbox.DaemonLog() << warden.Errors() << home.Log();
    browser.StopBrowsing();
}

}  // namespace
