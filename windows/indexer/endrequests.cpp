// Requests to end on Windows: the console control events, taken by the
// handler thread the system starts, passed on to the waiting main thread.

#include "windows/platform/win32.h"

#include <atomic>

#include "indexer/endrequests.h"
#include "windows/platform/parentprocess.h"

namespace {

HANDLE gWake = nullptr;
std::atomic<bool> gRequested{false};

BOOL WINAPI OnConsoleControl(DWORD)
{
    gRequested.store(true);
    SetEvent(gWake);
    return TRUE;
}

// A handle on the parent process when it is launcher, else null (it is gone
// already). The handle keeps its process ID from being given to another
// process.
HANDLE OpenLauncher(DWORD launcher)
{
    return launcher != 0 && ParentProcessID() == launcher ? OpenProcess(SYNCHRONIZE, FALSE, launcher) : nullptr;
}

}  // namespace

void PrepareEndRequests()
{
    gWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void WaitForEndRequests(const std::function<bool()>& ended, const std::function<void()>& terminate)
{
    while (!ended()) {
        WaitForSingleObject(gWake, INFINITE);
        if (gRequested.exchange(false))
            terminate();
    }
}

void WakeEndRequestWaiter() { SetEvent(gWake); }

std::function<bool()> LauncherCheck(int launcherPID)
{
    HANDLE launcher = OpenLauncher(static_cast<DWORD>(launcherPID));
    return [launcher] { return launcher != nullptr && WaitForSingleObject(launcher, 0) == WAIT_TIMEOUT; };
}
