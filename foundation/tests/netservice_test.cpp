// test-labels: tsan
// DNS-SD registration and browsing against a real avahi-daemon that the test
// starts in a private network namespace (see support/dnssd_sandbox.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/platform/netservice.h"
#include "foundation/platform/posix/netserviceimpl.h"
#include "foundation/tests/support/dnssd_sandbox.h"

// ThreadSanitizer: libdbus, under Avahi's DNS-SD library, takes its own
// locks in an order TSan cannot see through (the library is not instrumented);
// the reference broken on purpose below leaves the library's worker thread
// for it unjoined.
extern "C" const char* __tsan_default_suppressions()
{
    return "deadlock:libdbus-1.so\n"
           "thread:libdns_sd.so\n";
}

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 15s;

TEST(ServiceInstanceName, DecodesEscapesWithinBounds)
{
    struct Case {
        const char* full;
        const char* name;
    } cases[] = {
        {"My\\.Server\\032A._wimbrel-serv._tcp.local.", "My.Server A"},
        {"plain._wimbrel-start._tcp.local.", "plain"},
        {"no-dot", "no-dot"},
        {"back\\\\slash.x", "back\\slash"},
        {"\\065\\066C", "ABC"},
        {"ends-with\\", "ends-with"},        // lone trailing backslash
        {"short\\1", "short1"},              // fewer than three digits
        {"short\\12", "short12"},
        {"big\\999x", "big999x"},            // not a byte value
        {"zero\\000x", "zero000x"},          // no NUL byte inside a name
        {"accent\\195\\169.", "accent\xc3\xa9"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeServiceInstanceName(c.full), c.name) << c.full;
    EXPECT_EQ(DecodeServiceInstanceName(nullptr), "");
}

// Records listener calls in order.
class Recorder : public CNetServiceBrowserListener, public CNetServiceListener {
public:
    struct Event {
        char kind;  // 'A' add, 'R' remove, 'U' refresh, 'S' registered, 'F' registration failed
        std::string name;
        std::string host;
        unsigned short port = 0;
    };

    explicit Recorder(std::chrono::milliseconds slowAdd = std::chrono::milliseconds(0)) : mSlowAdd(slowAdd) {}

    void ServiceBrowserAddService(CNetServiceBrowser*, const char* name, const char* host,
                                  unsigned short port) override
    {
        std::this_thread::sleep_for(mSlowAdd);  // widens the window of a listener call
        Push({'A', name, host, port});
    }
    void ServiceBrowserRemoveService(CNetServiceBrowser*, const char* name) override { Push({'R', name, "", 0}); }
    void ServiceBrowserRefreshUI(CNetServiceBrowser*) override { Push({'U', "", "", 0}); }
    void ServiceRegistered(CNetService*, bool registered) override { Push({registered ? 'S' : 'F', "", "", 0}); }

    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::seconds limit = kWait)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return done(mEvents); });
    }
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.clear();
    }
    // From now on every call is counted as late.
    void Close()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
    }
    int LateCalls()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLateCalls;
    }

private:
    // Notified under the lock, so a test that sees the event may end at once.
    void Push(Event e)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed)
            ++mLateCalls;
        mEvents.push_back(std::move(e));
        mChanged.notify_all();
    }

    std::chrono::milliseconds mSlowAdd;
    bool mClosed = false;
    int mLateCalls = 0;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Event> mEvents;
};

size_t CountOf(const std::vector<Recorder::Event>& events, char kind, const std::string& name = "")
{
    return std::count_if(events.begin(), events.end(),
                         [&](const auto& e) { return e.kind == kind && (name.empty() || e.name == name); });
}

// Index of the last event of a kind, or -1.
long LastIndexOf(const std::vector<Recorder::Event>& events, char kind)
{
    for (long i = static_cast<long>(events.size()) - 1; i >= 0; --i)
        if (events[i].kind == kind)
            return i;
    return -1;
}

bool AddedWithRefresh(const std::vector<Recorder::Event>& events, const std::string& name)
{
    long add = -1;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == 'A' && events[i].name == name)
            add = static_cast<long>(i);
    return add >= 0 && LastIndexOf(events, 'U') > add;
}

