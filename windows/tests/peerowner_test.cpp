// The crawler's peer check on Windows: the owner of a loopback peer comes
// from the TCP table's owning process and that process's user. wine runs
// every program as one user, so a connection the table does not hold (its
// ends swapped, or a port nobody uses) stands in for a peer of another user.

#include <gtest/gtest.h>

#include "crawler/peerowner.h"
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
