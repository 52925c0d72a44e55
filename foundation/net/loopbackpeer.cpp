#include "foundation/net/loopbackpeer.h"

#include <string>

#include "foundation/net/netconnection.h"
#include "foundation/platform/peerowner.h"

namespace {

// The two ends of a loopback connection; false when it is not one.
bool LoopbackEnds(CNetConnection& connection, std::string& peer, unsigned short& peerPort, std::string& own,
                  unsigned short& ownPort)
{
    try {
        connection.GetPeerHost(&peer, peerPort);
        connection.GetLocalEnd(&own, ownPort);
    } catch (...) {
        return false;
    }
    return peerPort != 0 && ownPort != 0 && IsLoopbackAddress(peer) && IsLoopbackAddress(own);
}

}  // namespace

LoopbackPeer JudgeLoopbackPeer(CNetConnection& connection)
{
    std::string peer, own;
    unsigned short peerPort = 0, ownPort = 0;
    if (!LoopbackEnds(connection, peer, peerPort, own, ownPort))
        return LoopbackPeer::kNotLoopback;
    switch (FindPeerSocketOwner(peer, peerPort, own, ownPort)) {
    case SocketOwner::kCurrentUser:
        return LoopbackPeer::kOwnUser;
    case SocketOwner::kUntold:
        return LoopbackPeer::kOwnerUntold;
    case SocketOwner::kOtherUser:
        break;
    }
    return LoopbackPeer::kOtherOwner;
}

long LoopbackPeerProcess(CNetConnection& connection)
{
    std::string peer, own;
    unsigned short peerPort = 0, ownPort = 0;
    return LoopbackEnds(connection, peer, peerPort, own, ownPort) ? FindPeerSocketProcess(peer, peerPort, own, ownPort)
                                                                   : 0;
}
