#pragma once
// Process services on Windows.
//
// Programs start detached (no console), with no handles inherited, from a
// command line quoted by the rules the C runtime parses it with, so every
// argument arrives as given. The handles of the processes started here are
// kept until they are seen ended, so their identifiers cannot be reused
// meanwhile. Start-up registration does nothing on Windows, and processor
// load is not measured (a fixed answer).

#include "windows/platform/win32.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/platform/processservices.h"

class CProcessServicesImp : public CBasicProcessServicesImp {
public:
    ~CProcessServicesImp() override;

    bool SetPriority(Priority priority) const override;
    bool SetThreadPriority(Priority priority) const override;
    Priority GetPriority() const override;
    void EnableCrashUserAlerts(bool enable) const override;
    int LaunchProcess(const CFileSpec& program, const std::vector<std::string>& arguments,
                      bool openAsApplication) const override;
    int GetCurrentProcess() const override;
    bool IsProcessRunning(int pid) const override;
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

    // Starts the program at `path` (UTF-16, absolute) with UTF-8 arguments;
    // its process identifier, or 0.
    int LaunchProgram(const std::wstring& path, const std::vector<std::string>& arguments) const;

    // The command line of a program and its arguments, each quoted so that
    // the C runtime's parser gives it back unchanged.
    static std::wstring BuildCommandLine(const std::wstring& path, const std::vector<std::wstring>& arguments);

private:
    bool TerminateAndWait(HANDLE process) const;
    // Ends the processes the ended process `pid` started. One killed while
    // it creates a process can leave it suspended before its program runs,
    // for good; the others would see their launcher gone and end anyway.
    void EndChildrenOf(DWORD pid, HANDLE process) const;

    mutable std::mutex mChildrenMutex;
    mutable std::map<int, HANDLE> mChildren;  // guarded by mChildrenMutex
};
