#pragma once
// DNS-SD discovery of starters: a search center made with the multi-index
// flag browses "_wimbrel-serv._tcp" (server starters) and, unless it is the
// server edition's, "_wimbrel-start._tcp" (single-user starters). The
// browsers call back on their own thread; the search center only queues the
// events there and handles them in WBIdle.
//
// The browsers stop when this object is destroyed, which the search center
// does first, before the event queue the browsers fill goes away.

#include <memory>

#include "foundation/platform/netservice.h"

class SearchCenter;

class ServiceDiscovery : public CNetServiceBrowserListener {
public:
    explicit ServiceDiscovery(SearchCenter* center);
    ~ServiceDiscovery() override;
    ServiceDiscovery(const ServiceDiscovery&) = delete;
    ServiceDiscovery& operator=(const ServiceDiscovery&) = delete;

    // Starts browsing the types of the center's edition; false when the
    // system refused one (logged on the standard error stream).
    bool Start(bool serverEdition);
    void Stop();

    void ServiceBrowserAddService(CNetServiceBrowser* browser, const char* name, const char* host,
                                  unsigned short port) override;
    void ServiceBrowserRemoveService(CNetServiceBrowser* browser, const char* name) override;
    void ServiceBrowserRefreshUI(CNetServiceBrowser* browser) override;

private:
    SearchCenter* mCenter;
    std::unique_ptr<CNetServiceBrowser> mServerBrowser;
    std::unique_ptr<CNetServiceBrowser> mStarterBrowser;
};
