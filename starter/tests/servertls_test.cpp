// The TLS the servers accept, asked by `openssl s_client` itself: a real
// warden and the culler it launched on 127.0.0.1, each reached through a
// bridge of the test's that speaks the plain start of the protocol
// (greeting, StartTLS) and then hands the raw connection to s_client.
// TLS 1.1 and the plain-RSA suite AES128-SHA are refused; TLS 1.2 with
// ECDHE and TLS 1.3 are taken.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "indexer/wimbrelprotocol.h"
#include "starter/starterprotocol.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

// Bounds one wait for data, not a whole exchange: each poll starts the time afresh, so a slow but
// steady transfer may last longer.
constexpr int kIOLimitMilliseconds = 30000;

// The address keeps port 0, so bind takes a free port and getsockname reads back which one. The
// caller owns the returned descriptor.
int ListenOnLoopback(unsigned short* port)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Listening starts before any thread calls accept, so a client that connects early waits in
    // the backlog instead of being refused.
    listen(listener, 1);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return listener;
}

int ConnectToLoopback(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Also true when the peer hung up, as poll reports that unasked; the recv that follows tells data
// from an end. False after the time limit.
bool WaitReadable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, kIOLimitMilliseconds) == 1;
}

// One line (its end dropped); empty when the peer went.
std::string ReadLine(int fd)
{
    std::string line;
    char c = 0;
    // Takes one byte at a time so that nothing past the newline is consumed; those bytes belong to
    // the body read next.
    while (WaitReadable(fd) && recv(fd, &c, 1, 0) == 1 && c != '\n')
        line += c;
    return line;
}

