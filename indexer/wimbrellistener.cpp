#include "indexer/wimbrellistener.h"

#include "indexer/indexer.h"
#include "indexer/wimbrelprotocol.h"

WimbrelListener::WimbrelListener(WimbrelListener** externalRef, CMutex* ownerMutex, Indexer* indexer,
                                 bool acceptRemoteConnections)
    : ConnectionListener(reinterpret_cast<ConnectionListener**>(externalRef), ownerMutex,
                         &indexer->ThreadExceptions(), indexer->IndexerPortRangeFirst(),
                         indexer->IndexerPortRangeLast(), acceptRemoteConnections, false, WimbrelProtocol::greating,
                         WimbrelProtocol::greatingAnswer, WimbrelProtocol::currentMajorVersion,
                         WimbrelProtocol::currentMinorVersion),
      mIndexer(indexer)
{
}

// Sessions are not served yet: the connection is closed after the handshake.
CThread* WimbrelListener::ProcessConnection(std::vector<CThread*>*, CMutex*, CSSLConnection* connection)
{
    try {
        connection->Disconnect();
    } catch (...) {
    }
    delete connection;
    return nullptr;
}
