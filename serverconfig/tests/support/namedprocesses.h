#pragma once
// Processes that only wait, started under a name of the test's choosing
// (copies of sleep), killed and reaped when the object goes.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "foundation/tests/support/file_test_support.h"

extern char** environ;

class NamedProcesses {
public:
    explicit NamedProcesses(const ScratchFolder& folder) : mFolder(folder) {}
    ~NamedProcesses()
    {
        // A negative number is one reaped already (kill would take it for a
        // process group).
        for (pid_t pid : mPids) {
            if (pid <= 0)
                continue;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    NamedProcesses(const NamedProcesses&) = delete;
    NamedProcesses& operator=(const NamedProcesses&) = delete;

    // Starts one process named name; its pid, or 0.
    pid_t Start(const std::string& name)
    {
        std::string program = mFolder / name;
        if (!PathExists(program)) {
            WriteBytes(program, ReadBytes("/bin/sleep"));
            chmod(program.c_str(), 0755);
        }
        std::string seconds = "600";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            return 0;
        mPids.push_back(pid);
        return pid;
    }
    // True once every process started here has ended (each is reaped).
    bool AllEnded()
    {
        for (pid_t& pid : mPids)
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid)
                pid = -pid;
        for (pid_t pid : mPids)
            if (pid > 0)
                return false;
        return true;
    }

private:
    const ScratchFolder& mFolder;
    std::vector<pid_t> mPids;
};
