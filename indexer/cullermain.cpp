#include "indexer/cullermain.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "foundation/net/sslconnection.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/semaphore.h"
#include "foundation/platform/thread.h"
#include "indexer/indexer.h"

namespace {

// Sent to the process by the indexer thread when Run has returned.
constexpr int kIndexerEndedSignal = SIGUSR1;

Indexer* sIndexer = nullptr;
std::atomic<bool> sIndexerEnded{false};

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
        sIndexerEnded.store(true);
        kill(getpid(), kIndexerEndedSignal);
    }

private:
    Indexer* mIndexer;
};

IndexerThread* sIndexerThread = nullptr;
CMutex sIndexerThreadMutex;
CSemaphore sIndexerThreadDone;

}  // namespace

int CullerMain(int argc, char** argv)
{
    // Every thread inherits this mask: the signals are taken by sigwait below.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, kIndexerEndedSignal);
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sIndexer = new Indexer(argc > 0 ? argv[0] : "");
    new IndexerThread(&sIndexerThread, &sIndexerThreadMutex, &sIndexerThreadDone, sIndexer);
    sIndexerThread->Start();

    while (!sIndexerEnded.load()) {
        int signal = 0;
        if (sigwait(&waited, &signal) != 0)
            continue;
        if (signal == SIGTERM)
            sIndexer->Terminate();
    }
    sIndexerThreadDone.Wait();
    return 0;
}
