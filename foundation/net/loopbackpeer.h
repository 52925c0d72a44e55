#pragma once
// What is at the other end of a connected TCP connection: a socket of this
// user's over loopback, or not. A secret meant only for this user's own
// servers waits for the first.

#include <string>

class CNetConnection;

enum class LoopbackPeer {
    kOwnUser,      // over loopback, to a socket of this process's user
    kNotLoopback,  // either end is not a loopback address (or is unknown)
    kOtherOwner,   // over loopback, to a socket of another user, or of an owner not found
    kOwnerUntold,  // over loopback, to a socket the system lists without its owner
};

LoopbackPeer JudgeLoopbackPeer(CNetConnection& connection);

// The process at the other end of a loopback connection, 0 when not told
// (see FindPeerSocketProcess).
long LoopbackPeerProcess(CNetConnection& connection);

// The peer as a server counts and ranks it: its address, and over loopback,
// where every user of this machine has the same addresses, also the user of
// its socket ("uid1000@127.0.0.1"; "unknown@..." when the system does not
// tell). "" when the address is unknown.
std::string PeerIdentity(CNetConnection& connection);
