#include "foundation/platform/posix/netserviceimpl.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <dlfcn.h>
#include <cstdint>
#include <cstdio>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <type_traits>
#include <unistd.h>

#include "foundation/platform/mutex.h"

namespace {

constexpr int kPollTimeoutMs = 1000;
constexpr auto kTickInterval = std::chrono::seconds(1);
constexpr double kReregisterPause = 2.0;  // lets the withdrawal go out first
constexpr const char* kLoopbackInterface = "lo";

// The owner mutex of the events thread; never destroyed, so that references
// removed while the process exits still find it.
CMutex& EventsThreadMutex()
{
    static CMutex* mutex = new CMutex();
    return *mutex;
}

CThread* sNetServicesEventsThread = nullptr;  // guarded by EventsThreadMutex()
thread_local bool tOnEventsThread = false;

// The DNS-SD library is loaded at the first registration or browse, not at
// the start of every program that links this code: it pulls in the service
// daemon's client and its message bus, which most runs never use.
struct DnsSdLibrary {
    decltype(&::DNSServiceRegister) registerService = nullptr;
    decltype(&::DNSServiceBrowse) browse = nullptr;
    decltype(&::DNSServiceResolve) resolve = nullptr;
    decltype(&::DNSServiceRefSockFD) refSockFD = nullptr;
    decltype(&::DNSServiceProcessResult) processResult = nullptr;
    decltype(&::DNSServiceRefDeallocate) refDeallocate = nullptr;
};

constexpr const char* kDnsSdLibraryName = "libdns_sd.so.1";

// The library's entry points; null when it cannot be loaded (DNS-SD is then
// unavailable, as when its daemon does not run).
const DnsSdLibrary* DnsSd()
{
    static const DnsSdLibrary* library = []() -> const DnsSdLibrary* {
        void* handle = dlopen(kDnsSdLibraryName, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            fprintf(stderr, "DNS-SD: unavailable: %s\n", why ? why : kDnsSdLibraryName);
            return nullptr;
        }
        static DnsSdLibrary loaded;
        auto bind = [&](auto& entry, const char* name) {
            entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(handle, name));
            return entry != nullptr;
        };
        if (bind(loaded.registerService, "DNSServiceRegister") && bind(loaded.browse, "DNSServiceBrowse") &&
            bind(loaded.resolve, "DNSServiceResolve") && bind(loaded.refSockFD, "DNSServiceRefSockFD") &&
            bind(loaded.processResult, "DNSServiceProcessResult") &&
            bind(loaded.refDeallocate, "DNSServiceRefDeallocate"))
            return &loaded;
        fprintf(stderr, "DNS-SD: unavailable: %s lacks an entry point\n", kDnsSdLibraryName);
        return nullptr;
    }();
    return library;
}

std::chrono::steady_clock::time_point SecondsFromNow(double seconds)
{
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

std::string DecodeServiceInstanceName(const char* fullName)
{
    std::string name;
    if (!fullName)
        return name;
    for (const char* p = fullName; *p;) {
        if (*p == '.')
            break;
        if (*p != '\\') {
            name += *p++;
            continue;
        }
        ++p;  // the backslash
        if (*p == '\0')
            break;
        if (IsDigit(p[0]) && IsDigit(p[1]) && IsDigit(p[2])) {
            int value = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
            if (value >= 1 && value <= 255) {
                name += static_cast<char>(value);
                p += 3;
                continue;
            }
        }
        name += *p++;
    }
    return name;
}

// Avahi's library gives kDNSServiceErr_Unknown to every reference when its
// connection to the daemon ends.
bool IsDaemonLost(DNSServiceErrorType error)
{
    return error == kDNSServiceErr_Unknown;
}

// ---------------------------------------------------------------------------
// Events thread

// Without the thread, references are never served; the requests still go
// out, so registration on the daemon's side works.
void CNetServiceEventsThread::StartOnce()
{
    StartThreadOnce(sNetServicesEventsThread, EventsThreadMutex(), [](CThread** ref, CMutex* mutex) -> CThread* {
        return new CNetServiceEventsThread(ref, mutex);
    });
}

void CNetServiceEventsThread::AddRef(DNSServiceRef ref)
{
    CMutexLocker hold(EventsThreadMutex());
    if (sNetServicesEventsThread)
        static_cast<CNetServiceEventsThread*>(sNetServicesEventsThread)->_AddRef(ref);
}

void CNetServiceEventsThread::RemoveRef(DNSServiceRef ref)
{
    CNetServiceEventsThread* thread = nullptr;
    {
        CMutexLocker hold(EventsThreadMutex());
        thread = static_cast<CNetServiceEventsThread*>(sNetServicesEventsThread);
        if (thread)
            thread->_RemoveRef(ref);
    }
    // The thread never ends once started, so it is still there; the wait
    // happens outside the owner mutex, which callbacks may need.
    if (thread)
        thread->WaitWhileBusyWith(ref);
}

CNetServiceEventsThread::CNetServiceEventsThread(CThread** externalRef, CMutex* ownerMutex)
    : CThread(externalRef, ownerMutex, nullptr), mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

CNetServiceEventsThread::~CNetServiceEventsThread()
{
    if (mWakeFd >= 0)
        close(mWakeFd);
}

void CNetServiceEventsThread::_AddRef(DNSServiceRef ref)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRefs.push_back(ref);
    }
    Wake();
}

