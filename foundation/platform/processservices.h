#pragma once
// CProcessServices: the process-wide service for processes: the own priority
// and identifier, starting programs, testing and stopping processes, process
// names, start-up registration (at boot or at the user's login) and processor
// load. Reached through GetProcessServices(); its platform implementation sits
// behind CBasicProcessServicesImp.
//
// Children started here are reaped by this service: a child that has exited
// reads as not running at once. Only processes started here, or processes
// whose name the caller confirms, can be killed. None of the operations throw.

#include <string>
#include <vector>

class CFileSpec;

class CBasicProcessServicesImp {
public:
    // The values are fixed.
    enum Priority {
        kIdlePriority = 0,
        kBelowNormalPriority = 1,
        kNormalPriority = 2,
        kAboveNormalPriority = 3,
        kHighPriority = 4,
    };

    virtual ~CBasicProcessServicesImp() = default;

    // False when the system refused (raising the priority needs privilege).
    virtual bool SetPriority(Priority priority) const = 0;
    // The calling thread's alone (and that of the threads it starts later):
    // the other threads of the process keep theirs.
    virtual bool SetThreadPriority(Priority priority) const = 0;
    virtual Priority GetPriority() const = 0;
    virtual void EnableCrashUserAlerts(bool enable) const = 0;
    // Starts the program with the arguments without waiting; its process
    // identifier, or 0 when it could not be started.
    virtual int LaunchProcess(const CFileSpec& program, const std::vector<std::string>& arguments,
                              bool openAsApplication) const = 0;
    virtual int GetCurrentProcess() const = 0;
    virtual bool IsProcessRunning(int pid) const = 0;
    // True when a process started by this service has ended as asked: exit
    // status 0, or SIGTERM. False while it runs, for a crash, an error status,
    // or where this is not known.
    virtual bool EndedAsAsked(int /*pid*/) const { return false; }
    // Stops a process started by this service: SIGTERM, up to 3 seconds for it
    // to end, then SIGKILL. Refuses (false) any other pid, 0, 1, negative
    // pids and the own process. True when the process is gone afterwards.
    virtual bool KillProcess(int pid) const = 0;
    virtual bool GetProcessName(int pid, std::string& name) const = 0;
    // Registers the program under the label to start at boot (systemWide) or
    // at the user's login, replacing an older registration of the label.
    virtual bool InstallStartupProcess(const CFileSpec& program, const std::string& label, bool systemWide,
                                       const std::vector<std::string>& arguments) const = 0;
    virtual void CheckStartupProcess(const CFileSpec& program, const std::string& label, bool systemWide,
                                     bool& installed, bool& matches, bool& writable) const = 0;
    virtual void UninstallStartupProcess(const CFileSpec& program, const std::string& label,
                                         bool systemWide) const = 0;
    // Load of each processor and of the own process since the previous call;
    // false on the first call of the process and when the system fails.
    virtual bool GetCPUActivity(float& total, std::vector<float>& perProcessor, float& process) const = 0;
    // As KillProcess, and also for a process that was not started here when
    // its name (as GetProcessName gives it) is expectedName.
    virtual bool KillProcess(int pid, const std::string& expectedName) const = 0;
};

// The platform's implementation (posix/processservicesimp.cpp).
CBasicProcessServicesImp* NewProcessServicesImp();

class CProcessServices {
public:
    static CProcessServices* GetProcessServices();

    CBasicProcessServicesImp* GetImp() const { return mImp; }

    int LaunchProcess(const CFileSpec& program, bool openAsApplication) const;
    bool InstallStartupProcess(const CFileSpec& program, const std::string& label, bool systemWide) const;
    // count = number of processors; lowest and highest per-processor load;
    // total = their sum; process = the own process's share of one processor.
    bool GetCPUActivity(float& total, float& lowest, float& highest, float& process, int& count) const;

    bool SetPriority(CBasicProcessServicesImp::Priority priority) const { return mImp->SetPriority(priority); }
    bool SetThreadPriority(CBasicProcessServicesImp::Priority priority) const
    {
        return mImp->SetThreadPriority(priority);
    }
    CBasicProcessServicesImp::Priority GetPriority() const { return mImp->GetPriority(); }
    void EnableCrashUserAlerts(bool enable) const { mImp->EnableCrashUserAlerts(enable); }
    int LaunchProcess(const CFileSpec& program, const std::vector<std::string>& arguments,
                      bool openAsApplication) const
    {
        return mImp->LaunchProcess(program, arguments, openAsApplication);
    }
    int GetCurrentProcess() const { return mImp->GetCurrentProcess(); }
    bool IsProcessRunning(int pid) const { return mImp->IsProcessRunning(pid); }
    bool EndedAsAsked(int pid) const { return mImp->EndedAsAsked(pid); }
    bool KillProcess(int pid) const { return mImp->KillProcess(pid); }
    bool KillProcess(int pid, const std::string& expectedName) const { return mImp->KillProcess(pid, expectedName); }
    bool GetProcessName(int pid, std::string& name) const { return mImp->GetProcessName(pid, name); }
    bool InstallStartupProcess(const CFileSpec& program, const std::string& label, bool systemWide,
                               const std::vector<std::string>& arguments) const
    {
        return mImp->InstallStartupProcess(program, label, systemWide, arguments);
    }
    void CheckStartupProcess(const CFileSpec& program, const std::string& label, bool systemWide, bool& installed,
                             bool& matches, bool& writable) const
    {
        mImp->CheckStartupProcess(program, label, systemWide, installed, matches, writable);
    }
    void UninstallStartupProcess(const CFileSpec& program, const std::string& label, bool systemWide) const
    {
        mImp->UninstallStartupProcess(program, label, systemWide);
    }

private:
    CProcessServices();
    CProcessServices(const CProcessServices&) = delete;
    CProcessServices& operator=(const CProcessServices&) = delete;

    CBasicProcessServicesImp* mImp;
};

inline CProcessServices* GetProcessServices()
{
    return CProcessServices::GetProcessServices();
}
