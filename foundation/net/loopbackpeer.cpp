/*
 * Tells who is at the far end of a connection by reading both of its ends and, when both are
 * loopback with known ports, asking the system who holds the peer's socket. The functions offered
 * to callers each read the ends afresh through EndsOf, so none depends on another having run.
 */
#include "foundation/net/loopbackpeer.h"

#include <string>

#include "foundation/net/netconnection.h"
#include "foundation/platform/peerowner.h"

namespace {

// The two ends of a connection.
struct Ends {
    std::string peer, own;
    unsigned short peerPort = 0, ownPort = 0;

    // Both ends known and on loopback.
    bool Loopback() const
    {
        return peerPort != 0 && ownPort != 0 && IsLoopbackAddress(peer) && IsLoopbackAddress(own);
    }
};

// The ends as far as the connection tells them.
Ends EndsOf(CNetConnection& connection)
{
    Ends ends;
    try {
        connection.GetPeerHost(&ends.peer, ends.peerPort);
        connection.GetLocalEnd(&ends.own, ends.ownPort);
    } catch (...) {
        // Zero ports make Loopback() false. When only GetLocalEnd failed, peer is still filled, so
        // PeerIdentity returns the bare address.
        ends.peerPort = ends.ownPort = 0;
    }
    return ends;
}

}  // namespace

LoopbackPeer JudgeLoopbackPeer(CNetConnection& connection)
{
    const Ends ends = EndsOf(connection);
    if (!ends.Loopback())
        return LoopbackPeer::kNotLoopback;
    switch (FindPeerSocketOwner(ends.peer, ends.peerPort, ends.own, ends.ownPort)) {
    case SocketOwner::kCurrentUser:
        return LoopbackPeer::kOwnUser;
    case SocketOwner::kUntold:
        return LoopbackPeer::kOwnerUntold;
    case SocketOwner::kOtherUser:
        // Leaves the switch for the return below it, which also catches any value not listed here.
        break;
    }
    return LoopbackPeer::kOtherOwner;
}

long LoopbackPeerProcess(CNetConnection& connection)
{
    const Ends ends = EndsOf(connection);
    return ends.Loopback() ? FindPeerSocketProcess(ends.peer, ends.peerPort, ends.own, ends.ownPort) : 0;
}

std::string PeerIdentity(CNetConnection& connection)
{
    const Ends ends = EndsOf(connection);
    if (!ends.Loopback())
        return ends.peer;
    const std::string user = FindPeerSocketUser(ends.peer, ends.peerPort, ends.own, ends.ownPort);
    return (user.empty() ? std::string("unknown") : user) + "@" + ends.peer;
}
