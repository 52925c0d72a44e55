// DNS-SD on Windows: the DNS-SD client library dnssd.dll, bound at run time.
// Without the library or one of its functions, one line on standard error
// says so, nothing is registered (RegisterService is false) and the caller
// serves on. One process-wide events thread polls the sockets of the
// registrations and runs their reply callbacks.
// Browsing is not built on it: it finds nothing, and says so once.

#include "windows/platform/win32.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "foundation/platform/mutex.h"
#include "foundation/platform/netservice.h"
#include "foundation/platform/thread.h"

namespace {

// The dns_sd.h declarations used, with the library's calling convention.
using DNSServiceRef = struct _DNSServiceRef_t*;
using DNSServiceFlags = uint32_t;
using DNSServiceErrorType = int32_t;
using RegisterReply = void(__stdcall*)(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*,
                                       const char*, void*);
using RegisterFunction = DNSServiceErrorType(__stdcall*)(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                                         const char*, const char*, const char*, uint16_t, uint16_t,
                                                         const void*, RegisterReply, void*);
using DeallocateFunction = void(__stdcall*)(DNSServiceRef);
using SockFDFunction = intptr_t(__stdcall*)(DNSServiceRef);
using ProcessResultFunction = DNSServiceErrorType(__stdcall*)(DNSServiceRef);

constexpr uint32_t kInterfaceAny = 0;
constexpr uint32_t kInterfaceLocalOnly = static_cast<uint32_t>(-1);
constexpr double kReregisterPause = 2.0;  // lets the withdrawal go out first
constexpr int kPollMilliseconds = 250;   // how soon a new registration is watched

// The library's functions; null members when it or they are missing.
struct DNSSD {
    RegisterFunction registerService = nullptr;
    DeallocateFunction deallocate = nullptr;
    SockFDFunction sockFD = nullptr;
    ProcessResultFunction processResult = nullptr;

    bool Usable() const { return registerService && deallocate && sockFD && processResult; }
};

const DNSSD& Library()
{
    static const DNSSD library = [] {
        DNSSD found;
        HMODULE module = LoadLibraryW(L"dnssd.dll");
        if (!module) {
            std::fprintf(stderr, "Service discovery (DNS-SD) is not available: dnssd.dll could not be loaded "
                                 "(error %lu); this service is not advertised\n",
                         static_cast<unsigned long>(GetLastError()));
            return found;
        }
        found.registerService =
            reinterpret_cast<RegisterFunction>(reinterpret_cast<void*>(GetProcAddress(module, "DNSServiceRegister")));
        found.deallocate = reinterpret_cast<DeallocateFunction>(
            reinterpret_cast<void*>(GetProcAddress(module, "DNSServiceRefDeallocate")));
        found.sockFD =
            reinterpret_cast<SockFDFunction>(reinterpret_cast<void*>(GetProcAddress(module, "DNSServiceRefSockFD")));
        found.processResult = reinterpret_cast<ProcessResultFunction>(
            reinterpret_cast<void*>(GetProcAddress(module, "DNSServiceProcessResult")));
        if (!found.Usable()) {
            std::fprintf(stderr, "Service discovery (DNS-SD) is not available: dnssd.dll lacks a function it needs; "
                                 "this service is not advertised\n");
            found = DNSSD();
        }
        return found;
    }();
    return library;
}

// The process's events thread: polls the socket of every reference it
// watches and runs its callbacks. RemoveRef returns once the thread no longer
// touches the reference (it waits for a callback of it that is running,
// unless called from that callback).
class CNetServiceEventsThread : public CThread {
public:
    CNetServiceEventsThread(CThread** externalRef, CMutex* ownerMutex) : CThread(externalRef, ownerMutex, nullptr) {}

    void AddRef(DNSServiceRef ref)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRefs.push_back(ref);
    }

