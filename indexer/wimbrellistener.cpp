/*
 * Admits client connections up to a limit that is read from the preferences once, at construction.
 * ProcessConnection counts the session threads, asks the indexer to end an idle one when the limit
 * is reached, and then either refuses the connection or hands it to a new WimbrelServer. The
 * session enters itself in the thread list, so nothing is added to it here.
 */
#include "indexer/wimbrellistener.h"

#include "foundation/log/logfile.h"
#include "foundation/settings/preferences.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelprotocol.h"
#include "indexer/wimbrelserver.h"

namespace {

constexpr char kPreferencesDomain[] = "com.velmor.Wimbrel";
constexpr char kMaxClientSessionsKey[] = "MaxClientSessions";

int MaxClientSessions()
{
    // An out-of-range value is replaced by the default, not clamped: 99999 is kept, while 0, -5
    // and 100000 all give 64.
    long long value = kDefaultMaxClientSessions;
    CPreferences(kPreferencesDomain).GetInteger(kMaxClientSessionsKey, value);
    return value > 0 && value < 100000 ? static_cast<int>(value) : kDefaultMaxClientSessions;
}

}  // namespace

WimbrelListener::WimbrelListener(WimbrelListener** externalRef, CMutex* ownerMutex, Indexer* indexer,
                                 bool acceptRemoteConnections)
    : ConnectionListener(reinterpret_cast<ConnectionListener**>(externalRef), ownerMutex,
                         &indexer->ThreadExceptions(), indexer->IndexerPortRangeFirst(),
                         indexer->IndexerPortRangeLast(), acceptRemoteConnections, false, WimbrelProtocol::greating,
                         WimbrelProtocol::greatingAnswer, WimbrelProtocol::currentMajorVersion,
                         WimbrelProtocol::currentMinorVersion),
      mIndexer(indexer),
      mMaxSessions(MaxClientSessions())
{
}

bool WimbrelListener::Handshake(CSSLConnection*) { return true; }

CThread* WimbrelListener::ProcessConnection(std::vector<CThread*>* threadList, CMutex* threadListMutex,
                                            CSSLConnection* connection)
{
    size_t running = 0;
    {
        // The lock covers only the count, as the constructor of WimbrelServer takes this same
        // mutex to enter the list.
        CMutexLocker lock(*threadListMutex);
        running = threadList->size();
    }
    if (running >= static_cast<size_t>(mMaxSessions) && !mIndexer->EndIdlestSession()) {
        if (CLogFile* log = mIndexer->Log())
            log->TimedLog("### %zu client sessions busy; connection refused ###\n", running);
        try {
            connection->Disconnect();
        } catch (...) {
        }
        // A refused connection is deleted here; an accepted one is deleted at the end of the
        // session's Run.
        delete connection;
        return nullptr;
    }
    return new WimbrelServer(threadList, threadListMutex, mIndexer, connection);
}
