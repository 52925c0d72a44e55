/*
 * Decides whether an accepted connection gets a StarterServer thread or is turned away.
 * ProcessConnection works out who the peer is, and MakeRoom counts the open connections under the
 * thread-list mutex and may end an older one to free a place. The list is the shared state: its
 * order tells which connection is oldest, and a connection that is already closing no longer
 * counts.
 */
#include "starter/starterlistener.h"

#include <string>

#include "foundation/net/loopbackpeer.h"
#include "starter/starter.h"
#include "starter/starterprotocol.h"
#include "starter/starterserver.h"

// starter is dereferenced for the base class before the body runs, so it must not be null.
StarterListener::StarterListener(StarterListener** externalRef, CMutex* ownerMutex, Starter* starter,
                                 unsigned short firstPort, unsigned short lastPort, bool acceptRemoteConnections)
    : ConnectionListener(reinterpret_cast<ConnectionListener**>(externalRef), ownerMutex, &starter->ExceptionPipe(),
                         firstPort, lastPort, acceptRemoteConnections, false, StarterProtocol::greating,
                         StarterProtocol::greatingAnswer, StarterProtocol::currentMajorVersion,
                         StarterProtocol::currentMinorVersion),
      mStarter(starter)
{
}

bool StarterListener::Handshake(CSSLConnection*) { return true; }

namespace {

// The oldest open connection that has not logged in and passes the test;
// the list is in connection order.
template <class Test>
StarterServer* OldestWithoutLogin(std::vector<CThread*>& threads, Test test)
{
    // The cast relies on this list holding StarterServer threads only. Closing ones are passed
    // over, so two arrivals in a row end two different connections instead of the same one twice.
    for (CThread* thread : threads) {
        StarterServer* server = static_cast<StarterServer*>(thread);
        if (!server->Closing() && !server->LoggedIn() && test(*server))
            return server;
    }
    return nullptr;
}

}  // namespace

bool StarterListener::MakeRoom(std::vector<CThread*>& threads, const std::string& peer, const std::string& address,
                               bool& kept)
{
    kept = false;
    int open = 0;
    int fromPeer = 0;
    int keptOpen = 0;
    for (CThread* thread : threads) {
        const StarterServer* server = static_cast<StarterServer*>(thread);
        if (server->Closing())
            continue;
        ++open;
        if (server->PeerKey() == peer)
            ++fromPeer;
        if (server->KeptForAdministration())
            ++keptOpen;
    }
    // The peer's own cap comes first. With a cap of 4 and 4 open, the peer loses its own oldest
    // connection without a login; the total does not grow, so the total cap need not be checked.
    if (fromPeer >= mStarter->MaxConnectionsPerPeer()) {
        StarterServer* oldest =
            OldestWithoutLogin(threads, [&](const StarterServer& server) { return server.PeerKey() == peer; });
        if (!oldest) {
            mStarter->LogRefusal(std::to_string(fromPeer) + " client connections open from " + address +
                                 "; connection refused");
            return false;
        }
        // The newcomer inherits the kind of slot it frees. Otherwise a peer could turn a kept slot
        // into an ordinary one by reconnecting.
        kept = oldest->KeptForAdministration();
        oldest->Close();
        return true;
    }
    // Kept connections do not use up the total cap: with a cap of 100, 102 open and 3 of them
    // kept, 99 count and the client is let in.
    if (open - keptOpen < mStarter->MaxConnections())
        return true;
    if (StarterServer* oldest =
            OldestWithoutLogin(threads, [](const StarterServer& server) { return !server.KeptForAdministration(); })) {
        oldest->Close();
        return true;
    }
    kept = true;
    if (keptOpen < kAdministratorSlots)
        return true;
    if (StarterServer* oldest = OldestWithoutLogin(threads, [](const StarterServer&) { return true; })) {
        oldest->Close();
        return true;
    }
    mStarter->LogRefusal(std::to_string(open) + " client connections open, " + std::to_string(keptOpen) +
                         " of them kept for administrators; connection from " + address + " refused");
    return false;
}

CThread* StarterListener::ProcessConnection(std::vector<CThread*>* threadList, CMutex* threadListMutex,
                                            CSSLConnection* connection)
{
    std::string peer;
    try {
        unsigned short port = 0;
        connection->GetPeerHost(&peer, port);
    } catch (...) {
        peer.clear();
    }
    // Over loopback every user of the machine has the same addresses: each
    // one's connections are counted apart.
    const std::string key = PeerIdentity(*connection);
    bool room = true;
    bool kept = false;
    // The lock ends with this block, before the StarterServer constructor takes the same mutex to
    // enter itself in the list. Without a list no cap applies.
    if (threadList) {
        CMutexLocker lock(*threadListMutex);
        room = MakeRoom(*threadList, key.empty() ? peer : key, peer, kept);
    }
    if (!room) {
        try {
            connection->Disconnect();
        } catch (...) {
        }
        // No thread takes over a refused connection, so it is deleted here, even when Disconnect
        // fails.
        delete connection;
        return nullptr;
    }
    return new StarterServer(threadList, threadListMutex, mStarter, connection, peer, kept, key);
}
