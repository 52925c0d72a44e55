// DNS-SD on Windows: this tree has no service-discovery library. Nothing is
// registered, and browsing finds nothing; the first browse says so once.

#include <cstdio>

#include "foundation/platform/netservice.h"

namespace {

class CNetServiceImpl : public CBasiCNetServiceImpl {
public:
    bool RegisterService(const char*, const char*, unsigned short, bool, CNetServiceListener*) override
    {
        return false;
    }
    void UnregisterService() override {}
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

CBasiCNetServiceImpl* NewNetServiceImpl(CNetService*) { return new CNetServiceImpl(); }

CBasiCNetServiceBrowserImpl* NewNetServiceBrowserImpl(CNetServiceBrowser*) { return new CNetServiceBrowserImpl(); }
