#include "indexer/cullermain.h"

#include <stdlib.h>
#ifndef _WIN32
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/memoryuse.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/programusage.h"
#include "foundation/platform/semaphore.h"
#include "foundation/platform/thread.h"
#include "indexer/endrequests.h"
#include "indexer/indexer.h"

namespace {

Indexer* sIndexer = nullptr;
std::atomic<bool> sIndexerEnded{false};
// Wakes the launcher watch when the indexer ends, so that culler does not
// wait out its pause.
std::mutex sEndMutex;
std::condition_variable sEnded;

void NoteIndexerEnded()
{
    {
        std::lock_guard<std::mutex> lock(sEndMutex);
        sIndexerEnded.store(true);
    }
    sEnded.notify_all();
}

class IndexerThread : public CThread {
public:
    IndexerThread(IndexerThread** externalRef, CMutex* ownerMutex, CSemaphore* endSemaphore, Indexer* indexer)
        : CThread(reinterpret_cast<CThread**>(externalRef), ownerMutex, endSemaphore), mIndexer(indexer)
    {
    }

    void Run() override
    {
        try {
            mIndexer->Run();
        } catch (...) {
        }
        // Freed now, not at this thread's exit, which may come after the
        // process-wide cleanup once main has returned.
        CSSLConnection::ReleaseThreadState();
        NoteIndexerEnded();
        WakeEndRequestWaiter();
    }

private:
    Indexer* mIndexer;
};

IndexerThread* sIndexerThread = nullptr;
CMutex sIndexerThreadMutex;
CSemaphore sIndexerThreadDone;

constexpr char kCullerUsage[] =
    "usage: culler\n"
    "  culler indexes one index and serves its searches. It takes no arguments:\n"
    "  warden, teller and wimbrelquery start it and give it its index through a\n"
    "  private launch file. To index a folder by hand, run:\n"
    "    wimbrelquery index FOLDER --index DIR\n";

// Seconds between looks at the launcher of an indexer that ends with it.
constexpr double kLauncherPollSeconds = 0.5;
#ifndef _WIN32
// The name of the thread that looks at the launcher.
constexpr char kLauncherWatchName[] = "launcher watch";
#endif

}  // namespace

int CullerMain(int argc, char** argv)
{
    // Its orders come from the launch file of the program that starts it.
    if (const int status = AnswerProgramArguments(argc, argv, "culler", kCullerUsage); status >= 0)
        return status;
    // Avahi's compatibility layer warns on every use of it, on the terminal.
#ifndef _WIN32
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
#endif
    PrepareEndRequests();
    // Hostile clients' messages leave nothing behind once they are gone.
    ReturnLargeBlocksWhenFreed();
    XMLHelper::SetReceiveBudget(kCullerReceiveBudget);
    sIndexer = new Indexer(argc > 0 ? argv[0] : "");
    new IndexerThread(&sIndexerThread, &sIndexerThreadMutex, &sIndexerThreadDone, sIndexer);
    sIndexerThread->Start();

    // An indexer launched for one client ends when that client is gone,
    // whether it logged in or not; one launched by a starter, when the
    // starter went before recording its port.
    std::thread launcherWatch([] {
#ifndef _WIN32
        // Its name tells it from the other threads in the system's lists.
        pthread_setname_np(pthread_self(), kLauncherWatchName);
#endif
        std::function<bool()> launcherRunning;
        while (!sIndexerEnded.load()) {
            if (const int launcher = sIndexer->LauncherPID(); launcher > 0) {
                if (!launcherRunning)
                    launcherRunning = LauncherCheck(launcher);
                if (!launcherRunning()) {
                    if (sIndexer->EndsWithGoneLauncher())
                        sIndexer->LauncherGone();
                    return;
                }
            }
            std::unique_lock<std::mutex> lock(sEndMutex);
            sEnded.wait_for(lock, std::chrono::duration<double>(kLauncherPollSeconds),
                            [] { return sIndexerEnded.load(); });
        }
    });
    WaitForEndRequests([] { return sIndexerEnded.load(); }, [] { sIndexer->Terminate(); });
    sIndexerThreadDone.Wait();
    launcherWatch.join();
    return 0;
}
