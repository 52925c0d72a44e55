#include "crawler/gleanerprocess.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "crawler/crawler.h"

namespace {

// The crawler of the process; never deleted.
Crawler* gCrawler = nullptr;
// Where orphaned processes go.
constexpr pid_t kInitProcess = 1;

}  // namespace

int RunGleaner(int argc, char* const* argv)
{
    (void)argc;
    // Blocked before any thread starts, so every thread inherits the mask.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    signal(SIGPIPE, SIG_IGN);

    gCrawler = new Crawler(argv && argv[0] ? argv[0] : "gleaner");
    // The launcher is the process the params name (the indexer itself), or
    // the parent at the start when they name none. Once it is gone the
    // crawler is handed to another process (init, or the nearest subreaper:
    // a service manager, a container's first process) and no indexer will
    // connect any more. The name tells a launcher gone before this first
    // look, when the parent is that other process already.
    const pid_t parent = getppid();
    gCrawler->SetLauncherCheck([parent](int named) {
        const pid_t launcher = named > 0 ? static_cast<pid_t>(named) : parent;
        return launcher != kInitProcess && getppid() == launcher;
    });
    if (!freopen("/dev/null", "a", stderr))
        fclose(stderr);

    std::atomic<bool> stopping{false};
    std::thread signals([&] {
        for (;;) {
            int signal = 0;
            if (sigwait(&terminate, &signal) != 0)
                continue;
            if (stopping.load())
                return;
            gCrawler->Terminate();
        }
    });

    gCrawler->Run();

    stopping = true;
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    gCrawler->Shutdown();
    return 0;
}
