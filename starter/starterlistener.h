#pragma once
// StarterListener: the starter's connection listener: the starter's port
// range, the greeting "Hello Wimbrel Starter", the answer "Welcome to Wimbrel
// Starter" and the version line 2.1. Each accepted client gets its
// connection thread (StarterServer), which runs the greeting itself, so a
// client that never greets holds its own thread for the greeting's time-out,
// never the listener.
//
// Connection caps (Starter::MaxConnections, MaxConnectionsPerPeer): a new
// client from a peer address that holds its cap ends that peer's oldest
// connection that has not logged in, or is refused when every one has. A new
// client beyond the total cap ends the oldest connection that has not logged
// in; when every one has, it takes one of the kAdministratorSlots kept for
// logins that ask for administration (taking it from the oldest such
// connection that has not logged in when all are held), or is refused. A
// refused client is closed at once, and the log says why.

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
    // Makes room for a client of peer (its PeerKey), under the thread-list
    // mutex; false (after logging why, with its address) when it is refused.
    // kept: it takes a kept slot.
    bool MakeRoom(std::vector<CThread*>& threads, const std::string& peer, const std::string& address, bool& kept);

    Starter* mStarter;
};
