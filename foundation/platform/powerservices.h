#pragma once
// CPowerManagmentServices: whether the machine runs on mains power. A
// machine without power-source information counts as on mains power; so
// does any failure to read it.
//
// Threads: the singleton is made once (thread-safe); HasACPower may be
// called from any thread.

#include <memory>
#include <string>

class CBasicPowerManagmentServicesImp {
public:
    virtual ~CBasicPowerManagmentServicesImp();
    virtual bool HasACPower() const = 0;
};

// The platform's implementation reading the power sources under root
// (on Linux the folder of power supplies, normally /sys/class/power_supply).
std::unique_ptr<CBasicPowerManagmentServicesImp> NewPowerManagmentServicesImp(const std::string& root);

class CPowerManagmentServices {
public:
    static CPowerManagmentServices* GetPowerManagmentServices();
    bool HasACPower() const;
    // Reads the power sources under another folder from now on (tests hand
    // in a tree of their own); "" goes back to the system's.
    void SetPowerSourceRoot(const std::string& root);

private:
    CPowerManagmentServices();
    std::shared_ptr<CBasicPowerManagmentServicesImp> Imp() const;
    std::shared_ptr<CBasicPowerManagmentServicesImp> mImp;
};
