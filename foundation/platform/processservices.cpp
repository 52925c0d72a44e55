/*
 * Holds the one process service and forwards calls to the platform implementation, adding empty
 * argument lists for the short forms and reducing per-processor loads to a count, a minimum and a
 * maximum.
 */
#include "foundation/platform/processservices.h"

#include <algorithm>

CProcessServices::CProcessServices() : mImp(NewProcessServicesImp()) {}

CProcessServices* CProcessServices::GetProcessServices()
{
    // Created once, even when first reached from several threads; never deleted.
    static CProcessServices* sProcessServices = new CProcessServices();
    return sProcessServices;
}

int CProcessServices::LaunchProcess(const CFileSpec& program, bool openAsApplication) const
{
    return mImp->LaunchProcess(program, {}, openAsApplication);
}

bool CProcessServices::InstallStartupProcess(const CFileSpec& program, const std::string& label,
                                             bool systemWide) const
{
    return mImp->InstallStartupProcess(program, label, systemWide, {});
}

bool CProcessServices::GetCPUActivity(float& total, float& lowest, float& highest, float& process,
                                      int& count) const
{
    std::vector<float> perProcessor;
    total = 0;
    process = 0;
    // On failure count, lowest and highest keep the caller's old values.
    if (!mImp->GetCPUActivity(total, perProcessor, process))
        return false;
    count = static_cast<int>(perProcessor.size());
    // Loads 0.2 and 0.7 turn these starting values into lowest 0.2 and highest 0.7; an empty list
    // leaves 1 and 0.
    lowest = 1;
    highest = 0;
    for (float load : perProcessor) {
        lowest = std::min(lowest, load);
        highest = std::max(highest, load);
    }
    return true;
}
