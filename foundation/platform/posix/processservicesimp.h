#pragma once
// Process services on Linux.
//
// Start-up registrations are systemd units carrying the label, program,
// arguments and user: "<label>.service" in /etc/systemd/system for a
// system-wide registration (started at boot, run as the installing user) or in
// $XDG_CONFIG_HOME/systemd/user for the user's login, enabled by the link that
// `systemctl enable` would make in the target's ".wants" folder. Unit files are
// written mode 0600 (their arguments may carry a login key). Login items are
// XDG autostart entries ("<name>.desktop" in $XDG_CONFIG_HOME/autostart).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/platform/processservices.h"

class CProcessServicesImp : public CBasicProcessServicesImp {
public:
    CProcessServicesImp();
    // Puts system-wide registrations into another folder (tests).
    explicit CProcessServicesImp(std::string systemUnitFolder);

    bool SetPriority(Priority priority) const override;
    bool SetThreadPriority(Priority priority) const override;
    Priority GetPriority() const override;
    void EnableCrashUserAlerts(bool enable) const override;
    int LaunchProcess(const CFileSpec& program, const std::vector<std::string>& arguments,
                      bool openAsApplication) const override;
    int GetCurrentProcess() const override;
    bool IsProcessRunning(int pid) const override;
    bool EndedAsAsked(int pid) const override;
    bool KillProcess(int pid) const override;
    bool KillProcess(int pid, const std::string& expectedName) const override;
    bool GetProcessName(int pid, std::string& name) const override;
    bool InstallStartupProcess(const CFileSpec& program, const std::string& label, bool systemWide,
                               const std::vector<std::string>& arguments) const override;
    void CheckStartupProcess(const CFileSpec& program, const std::string& label, bool systemWide, bool& installed,
                             bool& matches, bool& writable) const override;
    void UninstallStartupProcess(const CFileSpec& program, const std::string& label,
                                 bool systemWide) const override;
    bool GetCPUActivity(float& total, std::vector<float>& perProcessor, float& process) const override;

    // The unit file of the label in a folder (created when missing). exists
    // and writable as access() finds them; file is set when the unit exists
    // or the folder is usable.
    void GetStartupProcessPlistFile(const std::string& label, const std::string& folder, std::string& file,
                                    bool& exists, bool& writable) const;
    // The same in the system-wide or per-user folder; userName is the login
    // name of the current user for a system-wide unit that exists or can be
    // written, else empty.
    void GetStartupProcessPlistFile(const std::string& label, bool systemWide, std::string& file, bool& exists,
                                    bool& writable, std::string& userName) const;

    // Adds (add) or removes the login item of a program. The item whose
    // program has the same file name (the last one in name order) is removed,
    // unless adding and it is this very program (0). Results: 0 nothing done,
    // 1 failure (errno in *error when given), 2 added, 3 removed, 4 replaced.
    int SSTryAddDeleteUserLoginItem(const std::string& path, bool add, int* error) const;

    // Writes the system-wide unit of the label for another user, with no
    // arguments (the privileged helper, running as root for the user who
    // asked). Such a unit carries no secret: it is readable by all, so the
    // user's own programs can check it. With replace false, a unit that is
    // there when it is put in place is left as it is (false).
    bool InstallSystemStartupProcessFor(const CFileSpec& program, const std::string& label,
                                        const std::string& userName, bool replace = true) const;

    std::string UnitFolder(bool systemWide) const;
    std::string AutostartFolder() const;

private:
    struct Child {
        bool exited = false;
        bool endedAsAsked = false;
    };
    struct CPUSample {
        std::vector<unsigned long long> ticks;  // user, system, idle, nice per processor
        long long processMicroseconds = 0;
        long long wallMicroseconds = 0;
        bool valid = false;
    };

    bool IsChild(int pid) const;
    bool RefreshChild(int pid) const;  // REQUIRES: mChildrenMutex held
    void ReapExitedChildren() const;
    bool TerminateAndWait(int pid) const;

    std::string mSystemUnitFolder;
    mutable std::mutex mChildrenMutex;
    mutable std::map<int, Child> mChildren;  // guarded by mChildrenMutex
    mutable std::mutex mCPUMutex;
    mutable CPUSample mPreviousSample;       // guarded by mCPUMutex
};
