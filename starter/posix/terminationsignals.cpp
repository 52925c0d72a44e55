#include "starter/terminationsignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "foundation/platform/processstart.h"
#include "foundation/platform/thread.h"

namespace {

// Where orphaned processes go.
constexpr pid_t kInitProcess = 1;
std::atomic<pid_t> gLauncher{0};
std::atomic<bool> gLauncherNoted{false};
// The launcher as it named itself; 0 when it named none.
std::atomic<pid_t> gNamedLauncher{0};
// This process's start in clock ticks since boot; 0 where it is not known.
std::atomic<unsigned long long> gOwnStart{0};


// Whether the named launcher runs: while it is the parent, at once; else
// (a wrapper between them, or it has ended and this process was handed to
// another one) by the process of that ID, when it started no later than this
// one: a later process took the ID once the launcher had ended.
bool NamedLauncherRuns(pid_t named)
{
    if (getppid() == named)
        return true;
#ifdef __linux__
    const unsigned long long start = ProcessStartTicks(named);
    if (start == 0)
        return false;
    const unsigned long long own = gOwnStart.load();
    return own == 0 || start <= own;
#else
    return kill(named, 0) == 0;
#endif
}

sigset_t TerminationSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGCHLD);
    return signals;
}

// SIGCHLD is taken by sigwait; a handler (never run while it is blocked)
// keeps it from being discarded as ignored.
void NoteChildEnded(int) {}

class SignalWatcher : public CThread {
public:
    SignalWatcher(std::function<void()> onRequest, std::function<void()> onChildEnded)
        : CThread(nullptr, nullptr, nullptr), mOnRequest(std::move(onRequest)), mOnChildEnded(std::move(onChildEnded))
    {
    }

    void Run() override
    {
        const sigset_t signals = TerminationSignals();
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0)
                continue;
            try {
                if (signal != SIGCHLD)
                    mOnRequest();
                else if (mOnChildEnded)
                    mOnChildEnded();
            } catch (...) {
            }
        }
    }

private:
    std::function<void()> mOnRequest;
    std::function<void()> mOnChildEnded;
};

}  // namespace

void BlockTerminationSignals()
{
    const sigset_t signals = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    struct sigaction childEnded {};
    childEnded.sa_handler = NoteChildEnded;
    sigemptyset(&childEnded.sa_mask);
    childEnded.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &childEnded, nullptr);
    // Writes to a closed peer fail as errors, not as a signal.
    signal(SIGPIPE, SIG_IGN);
}

void WatchTerminationSignals(std::function<void()> onRequest, std::function<void()> onChildEnded)
{
    (new SignalWatcher(std::move(onRequest), std::move(onChildEnded)))->Start();
}

void NoteLauncher()
{
    gLauncher.store(getppid());
    gLauncherNoted.store(true);
}

void NameLauncher(int pid)
{
    if (pid <= kInitProcess)
        return;
#ifdef __linux__
    gOwnStart.store(ProcessStartTicks(getpid()));
#endif
    gNamedLauncher.store(static_cast<pid_t>(pid));
}

bool LauncherRunning()
{
    if (!gLauncherNoted.load())
        return true;
    if (const pid_t named = gNamedLauncher.load(); named > kInitProcess)
        return NamedLauncherRuns(named);
    // Once the launcher is gone the process is handed to another one.
    const pid_t launcher = gLauncher.load();
    return launcher > kInitProcess && getppid() == launcher;
}
