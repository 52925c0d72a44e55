/*
 * Answers whether the machine is on mains power through an implementation that can be swapped
 * while other threads ask. Both the reading and the replacing of the shared pointer are atomic.
 */
#include "foundation/platform/powerservices.h"

#include <atomic>

namespace {
constexpr const char* kSystemPowerSupplies = "/sys/class/power_supply";
} // namespace

CBasicPowerManagmentServicesImp::~CBasicPowerManagmentServicesImp() = default;

CPowerManagmentServices::CPowerManagmentServices() : mImp(NewPowerManagmentServicesImp(kSystemPowerSupplies)) {}

CPowerManagmentServices* CPowerManagmentServices::GetPowerManagmentServices()
{
    static CPowerManagmentServices services;
    return &services;
}

std::shared_ptr<CBasicPowerManagmentServicesImp> CPowerManagmentServices::Imp() const
{
    // The returned copy keeps the implementation alive through the caller's query even if
    // SetPowerSourceRoot replaces it meanwhile.
    return std::atomic_load(&mImp);
}

bool CPowerManagmentServices::HasACPower() const
{
    return Imp()->HasACPower();
}

void CPowerManagmentServices::SetPowerSourceRoot(const std::string& root)
{
    std::shared_ptr<CBasicPowerManagmentServicesImp> imp =
        NewPowerManagmentServicesImp(root.empty() ? kSystemPowerSupplies : root);
    std::atomic_store(&mImp, imp);
}
