// Finding the owner of a loopback socket in the kernel's socket tables.

#include <gtest/gtest.h>
#include <unistd.h>

#include "crawler/peerowner.h"
#include "foundation/net/netconnection.h"

namespace {

// The column titles that open the kernel's table. They are put before the lines of each case, so
// the search also has to get past a line that is no socket.
constexpr char kTitles[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A bad address is reported as a test failure, but the endpoint is still returned and the test
// goes on.
SocketEndpoint Endpoint(const char* address, uint16_t port)
{
    SocketEndpoint endpoint;
    EXPECT_TRUE(MakeSocketEndpoint(address, port, endpoint)) << address;
    return endpoint;
}

// One table to search: ipv6 tells which of the two address widths its lines use, and an empty
// owner means that no line may match.
struct TableCase {
    const char* name;
    bool ipv6;
    std::string lines;
    std::optional<unsigned int> owner;
};

// Lets GoogleTest print a failing case by its name instead of dumping its bytes.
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
    // The mapped form has to compare equal, or an IPv4 peer listed in the IPv6 table would not be
    // found.
    EXPECT_EQ(Endpoint("127.0.0.1", 1), Endpoint("::ffff:127.0.0.1", 1));
    EXPECT_NE(Endpoint("127.0.0.1", 1), Endpoint("::1", 1));
    SocketEndpoint endpoint;
    // Names are not resolved; the address has to be numeric.
    EXPECT_FALSE(MakeSocketEndpoint("localhost", 1, endpoint));
}

TEST(PeerOwnerTest, ALiveConnectionOfThisProcessIsOurs)
{
    CNetConnection listener;
    // The returned port is the one really bound, and the client needs it. The listener has to be
    // set up before Connect is called.
    const unsigned short port = listener.SetServerPort(false, 0, 0, 1);
    CNetConnection client;
    client.ResolveRemoteHost("127.0.0.1", port);
    client.Connect(10);
    // The test owns the accepted connection. It stays open with the client through the checks,
    // because the lookup needs the live socket in the kernel's table.
    std::unique_ptr<CNetConnection> accepted(listener.WaitClientConnection());
    std::string host;
    unsigned short peerPort = 0;
    // Seen from the accepted side, the peer is the client's end, which is the socket whose owner
    // is asked for.
    accepted->GetPeerHost(&host, peerPort);
    EXPECT_TRUE(PeerSocketOwnedByCurrentUser(host, peerPort, "127.0.0.1", port));
    // An end that does not exist has no owner.
    EXPECT_FALSE(PeerSocketOwnedByCurrentUser(host, static_cast<uint16_t>(peerPort + 1), "127.0.0.1", port));
}

}  // namespace