void CNetServiceEventsThread::_RemoveRef(DNSServiceRef ref)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRefs.erase(std::remove(mRefs.begin(), mRefs.end(), ref), mRefs.end());
    }
    Wake();
}

void CNetServiceEventsThread::Wake()
{
    if (mWakeFd < 0)
        return;
    uint64_t one = 1;
    ssize_t written = write(mWakeFd, &one, sizeof one);
    (void)written;  // a full counter already wakes the thread
}

void CNetServiceEventsThread::DrainWake()
{
    uint64_t count;
    ssize_t got = read(mWakeFd, &count, sizeof count);
    (void)got;
}

bool CNetServiceEventsThread::OnEventsThread()
{
    return tOnEventsThread;
}

void CNetServiceEventsThread::AddTicker(Ticker* ticker)
{
    CMutexLocker hold(EventsThreadMutex());
    auto* thread = static_cast<CNetServiceEventsThread*>(sNetServicesEventsThread);
    if (!thread)
        return;
    std::lock_guard<std::mutex> lock(thread->mMutex);
    if (std::find(thread->mTickers.begin(), thread->mTickers.end(), ticker) == thread->mTickers.end())
        thread->mTickers.push_back(ticker);
}

void CNetServiceEventsThread::RemoveTicker(Ticker* ticker)
{
    CNetServiceEventsThread* thread = nullptr;
    {
        CMutexLocker hold(EventsThreadMutex());
        thread = static_cast<CNetServiceEventsThread*>(sNetServicesEventsThread);
        if (thread) {
            std::lock_guard<std::mutex> lock(thread->mMutex);
            thread->mTickers.erase(std::remove(thread->mTickers.begin(), thread->mTickers.end(), ticker),
                                   thread->mTickers.end());
        }
    }
    if (thread)
        thread->WaitWhileTicking(ticker);
}

void CNetServiceEventsThread::WaitWhileTicking(Ticker* ticker)
{
    if (OnEventsThread())
        return;  // from a tick: it is the caller's own
    std::unique_lock<std::mutex> lock(mMutex);
    mBusyChanged.wait(lock, [&] { return mTicking != ticker; });
}

void CNetServiceEventsThread::RunTickers()
{
    std::vector<Ticker*> tickers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        tickers = mTickers;
    }
    for (Ticker* ticker : tickers) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (std::find(mTickers.begin(), mTickers.end(), ticker) == mTickers.end())
                continue;  // removed meanwhile, perhaps gone
            mTicking = ticker;
        }
        ticker->Tick();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mTicking = nullptr;
        }
        mBusyChanged.notify_all();
    }
}

void CNetServiceEventsThread::WaitWhileBusyWith(DNSServiceRef ref)
{
    if (OnEventsThread())
        return;  // called from a callback: the library keeps the reference alive
    std::unique_lock<std::mutex> lock(mMutex);
    mBusyChanged.wait(lock, [&] { return mBusy != ref; });
}

bool CNetServiceEventsThread::Listed(DNSServiceRef ref) const
{
    return std::find(mRefs.begin(), mRefs.end(), ref) != mRefs.end();
}

// Processes one reply of a reference that poll() found readable. False when
// the reference is broken and must no longer be watched.
bool CNetServiceEventsThread::ProcessOne(DNSServiceRef ref)
{
    int fd = DnsSd()->refSockFD(ref);
    if (fd < 0)
        return false;
    // Check again: processing blocks until a reply arrives, and the readiness
    // seen by poll() may belong to a socket since closed by another reference.
    pollfd ready{fd, POLLIN, 0};
    int n = poll(&ready, 1, 0);
    if (n <= 0)
        return true;
    if (ready.revents & POLLNVAL)
        return false;
    return DnsSd()->processResult(ref) == kDNSServiceErr_NoError;
}

