/*
 * Finds the process that started this one, either by looking this process up in a snapshot of the
 * process table or from an ID the caller passes in, and opens a handle on it that can be waited
 * on.
 */
#include "windows/platform/parentprocess.h"

#include <tlhelp32.h>

namespace {

// When a process started; 0 when it is not known.
ULONGLONG CreationTime(HANDLE process)
{
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    // The two 32-bit halves become one number, so times compare with a plain >: high 1 and low 5
    // give 4294967301.
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

DWORD ParentProcessID()
{
    const DWORD self = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

HANDLE OpenParentProcess()
{
    const DWORD parent = ParentProcessID();
    return parent != 0 ? OpenProcess(SYNCHRONIZE, FALSE, parent) : nullptr;
}

HANDLE OpenNamedLauncher(DWORD pid)
{
    if (pid == 0 || pid == GetCurrentProcessId())
        return nullptr;
    HANDLE named = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // Equal times pass. The handle is opened first, so the ID cannot change hands while the time
    // is read.
    if (named != nullptr && CreationTime(named) > CreationTime(GetCurrentProcess())) {
        CloseHandle(named);
        named = nullptr;
    }
    return named;
}
