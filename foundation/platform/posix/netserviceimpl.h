#pragma once
// DNS-SD over the dns_sd.h client API (on Debian, Avahi's compatibility
// library). One process-wide CNetServiceEventsThread polls the sockets of
// every DNS-SD reference of the process and runs their callbacks.
//
// Reference rules: a reference is owned by the object that created it. Before
// deallocating it, the owner calls CNetServiceEventsThread::RemoveRef, which
// returns only once the events thread no longer touches it (it waits for a
// callback of that reference that is running, unless called from that very
// callback). A reference whose processing fails is dropped from the events
// thread's list; the others go on being served.
//
// When the service daemon ends, every reference reports an error and is dead.
// Registrations and browses then try again once a second (ticks of the events
// thread) until the daemon answers; a browse reports gone the instances it
// had found that are not found again within kConfirmSeconds. Those refused
// at first because no daemon runs yet try again the same way (the call
// still answers false).

#include <chrono>
#include <condition_variable>
#include <dns_sd.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/platform/netservice.h"
#include "foundation/platform/thread.h"

// Instance name of a full service name: "\ddd" (a decimal byte value from 1 to
// 255) becomes that byte, "\" before any other character takes it literally,
// and the name ends at the first unescaped '.'. A trailing lone "\" is dropped.
std::string DecodeServiceInstanceName(const char* fullName);

class CNetServiceEventsThread : public CThread {
public:
    // Work the events thread does about once a second while it is listed.
    class Ticker {
    public:
        virtual ~Ticker() = default;
        virtual void Tick() = 0;
    };

    // Creates and starts the process's events thread when there is none.
    static void StartOnce();
    // Watch or stop watching a reference (lock sNetServicesEventsThreadMutex,
    // then the thread's own list lock). RemoveRef waits as described above.
    static void AddRef(DNSServiceRef ref);
    static void RemoveRef(DNSServiceRef ref);
    // True on the events thread (inside a callback).
    static bool OnEventsThread();
    // List or unlist a ticker; RemoveTicker waits for its running tick, unless
    // called on the events thread.
    static void AddTicker(Ticker* ticker);
    static void RemoveTicker(Ticker* ticker);

    CNetServiceEventsThread(CThread** externalRef, CMutex* ownerMutex);
    ~CNetServiceEventsThread() override;

    void Run() override;
    virtual void _AddRef(DNSServiceRef ref);
    virtual void _RemoveRef(DNSServiceRef ref);

private:
    void Wake();
    void DrainWake();
    void WaitWhileBusyWith(DNSServiceRef ref);
    void WaitWhileTicking(Ticker* ticker);
    bool Listed(DNSServiceRef ref) const;  // REQUIRES: mMutex held
    bool ProcessOne(DNSServiceRef ref);
    void RunTickers();

    mutable std::mutex mMutex;
    std::condition_variable mBusyChanged;
    std::vector<DNSServiceRef> mRefs;   // guarded by mMutex
    DNSServiceRef mBusy = nullptr;      // reference whose callback runs; guarded by mMutex
    std::vector<Ticker*> mTickers;      // guarded by mMutex
    Ticker* mTicking = nullptr;         // ticker whose tick runs; guarded by mMutex
    int mWakeFd = -1;
};

// Whether a reference's error means the daemon went (the reference is dead).
bool IsDaemonLost(DNSServiceErrorType error);

class CNetServiceImpl : public CBasiCNetServiceImpl, private CNetServiceEventsThread::Ticker {
public:
    explicit CNetServiceImpl(CNetService* service);
    ~CNetServiceImpl() override;

    bool RegisterService(const char* name, const char* type, unsigned short port, bool onNetwork,
                         CNetServiceListener* listener) override;
    void UnregisterService() override;

private:
    static void DNSSD_API RegisterCallback(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error,
                                           const char* name, const char* type, const char* domain, void* context);
    // Registers again once the daemon answers after it went.
    void Tick() override;

    CNetService* mService;
    CNetServiceListener* mRegistrationListener = nullptr;

    std::mutex mMutex;  // guards the members below against the events thread
    DNSServiceRef mServiceRef = nullptr;
    bool mRegistered = false;  // from RegisterService until UnregisterService
    bool mLost = false;        // the daemon went: mServiceRef is dead
    std::string mName;
    std::string mType;
    unsigned short mPort = 0;
    uint32_t mInterfaceIndex = 0;
};

class CNetServiceBrowserImpl : public CBasiCNetServiceBrowserImpl, private CNetServiceEventsThread::Ticker {
public:
    // How long instances found before the daemon went have to be found again.
    static constexpr double kConfirmSeconds = 10.0;

    explicit CNetServiceBrowserImpl(CNetServiceBrowser* browser);
    ~CNetServiceBrowserImpl() override;

    bool BrowseService(const char* type, CNetServiceBrowserListener* listener) override;
    void StopBrowsing() override;

private:
    static void DNSSD_API BrowseCallback(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                         DNSServiceErrorType error, const char* name, const char* type,
                                         const char* domain, void* context);
    static void DNSSD_API ResolveCallback(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                          DNSServiceErrorType error, const char* fullName, const char* host,
                                          uint16_t port, uint16_t txtLength, const unsigned char* txt,
                                          void* context);
    // Browses again once the daemon answers after it went; reports gone the
    // instances not found again in time.
    void Tick() override;
    // A browse of that type reporting to this browser; null when refused
    // (*refusal, when given, says why).
    DNSServiceRef NewBrowse(const std::string& type, DNSServiceErrorType* refusal = nullptr);
    // Takes the references of the browse and of its pending resolutions out
    // of this browser. REQUIRES: mMutex held.
    std::vector<DNSServiceRef> TakeReferences();
    static void Release(const std::vector<DNSServiceRef>& refs);

    // Counts a callback of this browser while it runs (listener calls included).
    class CallbackScope {
    public:
        explicit CallbackScope(CNetServiceBrowserImpl* browser);
        ~CallbackScope();
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;

    private:
        CNetServiceBrowserImpl* mBrowserImpl;
    };

    CNetServiceBrowser* mBrowser;
    CNetServiceBrowserListener* mListener = nullptr;

    std::mutex mMutex;  // guards the members below against the events thread
    std::condition_variable mCallbacksEnded;
    int mCallbacksRunning = 0;
    std::vector<DNSServiceRef> mPendingResolutions;
    bool mBatchComplete = true;
    int mPendingCount = 0;
    DNSServiceRef mBrowseRef = nullptr;
    std::string mType;
    bool mBrowsing = false;  // from BrowseService until StopBrowsing
    bool mLost = false;      // the daemon went: mBrowseRef is dead
    std::set<std::string> mFound;        // instances reported added and not removed
    std::set<std::string> mUnconfirmed;  // found before the daemon went, not found since
    std::chrono::steady_clock::time_point mConfirmBy;
};
