#pragma once
// WimbrelListener: the index server's listener: the port range of the starter
// settings (0 to 0: any free port), the greeting "Hello Wimbrel", the answer
// "Welcome to Wimbrel" and the version line 3.0. Each client that passed the
// handshake gets its session thread (WimbrelServer), up to the number of
// sessions the preference "MaxClientSessions" allows (default
// kDefaultMaxClientSessions); further clients are closed.

#include "indexer/connectionlistener.h"

class Indexer;

inline constexpr int kDefaultMaxClientSessions = 64;

class WimbrelListener : public ConnectionListener {
public:
    WimbrelListener(WimbrelListener** externalRef, CMutex* ownerMutex, Indexer* indexer, bool acceptRemoteConnections);

    CThread* ProcessConnection(std::vector<CThread*>* threadList, CMutex* threadListMutex,
                               CSSLConnection* connection) override;

private:
    Indexer* mIndexer;
    int mMaxSessions;
};
