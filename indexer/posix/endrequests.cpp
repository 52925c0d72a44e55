#include "indexer/endrequests.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Sent to the process to wake the waiting main thread.
constexpr int kWakeSignal = SIGUSR1;

sigset_t WaitedSignals()
{
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGTERM);
    // Ctrl-C in the terminal of the program that launched it, and that
    // terminal closed.
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGHUP);
    sigaddset(&waited, kWakeSignal);
    return waited;
}

}  // namespace

void PrepareEndRequests()
{
    const sigset_t waited = WaitedSignals();
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void WaitForEndRequests(const std::function<bool()>& ended, const std::function<void()>& terminate)
{
    const sigset_t waited = WaitedSignals();
    while (!ended()) {
        int signal = 0;
        if (sigwait(&waited, &signal) != 0)
            continue;
        if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP)
            terminate();
    }
}

void WakeEndRequestWaiter() { kill(getpid(), kWakeSignal); }

std::function<bool()> LauncherCheck(int launcherPID)
{
    // Once the launcher is gone the process is handed to another one.
    const pid_t launcher = static_cast<pid_t>(launcherPID);
    return [launcher] { return getppid() == launcher; };
}
