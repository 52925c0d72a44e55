#pragma once
// WimbrelListener: the index server's listener: the port range of the starter
// settings (0 to 0: any free port), the greeting "Hello Wimbrel", the answer
// "Welcome to Wimbrel" and the version line 3.0. Each client gets its session
// thread (WimbrelServer), which runs the greeting itself: a client that never
// greets holds its own thread for the greeting's time-out, never the listener.
// At most the number of sessions the preference "MaxClientSessions" allows
// (default kDefaultMaxClientSessions) run at once; a new client beyond it ends
// the session that has been idle longest.

#include "foundation/net/connectionlistener.h"

class Indexer;

inline constexpr int kDefaultMaxClientSessions = 64;

class WimbrelListener : public ConnectionListener {
public:
    WimbrelListener(WimbrelListener** externalRef, CMutex* ownerMutex, Indexer* indexer, bool acceptRemoteConnections);

    // The greeting is left to the session thread.
    bool Handshake(CSSLConnection* connection) override;
    CThread* ProcessConnection(std::vector<CThread*>* threadList, CMutex* threadListMutex,
                               CSSLConnection* connection) override;

private:
    Indexer* mIndexer;
    int mMaxSessions;
};
