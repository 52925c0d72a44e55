// test-labels: tsan
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/log/logfile.h"
#include "foundation/net/sslconnection.h"
#include "foundation/platform/mutex.h"
#include "foundation/net/connectionlistener.h"
#include "support/cullerprocess.h"

namespace {

constexpr char kGreeting[] = "Hello Test";
constexpr char kAnswer[] = "Welcome to Test";
constexpr char kWelcome[] = "Welcome to Test\n2.5\n";
// A loopback address other than 127.0.0.1: only a port bound on every
// address answers there.
constexpr char kOtherLoopback[] = "127.0.0.3";

// Keeps every handed-over client; makes no session.
class RecordingListener : public ConnectionListener {
public:
    RecordingListener(RecordingListener** ref, CMutex* mutex, CPipe<std::exception*>* pipe, unsigned short first,
                      unsigned short last, bool stopAfterFirst = false)
        : ConnectionListener(reinterpret_cast<ConnectionListener**>(ref), mutex, pipe, first, last, false,
                             stopAfterFirst, kGreeting, kAnswer, 2, 5)
    {
    }
    CThread* ProcessConnection(std::vector<CThread*>*, CMutex*, CSSLConnection* connection) override
    {
        delete connection;
        ++handed;
        return nullptr;
    }
    static inline std::atomic<int> handed{0};
};

class ListenerTest : public ::testing::Test {
protected:
    // The listener's log, with its connection lines.
    ListenerTest()
    {
        mLog.OpenLogFile(CFileSpec(mLogPath, false), 0);
        mLog.mDetailMask = kLogConnections;
    }
    std::string LogText() const { return ReadBytes(mLogPath); }
    void Start(unsigned short first = 0, unsigned short last = 0, bool stopAfterFirst = false, CLogFile* log = nullptr)
    {
        RecordingListener::handed = 0;
        {
            CMutexLocker lock(mMutex);
            new RecordingListener(&mListener, &mMutex, &mExceptions, first, last, stopAfterFirst);
            mPort = mListener->GetPort();
            mListener->SetLog(log ? log : &mLog);
            mListener->Start();
        }
    }
    // Starts on a port below the range the system takes ports from by itself
    // (binding port 0, connecting): no socket of another program gets its
    // number on another address unasked (a connection there, even one ended
    // a minute ago, keeps the port from being bound on every address). From
    // a random place of those 1000, so that tests run at once rarely meet.
    void StartOnAPortTheSystemGivesNoOne(CLogFile* log = nullptr)
    {
        constexpr long kPorts = 1000;
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        long low = 0;
        if (!(range >> low) || low < 1024 + kPorts) {
            Start(0, 0, false, log);
            return;
        }
        const long first = low - kPorts + static_cast<long>(std::random_device{}() % (kPorts / 2));
        Start(static_cast<unsigned short>(first), static_cast<unsigned short>(low - 1), false, log);
    }
    void SetAcceptRemoteConnections(bool remote)
    {
        CMutexLocker lock(mMutex);
        mListener->SetAcceptRemoteConnections(remote);
    }
    // Whether the listener welcomes a client that greets it at host.
    bool WelcomesAt(const std::string& host)
    {
        try {
            return GreetServer(mPort, "Hello Test\n", host) == kWelcome;
        } catch (...) {
            return false;
        }
    }
    bool Running()
    {
        CMutexLocker lock(mMutex);
        return mListener != nullptr;
    }
    void Abort()
    {
        CMutexLocker lock(mMutex);
        if (mListener)
            mListener->Abort();
    }
    // What the listener reported before it ended, in words.
    std::string ListenerFailure()
    {
        std::string text;
        std::exception* e = nullptr;
        while (mExceptions.TimedGet(&e, 0)) {
            if (auto* levels = dynamic_cast<HierarchicalException*>(e)) {
                for (const HierarchicalException::Level& level : levels->Levels())
                    text += "[class " + std::to_string(level.classCode) + " what " + std::to_string(level.what) +
                            " when " + std::to_string(level.when) + " err " + std::to_string(level.err) + "]";
            } else {
                text += e->what();
            }
            delete e;
        }
        return text.empty() ? "nothing reported" : text;
    }
    // Greets the listener until it welcomes (a connection refused while it
    // binds again is tried again) or until it has ended.
    bool GreetUntilWelcomedOrEnded(double seconds)
    {
        return WaitFor(
            [&] {
                try {
                    return GreetServer(mPort, "Hello Test\n") == kWelcome;
                } catch (...) {
                    return !Running();
                }
            },
            seconds);
    }
    void TearDown() override
    {
        Abort();
        EXPECT_TRUE(WaitFor([&] { return !Running(); }, 30));
        std::exception* e = nullptr;
        while (mExceptions.TimedGet(&e, 0))
            delete e;
    }

