/*
 * Fronts the platform's password store with one shared service object and remembers whether a
 * store answers. The first call that needs to know runs the check and caches the result with its
 * reason under mMutex; later calls read the cache. Locking, unlocking and the interaction setting
 * depend on that check, whereas password lookups, additions and removals go straight to the
 * implementation.
 */
#include "foundation/platform/pwddbservices.h"

const char* CBasicPwdDBServices::ProtocolName(ProtocolEnum protocol)
{
    switch (protocol) {
    case kSMTPProtocol:
        return "smtp";
    case kIMAPProtocol:
        return "imap";
    case kPOP3Protocol:
        return "pop3";
    default:
        return nullptr;
    }
}

CBasicPwdDBServicesImp::~CBasicPwdDBServicesImp() = default;

// Default for stores that only say yes or no: a locked store or a store error also comes out as
// kNotFound unless an implementation overrides this.
CBasicPwdDBServices::LookupEnum CBasicPwdDBServicesImp::FindPassword(const std::string& service,
                                                                     const std::string& account, std::string* password)
{
    return GetPassword(service, account, password) ? CBasicPwdDBServices::kFound : CBasicPwdDBServices::kNotFound;
}
CPwdDBServices::~CPwdDBServices() = default;

CPwdDBServices::CPwdDBServices(std::unique_ptr<CBasicPwdDBServicesImp> imp) : mImp(std::move(imp)) {}

CPwdDBServices* CPwdDBServices::GetPwdDBServices()
{
    // The base constructor is protected, so a local derived class is needed to reach it from a
    // static object.
    struct Singleton : CPwdDBServices {
        Singleton() : CPwdDBServices(NewPwdDBServicesImp()) {}
    };
    static Singleton services;
    return &services;
}

void CPwdDBServices::CheckForPwdDBSystem()
{
    std::string reason;
    // Asked before the mutex is taken, so threads reading the cached state are not held up while
    // the store answers.
    const bool has = mImp->HasPwdDB(&reason);
    std::lock_guard<std::mutex> lock(mMutex);
    mHasStore = has;
    mReason = has ? std::string() : reason;
    mAsked = true;
}

bool CPwdDBServices::HasPwdDB()
{
    {
        // The lock must end with this block, because CheckForPwdDBSystem takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mAsked)
            return mHasStore;
    }
    CheckForPwdDBSystem();
    std::lock_guard<std::mutex> lock(mMutex);
    return mHasStore;
}

std::string CPwdDBServices::NoStoreReason()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReason;
}

void CPwdDBServices::Unlock()
{
    if (HasPwdDB())
        mImp->UnlockSelf();
}

void CPwdDBServices::Lock()
{
    if (HasPwdDB())
        mImp->LockSelf();
}

bool CPwdDBServices::IsUnlocked()
{
    // Without a store this is false and the implementation is not asked.
    return HasPwdDB() && mImp->IsUnlockedSelf();
}

void CPwdDBServices::AllowUserInteraction(bool allow)
{
    if (HasPwdDB())
        mImp->AllowUserInteractionSelf(allow);
}

bool CPwdDBServices::GetPassword(CBasicPwdDBServices::ProtocolEnum protocol, const std::string& server,
                                 const std::string& account, unsigned short port, std::string* password)
{
    return mImp->GetPassword(protocol, server, account, port, password);
}

bool CPwdDBServices::AddPassword(CBasicPwdDBServices::ProtocolEnum protocol, const std::string& server,
                                 const std::string& account, unsigned short port, const std::string& password)
{
    return mImp->AddPassword(protocol, server, account, port, password);
}

bool CPwdDBServices::GetPassword(const std::string& service, const std::string& account, std::string* password)
{
    return mImp->GetPassword(service, account, password);
}

bool CPwdDBServices::AddPassword(const std::string& service, const std::string& account, const std::string& password)
{
    return mImp->AddPassword(service, account, password);
}

bool CPwdDBServices::RemovePassword(const std::string& service, const std::string& account)
{
    return mImp->RemovePassword(service, account);
}
