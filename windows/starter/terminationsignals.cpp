// A Windows console program has no termination handler here: the starter
// stops through a client's Quit command or its own quit rules, and closing the
// console ends the process as the system does.

#include "windows/platform/win32.h"

#include <atomic>

#include "starter/terminationsignals.h"
#include "windows/platform/parentprocess.h"

namespace {

// A handle on the launcher, taken at the start: it keeps its process ID from
// being given to another process.
std::atomic<HANDLE> gLauncher{nullptr};
std::atomic<bool> gLauncherNoted{false};
// The launcher as it named itself, when it did: a handle on it, null when it
// had ended already.
std::atomic<HANDLE> gNamedLauncher{nullptr};
std::atomic<bool> gLauncherNamed{false};

}  // namespace

void BlockTerminationSignals() {}

void WatchTerminationSignals(std::function<void()>, std::function<void()>) {}

void NoteLauncher()
{
    gLauncher.store(OpenParentProcess());
    gLauncherNoted.store(true);
}

void NameLauncher(int pid)
{
    if (pid <= 0)
        return;
    gNamedLauncher.store(OpenNamedLauncher(static_cast<DWORD>(pid)));
    gLauncherNamed.store(true);
}

bool LauncherRunning()
{
    if (!gLauncherNoted.load())
        return true;
    HANDLE launcher = gLauncherNamed.load() ? gNamedLauncher.load() : gLauncher.load();
    return launcher != nullptr && WaitForSingleObject(launcher, 0) == WAIT_TIMEOUT;
}
