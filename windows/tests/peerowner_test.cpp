// The peer check on Windows: the owner of a loopback peer comes from the TCP
// table's owning process and that process's user. wine runs every program
// as one user, so a connection the table does not hold (its ends swapped, or
// a port nobody uses) stands in for a peer of another user.

#include <gtest/gtest.h>

#include "foundation/net/loopbackpeer.h"
#include "foundation/platform/peerowner.h"
#include "foundation/tests/support/netloopback.h"

TEST(WindowsPeerOwner, ALoopbackPeerOfThisProcessIsOfThisUserAndNothingElseIs)
{
    LoopbackPair<> pair;
    std::string host;
    unsigned short peerPort = 0;
    pair.server->GetPeerHost(&host, peerPort);
    ASSERT_EQ(host, "127.0.0.1");
    ASSERT_NE(peerPort, 0);
    EXPECT_TRUE(PeerSocketOwnedByCurrentUser(host, peerPort, "127.0.0.1", pair.port));

    // No socket has these ends: refused, as a peer whose owner is unknown.
    EXPECT_FALSE(PeerSocketOwnedByCurrentUser(host, pair.port, "127.0.0.1", peerPort));
    EXPECT_FALSE(PeerSocketOwnedByCurrentUser(host, static_cast<uint16_t>(peerPort + 1), "127.0.0.1", pair.port));
    EXPECT_FALSE(PeerSocketOwnedByCurrentUser("not an address", peerPort, "127.0.0.1", pair.port));
}

// Windows names the process of a socket a server accepted; wine lists it
// without one, and the owner is then untold, never another user's.
TEST(WindowsPeerOwner, AClientKnowsItsOwnEndAndJudgesTheListenerItReached)
{
    LoopbackPair<> pair;
    std::string own, seen;
    unsigned short ownPort = 0, seenPort = 0;
    pair.client.GetLocalEnd(&own, ownPort);
    pair.server->GetPeerHost(&seen, seenPort);
    EXPECT_EQ(own, "127.0.0.1");
    EXPECT_EQ(ownPort, seenPort);
    const SocketOwner owner = FindPeerSocketOwner("127.0.0.1", pair.port, own, ownPort);
    EXPECT_TRUE(owner == SocketOwner::kCurrentUser || owner == SocketOwner::kUntold) << static_cast<int>(owner);
    const LoopbackPeer judged = JudgeLoopbackPeer(pair.client);
    EXPECT_EQ(judged, owner == SocketOwner::kCurrentUser ? LoopbackPeer::kOwnUser : LoopbackPeer::kOwnerUntold);
    // Ends no socket has are nobody's of this user.
    EXPECT_EQ(FindPeerSocketOwner("127.0.0.1", static_cast<uint16_t>(pair.port + 1), own, ownPort),
              SocketOwner::kOtherUser);

    CNetConnection unconnected;
    EXPECT_EQ(JudgeLoopbackPeer(unconnected), LoopbackPeer::kNotLoopback);
}

TEST(WindowsPeerOwner, LoopbackAddressesAreKnownInEachForm)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true},       {"::ffff:127.0.0.1", true},
        {"10.0.0.1", false}, {"::2", false},      {"", false},         {"localhost", false},
    };
    for (const auto& [address, loopback] : cases)
        EXPECT_EQ(IsLoopbackAddress(address), loopback) << "\"" << address << "\"";
}
