/*
 * Both classes pass their calls on to a platform implementation, created in the constructor and
 * deleted in the destructor.
 */
#include "foundation/platform/netservice.h"

// The implementation receives this before mImp is set, so it must not call back into the object
// while being created.
CNetService::CNetService() : mImp(NewNetServiceImpl(this)) {}

CNetService::~CNetService()
{
    delete mImp;
}

bool CNetService::RegisterService(const char* name, const char* type, unsigned short port, bool onNetwork,
                                  CNetServiceListener* listener)
{
    return mImp->RegisterService(name, type, port, onNetwork, listener);
}

void CNetService::UnregisterService()
{
    mImp->UnregisterService();
}

CNetServiceBrowser::CNetServiceBrowser() : mImp(NewNetServiceBrowserImpl(this)) {}

CNetServiceBrowser::~CNetServiceBrowser()
{
    delete mImp;
}

bool CNetServiceBrowser::BrowseService(const char* type, CNetServiceBrowserListener* listener)
{
    return mImp->BrowseService(type, listener);
}

void CNetServiceBrowser::StopBrowsing()
{
    mImp->StopBrowsing();
}