void SendAll(int fd, const std::string& bytes)
{
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and end the
    // whole test process.
    [[maybe_unused]] const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Speaks the plain start of a server's protocol, then relays bytes both
// ways between one client (s_client) and the server until either side goes.
class StartTLSBridge {
public:
    StartTLSBridge(unsigned short serverPort, std::string greeting) : mListener(ListenOnLoopback(&mPort))
    {
        // The thread gets its own copy of the greeting, since the constructor's argument may be
        // gone before a client connects.
        mThread = std::thread([this, serverPort, greeting] { Serve(serverPort, greeting); });
    }
    ~StartTLSBridge()
    {
        // Wakes an accept that no client ever reached; otherwise the join below would wait
        // forever. With a client being served, the join waits until the relay ends.
        shutdown(mListener, SHUT_RDWR);
        close(mListener);
        mThread.join();
    }
    unsigned short Port() const { return mPort; }
    // The server's answer to StartTLS (its XML body).
    std::string StartingTLS() const { return mStartingTLS; }

private:
    void Serve(unsigned short serverPort, const std::string& greeting)
    {
        const int client = accept(mListener, nullptr, nullptr);
        if (client < 0)
            return;
        const int server = ConnectToLoopback(serverPort);
        if (server >= 0) {
            // The protocol's plain part goes in step: both answer lines must be read off before
            // StartTLS is sent, or they would be taken for the header of its reply.
            SendAll(server, greeting + "\n");
            ReadLine(server);  // answer
            ReadLine(server);  // version
            const std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><") +
                                     StarterProtocol::startTLS + "/>";
            SendAll(server, "xml " + std::to_string(body.size()) + "\n" + body);
            const std::string header = ReadLine(server);
            // A header "xml 57" gives "57" from its fifth character on, so 57 body bytes are read.
            // A header of four characters or fewer, such as the empty one after a time-out, gives
            // 0 and skips the body.
            const size_t length = header.size() > 4 ? std::stoul(header.substr(4)) : 0;
            std::string reply(length, '\0');
            size_t at = 0;
            // One recv may bring only part of the body, so this repeats until length bytes are in,
            // and never asks for more.
            while (at < length && WaitReadable(server)) {
                const ssize_t got = recv(server, reply.data() + at, length - at, 0);
                if (got <= 0)
                    break;
                at += static_cast<size_t>(got);
            }
            mStartingTLS = reply;
            // Whatever s_client sent since accept has waited unread in its socket, so its first
            // handshake message reaches the server only now, after StartTLS was answered.
            Relay(client, server);
            close(server);
        }
        close(client);
    }
    // Returns at the first end, error or idle time-out on either side and leaves closing both
    // sockets to Serve.
    static void Relay(int a, int b)
    {
        char buffer[4096];
        for (;;) {
            pollfd entries[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(entries, 2, kIOLimitMilliseconds) <= 0)
                return;
            for (int i = 0; i < 2; ++i) {
                if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t got = recv(entries[i].fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    return;
                // With i 0 the bytes from a go to b; with i 1 those from b go to a.
                SendAll(entries[1 - i].fd, std::string(buffer, static_cast<size_t>(got)));
            }
        }
    }

    // Must stay declared before mListener: members are initialized in this order, and
    // ListenOnLoopback stores the port here while mListener is initialized. The other way round,
    // the 0 would overwrite it.
    unsigned short mPort = 0;
    int mListener;
    std::string mStartingTLS;
    std::thread mThread;
};

struct SClientRun {
    int exitCode = -1;
    std::string output;
};

// openssl s_client through a bridge, with the given options; stdin empty.
SClientRun RunSClient(unsigned short serverPort, const std::string& greeting, const std::string& options,
                      const std::string& scratch)
{
    StartTLSBridge bridge(serverPort, greeting);
    const std::string out = scratch + "/s_client.out";
    // The empty stdin makes s_client quit once the handshake is done instead of waiting for input;
    // its error text joins the output for the checks.
    const std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(bridge.Port()) + " " +
                                options + " </dev/null >'" + out + "' 2>&1";
    SClientRun run;
    const int status = std::system(command.c_str());
    // system returns a wait status, not an exit code; a run ended by a signal counts as -1, which
    // no case takes for success.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = ReadText(out);
    return run;
}

class ServerTLSTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StarterSettings settings;
        StarterSettings::Source docs;
        docs.mID = 1;
        docs.mName = "Docs";
        docs.mPath = mHome.Root() / "Docs.wbindex";
        docs.mRunInBackground = true;
        settings.mSources = {docs};
        settings.mHighestSrcID = 1;
        WriteUsers(mHome, settings);
        mWardenPort = mWarden.StartListening({});
        ASSERT_NE(mWardenPort, 0) << mWarden.Errors();
    }
    void TearDown() override
    {
        // The indexer is a process of its own, so it is ended separately after the warden.
        mWarden.Kill();
        KillIndexerOf(mHome.Root() / "Docs.wbindex");
    }
    // The port of the index the warden launched at its start; 0 when none.
    unsigned short CullerPort()
    {
        unsigned short port = 0;
        // Reads the settings anew on each try, since the port appears there only some time after
        // the warden has started.
        WaitFor(
            [&] {
                const StarterSettings now = mHome.Settings();
                if (!now.mSources.empty())
                    port = static_cast<unsigned short>(now.mSources.front().mPort);
                return port != 0;
            },
            kWardenStartLimit);
        return port;
    }
    // Every case against the server at port.
    void CheckServer(const char* name, unsigned short port, const std::string& greeting)
    {
        // SECLEVEL=0 lifts the client's own bar on old versions and suites, so that a refusal
        // comes from the server.
        struct Case {
            const char* options;
            bool taken;
            const char* shows;
        } cases[] = {
            {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, ""},
            {"-tls1_2 -cipher AES128-SHA@SECLEVEL=0", false, ""},
            {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true, "ECDHE-RSA-AES128-GCM-SHA256"},
            {"-tls1_3", true, "TLSv1.3"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.options);
            const SClientRun run = RunSClient(port, greeting, c.options, mHome.Root().Path());
            if (c.taken) {
                EXPECT_EQ(run.exitCode, 0) << run.output;
                EXPECT_NE(run.output.find(c.shows), std::string::npos) << run.output;
                EXPECT_EQ(run.output.find("Cipher is (NONE)"), std::string::npos) << run.output;
            } else {
                EXPECT_NE(run.exitCode, 0) << run.output;
                // A server sends its certificate only after accepting the version and suite, so
                // one in the output would mean the offer was taken.
                EXPECT_EQ(run.output.find("BEGIN CERTIFICATE"), std::string::npos)
                    << "no handshake completed: " << run.output;
            }
        }
    }

    // Declared before mWarden, which is built from it and so must be destroyed first.
    WardenHome mHome;
    WardenProcess mWarden{mHome};
    unsigned short mWardenPort = 0;
};

}  // namespace

TEST_F(ServerTLSTest, TheStarterTakesOnlyTLS12ForwardSecretSuitesAndTLS13)
{
    CheckServer("warden", mWardenPort, StarterProtocol::greating);
}

TEST_F(ServerTLSTest, TheIndexServerTakesOnlyTLS12ForwardSecretSuitesAndTLS13)
{
    const unsigned short port = CullerPort();
    ASSERT_NE(port, 0) << mHome.Log();
    CheckServer("culler", port, WimbrelProtocol::greating);
}
