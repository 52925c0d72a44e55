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

#include <condition_variable>
#include <dns_sd.h>
#include <mutex>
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
    // Creates and starts the process's events thread when there is none.
    static void StartOnce();
    // Watch or stop watching a reference (lock sNetServicesEventsThreadMutex,
    // then the thread's own list lock). RemoveRef waits as described above.
    static void AddRef(DNSServiceRef ref);
    static void RemoveRef(DNSServiceRef ref);
    // True on the events thread (inside a callback).
    static bool OnEventsThread();

    CNetServiceEventsThread(CThread** externalRef, CMutex* ownerMutex);
    ~CNetServiceEventsThread() override;

    void Run() override;
    virtual void _AddRef(DNSServiceRef ref);
    virtual void _RemoveRef(DNSServiceRef ref);

private:
    void Wake();
    void DrainWake();
    void WaitWhileBusyWith(DNSServiceRef ref);
    bool Listed(DNSServiceRef ref) const;  // REQUIRES: mMutex held
    bool ProcessOne(DNSServiceRef ref);

    mutable std::mutex mMutex;
    std::condition_variable mBusyChanged;
    std::vector<DNSServiceRef> mRefs;   // guarded by mMutex
    DNSServiceRef mBusy = nullptr;      // reference whose callback runs; guarded by mMutex
    int mWakeFd = -1;
};

class CNetServiceImpl : public CBasiCNetServiceImpl {
public:
    explicit CNetServiceImpl(CNetService* service);
    ~CNetServiceImpl() override;

    bool RegisterService(const char* name, const char* type, unsigned short port, bool onNetwork,
                         CNetServiceListener* listener) override;
    void UnregisterService() override;

private:
    static void DNSSD_API RegisterCallback(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error,
                                           const char* name, const char* type, const char* domain, void* context);

    CNetService* mService;
    CNetServiceListener* mRegistrationListener = nullptr;
    DNSServiceRef mServiceRef = nullptr;
};

class CNetServiceBrowserImpl : public CBasiCNetServiceBrowserImpl {
public:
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
};
