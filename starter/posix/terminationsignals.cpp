#include "starter/terminationsignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "foundation/platform/thread.h"

namespace {

// Where orphaned processes go.
constexpr pid_t kInitProcess = 1;
std::atomic<pid_t> gLauncher{0};
std::atomic<bool> gLauncherNoted{false};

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

bool LauncherRunning()
{
    if (!gLauncherNoted.load())
        return true;
    // Once the launcher is gone the process is handed to another one.
    const pid_t launcher = gLauncher.load();
    return launcher > kInitProcess && getppid() == launcher;
}
