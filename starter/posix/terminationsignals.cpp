#include "starter/terminationsignals.h"

#include <pthread.h>
#include <signal.h>

#include "foundation/platform/thread.h"

namespace {

sigset_t TerminationSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

class SignalWatcher : public CThread {
public:
    explicit SignalWatcher(std::function<void()> onRequest)
        : CThread(nullptr, nullptr, nullptr), mOnRequest(std::move(onRequest))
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
                mOnRequest();
            } catch (...) {
            }
        }
    }

private:
    std::function<void()> mOnRequest;
};

}  // namespace

void BlockTerminationSignals()
{
    const sigset_t signals = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writes to a closed peer fail as errors, not as a signal.
    signal(SIGPIPE, SIG_IGN);
}

void WatchTerminationSignals(std::function<void()> onRequest)
{
    (new SignalWatcher(std::move(onRequest)))->Start();
}