void CNetServiceEventsThread::Run()
{
    tOnEventsThread = true;
    std::vector<pollfd> fds;
    std::vector<DNSServiceRef> refs;
    auto nextTick = std::chrono::steady_clock::now() + kTickInterval;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextTick) {
            RunTickers();
            nextTick = now + kTickInterval;
        }
        fds.assign(1, pollfd{mWakeFd, POLLIN, 0});
        refs.clear();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (DNSServiceRef ref : mRefs) {
                int fd = DnsSd()->refSockFD(ref);
                if (fd < 0)
                    continue;
                fds.push_back(pollfd{fd, POLLIN, 0});
                refs.push_back(ref);
            }
        }
        const auto untilTick =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now()).count();
        const int timeout = static_cast<int>(std::clamp<long long>(untilTick, 0, kPollTimeoutMs));
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno != EINTR)
                CThread::Sleep(1.0);
            continue;
        }
        if (n == 0)
            continue;
        if (fds[0].revents)
            DrainWake();
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            DNSServiceRef ref = refs[i - 1];
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (!Listed(ref))
                    continue;  // removed meanwhile, perhaps freed
                mBusy = ref;
            }
            bool healthy = !(fds[i].revents & POLLNVAL) && ProcessOne(ref);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mBusy = nullptr;
                if (!healthy)
                    mRefs.erase(std::remove(mRefs.begin(), mRefs.end(), ref), mRefs.end());
            }
            mBusyChanged.notify_all();
        }
    }
}

// ---------------------------------------------------------------------------
// Registration

CBasiCNetServiceImpl* NewNetServiceImpl(CNetService* service)
{
    return new CNetServiceImpl(service);
}

// Avahi's host name: the system's, up to its first dot.
std::string DefaultServiceName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    const std::string host = name;
    return host.substr(0, host.find('.'));
}

CNetServiceImpl::CNetServiceImpl(CNetService* service) : mService(service)
{
    CNetServiceEventsThread::StartOnce();
}

CNetServiceImpl::~CNetServiceImpl()
{
    UnregisterService();
}

bool CNetServiceImpl::RegisterService(const char* name, const char* type, unsigned short port, bool onNetwork,
                                      CNetServiceListener* listener)
{
    bool registered;
    bool announced;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        registered = mRegistered || mServiceRef;
        announced = mServiceRef && !mLost;
    }
    if (registered) {
        UnregisterService();
        if (announced)
            CThread::Sleep(kReregisterPause);
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRegistrationListener = listener;
    }
    // Avahi has no local-only interface; the loopback interface stands in.
    uint32_t interfaceIndex = kDNSServiceInterfaceIndexAny;
    if (!onNetwork) {
        interfaceIndex = if_nametoindex(kLoopbackInterface);
        if (interfaceIndex == 0)
            return false;  // the caller logs the registration it lacks
    }
    const DnsSdLibrary* dnsSd = DnsSd();
    if (!dnsSd)
        return false;
    // Avahi refuses an empty name, which Bonjour takes as this computer's.
    const std::string chosen = name && *name ? name : DefaultServiceName();
    DNSServiceRef ref = nullptr;
    DNSServiceErrorType error = dnsSd->registerService(&ref, 0, interfaceIndex, chosen.c_str(), type, nullptr,
                                                   nullptr, htons(port), 0, nullptr, RegisterCallback, this);
    // Refused as no daemon runs yet: made once one answers, as after it went.
    const bool noDaemon = error != kDNSServiceErr_NoError && IsDaemonLost(error);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mServiceRef = ref;
        mRegistered = error == kDNSServiceErr_NoError || noDaemon;
        mLost = noDaemon;
        mName = chosen;
        mType = type ? type : "";
        mPort = port;
        mInterfaceIndex = interfaceIndex;
    }
    if (ref)
        CNetServiceEventsThread::AddRef(ref);
    if (noDaemon)
        CNetServiceEventsThread::AddTicker(this);
    // A refusal is the caller's to log: a terminal hears of failures only.
    return error == kDNSServiceErr_NoError;
}

