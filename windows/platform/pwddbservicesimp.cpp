// The password store on Windows: the user's Credential Manager (wincred).
// Every item is a generic credential of this user's logon session, kept
// across sessions on this machine. Its target name says what it is for:
//   "Wimbrel:generic:<length of service>:<service>:<account>"
//   "Wimbrel:internet:<protocol>:<port>:<length of server>:<server>:<account>"
// (the lengths keep names holding ':' apart). The password is the
// credential's blob, in UTF-8. Writing an item with the same target replaces
// it. The store has no lock of its own: it is open while the user is logged on.

#include "windows/platform/win32.h"

#include <wincred.h>

#include <string>

#include "foundation/platform/pwddbservices.h"

namespace {

constexpr char kTargetPrefix[] = "Wimbrel:";

std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(count > 0 ? count : 0), L'\0');
    if (count > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), count);
    return out;
}

std::string GenericTarget(const std::string& service, const std::string& account)
{
    return std::string(kTargetPrefix) + "generic:" + std::to_string(service.size()) + ":" + service + ":" + account;
}

// The protocol's name in a target; "any" for kAnyProtocol.
const char* ProtocolName(CBasicPwdDBServices::ProtocolEnum protocol)
{
    const char* name = CBasicPwdDBServices::ProtocolName(protocol);
    return name ? name : "any";
}

std::string InternetTarget(const char* protocol, const std::string& server, const std::string& account,
                           unsigned short port)
{
    return std::string(kTargetPrefix) + "internet:" + protocol + ":" + std::to_string(port) + ":" +
           std::to_string(server.size()) + ":" + server + ":" + account;
}

bool Read(const std::string& target, std::string* password)
{
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(Wide(target).c_str(), CRED_TYPE_GENERIC, 0, &credential))
        return false;
    if (password != nullptr)
        password->assign(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return true;
}

bool Write(const std::string& target, const std::string& account, const std::string& password)
{
    if (password.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE)
        return false;
    std::wstring targetName = Wide(target);
    std::wstring userName = Wide(account);
    std::string blob = password;
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = targetName.data();
    credential.UserName = userName.empty() ? nullptr : userName.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool written = CredWriteW(&credential, 0) != FALSE;
    SecureZeroMemory(blob.data(), blob.size());
    return written;
}

class CPwdDBServicesImp : public CBasicPwdDBServicesImp {
public:
    // kAnyProtocol stores under "any"; a lookup with it takes the item of any
    // protocol.
    bool GetPassword(CBasicPwdDBServices::ProtocolEnum protocol, const std::string& server,
                     const std::string& account, unsigned short port, std::string* password) override
    {
        if (Read(InternetTarget(ProtocolName(protocol), server, account, port), password))
            return true;
        if (protocol != CBasicPwdDBServices::kAnyProtocol)
            return false;
        for (const auto each : {CBasicPwdDBServices::kSMTPProtocol, CBasicPwdDBServices::kIMAPProtocol,
                                CBasicPwdDBServices::kPOP3Protocol})
            if (Read(InternetTarget(ProtocolName(each), server, account, port), password))
                return true;
        return false;
    }

    bool AddPassword(CBasicPwdDBServices::ProtocolEnum protocol, const std::string& server,
                     const std::string& account, unsigned short port, const std::string& password) override
    {
        return Write(InternetTarget(ProtocolName(protocol), server, account, port), account, password);
    }

    bool GetPassword(const std::string& service, const std::string& account, std::string* password) override
    {
        return Read(GenericTarget(service, account), password);
    }

    bool AddPassword(const std::string& service, const std::string& account, const std::string& password) override
    {
        return Write(GenericTarget(service, account), account, password);
    }

    bool RemovePassword(const std::string& service, const std::string& account) override
    {
        return CredDeleteW(Wide(GenericTarget(service, account)).c_str(), CRED_TYPE_GENERIC, 0) != FALSE;
    }

    void UnlockSelf() override {}
    void LockSelf() override {}
    bool IsUnlockedSelf() override { return true; }
    void AllowUserInteractionSelf(bool) override {}

    // The store answers when reading an item that does not exist says "not
    // found"; without a logon session (a service account) it says so instead.
    bool HasPwdDB(std::string* reason) override
    {
        PCREDENTIALW credential = nullptr;
        if (CredReadW(Wide(std::string(kTargetPrefix) + "probe").c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
            CredFree(credential);
            return true;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_NOT_FOUND)
            return true;
        if (reason != nullptr)
            *reason = error == ERROR_NO_SUCH_LOGON_SESSION
                          ? "no password store: no logon session for the Credential Manager"
                          : "no password store: the Credential Manager answered error " + std::to_string(error);
        return false;
    }
};

} // namespace

std::unique_ptr<CBasicPwdDBServicesImp> NewPwdDBServicesImp()
{
    return std::make_unique<CPwdDBServicesImp>();
}
