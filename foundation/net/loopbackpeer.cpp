#include "foundation/net/loopbackpeer.h"

#include <string>

#include "foundation/net/netconnection.h"
#include "foundation/platform/peerowner.h"

LoopbackPeer JudgeLoopbackPeer(CNetConnection& connection)
{
    std::string peer, own;
    unsigned short peerPort = 0, ownPort = 0;
    try {
        connection.GetPeerHost(&peer, peerPort);
        connection.GetLocalEnd(&own, ownPort);
    } catch (...) {
        return LoopbackPeer::kNotLoopback;
    }
    if (peerPort == 0 || ownPort == 0 || !IsLoopbackAddress(peer) || !IsLoopbackAddress(own))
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

std::string PeerIdentity(CNetConnection& connection)
{
    std::string peer, own;
    unsigned short peerPort = 0, ownPort = 0;
    try {
        connection.GetPeerHost(&peer, peerPort);
        connection.GetLocalEnd(&own, ownPort);
    } catch (...) {
        return peer;
    }
    if (peer.empty() || peerPort == 0 || ownPort == 0 || !IsLoopbackAddress(peer) || !IsLoopbackAddress(own))
        return peer;
    const std::string user = FindPeerSocketUser(peer, peerPort, own, ownPort);
    return (user.empty() ? std::string("unknown") : user) + "@" + peer;
}