    void RemoveRef(DNSServiceRef ref)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mRefs.erase(std::remove(mRefs.begin(), mRefs.end(), ref), mRefs.end());
        if (GetCurrentThreadId() != mThreadId)
            mBusyChanged.wait(lock, [&] { return mBusy != ref; });
    }

    void Run() override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mThreadId = GetCurrentThreadId();
        }
        const DNSSD& library = Library();
        for (;;) {
            std::vector<DNSServiceRef> refs;
            std::vector<WSAPOLLFD> sockets;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                for (DNSServiceRef ref : mRefs) {
                    const intptr_t fd = library.sockFD(ref);
                    if (fd < 0)
                        continue;
                    refs.push_back(ref);
                    sockets.push_back(WSAPOLLFD{static_cast<SOCKET>(fd), POLLRDNORM, 0});
                }
            }
            if (sockets.empty()) {
                CThread::Sleep(kPollMilliseconds / 1000.0);
                continue;
            }
            if (WSAPoll(sockets.data(), static_cast<ULONG>(sockets.size()), kPollMilliseconds) <= 0)
                continue;
            for (size_t i = 0; i < sockets.size(); ++i) {
                if (sockets[i].revents == 0)
                    continue;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    if (std::find(mRefs.begin(), mRefs.end(), refs[i]) == mRefs.end())
                        continue;  // removed meanwhile
                    mBusy = refs[i];
                }
                const DNSServiceErrorType error = library.processResult(refs[i]);
                std::lock_guard<std::mutex> lock(mMutex);
                mBusy = nullptr;
                // A reference whose processing fails is not served again.
                if (error != 0)
                    mRefs.erase(std::remove(mRefs.begin(), mRefs.end(), refs[i]), mRefs.end());
                mBusyChanged.notify_all();
            }
        }
    }

private:
    std::mutex mMutex;
    std::condition_variable mBusyChanged;
    std::vector<DNSServiceRef> mRefs;  // guarded by mMutex
    DNSServiceRef mBusy = nullptr;     // reference whose callback runs; guarded by mMutex
    DWORD mThreadId = 0;               // guarded by mMutex
};

// The owner mutex of the events thread; never destroyed, so that references
// removed while the process exits still find it.
CMutex& EventsThreadMutex()
{
    static CMutex* mutex = new CMutex();
    return *mutex;
}

CThread* sNetServicesEventsThread = nullptr;  // guarded by EventsThreadMutex()

// Without the thread no reply is read; the registration still goes out.
void StartEventsThreadOnce()
{
    StartThreadOnce(sNetServicesEventsThread, EventsThreadMutex(),
                    [](CThread** ref, CMutex* mutex) -> CThread* { return new CNetServiceEventsThread(ref, mutex); });
}

CNetServiceEventsThread* EventsThread()
{
    CMutexLocker hold(EventsThreadMutex());
    return static_cast<CNetServiceEventsThread*>(sNetServicesEventsThread);
}

class CNetServiceImpl : public CBasiCNetServiceImpl {
public:
    explicit CNetServiceImpl(CNetService* service) : mService(service)
    {
        if (Library().Usable())
            StartEventsThreadOnce();
    }
    ~CNetServiceImpl() override { UnregisterService(); }

    bool RegisterService(const char* name, const char* type, unsigned short port, bool onNetwork,
                         CNetServiceListener* listener) override
    {
        const DNSSD& library = Library();
        if (!library.Usable())
            return false;
        if (mServiceRef) {
            UnregisterService();
            CThread::Sleep(kReregisterPause);
        }
        mRegistrationListener = listener;
        const DNSServiceErrorType error = library.registerService(
            &mServiceRef, 0, onNetwork ? kInterfaceAny : kInterfaceLocalOnly, name, type, nullptr, nullptr,
            htons(port), 0, nullptr, &RegisterCallback, this);
        if (mServiceRef)
            if (CNetServiceEventsThread* thread = EventsThread())
                thread->AddRef(mServiceRef);
        return error == 0;
    }

    void UnregisterService() override
    {
        if (!mServiceRef)
            return;
        if (CNetServiceEventsThread* thread = EventsThread())
            thread->RemoveRef(mServiceRef);
        Library().deallocate(mServiceRef);
        mServiceRef = nullptr;
    }

private:
    static void __stdcall RegisterCallback(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char*,
                                           const char*, const char*, void* context)
    {
        auto* self = static_cast<CNetServiceImpl*>(context);
        if (self->mRegistrationListener)
            self->mRegistrationListener->ServiceRegistered(self->mService, error == 0);
    }

    CNetService* mService;
    CNetServiceListener* mRegistrationListener = nullptr;
    DNSServiceRef mServiceRef = nullptr;
};

class CNetServiceBrowserImpl : public CBasiCNetServiceBrowserImpl {
public:
    bool BrowseService(const char*, CNetServiceBrowserListener*) override
    {
        static bool told = false;
        if (!told) {
            told = true;
            std::fprintf(stderr, "Service discovery (DNS-SD) is not available here: browsing finds no servers\n");
        }
        return true;
    }
    void StopBrowsing() override {}
};

}  // namespace

CBasiCNetServiceImpl* NewNetServiceImpl(CNetService* service) { return new CNetServiceImpl(service); }

// Bonjour names an unnamed service after the computer's DNS host name.
std::string DefaultServiceName()
{
    char name[256] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size))
        return "";
    return std::string(name, size);
}

CBasiCNetServiceBrowserImpl* NewNetServiceBrowserImpl(CNetServiceBrowser*) { return new CNetServiceBrowserImpl(); }
