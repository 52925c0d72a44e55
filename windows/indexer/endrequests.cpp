// Requests to end on Windows: the console control events, taken by the
// handler thread the system starts, passed on to the waiting main thread.

#include "windows/platform/win32.h"

#include <atomic>

#include "indexer/endrequests.h"

namespace {

HANDLE gWake = nullptr;
std::atomic<bool> gRequested{false};

BOOL WINAPI OnConsoleControl(DWORD)
{
    gRequested.store(true);
    SetEvent(gWake);
    return TRUE;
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
