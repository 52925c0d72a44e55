// Power source on Windows: GetSystemPowerStatus. Unknown (or a failing call)
// counts as mains power, as the foundation's contract says; the root folder
// of the other platforms has no meaning here.

#include "windows/platform/win32.h"

#include "foundation/platform/powerservices.h"

namespace {

class CPowerManagmentServicesImp : public CBasicPowerManagmentServicesImp {
public:
    bool HasACPower() const override
    {
        SYSTEM_POWER_STATUS status {};
        if (!GetSystemPowerStatus(&status))
            return true;
        return status.ACLineStatus != 0;  // 1 online, 255 unknown
    }
};

}  // namespace

std::unique_ptr<CBasicPowerManagmentServicesImp> NewPowerManagmentServicesImp(const std::string&)
{
    return std::make_unique<CPowerManagmentServicesImp>();
}
