#include "indexer/cullermain.h"

#include <atomic>

#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/memoryuse.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/semaphore.h"
#include "foundation/platform/thread.h"
#include "indexer/endrequests.h"
#include "indexer/indexer.h"

namespace {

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
        WakeEndRequestWaiter();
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
    PrepareEndRequests();
    // Hostile clients' messages leave nothing behind once they are gone.
    ReturnLargeBlocksWhenFreed();
    XMLHelper::SetReceiveBudget(kCullerReceiveBudget);
    sIndexer = new Indexer(argc > 0 ? argv[0] : "");
    new IndexerThread(&sIndexerThread, &sIndexerThreadMutex, &sIndexerThreadDone, sIndexer);
    sIndexerThread->Start();

    WaitForEndRequests([] { return sIndexerEnded.load(); }, [] { sIndexer->Terminate(); });
    sIndexerThreadDone.Wait();
    return 0;
}
