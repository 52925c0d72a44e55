// Mains power from a tree of power sources laid out as the kernel's
// power-supply folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "foundation/platform/powerservices.h"

namespace {

using Source = std::map<std::string, std::string>; // file -> content

// Builds small source folders under /tmp and checks the mains-power answer derived from them.
// Every table row becomes a fresh PowerTree, whose folder goes to the shared service object
// through SetPowerSourceRoot and to a newly made implementation, and both must agree with the row.
// Each tree is deleted when its row ends, so the shared object is pointed elsewhere after the
// loop.
class PowerTree {
public:
    PowerTree()
    {
        char pattern[] = "/tmp/wimbrel-power-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        root = mkdtemp(pattern);
    }
    ~PowerTree() { std::filesystem::remove_all(root); }
    void Add(const std::string& name, const Source& files)
    {
        // Made even when there are no files to write, which the row with the empty "odd" source
        // relies on.
        std::filesystem::create_directories(root + "/" + name);
        for (const auto& [file, content] : files)
            std::ofstream(root + "/" + name + "/" + file) << content << "\n";
    }
    std::string root;
};

TEST(PowerServices, MainsPowerFromTheSources)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Source>> sources;
        bool ac;
    };
    const Source acOnline{{"type", "Mains"}, {"online", "1"}};
    const Source acOffline{{"type", "Mains"}, {"online", "0"}};
    const Source charging{{"type", "Battery"}, {"status", "Charging"}, {"capacity", "40"}};
    const Source discharging{{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "40"}};
    // The status is the same as in the discharging laptop battery, which alone gives false; the
    // Device scope is what makes this one not count.
    const Source mouse{{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}};
    const Source usbOnline{{"type", "USB"}, {"online", "1"}};
    const Source usbOffline{{"type", "USB"}, {"online", "0"}};
    const std::vector<Case> cases = {
        {"no sources (a desktop)", {}, true},
        {"laptop on mains", {{"AC", acOnline}, {"BAT0", charging}}, true},
        {"laptop on battery", {{"AC", acOffline}, {"BAT0", discharging}}, false},
        {"adapter offline, battery full", {{"AC", acOffline}, {"BAT0", {{"type", "Battery"}, {"status", "Full"}}}},
         false},
        {"battery only, discharging", {{"BAT0", discharging}}, false},
        {"battery only, charging", {{"BAT0", charging}}, true},
        {"a mouse's battery does not count", {{"hidpp_battery_0", mouse}}, true},
        {"USB-C power online", {{"AC", acOffline}, {"ucsi-source-psy-1", usbOnline}, {"BAT0", charging}}, true},
        {"USB port offline on a desktop", {{"ucsi-source-psy-1", usbOffline}}, true},
        {"a source without files", {{"odd", {}}}, true},
    };
    for (const Case& c : cases) {
        PowerTree tree;
        for (const auto& [name, files] : c.sources)
            tree.Add(name, files);
        CPowerManagmentServices* power = CPowerManagmentServices::GetPowerManagmentServices();
        power->SetPowerSourceRoot(tree.root);
        EXPECT_EQ(power->HasACPower(), c.ac) << c.what;
        // The same through a fresh implementation object.
        EXPECT_EQ(NewPowerManagmentServicesImp(tree.root)->HasACPower(), c.ac) << c.what;
    }
    // A folder that does not exist must read like one without sources: mains power.
    CPowerManagmentServices::GetPowerManagmentServices()->SetPowerSourceRoot("/nonexistent/power_supply");
    EXPECT_TRUE(CPowerManagmentServices::GetPowerManagmentServices()->HasACPower());
    CPowerManagmentServices::GetPowerManagmentServices()->SetPowerSourceRoot("");
}

} // namespace
