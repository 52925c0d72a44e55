// Power sources from the kernel's power-supply class: one folder per source
// with a "type" file ("Mains", "Battery", "USB", "UPS"...), "online" for
// mains adapters and "status" ("Charging", "Discharging", "Full"...) for
// batteries.
//
// Rule: an adapter online (mains or USB) is mains power; a mains adapter
// listed but offline is not; otherwise mains power unless a system battery
// is discharging (so a machine without sources counts as on mains power).

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/platform/powerservices.h"

namespace {

std::string ReadLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

class CPowerManagmentServicesImp : public CBasicPowerManagmentServicesImp {
public:
    explicit CPowerManagmentServicesImp(std::string root) : mRoot(std::move(root)) {}

    bool HasACPower() const override
    {
        DIR* dir = opendir(mRoot.c_str());
        if (!dir)
            return true;
        std::vector<std::string> names;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
        bool hasMains = false;
        bool mainsOnline = false;
        bool discharging = false;
        for (const std::string& name : names) {
            const std::string folder = mRoot + "/" + name;
            const std::string type = ReadLine(folder + "/type");
            if (type == "Mains" || type == "USB") {
                hasMains = hasMains || type == "Mains";
                if (ReadLine(folder + "/online") == "1")
                    mainsOnline = true;
            } else if (type == "Battery") {
                // Peripherals (mice, keyboards) report batteries in their own scope.
                const std::string scope = ReadLine(folder + "/scope");
                if (scope == "Device")
                    continue;
                if (ReadLine(folder + "/status") == "Discharging")
                    discharging = true;
            }
        }
        if (mainsOnline)
            return true;
        if (hasMains)
            return false;
        return !discharging;
    }

private:
    std::string mRoot;
};

} // namespace

std::unique_ptr<CBasicPowerManagmentServicesImp> NewPowerManagmentServicesImp(const std::string& root)
{
    return std::make_unique<CPowerManagmentServicesImp>(root);
}