void CNetServiceImpl::UnregisterService()
{
    DNSServiceRef ref;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ref = mServiceRef;
        mServiceRef = nullptr;
        mRegistered = false;
        mLost = false;
    }
    // A tick that starts from now on finds nothing to register.
    CNetServiceEventsThread::RemoveTicker(this);
    if (!ref)
        return;
    CNetServiceEventsThread::RemoveRef(ref);
    DnsSd()->refDeallocate(ref);
}

void DNSSD_API CNetServiceImpl::RegisterCallback(DNSServiceRef ref, DNSServiceFlags, DNSServiceErrorType error,
                                                 const char*, const char*, const char*, void* context)
{
    auto* self = static_cast<CNetServiceImpl*>(context);
    CNetServiceListener* listener;
    {
        std::lock_guard<std::mutex> lock(self->mMutex);
        if (self->mServiceRef != ref)
            return;  // unregistered meanwhile
        if (error != kDNSServiceErr_NoError && IsDaemonLost(error) && self->mRegistered) {
            self->mLost = true;
            CNetServiceEventsThread::AddTicker(self);
        }
        listener = self->mRegistrationListener;
    }
    if (listener)
        listener->ServiceRegistered(self->mService, error == kDNSServiceErr_NoError);
}

// The library is called outside mMutex: its callbacks take their
// reference's lock, then mMutex.
void CNetServiceImpl::Tick()
{
    DNSServiceRef dead;
    std::string name;
    std::string type;
    unsigned short port;
    uint32_t interfaceIndex;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mRegistered || !mLost) {
            CNetServiceEventsThread::RemoveTicker(this);
            return;
        }
        dead = mServiceRef;
        mServiceRef = nullptr;
        name = mName;
        type = mType;
        port = mPort;
        interfaceIndex = mInterfaceIndex;
    }
    const DnsSdLibrary* dnsSd = DnsSd();
    if (dead) {
        CNetServiceEventsThread::RemoveRef(dead);
        dnsSd->refDeallocate(dead);
    }
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType error = dnsSd->registerService(&ref, 0, interfaceIndex, name.c_str(), type.c_str(),
                                                             nullptr, nullptr, htons(port), 0, nullptr,
                                                             RegisterCallback, this);
    if (error != kDNSServiceErr_NoError) {
        if (ref)
            dnsSd->refDeallocate(ref);
        return;  // no daemon yet: tried again at the next tick
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mRegistered && mLost) {
            mServiceRef = ref;
            mLost = false;
            CNetServiceEventsThread::AddRef(ref);
            CNetServiceEventsThread::RemoveTicker(this);
            return;
        }
    }
    dnsSd->refDeallocate(ref);  // unregistered meanwhile
}

// ---------------------------------------------------------------------------
// Browsing

CBasiCNetServiceBrowserImpl* NewNetServiceBrowserImpl(CNetServiceBrowser* browser)
{
    return new CNetServiceBrowserImpl(browser);
}

CNetServiceBrowserImpl::CallbackScope::CallbackScope(CNetServiceBrowserImpl* browser) : mBrowserImpl(browser)
{
    std::lock_guard<std::mutex> lock(mBrowserImpl->mMutex);
    ++mBrowserImpl->mCallbacksRunning;
}

CNetServiceBrowserImpl::CallbackScope::~CallbackScope()
{
    // Notified under the lock: a waiter may destroy the browser as soon as
    // it sees the count at 0.
    std::lock_guard<std::mutex> lock(mBrowserImpl->mMutex);
    --mBrowserImpl->mCallbacksRunning;
    mBrowserImpl->mCallbacksEnded.notify_all();
}

CNetServiceBrowserImpl::CNetServiceBrowserImpl(CNetServiceBrowser* browser) : mBrowser(browser)
{
    CNetServiceEventsThread::StartOnce();
}

CNetServiceBrowserImpl::~CNetServiceBrowserImpl()
{
    StopBrowsing();
}

bool CNetServiceBrowserImpl::BrowseService(const char* type, CNetServiceBrowserListener* listener)
{
    StopBrowsing();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mListener = listener;
        mBatchComplete = true;
        mPendingCount = 0;
        mType = type ? type : "";
        mLost = false;
        mFound.clear();
        mUnconfirmed.clear();
    }
    if (!DnsSd())
        return false;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    DNSServiceRef ref = NewBrowse(type ? type : "", &error);
    if (!ref) {
        if (!IsDaemonLost(error))
            return false;
        // No daemon runs yet: browsed once one answers, as after it went.
        std::lock_guard<std::mutex> lock(mMutex);
        mBrowsing = true;
        mLost = true;
        CNetServiceEventsThread::AddTicker(this);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mBrowseRef = ref;
        mBrowsing = true;
    }
    CNetServiceEventsThread::AddRef(ref);
    return true;
}

