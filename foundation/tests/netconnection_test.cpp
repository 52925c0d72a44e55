// test-labels: tsan
#include "foundation/net/netconnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/platform/posix/netintf.h"
#include "foundation/tests/support/netloopback.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using Pair = LoopbackPair<>;

// Takes `count` consecutive ports on 127.0.0.1, searching upward from a
// high port; the connections hold them.
unsigned short HoldConsecutivePorts(std::vector<std::unique_ptr<CNetConnection>>& held, int count)
{
    // Each try starts 97 ports higher, and clearing `held` first frees the ports of the failed
    // try. Bases stay below 60000, so base + i fits an unsigned short.
    for (int base = 41000; base < 60000; base += 97) {
        held.clear();
        bool all = true;
        for (int i = 0; i < count && all; ++i) {
            auto connection = std::make_unique<CNetConnection>();
            const auto port = static_cast<unsigned short>(base + i);
            // First and last port are the same, so the call takes exactly this port or fails,
            // which ends the run.
            all = !NetFailureOf([&] { connection->SetServerPort(false, port, port, 5); });
            held.push_back(std::move(connection));
        }
        if (all)
            return static_cast<unsigned short>(base);
    }
    // Records the failure but does not stop the calling test, which goes on with port 0.
    ADD_FAILURE() << "no free consecutive ports";
    return 0;
}

TEST(NetConnectionPorts, TakesTheFirstFreePortOfTheRange)
{
    std::vector<std::unique_ptr<CNetConnection>> held;
    const unsigned short base = HoldConsecutivePorts(held, 3);
    // Destroying the connection closes its socket. The first two ports stay held, so with a base
    // of 41000 the range 41000 to 41003 must yield 41002.
    held.pop_back();  // base + 2 is free again
    CNetConnection listener;
    EXPECT_EQ(listener.SetServerPort(false, base, base + 3, 5), base + 2);

    CNetConnection client;
    client.ResolveRemoteHost("127.0.0.1", base + 2);
    client.Connect(5);
    // The caller owns the returned connection, hence the unique_ptr.
    std::unique_ptr<CNetConnection> accepted(listener.WaitClientConnection());
    ASSERT_TRUE(accepted);
}

// A wait with a time-out ends with no connection when no client came, and
// the port goes on listening.
TEST(NetConnectionPorts, AWaitWithATimeOutEndsEmptyAndKeepsListening)
{
    CNetConnection listener;
    // A range of 0 to 0 lets the system choose a free port, and the return value tells which one.
    // The tests use this to avoid clashing with other programs.
    const unsigned short port = listener.SetServerPort(false, 0, 0, 5);
    // An elapsed wait is reported by a null result and not by an exception, unlike a receive that
    // times out. The later connect proves that the listening socket survived it.
    EXPECT_EQ(listener.WaitClientConnection(1), nullptr);
    CNetConnection client;
    client.ResolveRemoteHost("127.0.0.1", port);
    client.Connect(5);
    std::unique_ptr<CNetConnection> accepted(listener.WaitClientConnection(1));
    EXPECT_TRUE(accepted);
}