    // The listener's log; a test may open it elsewhere. It outlives the
    // listener.
    ScratchFolder mFolder;
    const std::string mLogPath = mFolder / "listener.log";
    CLogFile mLog;
    CMutex mMutex;
    RecordingListener* mListener = nullptr;
    CPipe<std::exception*> mExceptions{-1};
    unsigned short mPort = 0;
};

TEST_F(ListenerTest, BadClientsNeverStopTheListener)
{
    Start();
    ASSERT_NE(mPort, 0);
    {
        CNetConnection silentThenGone;
        silentThenGone.ResolveRemoteHost("127.0.0.1", mPort);
        silentThenGone.Connect(10);
    }
    EXPECT_EQ(GreetServer(mPort, std::string(5000, 'x') + "\n"), "");
    EXPECT_EQ(GreetServer(mPort, "Hello Test extra\n"), "");
    EXPECT_EQ(GreetServer(mPort, "Hello Test  \r\n"), kWelcome);
    EXPECT_TRUE(WaitFor([] { return RecordingListener::handed == 1; }, 30));
    EXPECT_TRUE(Running());
    EXPECT_EQ(mExceptions.Count(), 0);
}

// The listen queue is as long as the system allows, so a burst of clients
// waits in it instead of being dropped (and retried a second later).
TEST_F(ListenerTest, ListenQueueIsTheSystemMaximum)
{
    std::ifstream limitFile("/proc/sys/net/core/somaxconn");
    long systemMaximum = 0;
    if (!(limitFile >> systemMaximum))
        GTEST_SKIP() << "no /proc/sys/net/core/somaxconn";
    Start();
    // For a listening socket, ss gives the queue's length as its Send-Q.
    const std::string command = "ss -ltnH 'sport = :" + std::to_string(mPort) + "' 2>/dev/null";
    FILE* ss = popen(command.c_str(), "r");
    ASSERT_NE(ss, nullptr);
    char line[512] = {};
    const bool read = fgets(line, sizeof line, ss) != nullptr;
    pclose(ss);
    if (!read)
        GTEST_SKIP() << "ss is not available";
    std::istringstream fields(line);
    std::string state;
    long received = -1, queue = -1;
    fields >> state >> received >> queue;
    EXPECT_EQ(state, "LISTEN") << line;
    EXPECT_EQ(queue, systemMaximum) << line;
}

TEST_F(ListenerTest, AbortWakesTheWaitAndEndsWithoutReporting)
{
    Start();
    EXPECT_EQ(GreetServer(mPort, "Hello Test\n"), kWelcome);
    Abort();
    ASSERT_TRUE(WaitFor([&] { return !Running(); }, 30));
    EXPECT_EQ(mExceptions.Count(), 0);
    // A stop is no failure: the log says nothing of one.
    const std::string log = LogText();
    EXPECT_NE(log.find("waiting connection on port " + std::to_string(mPort)), std::string::npos) << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
    EXPECT_EQ(log.find("###"), std::string::npos) << log;
    CNetConnection late;
    late.ResolveRemoteHost("127.0.0.1", mPort);
    EXPECT_ANY_THROW(late.Connect(10));
}

TEST_F(ListenerTest, RemoteSwitchRebindsTheSamePortWhileWaiting)
{
    StartOnAPortTheSystemGivesNoOne();
    for (bool remote : {true, false, true}) {
        SCOPED_TRACE(remote);
        SetAcceptRemoteConnections(remote);
        // The port answers on every address once the listener thread has
        // bound them all, and only on 127.0.0.1 once it is back there.
        EXPECT_TRUE(WaitFor([&] { return WelcomesAt(kOtherLoopback) == remote || !Running(); }, 30));
        // The re-bound port answers as before (connections in between are
        // refused).
        EXPECT_TRUE(GreetUntilWelcomedOrEnded(30));
        ASSERT_TRUE(Running()) << "the listener ended: " << ListenerFailure();
        CMutexLocker lock(mMutex);
        EXPECT_EQ(mListener->GetPort(), mPort);
    }
    EXPECT_TRUE(Running());
    EXPECT_EQ(mExceptions.Count(), 0);
    EXPECT_EQ(LogText().find("error"), std::string::npos) << LogText();
}

// The listening socket of this process bound to port; -1 when none is.
int ListeningSocketOf(unsigned short port)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            continue;
        const unsigned short bound =
            address.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
            : address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                            : 0;
        if (bound == port)
            return fd;
    }
    return -1;
}

// The wait failing for another reason than a stop (here its socket shut
// down under it) ends the listener, and the log says so in words.
TEST_F(ListenerTest, AWaitThatFailsIsLoggedInWords)
{
    Start();
    const int listening = ListeningSocketOf(mPort);
    ASSERT_GE(listening, 0);
    ASSERT_EQ(shutdown(listening, SHUT_RDWR), 0) << errno;
    ASSERT_TRUE(WaitFor([&] { return !Running(); }, 30));
    const std::string log = LogText();
    const std::string line = "the listener of port " + std::to_string(mPort) + " stopped: waiting for a connection failed (";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.compare(at + line.size(), 1, "0"), 0) << "a reason in words: " << log;
    EXPECT_EQ(log.find("NetC"), std::string::npos) << log;
}