DNSServiceRef CNetServiceBrowserImpl::NewBrowse(const std::string& type, DNSServiceErrorType* refusal)
{
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType error =
        DnsSd()->browse(&ref, 0, kDNSServiceInterfaceIndexAny, type.c_str(), nullptr, BrowseCallback, this);
    if (refusal)
        *refusal = error;
    if (error == kDNSServiceErr_NoError)
        return ref;
    if (ref)
        DnsSd()->refDeallocate(ref);
    return nullptr;
}

std::vector<DNSServiceRef> CNetServiceBrowserImpl::TakeReferences()
{
    std::vector<DNSServiceRef> refs;
    if (mBrowseRef)
        refs.push_back(mBrowseRef);
    mBrowseRef = nullptr;
    refs.insert(refs.end(), mPendingResolutions.begin(), mPendingResolutions.end());
    mPendingResolutions.clear();
    mPendingCount = 0;
    return refs;
}

void CNetServiceBrowserImpl::Release(const std::vector<DNSServiceRef>& refs)
{
    for (DNSServiceRef ref : refs) {
        CNetServiceEventsThread::RemoveRef(ref);
        DnsSd()->refDeallocate(ref);
    }
}

void CNetServiceBrowserImpl::StopBrowsing()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mBrowsing = false;
    }
    // A tick that starts from now on finds nothing to do.
    CNetServiceEventsThread::RemoveTicker(this);
    std::vector<DNSServiceRef> refs;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        refs = TakeReferences();
        mLost = false;
        mUnconfirmed.clear();
    }
    // A callback running meanwhile finds its reference no longer ours and
    // leaves it to us.
    Release(refs);
    // A callback of this browser may still be calling the listener; it must
    // be over before the caller may drop the listener or the browser. (From a
    // listener call itself, that callback is the caller's own.)
    if (!CNetServiceEventsThread::OnEventsThread()) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCallbacksEnded.wait(lock, [this] { return mCallbacksRunning == 0; });
    }
}

void DNSSD_API CNetServiceBrowserImpl::BrowseCallback(DNSServiceRef ref, DNSServiceFlags flags,
                                                      uint32_t interfaceIndex, DNSServiceErrorType error,
                                                      const char* name, const char* type, const char* domain,
                                                      void* context)
{
    auto* self = static_cast<CNetServiceBrowserImpl*>(context);
    CallbackScope running(self);
    CNetServiceBrowserListener* listener;
    {
        std::lock_guard<std::mutex> lock(self->mMutex);
        listener = self->mListener;
        if (error != kDNSServiceErr_NoError) {
            // The daemon went: browse again once it is back.
            if (self->mBrowseRef == ref && self->mBrowsing && !self->mLost && IsDaemonLost(error)) {
                self->mLost = true;
                self->mUnconfirmed.insert(self->mFound.begin(), self->mFound.end());
                self->mConfirmBy = SecondsFromNow(kConfirmSeconds);
                CNetServiceEventsThread::AddTicker(self);
            }
            return;
        }
    }
    if (!listener)
        return;
    const std::string instance = name ? name : "";

    if (flags & kDNSServiceFlagsAdd) {
        DNSServiceRef resolve = nullptr;
        if (DnsSd()->resolve(&resolve, 0, interfaceIndex, name, type, domain, ResolveCallback, self) ==
                kDNSServiceErr_NoError &&
            resolve) {
            bool ours;
            {
                std::lock_guard<std::mutex> lock(self->mMutex);
                ours = self->mBrowseRef == ref;
                if (ours) {
                    self->mPendingResolutions.push_back(resolve);
                    ++self->mPendingCount;
                }
            }
            if (!ours) {  // browsing stopped meanwhile
                DnsSd()->refDeallocate(resolve);
                return;
            }
            CNetServiceEventsThread::AddRef(resolve);
        }
    } else {
        {
            std::lock_guard<std::mutex> lock(self->mMutex);
            if (self->mBrowseRef == ref) {
                self->mFound.erase(instance);
                self->mUnconfirmed.erase(instance);
            }
        }
        listener->ServiceBrowserRemoveService(self->mBrowser, instance.c_str());
    }

    bool refresh;
    {
        std::lock_guard<std::mutex> lock(self->mMutex);
        if (self->mBrowseRef != ref)
            return;
        self->mBatchComplete = !(flags & kDNSServiceFlagsMoreComing);
        refresh = self->mBatchComplete && self->mPendingCount == 0;
    }
    if (refresh)
        listener->ServiceBrowserRefreshUI(self->mBrowser);
}

