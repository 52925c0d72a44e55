// Winsock connections and listeners through CNetConnection, on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"
#include "foundation/platform/thread.h"
#include "foundation/tests/support/netloopback.h"

namespace {

// The helper returns void because ASSERT_EQ needs that; a failure leaves only the helper, and the
// calling test goes on. A send that takes fewer bytes than given counts as a failure.
void SendText(CNetConnection& connection, const std::string& text)
{
    ASSERT_EQ(connection.SendData(text.data(), static_cast<unsigned int>(text.size()), 5), text.size());
}

// ReceiveData changes length to the number of bytes that came, so the buffer is cut to that and a
// short receive shows up in the caller's comparison.
std::string Receive(CNetConnection& connection, unsigned int length)
{
    std::string buffer(length, '\0');
    connection.ReceiveData(buffer.data(), length, 5);
    buffer.resize(length);
    return buffer;
}

} // namespace

TEST(WindowsNet, LoopbackEchoBothWays)
{
    LoopbackPair<> pair;
    EXPECT_NE(pair.port, 0);
    SendText(pair.client, "hello over winsock");
    EXPECT_EQ(Receive(*pair.server, 18), "hello over winsock");
    // A block larger than the socket buffers goes out whole.
    std::string big(4 * 1024 * 1024, 'x');
    // A changing letter every 4093 bytes makes lost or swapped blocks visible: offset 0 gets 'a',
    // 4093 gets 'l' (4093 % 26 = 11) and 8186 gets 'w'. The step is no power of two, so the marks
    // drift against buffer boundaries.
    for (std::size_t i = 0; i < big.size(); i += 4093)
        big[i] = static_cast<char>('a' + i % 26);
    // The send needs its own thread: once the socket buffers are full it can only go on while the
    // other end reads.
    std::thread sender([&] { SendText(*pair.server, big); });
    EXPECT_EQ(Receive(pair.client, static_cast<unsigned int>(big.size())), big);
    sender.join();

    std::string host;
    unsigned short port = 0;
    pair.server->GetPeerHost(&host, port);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_NE(port, 0);
}

TEST(WindowsNet, PortRanges)
{
    CNetConnection listener;
    // The range 0 to 0 leaves the choice of port to the system; the return value tells which one
    // it was.
    const unsigned short port = listener.SetServerPort(false, 0, 0, 5);
    EXPECT_NE(port, 0);

    // The port is held exclusively: a second listener cannot have it.
    CNetConnection second;
    auto taken = NetFailureOf([&] { second.SetServerPort(false, port, port, 5); });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->what, kNetWhatRefused);
    EXPECT_EQ(taken->when, kNetWhenConnect);
    // A range goes on to the next free port.
    if (port < 65535) {
        // At 65535 there is no next port, and port + 1 would not fit an unsigned short.
        CNetConnection third;
        unsigned short next = 0;
        auto failure = NetFailureOf([&] { next = third.SetServerPort(false, port, port + 1, 5); });
        // Another program may hold port + 1, so a failure is accepted. A success has to be port +
        // 1, since the first listener still holds port.
        if (!failure) {
            EXPECT_EQ(next, port + 1);
        }
    }

    CNetConnection empty;
    // A range from 5 down to 4 contains no port, and the call has to fail rather than pick one.
    auto reversed = NetFailureOf([&] { empty.SetServerPort(false, 5, 4, 5); });
    ASSERT_TRUE(reversed);
    EXPECT_EQ(reversed->when, kNetWhenConnect);
}