// A socket of another program on another address of this machine, using
// the listener's port number: bound there, or connected from there as that
// program's outgoing connections are.
class PortHolder {
public:
    PortHolder(unsigned short port, bool connected)
    {
        mSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in own = Loopback(0x7f000002, port);
        mHolds = mSocket >= 0 && bind(mSocket, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0;
        if (!mHolds || !connected)
            return;
        mPeer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer = Loopback(0x7f000001, 0);
        socklen_t length = sizeof peer;
        mHolds = mPeer >= 0 && bind(mPeer, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
                 listen(mPeer, 1) == 0 && getsockname(mPeer, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                 connect(mSocket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    }
    ~PortHolder() { Release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool Holds() const { return mHolds; }
    // Lets the port go at once: a connection is reset, so the system keeps
    // nothing of it.
    void Release()
    {
        if (mSocket >= 0) {
            const linger reset{1, 0};
            setsockopt(mSocket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(mSocket);
        }
        if (mPeer >= 0)
            close(mPeer);
        mSocket = mPeer = -1;
    }

private:
    static sockaddr_in Loopback(uint32_t address, unsigned short port)
    {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(port);
        result.sin_addr.s_addr = htonl(address);
        return result;
    }

    int mSocket = -1;
    int mPeer = -1;
    bool mHolds = false;
};

// Remote access is switched on while another socket of this machine uses the
// port's number on another address, so the port cannot be bound on every
// address: the listener stays on 127.0.0.1, serving this machine's clients,
// for as long as that lasts (here longer than it tries to bind a port that
// it has lost altogether), says why in its log, and binds every address
// once the port is let go; it reports nothing.
TEST_F(ListenerTest, RemoteSwitchKeepsServingWhileThePortIsTakenOnAnotherAddress)
{
    struct Case {
        const char* holder;
        bool connected;
        double heldSeconds;
    };
    const Case cases[] = {
        {"bound a moment", false, 1},
        {"connected longer than a lost port is tried", true, kRebindTries * kRebindPauseSeconds + 2},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        const std::string logPath = mFolder / ("listener" + std::to_string(run++) + ".log");
        mLog.OpenLogFile(CFileSpec(logPath, false), 0);
        StartOnAPortTheSystemGivesNoOne(&mLog);
        const auto logSays = [&](const std::string& words) {
            return ReadBytes(logPath).find(words) != std::string::npos;
        };
        {
            PortHolder holder(mPort, c.connected);
            ASSERT_TRUE(holder.Holds()) << errno;
            SetAcceptRemoteConnections(true);
            EXPECT_TRUE(WaitFor([&] { return logSays("cannot be bound on every address yet") || !Running(); }, 30))
                << ReadBytes(logPath);
            const auto heldUntil = std::chrono::steady_clock::now() + std::chrono::duration<double>(c.heldSeconds);
            while (std::chrono::steady_clock::now() < heldUntil && Running()) {
                // (One may be refused in the moment the port is tried again.)
                ASSERT_TRUE(WaitFor([&] { return WelcomesAt("127.0.0.1"); }, 5))
                    << "clients of this machine were turned away";
                EXPECT_FALSE(WelcomesAt(kOtherLoopback)) << "bound on every address while the port is held";
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            ASSERT_TRUE(Running()) << "the listener ended: " << ListenerFailure();
        }
        EXPECT_TRUE(WaitFor([&] { return WelcomesAt(kOtherLoopback) || !Running(); }, 30));
        ASSERT_TRUE(Running()) << "the listener ended: " << ListenerFailure();
        EXPECT_TRUE(logSays("bound on every address now")) << ReadBytes(logPath);
        EXPECT_TRUE(WelcomesAt("127.0.0.1"));
        {
            CMutexLocker lock(mMutex);
            EXPECT_EQ(mListener->GetPort(), mPort);
        }
        EXPECT_EQ(mExceptions.Count(), 0);
        Abort();
        ASSERT_TRUE(WaitFor([&] { return !Running(); }, 30));
    }
}

TEST_F(ListenerTest, StopAfterFirstClosesThePortAtTheFirstClient)
{
    Start(0, 0, true);
    EXPECT_EQ(GreetServer(mPort, "Hello Test\n"), kWelcome);
    ASSERT_TRUE(WaitFor([&] { return !Running(); }, 30));
    CNetConnection second;
    second.ResolveRemoteHost("127.0.0.1", mPort);
    EXPECT_ANY_THROW(second.Connect(10));
    EXPECT_EQ(mExceptions.Count(), 0);
}

TEST_F(ListenerTest, TakesTheFirstFreePortOfItsRange)
{
    CNetConnection holder;
    const unsigned short taken = holder.SetServerPort(false, 0, 0, 1);
    if (taken > 65530)
        GTEST_SKIP() << "no room above the port taken";
    Start(taken, taken + 5);
    EXPECT_GT(mPort, taken);
    EXPECT_LE(mPort, taken + 5);
    EXPECT_EQ(GreetServer(mPort, "Hello Test\n"), kWelcome);

    RecordingListener* none = nullptr;
    CMutex mutex;
    EXPECT_ANY_THROW(new RecordingListener(&none, &mutex, &mExceptions, taken, taken));
    EXPECT_EQ(none, nullptr);
}

}  // namespace