// The instances present after the events so far (name to port).
std::map<std::string, unsigned short> Present(const std::vector<Recorder::Event>& events)
{
    std::map<std::string, unsigned short> present;
    for (const Recorder::Event& e : events) {
        if (e.kind == 'A')
            present[e.name] = e.port;
        else if (e.kind == 'R')
            present.erase(e.name);
    }
    return present;
}

std::string Names(const std::map<std::string, unsigned short>& present)
{
    std::string names;
    for (const auto& [name, port] : present)
        names += "[" + name + "]:" + std::to_string(port) + " ";
    return names;
}

class NetServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sSandbox = new DNSSDSandbox();
        sSandbox->Start();
    }
    static void TearDownTestSuite()
    {
        delete sSandbox;
        sSandbox = nullptr;
    }
    void SetUp() override
    {
        if (!sSandbox->Running())
            GTEST_SKIP() << "no private DNS-SD daemon: " << sSandbox->Reason();
    }

    static DNSSDSandbox* sSandbox;
};

DNSSDSandbox* NetServiceTest::sSandbox = nullptr;

TEST_F(NetServiceTest, RegisteredServiceIsBrowsedResolvedAndRemoved)
{
    Recorder browsed;
    Recorder registered;
    CNetServiceBrowser browser;
    ASSERT_TRUE(browser.BrowseService(kWimbrelServerType, &browsed));

    auto service = std::make_unique<CNetService>();
    ASSERT_TRUE(service->RegisterService("My.Server A", kWimbrelServerType, 4242, true, &registered));
    ASSERT_TRUE(registered.WaitFor([](const auto& e) { return CountOf(e, 'S') == 1; })) << sSandbox->DaemonLog();

    ASSERT_TRUE(browsed.WaitFor([](const auto& e) { return AddedWithRefresh(e, "My.Server A"); }));
    auto events = browsed.Events();
    auto added = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.kind == 'A'; });
    EXPECT_EQ(added->port, 4242);
    EXPECT_FALSE(added->host.empty());
    EXPECT_EQ(CountOf(events, 'F'), 0u);

    browsed.Clear();
    service->UnregisterService();
    ASSERT_TRUE(browsed.WaitFor([](const auto& e) {
        return CountOf(e, 'R', "My.Server A") == 1 && LastIndexOf(e, 'U') > LastIndexOf(e, 'R');
    }));
    service.reset();
}

TEST_F(NetServiceTest, LocalRegistrationIsSeenOnThisMachine)
{
    Recorder browsed;
    CNetServiceBrowser browser;
    ASSERT_TRUE(browser.BrowseService(kWimbrelStarterType, &browsed));
    CNetService service;
    ASSERT_TRUE(service.RegisterService("Local Starter", kWimbrelStarterType, 50000, false, nullptr));
    ASSERT_TRUE(browsed.WaitFor([](const auto& e) { return AddedWithRefresh(e, "Local Starter"); }));
    auto events = browsed.Events();
    auto added = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.kind == 'A'; });
    EXPECT_EQ(added->port, 50000);
}

TEST_F(NetServiceTest, SeveralInstancesEndWithOneRefreshAfterAllAdds)
{
    const std::vector<std::string> names = {"Alpha", "Beta", "Gamma"};
    std::vector<std::unique_ptr<CNetService>> services;
    Recorder registered;
    for (size_t i = 0; i < names.size(); ++i) {
        services.push_back(std::make_unique<CNetService>());
        ASSERT_TRUE(services.back()->RegisterService(names[i].c_str(), kWimbrelServerType,
                                                     static_cast<unsigned short>(6000 + i), true, &registered));
    }
    ASSERT_TRUE(registered.WaitFor([&](const auto& e) { return CountOf(e, 'S') == names.size(); }));

    Recorder browsed;
    CNetServiceBrowser browser;
    ASSERT_TRUE(browser.BrowseService(kWimbrelServerType, &browsed));
    ASSERT_TRUE(browsed.WaitFor([&](const auto& e) {
        return CountOf(e, 'A') == names.size() && LastIndexOf(e, 'U') == static_cast<long>(e.size()) - 1;
    }));
    auto events = browsed.Events();
    for (size_t i = 0; i < names.size(); ++i) {
        auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.name == names[i]; });
        ASSERT_NE(it, events.end()) << names[i];
        EXPECT_EQ(it->port, 6000 + i);
    }
    // No refresh comes before the last add of the batch ends.
    long lastAdd = 0;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == 'A')
            lastAdd = static_cast<long>(i);
    EXPECT_EQ(LastIndexOf(events, 'U'), lastAdd + 1);
}