TEST(WindowsNet, ConnectFailures)
{
    unsigned short freePort = 0;
    {
        // The listener lives only in this block; its end gives the port up, leaving a number on
        // which nobody is expected to listen.
        CNetConnection listener;
        freePort = listener.SetServerPort(false, 0, 0, 5);
    }
    CNetConnection client;
    // A numeric address resolves without trouble, so the failure comes from Connect alone.
    client.ResolveRemoteHost("127.0.0.1", freePort);
    auto refused = NetFailureOf([&] { client.Connect(5); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->what, kNetWhatRefused);
    EXPECT_EQ(refused->when, kNetWhenConnect);

    // An empty label: the resolver refuses the name without asking anyone.
    CNetConnection unresolved;
    auto unknown = NetFailureOf([&] { unresolved.ResolveRemoteHost("wimbrel..invalid", 80); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->what, kNetWhatNotAvailable) << unknown->err;
    EXPECT_EQ(unknown->when, kNetWhenResolve);

    CNetConnection nothing;
    // No host was resolved before this Connect. Only the stage of the failure is checked, not its
    // kind.
    auto none = NetFailureOf([&] { nothing.Connect(1); });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->when, kNetWhenConnect);
}

TEST(WindowsNet, ReceiveLineHandsOutALongLineInPieces)
{
    LoopbackPair<> pair;
    SendText(pair.client, "12345678\nrest");
    char buffer[16];
    unsigned int length = 5;
    // length goes in as the room available and comes back as the bytes stored. The line has 9
    // bytes with its newline: room for 5 yields "12345" and false, as the newline is not reached;
    // room for 10 then yields the remaining 4 and true.
    EXPECT_FALSE(pair.server->ReceiveLine(buffer, length, 5));
    EXPECT_EQ(std::string(buffer, length), "12345");
    length = 10;
    EXPECT_TRUE(pair.server->ReceiveLine(buffer, length, 5));
    EXPECT_EQ(std::string(buffer, length), "678\n");
    // The bytes after the line stay for the next receive.
    EXPECT_EQ(pair.server->GetAmountUnread(), 4u);
    EXPECT_EQ(Receive(*pair.server, 4), "rest");
}

TEST(WindowsNet, PeerCloseAndTimeOut)
{
    LoopbackPair<> pair;
    // Nothing has been sent and the connection is open, so only the time limit can end this
    // receive.
    auto timedOut = NetFailureOf([&] {
        char byte;
        unsigned int length = 1;
        pair.server->ReceiveData(&byte, length, 1);
    });
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->what, kNetWhatTimedOut);
    EXPECT_EQ(timedOut->when, kNetWhenReceive);

    SendText(pair.client, "four");
    pair.client.Disconnect();
    char buffer[10];
    unsigned int length = sizeof buffer;
    // Bytes sent before the close are still delivered: 10 are asked for, 4 come, and that is no
    // failure. Only the next receive, with nothing left, reports the close.
    pair.server->ReceiveData(buffer, length, 5);
    EXPECT_EQ(std::string(buffer, length), "four");
    // The last call set length to 4, so the full size has to be put back.
    length = sizeof buffer;
    auto closed = NetFailureOf([&] { pair.server->ReceiveData(buffer, length, 5); });
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->what, kNetWhatClosed);
    EXPECT_EQ(closed->when, kNetWhenReceive);
}

TEST(WindowsNet, CancelWakesABlockedAcceptAndABlockedReceive)
{
    CNetConnection listener;
    listener.SetServerPort(false, 0, 0, 5);
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::optional<NetFailure> acceptFailure;
    std::thread acceptor([&] {
        started = true;
        // The caller owns the connection returned, hence the delete should one arrive after all.
        acceptFailure = NetFailureOf([&] { delete listener.WaitClientConnection(); });
        done = true;
    });
    while (!started.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // started only says that the thread runs; the pause gives it time to enter the accept. That
    // done is still false afterwards shows the call really blocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done.load());
    const CThread* any = reinterpret_cast<const CThread*>(&listener);
    listener.CancelCurrentOperation(any);
    // acceptFailure is a plain variable written by the other thread, so it may be read only after
    // the join.
    acceptor.join();
    ASSERT_TRUE(acceptFailure);
    EXPECT_EQ(acceptFailure->what, kNetWhatAborted) << acceptFailure->err;
    EXPECT_EQ(acceptFailure->when, kNetWhenConnect);

    LoopbackPair<> pair;
    std::optional<NetFailure> receiveFailure;
    // The first thread has been joined, so the flag can be used again without a late write from
    // it.
    started = false;
    std::thread receiver([&] {
        started = true;
        receiveFailure = NetFailureOf([&] {
            char byte;
            unsigned int length = 1;
            // A limit of 0 does not run out during the pause, unlike the 1 in the time-out test,
            // so the receive ends by the cancel and reports an abort.
            pair.server->ReceiveData(&byte, length, 0);
        });
    });
    while (!started.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pair.server->CancelCurrentOperation(any);
    receiver.join();
    ASSERT_TRUE(receiveFailure);
    EXPECT_EQ(receiveFailure->what, kNetWhatAborted);
    EXPECT_EQ(receiveFailure->when, kNetWhenReceive);
}