void DNSSD_API CNetServiceBrowserImpl::ResolveCallback(DNSServiceRef ref, DNSServiceFlags, uint32_t,
                                                       DNSServiceErrorType error, const char* fullName,
                                                       const char* host, uint16_t port, uint16_t,
                                                       const unsigned char*, void* context)
{
    auto* self = static_cast<CNetServiceBrowserImpl*>(context);
    CallbackScope running(self);
    CNetServiceBrowserListener* listener;
    bool refresh;
    const std::string name = DecodeServiceInstanceName(fullName);
    {
        std::lock_guard<std::mutex> lock(self->mMutex);
        if (std::find(self->mPendingResolutions.begin(), self->mPendingResolutions.end(), ref) ==
            self->mPendingResolutions.end())
            return;  // browsing stopped meanwhile: the stopper releases the reference
        --self->mPendingCount;
        refresh = self->mBatchComplete && self->mPendingCount == 0;
        listener = self->mListener;
        if (error == kDNSServiceErr_NoError) {
            self->mFound.insert(name);
            self->mUnconfirmed.erase(name);
        }
    }
    if (listener && error == kDNSServiceErr_NoError) {
        listener->ServiceBrowserAddService(self->mBrowser, name.c_str(), host ? host : "", ntohs(port));
    }
    bool owned;
    bool browsing;
    {
        std::lock_guard<std::mutex> lock(self->mMutex);
        auto it = std::find(self->mPendingResolutions.begin(), self->mPendingResolutions.end(), ref);
        owned = it != self->mPendingResolutions.end();
        if (owned)
            self->mPendingResolutions.erase(it);
        browsing = self->mBrowseRef != nullptr;  // the listener may have stopped it
    }
    if (owned) {
        // Released inside its own callback: the library frees it once processing returns.
        CNetServiceEventsThread::RemoveRef(ref);
        DnsSd()->refDeallocate(ref);
    }
    if (listener && refresh && browsing)
        listener->ServiceBrowserRefreshUI(self->mBrowser);
}

// The library is called outside mMutex, as in CNetServiceImpl::Tick. A
// StopBrowsing meanwhile waits for the tick to end.
void CNetServiceBrowserImpl::Tick()
{
    std::vector<DNSServiceRef> dead;
    std::string type;
    bool lost;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mBrowsing) {
            CNetServiceEventsThread::RemoveTicker(this);
            return;
        }
        lost = mLost;
        if (lost) {
            // The dead browse and its resolutions go; a new browse finds
            // again what is still there.
            dead = TakeReferences();
            mBatchComplete = true;
            type = mType;
        }
    }
    Release(dead);
    DNSServiceRef fresh = lost ? NewBrowse(type) : nullptr;
    bool installed = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (fresh && mBrowsing && mLost) {
            mBrowseRef = fresh;
            mLost = false;
            mConfirmBy = SecondsFromNow(kConfirmSeconds);
            CNetServiceEventsThread::AddRef(fresh);
            installed = true;
        }
    }
    if (fresh && !installed)
        DnsSd()->refDeallocate(fresh);  // StopBrowsing meanwhile
    std::vector<std::string> gone;
    CNetServiceBrowserListener* listener = nullptr;
    bool refresh = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mBrowsing)
            return;
        if (!mLost && mUnconfirmed.empty()) {
            CNetServiceEventsThread::RemoveTicker(this);
            return;
        }
        if (mUnconfirmed.empty() || std::chrono::steady_clock::now() < mConfirmBy)
            return;  // no daemon yet, or still time to find them again
        gone.assign(mUnconfirmed.begin(), mUnconfirmed.end());
        for (const std::string& name : gone)
            mFound.erase(name);
        mUnconfirmed.clear();
        listener = mListener;
        refresh = mBatchComplete && mPendingCount == 0;
        if (!mLost)
            CNetServiceEventsThread::RemoveTicker(this);
    }
    if (!listener)
        return;
    // StopBrowsing, even from these calls, ends them.
    auto browsing = [this] {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBrowsing;
    };
    for (const std::string& name : gone) {
        if (!browsing())
            return;
        listener->ServiceBrowserRemoveService(mBrowser, name.c_str());
    }
    if (refresh && browsing())
        listener->ServiceBrowserRefreshUI(mBrowser);
}