TEST_F(NetServiceTest, StopBrowsingEndsPendingWorkAndBrowsingAgainStartsAfresh)
{
    CNetService service;
    Recorder registered;
    ASSERT_TRUE(service.RegisterService("Stopper", kWimbrelServerType, 7000, true, &registered));
    ASSERT_TRUE(registered.WaitFor([](const auto& e) { return CountOf(e, 'S') == 1; }));

    Recorder browsed;
    CNetServiceBrowser browser;
    ASSERT_TRUE(browser.BrowseService(kWimbrelServerType, &browsed));
    browser.StopBrowsing();
    const size_t seen = browsed.Events().size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(browsed.Events().size(), seen) << "a listener call came after StopBrowsing";

    ASSERT_TRUE(browser.BrowseService(kWimbrelServerType, &browsed));
    ASSERT_TRUE(browsed.WaitFor([](const auto& e) { return AddedWithRefresh(e, "Stopper"); }));
}

// A reference whose processing fails is dropped alone: the events thread goes
// on serving the other browsers of the process.
TEST_F(NetServiceTest, BrokenReferenceDoesNotStopDiscovery)
{
    Recorder browsed;
    CNetServiceBrowser browser;
    ASSERT_TRUE(browser.BrowseService(kWimbrelServerType, &browsed));

    DNSServiceRef broken = nullptr;
    ASSERT_EQ(DNSServiceBrowse(&broken, 0, 0, kWimbrelStarterType, nullptr,
                               [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
                                  const char*, const char*, void*) {},
                               nullptr),
              kDNSServiceErr_NoError);
    CNetServiceEventsThread::AddRef(broken);
    // Its socket now reads end-of-file: processing it fails.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    close(pipeFds[1]);
    ASSERT_GE(dup3(pipeFds[0], DNSServiceRefSockFD(broken), O_CLOEXEC), 0);
    close(pipeFds[0]);
    std::this_thread::sleep_for(300ms);

    CNetService service;
    ASSERT_TRUE(service.RegisterService("After Failure", kWimbrelServerType, 7100, true, nullptr));
    EXPECT_TRUE(browsed.WaitFor([](const auto& e) { return AddedWithRefresh(e, "After Failure"); }));

    // The library cannot release a reference whose socket was swapped under
    // it; it stays reachable here for the rest of the run.
    CNetServiceEventsThread::RemoveRef(broken);
    static std::vector<DNSServiceRef> sBrokenOnPurpose;
    sBrokenOnPurpose.push_back(broken);
}

