// Finding the owner of a loopback socket in the kernel's socket tables, and
// judging the far end of a connection by it: loopback addresses, a
// connection's own end, and listeners of this user and of another one.

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/net/loopbackpeer.h"
#include "foundation/net/sslconnection.h"
#include "foundation/platform/peerowner.h"
#include "foundation/platform/posix/sockettable.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/netloopback.h"
#include "foundation/tests/support/userrelay.h"

namespace {

// The title line that heads the kernel's table of TCP sockets. It goes before the lines of each
// case, so the parser gets text in the kernel's layout, and the case with no lines still has a
// table with titles and no sockets.
constexpr char kTitles[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A bad address is only reported here: a function that returns a value can't use the ASSERT
// macros, so the test goes on with whatever endpoint it has.
SocketEndpoint Endpoint(const char* address, uint16_t port)
{
    SocketEndpoint endpoint;
    EXPECT_TRUE(MakeSocketEndpoint(address, port, endpoint)) << address;
    return endpoint;
}

// One table and the owner expected from it. The lines follow the titles, ipv6 is passed on as the
// table's address family, and an empty owner means that no line may be accepted.
struct TableCase {
    const char* name;
    bool ipv6;
    std::string lines;
    std::optional<unsigned int> owner;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the bytes of the struct.
void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

class SocketTableTest : public ::testing::TestWithParam<TableCase> {};

// The peer 127.0.0.1:40000 connected to the crawler's 127.0.0.1:8080.
TEST_P(SocketTableTest, FindsTheOwnerOfThePeersSocket)
{
    const TableCase& param = GetParam();
    EXPECT_EQ(FindSocketOwner(kTitles + param.lines, param.ipv6, Endpoint("127.0.0.1", 40000),
                              Endpoint("127.0.0.1", 8080)),
              param.owner);
}

// In the first case, matching the reverse line would give uid 0 instead of 1000. OtherPort and
// OtherAddress each miss by one field: 9C41 is port 40001 and 0200007F is 127.0.0.2. A line cut
// off before its uid, a digit that is not hex and a negative uid must each yield no owner. The
// last argument turns the case names into test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocketTableTest,
    ::testing::Values(
        // The crawler's own accepted socket (the reverse direction) is listed
        // first and must not be taken for the peer's.
        TableCase{"IPv4", false,
                  "   0: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 1\n"
                  "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2\n",
                  1000u},
        TableCase{"IPv4MappedInTheIPv6Table", true,
                  "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 "
                  "00000000:00000000 00:00000000 00000000    65534        0 3\n",
                  65534u},
        TableCase{"OtherPort", false,
                  "   0: 0100007F:9C41 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2\n",
                  std::nullopt},
        TableCase{"OtherAddress", false,
                  "   0: 0200007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2\n",
                  std::nullopt},
        TableCase{"TruncatedLine", false, "   0: 0100007F:9C40 0100007F:1F90 01 00000000:00000000\n", std::nullopt},
        TableCase{"BadHex", false,
                  "   0: 0100007G:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2\n",
                  std::nullopt},
        TableCase{"BadUid", false,
                  "   0: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  -1        0 2\n",
                  std::nullopt},
        TableCase{"Empty", false, "", std::nullopt}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

TEST(SocketEndpointTest, ReadsBothAddressFormsAlike)
{
    // An IPv4 address and its IPv4-mapped IPv6 form name the same end, so they must compare equal;
    // ::1 is a different address although it is loopback too.
    EXPECT_EQ(Endpoint("127.0.0.1", 1), Endpoint("::ffff:127.0.0.1", 1));
    EXPECT_NE(Endpoint("127.0.0.1", 1), Endpoint("::1", 1));
    SocketEndpoint endpoint;
    // Only numeric addresses are taken; a host name is refused, not looked up.
    EXPECT_FALSE(MakeSocketEndpoint("localhost", 1, endpoint));
}

TEST(PeerOwnerTest, ALiveConnectionOfThisProcessIsOurs)
{
    CNetConnection listener;
    const unsigned short port = listener.SetServerPort(false, 0, 0, 1);
    CNetConnection client;
    client.ResolveRemoteHost("127.0.0.1", port);
    // One thread can play both ends because the kernel completes the handshake from the listen
    // queue, before the connection is accepted below.
    client.Connect(10);
    std::unique_ptr<CNetConnection> accepted(listener.WaitClientConnection());
    std::string host;
    unsigned short peerPort = 0;
    accepted->GetPeerHost(&host, peerPort);
    // The peer's end goes first and our own end second, the order in which the peer's socket lists
    // them.
    EXPECT_TRUE(PeerSocketOwnedByCurrentUser(host, peerPort, "127.0.0.1", port));
    // An end that does not exist has no owner.
    EXPECT_FALSE(PeerSocketOwnedByCurrentUser(host, static_cast<uint16_t>(peerPort + 1), "127.0.0.1", port));
}

TEST(PeerOwnerTest, LoopbackAddressesAreKnownInEachForm)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},         {"127.0.0.2", true},      {"127.255.255.254", true},
        {"::1", true},               {"::ffff:127.0.0.1", true}, {"::ffff:127.9.8.7", true},
        {"0:0:0:0:0:0:0:1", true},   {"128.0.0.1", false},     {"10.0.0.1", false},
        {"::ffff:10.0.0.1", false},  {"::2", false},           {"fe80::1", false},
        {"::", false},               {"0.0.0.0", false},       {"", false},
        {"localhost", false},        {"127.0.0.1 ", false},    {"::ffff:7f00:1", true},
    };
    for (const auto& [address, loopback] : cases)
        EXPECT_EQ(IsLoopbackAddress(address), loopback) << "\"" << address << "\"";
}

TEST(PeerOwnerTest, AConnectionKnowsItsOwnEnd)
{
    LoopbackPair<CSSLConnection> pair;
    std::string clientEnd, serverSeen, serverEnd;
    unsigned short clientPort = 0, serverSeenPort = 0, serverPort = 0;
    pair.client.GetLocalEnd(&clientEnd, clientPort);
    pair.server->GetPeerHost(&serverSeen, serverSeenPort);
    pair.server->GetLocalEnd(&serverEnd, serverPort);
    // The client's local end and the server's peer are one socket seen from both sides.
    EXPECT_EQ(clientEnd, serverSeen);
    EXPECT_EQ(clientPort, serverSeenPort);
    // Without this, two ports left at zero would pass the comparison above.
    EXPECT_NE(clientPort, 0);
    EXPECT_EQ(serverEnd, "127.0.0.1");
    EXPECT_EQ(serverPort, pair.port);

    // Nothing connected, or no longer: no end.
    CNetConnection idle;
    // Filled beforehand, so the checks show that the call clears both values rather than leaving
    // them alone.
    std::string none = "x";
    unsigned short nonePort = 1;
    idle.GetLocalEnd(&none, nonePort);
    EXPECT_EQ(none, "");
    EXPECT_EQ(nonePort, 0);
    pair.client.Disconnect();
    none = "x";
    pair.client.GetLocalEnd(&none, nonePort);
    EXPECT_EQ(none, "");
    EXPECT_EQ(nonePort, 0);
}

TEST(PeerOwnerTest, AClientJudgesTheListenerItReached)
{
    // A listener of this process.
    LoopbackPair<> pair;
    // Both ends belong to this process, so either side must find its own user at the other.
    EXPECT_EQ(JudgeLoopbackPeer(pair.client), LoopbackPeer::kOwnUser);
    EXPECT_EQ(JudgeLoopbackPeer(*pair.server), LoopbackPeer::kOwnUser);
    CNetConnection unconnected;
    EXPECT_EQ(JudgeLoopbackPeer(unconnected), LoopbackPeer::kNotLoopback);

    // Listeners of other processes: of this user, and of another one.
    struct Case {
        const char* name;
        bool asNobody;
        LoopbackPeer judged;
    };
    const Case cases[] = {{"this user", false, LoopbackPeer::kOwnUser},
                          {"nobody", true, LoopbackPeer::kOtherOwner}};
    ScratchFolder scratch;
    // Nothing here accepts from this listener; it only provides the port handed to each relay.
    CNetConnection target;
    const unsigned short targetPort = target.SetServerPort(false, 0, 0, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is passed over with continue, not GTEST_SKIP, so the checks already made still
        // count as a run test.
        if (c.asNobody && !UserRelay::Possible()) {
            std::cout << "not root: no listener of another user\n";
            continue;
        }
        UserRelay relay(targetPort, scratch / "record", c.asNobody);
        // Port 0 means the relay has no listener, so the rest of the case would have nothing to
        // connect to.
        ASSERT_NE(relay.Port(), 0) << relay.Error();
        CNetConnection client;
        client.ResolveRemoteHost("127.0.0.1", relay.Port());
        client.Connect(10);
        EXPECT_EQ(JudgeLoopbackPeer(client), c.judged);
        std::string own;
        unsigned short ownPort = 0;
        client.GetLocalEnd(&own, ownPort);
        // The direct lookup must agree with the judgement above: the relay's end is the peer, the
        // client's local end is ours, and the answer is true only for the relay run as this user.
        EXPECT_EQ(PeerSocketOwnedByCurrentUser("127.0.0.1", relay.Port(), own, ownPort), !c.asNobody);
    }
}

}  // namespace
