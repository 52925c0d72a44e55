#pragma once
// StarterListener: the starter's connection listener: the starter's port
// range, the greeting "Hello Wimbrel Starter", the answer "Welcome to Wimbrel
// Starter" and the version line 2.1. Each accepted client gets its
// connection thread (StarterServer), which runs the greeting itself, so a
// client that never greets holds its own thread for the greeting's time-out,
// never the listener.
//
// At most Starter::MaxConnections() connections run at once. A new client
// beyond that ends the oldest connection that has not logged in; when every
// one has, the new client is refused (closed at once).

#include "foundation/net/connectionlistener.h"

class Starter;

class StarterListener : public ConnectionListener {
public:
    // Stores itself into *externalRef; throws the 'NetC' error when no port
    // of the starter's range can be bound.
    StarterListener(StarterListener** externalRef, CMutex* ownerMutex, Starter* starter, unsigned short firstPort,
                    unsigned short lastPort, bool acceptRemoteConnections);

    // The greeting is left to the connection thread.
    bool Handshake(CSSLConnection* connection) override;
    CThread* ProcessConnection(std::vector<CThread*>* threadList, CMutex* threadListMutex,
                               CSSLConnection* connection) override;

private:
    Starter* mStarter;
};
