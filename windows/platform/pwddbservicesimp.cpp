// Windows has no password store here: every lookup misses, nothing is
// stored, and callers keep remembered logins in their own settings.

#include "foundation/platform/pwddbservices.h"

namespace {

class CPwdDBServicesImp : public CBasicPwdDBServicesImp {
public:
    bool GetPassword(CBasicPwdDBServices::ProtocolEnum, const std::string&, const std::string&, unsigned short,
                     std::string*) override
    {
        return false;
    }
    bool AddPassword(CBasicPwdDBServices::ProtocolEnum, const std::string&, const std::string&, unsigned short,
                     const std::string&) override
    {
        return false;
    }
    bool GetPassword(const std::string&, const std::string&, std::string*) override { return false; }
    bool AddPassword(const std::string&, const std::string&, const std::string&) override { return false; }
    bool RemovePassword(const std::string&, const std::string&) override { return false; }
    void UnlockSelf() override {}
    void LockSelf() override {}
    bool IsUnlockedSelf() override { return false; }
    void AllowUserInteractionSelf(bool) override {}
    bool HasPwdDB(std::string* reason) override
    {
        if (reason != nullptr)
            *reason = "no password store on Windows";
        return false;
    }
};

} // namespace

std::unique_ptr<CBasicPwdDBServicesImp> NewPwdDBServicesImp()
{
    return std::make_unique<CPwdDBServicesImp>();
}
