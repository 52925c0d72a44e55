/*
 * Hands the events of two DNS-SD browsers on to the search center and keeps no state but the
 * browsers themselves, together with the center's test for sources that came from browsing.
 */
#include "client/discovery.h"

#include <algorithm>
#include <cstdio>

#include "client/searchcenter.h"

ServiceDiscovery::ServiceDiscovery(SearchCenter* center) : mCenter(center) {}

ServiceDiscovery::~ServiceDiscovery()
{
    Stop();
}

bool ServiceDiscovery::Start(bool serverEdition)
{
    bool ok = true;
    mServerBrowser = std::make_unique<CNetServiceBrowser>();
    // A failure here is only noted in the result: the starter type is still browsed, so one
    // refused type does not cost the other.
    if (!mServerBrowser->BrowseService(kWimbrelServerType, this)) {
        std::fprintf(stderr, "Wimbrel: DNS-SD browsing of %s could not start\n", kWimbrelServerType);
        ok = false;
    }
    if (!serverEdition) {
        mStarterBrowser = std::make_unique<CNetServiceBrowser>();
        if (!mStarterBrowser->BrowseService(kWimbrelStarterType, this)) {
            std::fprintf(stderr, "Wimbrel: DNS-SD browsing of %s could not start\n", kWimbrelStarterType);
            ok = false;
        }
    }
    return ok;
}

void ServiceDiscovery::Stop()
{
    // Both browsers are stopped before either is destroyed. A browser is missing when Stop runs
    // before Start, or a second time from the destructor.
    if (mServerBrowser)
        mServerBrowser->StopBrowsing();
    if (mStarterBrowser)
        mStarterBrowser->StopBrowsing();
    mServerBrowser.reset();
    mStarterBrowser.reset();
}

void ServiceDiscovery::ServiceBrowserAddService(CNetServiceBrowser*, const char* name, const char* host,
                                                unsigned short port)
{
    // A null name or host goes on as an empty string.
    mCenter->ServiceBrowserAddService(name ? name : "", host ? host : "", port);
}

void ServiceDiscovery::ServiceBrowserRemoveService(CNetServiceBrowser*, const char* name)
{
    mCenter->ServiceBrowserRemoveService(name ? name : "");
}

void ServiceDiscovery::ServiceBrowserRefreshUI(CNetServiceBrowser*) {}

bool SearchCenter::IsBrowsedSource(const SearchSource* source) const
{
    // Compares addresses only, so the source is not dereferenced.
    return std::find(mBrowsedSources.begin(), mBrowsedSources.end(), source) != mBrowsedSources.end();
}