// Browsers and services come and go while replies arrive; run under the
// sanitizers, this shows that no freed reference is ever processed.
TEST_F(NetServiceTest, ChurnWhileRepliesArrive)
{
    CNetService steady;
    ASSERT_TRUE(steady.RegisterService("Steady", kWimbrelServerType, 7200, true, nullptr));
    Recorder watcher;
    CNetServiceBrowser watching;
    ASSERT_TRUE(watching.BrowseService(kWimbrelServerType, &watcher));
    ASSERT_TRUE(watcher.WaitFor([](const auto& e) { return AddedWithRefresh(e, "Steady"); }));

    // Listeners outlive the loop: a call after StopBrowsing or the browser's
    // end shows as a late call instead of a use of a dead listener.
    std::vector<std::unique_ptr<Recorder>> listeners;
    for (int round = 0; round < 12; ++round) {
        listeners.push_back(std::make_unique<Recorder>(std::chrono::milliseconds(20)));
        Recorder& browsed = *listeners.back();
        auto browser = std::make_unique<CNetServiceBrowser>();
        ASSERT_TRUE(browser->BrowseService(kWimbrelServerType, &browsed));
        auto service = std::make_unique<CNetService>();
        const std::string name = "Churn " + std::to_string(round);
        ASSERT_TRUE(service->RegisterService(name.c_str(), kWimbrelServerType, 7300, true, nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(25 * (round % 4)));
        if (round % 2)
            browser->StopBrowsing();
        else
            browser.reset();
        browsed.Close();
        browser.reset();
        service.reset();
    }
    std::this_thread::sleep_for(500ms);
    for (auto& listener : listeners)
        EXPECT_EQ(listener->LateCalls(), 0);

    // The watcher still works afterwards.
    CNetService last;
    ASSERT_TRUE(last.RegisterService("Last", kWimbrelServerType, 7400, true, nullptr));
    EXPECT_TRUE(watcher.WaitFor([](const auto& e) { return AddedWithRefresh(e, "Last"); }));
}

// A flood of registrations and withdrawals, some withdrawn before the
// daemon has announced them: once it settles, the browsed instances are
// exactly those still registered.
TEST_F(NetServiceTest, AfterAFloodOfRegistrationsTheBrowsedInstancesAreThoseLeft)
{
    Recorder browsed;
    CNetServiceBrowser browser;
    ASSERT_TRUE(browser.BrowseService(kWimbrelServerType, &browsed));
    constexpr int kSlots = 12;
    std::vector<std::unique_ptr<CNetService>> slots(kSlots);
    std::vector<std::string> names(kSlots);
    for (int round = 0; round < 90; ++round) {
        const int slot = (round * 5) % kSlots;
        if (slots[slot]) {
            slots[slot].reset();
            continue;
        }
        slots[slot] = std::make_unique<CNetService>();
        names[slot] = "Flood " + std::to_string(round);
        ASSERT_TRUE(slots[slot]->RegisterService(names[slot].c_str(), kWimbrelServerType,
                                                 static_cast<unsigned short>(7900 + round), true, nullptr));
        if (round % 8 == 7)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::set<std::string> left;
    for (int slot = 0; slot < kSlots; ++slot)
        if (slots[slot])
            left.insert(names[slot]);
    auto keys = [](const std::map<std::string, unsigned short>& present) {
        std::set<std::string> names;
        for (const auto& [name, port] : present)
            names.insert(name);
        return names;
    };
    EXPECT_TRUE(browsed.WaitFor([&](const auto& e) { return keys(Present(e)) == left; }, 60s))
        << "present: " << Names(Present(browsed.Events()));
    slots.clear();
    EXPECT_TRUE(browsed.WaitFor([&](const auto& e) { return Present(e).empty(); }, 60s))
        << "left: " << Names(Present(browsed.Events()));
}

// Names with every kind of character the daemon escapes, and of the longest
// length a name may have, come and go under the names registered.
TEST_F(NetServiceTest, OddAndLongestNamesAreAddedAndRemovedUnderTheirOwnNames)
{
    std::string dotted = "a.b\\c d\xc3\xa9 (\\065)_-";
    while (dotted.size() < 63)
        dotted += '.';
    const std::vector<std::string> names = {std::string(63, 'x'), dotted, "\\.", "trailing\\"};
    Recorder browsed;
    CNetServiceBrowser browser;
    ASSERT_TRUE(browser.BrowseService(kWimbrelServerType, &browsed));
    std::vector<std::unique_ptr<CNetService>> services;
    for (const std::string& name : names) {
        services.push_back(std::make_unique<CNetService>());
        ASSERT_TRUE(services.back()->RegisterService(name.c_str(), kWimbrelServerType, 7700, true, nullptr)) << name;
    }
    ASSERT_TRUE(browsed.WaitFor([&](const auto& e) { return Present(e).size() == names.size(); }))
        << Names(Present(browsed.Events()));
    for (const std::string& name : names)
        EXPECT_EQ(Present(browsed.Events()).count(name), 1u) << name << " among " << Names(Present(browsed.Events()));
    services.clear();
    ASSERT_TRUE(browsed.WaitFor([&](const auto& e) { return Present(e).empty(); }))
        << "left: " << Names(Present(browsed.Events()));
    // One byte more than a name may hold is refused at once.
    CNetService tooLong;
    EXPECT_FALSE(tooLong.RegisterService(std::string(64, 'y').c_str(), kWimbrelServerType, 7701, true, nullptr));
}

// The daemon restarts: registrations are made again, browsing starts again,
// an instance that went while no daemon ran is reported gone, and one still
// registered is there for this browse and for a browse started since.
TEST_F(NetServiceTest, AfterTheDaemonRestartsServicesAreRegisteredAndBrowsedAgain)
{
    Recorder browsed;
    CNetServiceBrowser browser;
    ASSERT_TRUE(browser.BrowseService(kWimbrelServerType, &browsed));
    CNetService kept;
    CNetService gone;
    ASSERT_TRUE(kept.RegisterService("Kept", kWimbrelServerType, 7800, true, nullptr));
    ASSERT_TRUE(gone.RegisterService("Gone", kWimbrelServerType, 7801, true, nullptr));
    ASSERT_TRUE(browsed.WaitFor([](const auto& e) { return Present(e).count("Kept") && Present(e).count("Gone"); }));

    sSandbox->StopDaemon();
    gone.UnregisterService();
    ASSERT_TRUE(sSandbox->StartDaemon()) << sSandbox->Reason();
    CNetService fresh;
    ASSERT_TRUE(fresh.RegisterService("Fresh", kWimbrelServerType, 7802, true, nullptr));
    EXPECT_TRUE(browsed.WaitFor(
        [](const auto& e) {
            const auto present = Present(e);
            return present.count("Fresh") && !present.count("Gone");
        },
        60s))
        << "present: " << Names(Present(browsed.Events())) << "\n" << sSandbox->DaemonLog();
    const auto present = Present(browsed.Events());
    EXPECT_EQ(present.count("Kept"), 1u) << "present: " << Names(present);

    Recorder later;
    CNetServiceBrowser laterBrowser;
    ASSERT_TRUE(laterBrowser.BrowseService(kWimbrelServerType, &later));
    EXPECT_TRUE(later.WaitFor([](const auto& e) { return Present(e).count("Kept") && Present(e).count("Fresh"); }, 60s))
        << "a new browse finds: " << Names(Present(later.Events()));
}

// No daemon runs yet when a service registers and a browse starts (a server
// or a client started before the daemon): both are made once it starts.
TEST_F(NetServiceTest, ARegistrationAndABrowseRefusedBeforeTheDaemonStartsAreMadeOnceItRuns)
{
    sSandbox->StopDaemon();
    Recorder browsed;
    CNetServiceBrowser browser;
    const bool browsing = browser.BrowseService(kWimbrelServerType, &browsed);
    CNetService early;
    const bool registered = early.RegisterService("Early", kWimbrelServerType, 7900, true, nullptr);
    ASSERT_TRUE(sSandbox->StartDaemon()) << sSandbox->Reason();
    EXPECT_TRUE(browsed.WaitFor([](const auto& e) { return Present(e).count("Early") == 1; }, 60s))
        << "refused at first: browse " << !browsing << ", registration " << !registered
        << "; present: " << Names(Present(browsed.Events())) << "\n"
        << sSandbox->DaemonLog();

    // Seen by a browse of its own too, and withdrawn as any other.
    Recorder later;
    CNetServiceBrowser laterBrowser;
    ASSERT_TRUE(laterBrowser.BrowseService(kWimbrelServerType, &later));
    EXPECT_TRUE(later.WaitFor([](const auto& e) { return Present(e).count("Early") == 1; }, 60s))
        << "a new browse finds: " << Names(Present(later.Events()));
    early.UnregisterService();
    EXPECT_TRUE(later.WaitFor([](const auto& e) { return Present(e).count("Early") == 0; }, 60s));
}

}  // namespace
