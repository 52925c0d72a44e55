#pragma once
// DNS Service Discovery: CNetService registers one service instance (name,
// type, port) and CNetServiceBrowser browses one service type, reporting each
// instance found (resolved to host and port), each instance gone, and the end
// of each batch of changes. Service types of the system: kWimbrelServerType
// (registered by the starter) and kWimbrelStarterType (browsed beside it).
//
// Threads: one process-wide events thread serves every registration and browse
// and calls the listeners; a listener must not block it for long. Unregistering,
// stopping a browse and destroying either object wait for a listener call of
// that object that is running on the events thread, so never call them while
// holding a lock that your listener takes, and never destroy the object from
// inside its own listener call. Listeners are not owned and must outlive the
// registration or browse.

#include <string>

class CNetService;
class CNetServiceBrowser;

inline constexpr const char* kWimbrelServerType = "_wimbrel-serv._tcp";
inline constexpr const char* kWimbrelStarterType = "_wimbrel-start._tcp";

class CNetServiceListener {
public:
    virtual ~CNetServiceListener() = default;
    // The system answered the registration; registered is false on an error.
    virtual void ServiceRegistered(CNetService* service, bool registered) = 0;
};

class CNetServiceBrowserListener {
public:
    virtual ~CNetServiceBrowserListener() = default;
    // An instance was found and resolved; port in host byte order.
    virtual void ServiceBrowserAddService(CNetServiceBrowser* browser, const char* name, const char* host,
                                          unsigned short port) = 0;
    virtual void ServiceBrowserRemoveService(CNetServiceBrowser* browser, const char* name) = 0;
    // A batch of changes is complete: no browse reply and no resolution pending.
    virtual void ServiceBrowserRefreshUI(CNetServiceBrowser* browser) = 0;
};

class CBasiCNetServiceImpl {
public:
    virtual ~CBasiCNetServiceImpl() = default;
    virtual bool RegisterService(const char* name, const char* type, unsigned short port, bool onNetwork,
                                 CNetServiceListener* listener) = 0;
    virtual void UnregisterService() = 0;
};

class CBasiCNetServiceBrowserImpl {
public:
    virtual ~CBasiCNetServiceBrowserImpl() = default;
    virtual bool BrowseService(const char* type, CNetServiceBrowserListener* listener) = 0;
    virtual void StopBrowsing() = 0;
};

// The platform's implementations (posix/netserviceimpl.cpp).
CBasiCNetServiceImpl* NewNetServiceImpl(CNetService* service);
CBasiCNetServiceBrowserImpl* NewNetServiceBrowserImpl(CNetServiceBrowser* browser);

// The name a service registered with an empty name takes: this computer's
// name as DNS-SD gives it ("" when it cannot be had).
std::string DefaultServiceName();

class CNetService {
public:
    CNetService();
    virtual ~CNetService();
    CNetService(const CNetService&) = delete;
    CNetService& operator=(const CNetService&) = delete;

    // True when the system accepted the request; the listener (may be null)
    // hears the outcome. A request refused because no service daemon runs
    // yet is made once one does. onNetwork false registers on this machine only.
    // Registering again re-registers after a pause of two seconds.
    virtual bool RegisterService(const char* name, const char* type, unsigned short port, bool onNetwork,
                                 CNetServiceListener* listener);
    virtual void UnregisterService();

private:
    CBasiCNetServiceImpl* mImp;
};

class CNetServiceBrowser {
public:
    CNetServiceBrowser();
    virtual ~CNetServiceBrowser();
    CNetServiceBrowser(const CNetServiceBrowser&) = delete;
    CNetServiceBrowser& operator=(const CNetServiceBrowser&) = delete;

    // Stops any browse first. True when the system accepted the request; one
    // refused because no service daemon runs yet starts once one does.
    virtual bool BrowseService(const char* type, CNetServiceBrowserListener* listener);
    // Ends the browse and its pending resolutions; no listener call follows.
    virtual void StopBrowsing();

private:
    CBasiCNetServiceBrowserImpl* mImp;
};
