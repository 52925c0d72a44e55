#pragma once
// CPwdDBServices: the user's password store. Remembered logins are kept as
// generic passwords (a service name and an account) or internet passwords
// (protocol, server, account, port). On Linux the store is the Secret
// Service on the session bus (through libsecret); where none answers,
// HasPwdDB is false and NoStoreReason says why, and callers then do not use
// the store.
//
// Lookups report a missing item, a locked store or any store error as
// false. Adding reports whether the password was stored.
//
// Threads: the singleton is made once (thread-safe); the presence of a
// store is asked once.

#include <memory>
#include <mutex>
#include <string>

class CBasicPwdDBServices {
public:
    enum ProtocolEnum { kSMTPProtocol = 0, kIMAPProtocol = 1, kPOP3Protocol = 2, kAnyProtocol = 3 };

    // What a lookup found: the password, none, a locked store (it could not
    // be opened), a store whose unlock prompt the user cancelled, or an
    // error of the store.
    enum LookupEnum { kFound = 0, kNotFound = 1, kLocked = 2, kCancelled = 3, kFailed = 4 };

    // "smtp", "imap" or "pop3"; null for any other value (kAnyProtocol).
    static const char* ProtocolName(ProtocolEnum protocol);
};

class CBasicPwdDBServicesImp {
public:
    virtual ~CBasicPwdDBServicesImp();
    virtual bool GetPassword(CBasicPwdDBServices::ProtocolEnum protocol, const std::string& server,
                             const std::string& account, unsigned short port, std::string* password) = 0;
    virtual bool AddPassword(CBasicPwdDBServices::ProtocolEnum protocol, const std::string& server,
                             const std::string& account, unsigned short port, const std::string& password) = 0;
    virtual bool GetPassword(const std::string& service, const std::string& account, std::string* password) = 0;
    virtual bool AddPassword(const std::string& service, const std::string& account, const std::string& password) = 0;
    virtual bool RemovePassword(const std::string& service, const std::string& account) = 0;
    // A generic password with what became of the lookup (by default, found
    // or not as GetPassword says).
    virtual CBasicPwdDBServices::LookupEnum FindPassword(const std::string& service, const std::string& account,
                                                         std::string* password);
    virtual void UnlockSelf() = 0;
    virtual void LockSelf() = 0;
    virtual bool IsUnlockedSelf() = 0;
    virtual void AllowUserInteractionSelf(bool allow) = 0;
    // Whether a store answers; otherwise *reason says why.
    virtual bool HasPwdDB(std::string* reason) = 0;
};

// The platform's store (posix/pwddbservicesimp.cpp).
std::unique_ptr<CBasicPwdDBServicesImp> NewPwdDBServicesImp();

class CPwdDBServices {
public:
    virtual ~CPwdDBServices();
    static CPwdDBServices* GetPwdDBServices();

    virtual bool HasPwdDB();
    virtual void Unlock();
    virtual void Lock();
    virtual bool IsUnlocked();
    virtual void AllowUserInteraction(bool allow);
    virtual bool GetPassword(CBasicPwdDBServices::ProtocolEnum protocol, const std::string& server,
                             const std::string& account, unsigned short port, std::string* password);
    virtual bool AddPassword(CBasicPwdDBServices::ProtocolEnum protocol, const std::string& server,
                             const std::string& account, unsigned short port, const std::string& password);
    virtual bool GetPassword(const std::string& service, const std::string& account, std::string* password);
    virtual bool AddPassword(const std::string& service, const std::string& account, const std::string& password);
    // Forgets a remembered login; true when one was removed.
    virtual bool RemovePassword(const std::string& service, const std::string& account);
    virtual void CheckForPwdDBSystem();
    // Why there is no store ("" while one answers or before HasPwdDB).
    std::string NoStoreReason();

protected:
    explicit CPwdDBServices(std::unique_ptr<CBasicPwdDBServicesImp> imp);

private:
    std::mutex mMutex;
    bool mAsked = false;
    bool mHasStore = false;
    std::string mReason;
    std::unique_ptr<CBasicPwdDBServicesImp> mImp;
};