TEST(NetConnectionPorts, ListensOnLoopbackOnlyUnlessAskedForAnyAddress)
{
    CNetConnection listener;
    const unsigned short port = listener.SetServerPort(false, 0, 0, 5);
    CNetConnection client;
    client.ResolveRemoteHost("127.0.0.2", port);
    auto failure = NetFailureOf([&] { client.Connect(2); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, kNetWhatRefused);

    CNetConnection anyListener;
    const unsigned short anyPort = anyListener.SetServerPort(true, 0, 0, 5);
    CNetConnection anyClient;
    anyClient.ResolveRemoteHost("127.0.0.2", anyPort);
    anyClient.Connect(2);
    std::unique_ptr<CNetConnection> accepted(anyListener.WaitClientConnection());
    ASSERT_TRUE(accepted);
}

TEST(NetConnectionPorts, FailsWhenNoPortOfTheRangeIsFree)
{
    std::vector<std::unique_ptr<CNetConnection>> held;
    const unsigned short base = HoldConsecutivePorts(held, 2);
    CNetConnection listener;
    // Both ports of the range are held, so the search runs out. The failure carries the system
    // error of the bind, EADDRINUSE.
    auto failure = NetFailureOf([&] { listener.SetServerPort(false, base, base + 1, 5); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, kNetWhatRefused);
    EXPECT_EQ(failure->when, kNetWhenConnect);
    EXPECT_EQ(failure->err, EADDRINUSE);

    // The first port lies above the last, so there is nothing to try, and this must still be
    // reported as a failure.
    failure = NetFailureOf([&] { listener.SetServerPort(false, base + 1, base, 5); });
    ASSERT_TRUE(failure) << "an empty range binds nothing";
    EXPECT_EQ(failure->when, kNetWhenConnect);
}

// 65535 is the largest unsigned short. A port counter of that type would step to 0 after it, still
// below the end of the range, and port 0 would bind to some free port instead of failing.
TEST(NetConnectionPorts, RangeEndingAtTheLastPortDoesNotWrap)
{
    CNetConnection holder;
    // Another program may own this port; then the test cannot set up its case and is skipped.
    if (NetFailureOf([&] { holder.SetServerPort(false, 65535, 65535, 5); }))
        GTEST_SKIP() << "port 65535 is in use";
    CNetConnection listener;
    auto failure = NetFailureOf([&] { listener.SetServerPort(false, 65535, 65535, 5); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, kNetWhatRefused);
}

TEST(NetConnectionConnect, RefusedWithoutListener)
{
    unsigned short port = 0;
    {
        // The inner scope destroys the listener, which leaves a port number that was valid a
        // moment ago and on which nobody listens now.
        CNetConnection listener;
        port = listener.SetServerPort(false, 0, 0, 5);
    }
    CNetConnection client;
    client.ResolveRemoteHost("127.0.0.1", port);
    auto failure = NetFailureOf([&] { client.Connect(2); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, kNetWhatRefused);
    EXPECT_EQ(failure->when, kNetWhenConnect);
}

TEST(NetConnectionConnect, NothingResolvedFails)
{
    CNetConnection client;
    // Connect depends on the addresses found by ResolveRemoteHost. Without that call it must fail
    // at once as not available, in the connect phase.
    auto failure = NetFailureOf([&] { client.Connect(1); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, kNetWhatNotAvailable);
    EXPECT_EQ(failure->when, kNetWhenConnect);
}

// The descriptors of the sockets this process has open.
std::set<int> OpenSockets()
{
    std::set<int> sockets;
    // Each entry is a link named after a descriptor, and the link of a socket reads "socket:"
    // followed by its inode number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The form with an error code does not throw if a descriptor is closed between the listing
        // and the look at its link. Such entries are passed over.
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0)
            sockets.insert(std::stoi(entry.path().filename().string()));
    }
    return sockets;
}

TEST(NetConnectionDisconnect, FailingCloseIsReported)
{
    CNetConnection listener;
    const unsigned short port = listener.SetServerPort(false, 0, 0, 5);
    // Taken after the listener exists, so its socket is not counted as new. The difference is then
    // the client's socket and the accepted one.
    const std::set<int> before = OpenSockets();
    CNetConnection client;
    client.ResolveRemoteHost("127.0.0.1", port);
    client.Connect(5);
    std::unique_ptr<CNetConnection> server(listener.WaitClientConnection());
    std::set<int> added;
    for (int fd : OpenSockets())
        if (!before.count(fd))
            added.insert(fd);
    ASSERT_EQ(added.size(), 2u);
    // The client's socket is the one whose local port is not the listener's.
    int clientSocket = -1;
    // An accepted socket shares the listener's local port, while the client's got a port of its
    // own, so comparing local ports separates the two.
    for (int fd : added) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        if (ntohs(address.sin_port) != port)
            clientSocket = fd;
    }
    ASSERT_GE(clientSocket, 0);
    ASSERT_EQ(close(clientSocket), 0);  // behind the connection's back: its close fails

    // Closing an already closed descriptor gives EBADF. The connection must drop the descriptor
    // even so, or the second Disconnect would fail again, or close a number that has since been
    // reused.
    auto failure = NetFailureOf([&] { client.Disconnect(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->when, kNetWhenDisconnect);
    EXPECT_EQ(failure->err, EBADF);
    EXPECT_EQ(failure->what, kNetWhatOther);
    // The socket is forgotten all the same.
    EXPECT_FALSE(NetFailureOf([&] { client.Disconnect(); }));
}

TEST(NetConnectionResolve, ResolverCodesFollowTheErrorTable)
{
    // Each row goes through two steps: the resolver's result and errno give `code`, and that gives
    // `what`. For EAI_SYSTEM the real cause is in errno, so ECONNREFUSED passes through unchanged
    // and ends as refused.
    struct Case {
        int gaiCode;
        int systemErrno;
        int code;
        int what;
    };
    const Case cases[] = {
        {EAI_NONAME, 0, kResolverHostNotFound, kNetWhatNotAvailable},
        {EAI_NODATA, 0, kResolverNoData, kNetWhatInterrupted},
        {EAI_AGAIN, 0, kResolverTryAgain, kNetWhatOther},
        {EAI_FAIL, 0, kResolverNoRecovery, kNetWhatOther},
        {EAI_SYSTEM, ECONNREFUSED, ECONNREFUSED, kNetWhatRefused},
    };
    for (const Case& c : cases) {
        const int code = ResolverErrorCode(c.gaiCode, c.systemErrno);
        EXPECT_EQ(code, c.code) << c.gaiCode;
        EXPECT_EQ(NetWhatFromError(code), c.what) << c.gaiCode;
    }
    // A name that cannot be a host fails in the resolver, what 2.
    CNetConnection client;
    auto failure = NetFailureOf([&] { client.ResolveRemoteHost("", 80); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->when, kNetWhenResolve);
    EXPECT_EQ(failure->err, kResolverHostNotFound);
    EXPECT_EQ(failure->what, kNetWhatNotAvailable);
}

TEST(NetConnectionConnect, TimesOutAgainstAFullAcceptQueue)
{
    CNetConnection listener;
    // The last argument is the length of the accept queue; 0 makes it fill after very few clients.
    const unsigned short port = listener.SetServerPort(false, 0, 0, 0);
    // Nobody accepts: once the queue is full, further handshakes get no answer.
    std::vector<std::unique_ptr<CNetConnection>> clients;
    std::optional<NetFailure> failure;
    double elapsed = 0;
    // The first connects succeed, because the system completes handshakes for queued clients
    // without an accept. The loop goes on until one fails, and 64 tries bound it.
    for (int i = 0; i < 64 && !failure; ++i) {
        auto client = std::make_unique<CNetConnection>();
        client->ResolveRemoteHost("127.0.0.1", port);
        const auto start = Clock::now();
        failure = NetFailureOf([&] { client->Connect(1); });
        // Overwritten in each round, so at the end it holds the time of the failing connect alone.
        // The bounds leave room around the time-out of one second for timer rounding and a slow
        // machine.
        elapsed = SecondsSince(start);
        // Clients are kept alive so that they go on filling the queue.
        clients.push_back(std::move(client));
    }
    ASSERT_TRUE(failure) << "the accept queue never filled";
    EXPECT_EQ(failure->what, kNetWhatTimedOut);
    EXPECT_EQ(failure->when, kNetWhenConnect);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 3.0);
}

TEST(NetConnectionReceive, ExactReceiveStopsAtThePeersClose)
{
    Pair pair;
    const std::string sent(40, 'x');
    pair.client.SendData(sent, 5);
    pair.client.Disconnect();

    // The length goes in as the room in the buffer and comes back as the bytes received: 100 in,
    // 40 out. A close after some data gives a short count and no failure.
    char buffer[100];
    unsigned int length = sizeof buffer;
    pair.server->ReceiveData(buffer, length, 5);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(std::string(buffer, length), sent);

    // The length has to be set again because the first call changed it to 40. Now nothing is left
    // to deliver, so the close itself is reported.
    length = sizeof buffer;
    auto failure = NetFailureOf([&] { pair.server->ReceiveData(buffer, length, 5); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, kNetWhatClosed);
    EXPECT_EQ(failure->when, kNetWhenReceive);
    EXPECT_EQ(failure->err, EPIPE);
}

TEST(NetConnectionReceive, LineThenBodyFromOnePacket)
{
    Pair pair;
    // The text is 18 bytes: 7 for the line with its CR LF and 11 for the rest. Reading the line
    // may pull in all of it, so the rest must be kept and handed to the next receive before the
    // socket is read again.
    pair.client.SendData(std::string("xml 5\r\nhello after"), 5);

    std::string line;
    pair.server->ReceiveLine(&line, 5, 256);
    EXPECT_EQ(line, "xml 5");
    EXPECT_EQ(pair.server->GetAmountUnread(), 11u);
    char body[5];
    unsigned int length = sizeof body;
    pair.server->ReceiveData(body, length, 5);
    EXPECT_EQ(std::string(body, length), "hello");
}

// With a limit of 256 the cut comes at 258 characters. The remainder is not dropped: the next call
// returns the other 42 of the 300, up to the newline, and the one after that "next".
TEST(NetConnectionReceive, LongLineIsCutAtTheLimit)
{
    Pair pair;
    const std::string longLine = std::string(300, 'a') + "\nnext\n";
    pair.client.SendData(longLine, 5);

    std::string line;
    pair.server->ReceiveLine(&line, 5, 256);
    EXPECT_EQ(line, std::string(258, 'a'));
    pair.server->ReceiveLine(&line, 5, 256);
    EXPECT_EQ(line, std::string(42, 'a'));
    pair.server->ReceiveLine(&line, 5, 256);
    EXPECT_EQ(line, "next");
}

// This form returns whether the line's end was reached, and it keeps the newline, unlike the
// string form. With room for 5 it gives "12345" and false; the next call gives "678\n" and true, 4
// characters.
TEST(NetConnectionReceive, CharacterLineReceiveHonoursTheBufferLength)
{
    Pair pair;
    pair.client.SendData(std::string("12345678\nrest"), 5);
    char buffer[16];
    unsigned int length = 5;
    EXPECT_FALSE(pair.server->ReceiveLine(buffer, length, 5));
    EXPECT_EQ(std::string(buffer, length), "12345");
    length = 10;
    EXPECT_TRUE(pair.server->ReceiveLine(buffer, length, 5));
    EXPECT_EQ(std::string(buffer, length), "678\n");
}

TEST(NetConnectionReceive, SilentPeerTimesOut)
{
    Pair pair;
    char buffer[10];
    unsigned int length = sizeof buffer;
    auto start = Clock::now();
    // The peer is connected but sends nothing. The time-out leaves the connection usable, since
    // the same pair is used again below.
    auto failure = NetFailureOf([&] { pair.server->ReceiveData(buffer, length, 1); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, kNetWhatTimedOut);
    EXPECT_EQ(failure->when, kNetWhenReceive);
    EXPECT_GE(SecondsSince(start), 0.9);

    // Half a line, then nothing: the line's time-out covers the whole line.
    pair.client.SendData(std::string("xml 12"), 5);
    std::string line;
    start = Clock::now();
    failure = NetFailureOf([&] { pair.server->ReceiveLine(&line, 1, 256); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, kNetWhatTimedOut);
    // A time-out restarted for each single character could stretch the wait well beyond the second
    // asked for; the bound would catch that.
    EXPECT_LT(SecondsSince(start), 3.0);
}

TEST(NetConnectionReceive, LargeBlockArrivesWhole)
{
    Pair pair;
    std::string block(8 * 1024 * 1024, '\0');
    // The first term repeats every 256 bytes, so the second shifts the pattern by one for each
    // 4096 bytes: byte 0 is 0 and byte 4096 is 1. Blocks that were swapped or sent twice therefore
    // differ.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7 + i / 4096);
    // Sending needs its own thread, since 8 MiB is more than the socket buffers can be counted on
    // to hold and the send would wait for a reader.
    std::thread sender([&] { pair.client.SendData(block, 10); });
    std::string received(block.size(), '\0');
    unsigned int length = static_cast<unsigned int>(received.size());
    pair.server->ReceiveData(received.data(), length, 10);
    sender.join();
    EXPECT_EQ(length, block.size());
    // Compared as a bool so that a mismatch does not print both blocks.
    EXPECT_TRUE(received == block);
}

TEST(NetConnectionSend, SendingToAClosedPeerFails)
{
    Pair pair;
    pair.server.reset();
    const std::string chunk(64 * 1024, 'z');
    // The first sends can succeed, because the data goes into the system's buffers before the
    // peer's close is noticed. Repeating them, up to 1000 chunks, makes the failure certain to
    // surface in a send.
    auto failure = NetFailureOf([&] {
        for (int i = 0; i < 1000; ++i)
            pair.client.SendData(chunk, 5);
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, kNetWhatClosed);
    EXPECT_EQ(failure->when, kNetWhenSend);
}

// A thread blocked on the connection, and the operation that unblocks it.
class NetConnectionCancel : public ::testing::TestWithParam<bool> {};

TEST_P(NetConnectionCancel, WakesABlockedReceive)
{
    // True ends the wait by Disconnect, false by CancelCurrentOperation. Both must look the same
    // to the blocked thread: an aborted receive.
    const bool byDisconnect = GetParam();
    Pair pair;
    std::optional<NetFailure> failure;
    std::atomic<bool> started{false};
    std::thread receiver([&] {
        started = true;
        char buffer[10];
        unsigned int length = sizeof buffer;
        // A time-out of 0 must not end the receive by itself, or the result would not be an abort.
        // `failure` is read after the join, so it needs no lock.
        failure = NetFailureOf([&] { pair.server->ReceiveData(buffer, length, 0); });
    });
    while (!started)
        std::this_thread::yield();
    // `started` tells that the thread runs, not that it has reached the blocking call; the pause
    // gives it time to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    if (byDisconnect)
        pair.server->Disconnect();
    else
        pair.server->CancelCurrentOperation(reinterpret_cast<const CThread*>(&receiver));
    receiver.join();
    EXPECT_LT(SecondsSince(start), 2.0);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, kNetWhatAborted);
    EXPECT_EQ(failure->when, kNetWhenReceive);
}

TEST_P(NetConnectionCancel, WakesABlockedAccept)
{
    const bool byDisconnect = GetParam();
    CNetConnection listener;
    listener.SetServerPort(false, 0, 0, 5);
    std::optional<NetFailure> failure;
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        // Deleting the result frees a connection should one arrive after all, and does nothing for
        // null. An aborted accept is reported under the connect phase.
        failure = NetFailureOf([&] { delete listener.WaitClientConnection(); });
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (byDisconnect)
        listener.Disconnect();
    else
        listener.CancelCurrentOperation(reinterpret_cast<const CThread*>(&waiter));
    waiter.join();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->what, kNetWhatAborted);
    EXPECT_EQ(failure->when, kNetWhenConnect);

    // The same object listens again afterwards.
    const unsigned short port = listener.SetServerPort(false, 0, 0, 5);
    CNetConnection client;
    client.ResolveRemoteHost("127.0.0.1", port);
    client.Connect(5);
    std::unique_ptr<CNetConnection> accepted(listener.WaitClientConnection());
    EXPECT_TRUE(accepted);
}

// Bool gives false and true, so each test runs once per way of waking. The prefix becomes part of
// the suite name and keeps these apart from the plain test below.
INSTANTIATE_TEST_SUITE_P(ByCancelOrDisconnect, NetConnectionCancel, ::testing::Bool());

TEST(NetConnectionCancel, NullThreadIsNotForwarded)
{
    Pair pair;
    // A null thread must leave nothing pending, otherwise the next receive would be aborted. The
    // line limit of 0 below does not cut the line.
    pair.server->CancelCurrentOperation(nullptr);
    pair.client.SendData(std::string("ok\n"), 5);
    std::string line;
    pair.server->ReceiveLine(&line, 5, 0);
    EXPECT_EQ(line, "ok");
}

TEST(NetConnectionHosts, PeerAndLocalHost)
{
    Pair pair;
    std::string host;
    unsigned short port = 0;
    pair.server->GetPeerHost(&host, port);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_NE(port, 0);
    // Without an argument the question is about the connected peer; with one it is about the given
    // name or address, which may also be an IPv4 address mapped into IPv6.
    EXPECT_TRUE(pair.server->IsLocalHost());

    EXPECT_TRUE(pair.client.IsLocalHost("127.0.0.1"));
    EXPECT_TRUE(pair.client.IsLocalHost("::ffff:127.0.0.1"));
    EXPECT_TRUE(pair.client.IsLocalHost("localhost"));
    // This address belongs to a block reserved for documentation, so no real machine should have
    // it.
    EXPECT_FALSE(pair.client.IsLocalHost("192.0.2.200"));

    std::vector<std::string> addresses;
    pair.client.GetLocalHostAddresses(&addresses);
    ASSERT_FALSE(addresses.empty());
    // The list gives IPv4 addresses in their mapped IPv6 form, with loopback first.
    EXPECT_EQ(addresses.front(), "::ffff:127.0.0.1");

    // Without a peer there is nothing to compare, and the answer is false and not an exception.
    CNetConnection unaccepted;
    EXPECT_FALSE(unaccepted.IsLocalHost());
    EXPECT_EQ(pair.client.GetStatus(), 8);
}

TEST(NetConnectionHosts, LocalHostNameAndAddress)
{
    CNetConnection connection;
    std::string name;
    connection.GetLocalHostName(&name);
    EXPECT_FALSE(name.empty());
    std::string address;
    // The name found above is the input here, so the two calls must run in this order.
    connection.GetHostAddr(&name, &address);
    EXPECT_FALSE(address.empty());
}

}  // namespace
