// The real warden on loopback under hostile and many clients: connection
// caps per peer and in total with slots kept for administrators, idle
// sessions, slowed failed logins, small requests before a login, file names
// that are not UTF-8, settings copies left by a killed writer, and its log.
// Many peers are many loopback source addresses (127.0.0.2, 127.0.0.3, ...).
// test-labels: process

#include <arpa/inet.h>
#include <bzlib.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "foundation/platform/pathcoding.h"
#include "foundation/settings/preferences.h"
#include "foundation/tests/support/flood_test_support.h"
#include "foundation/tests/support/loopbackpeer.h"
#include "starter/starter.h"
#include "starter/starterserver.h"
#include "support/wardenprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string Peer(int n) { return "127.0.0." + std::to_string(n); }

mxml_node_t* RootOf(mxml_node_t* document)
{
    for (mxml_node_t* child = document ? mxmlGetFirstChild(document) : nullptr; child;
         child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_ELEMENT)
            return child;
    return nullptr;
}

std::string NameOf(mxml_node_t* element)
{
    return element && mxmlGetElement(element) ? mxmlGetElement(element) : "";
}

// A client of the starter protocol on a plain socket bound to a chosen
// loopback source address, so that one test can be many peers. Every read
// and write waits at most kPeerTimeout seconds.
constexpr int kPeerTimeout = 60;

class PeerClient {
public:
    PeerClient() = default;
    PeerClient(PeerClient&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    PeerClient& operator=(PeerClient&& other) noexcept
    {
        std::swap(mFd, other.mFd);
        return *this;
    }
    ~PeerClient() { Close(); }

    // Connects from source to 127.0.0.1:port and passes the greeting; false
    // when the starter closes the connection instead.
    bool Open(unsigned short port, const std::string& source)
    {
        Close();
        mFd = ConnectFromLoopback(source, port);
        if (mFd < 0)
            return false;
        timeval limit{kPeerTimeout, 0};
        setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (!SendBytes(std::string(StarterProtocol::greating) + "\n"))
            return false;
        std::string answer;
        for (char c = 0; std::count(answer.begin(), answer.end(), '\n') < 2 && recv(mFd, &c, 1, 0) == 1;)
            answer += c;
        return answer == std::string(StarterProtocol::greatingAnswer) + "\n2.1\n";
    }
    void Close()
    {
        if (mFd >= 0)
            close(mFd);
        mFd = -1;
    }
    bool SendBytes(const std::string& bytes)
    {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = send(mFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Sends the element as one framed document (consumed).
    bool Send(mxml_node_t* element)
    {
        mxml_node_t* document = XMLHelper::NewXML(element);
        std::string text;
        XMLHelper::SaveToString(document, text);
        mxmlDelete(document);
        return SendBytes("xml " + std::to_string(text.size()) + "\n" + text);
    }
    // The next answer as a document (the caller deletes it); null when the
    // connection ended first or the body is not well-formed XML.
    mxml_node_t* Receive(std::string* body = nullptr)
    {
        std::string header;
        for (char c = 0;;) {
            if (recv(mFd, &c, 1, 0) != 1)
                return nullptr;
            if (c == '\n')
                break;
            header += c;
        }
        std::string text(static_cast<size_t>(std::atoll(header.c_str() + header.rfind(' ') + 1)), '\0');
        for (size_t got = 0; got < text.size();) {
            const ssize_t n = recv(mFd, &text[got], text.size() - got, 0);
            if (n <= 0)
                return nullptr;
            got += static_cast<size_t>(n);
        }
        if (body)
            *body = text;
        return XMLHelper::LoadFromString(text.c_str());
    }
    mxml_node_t* Request(mxml_node_t* element) { return Send(element) ? Receive() : nullptr; }
    // GetPublicInfos; the challenge key ("" when no answer came).
    std::string PublicInfos()
    {
        mxml_node_t* answer = Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getPublicInfos));
        std::string key;
        XMLHelper::GetString(answer, StarterProtocol::challengeKey, key);
        mxmlDelete(answer);
        return key;
    }
    // Login with a wire hash; the answer's Error, or -1 when none came.
    int Login(const std::string& user, const std::string& hash, bool admin, const std::string& localKey = "")
    {
        mxml_node_t* login = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::login);
        XMLHelper::AddString(login, StarterProtocol::user, user, true);
        XMLHelper::AddString(login, StarterProtocol::passwordHash, hash, true);
        XMLHelper::AddString(login, StarterProtocol::localLoginKey, localKey, true);
        XMLHelper::AddBool(login, StarterProtocol::admin, admin);
        XMLHelper::AddBool(login, StarterProtocol::forceAdmin, false);
        mxml_node_t* answer = Request(login);
        int error = -1;
        if (NameOf(RootOf(answer)) == StarterProtocol::loginResult)
            XMLHelper::GetInt(answer, StarterProtocol::error, error);
        mxmlDelete(answer);
        return error;
    }
    // An anonymous login (no password); true when accepted.
    bool LoginAnonymously() { return Login("", "", false) == 0; }
    // GetSources answered with a list (not NotLoggedIn).
    bool ListsSources()
    {
        mxml_node_t* answer = Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getSources));
        const bool listed = NameOf(RootOf(answer)) == StarterProtocol::getSourcesResult &&
                            !XMLHelper::GetElement(answer, StarterProtocol::notLoggedIn);
        mxmlDelete(answer);
        return listed;
    }
    // Waits (at most kPeerTimeout) for the starter to close the connection.
    bool ClosedByServer()
    {
        char c = 0;
        const ssize_t n = recv(mFd, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    int Fd() const { return mFd; }

private:
    int mFd = -1;
};

// The wire hash of a password for a challenge key (as the client library forms it).
std::string WireHash(const std::string& password, const std::string& challengeKey)
{
    std::string stored, salted;
    CSSLConnection::CryptographicHash(password + kDefaultPasswordSalt, stored);
    CSSLConnection::CryptographicHash(stored + challengeKey, salted);
    return salted;
}

// Users "admin" and "reader" (warden_test's WriteUsers) and one index open to
// anonymous logins from anywhere.
void WriteOpenSettings(const WardenHome& home)
{
    StarterSettings settings;
    StarterSettings::Source open;
    open.mID = 1;
    open.mName = "Open";
    open.mPath = home.Root() / "Open.wbindex";
    open.mAnonymousLogin = true;
    open.mAllowRemoteConnection = true;
    settings.mSources = {open};
    WriteUsers(home, settings);
}

void SetPreference(const char* key, long long value)
{
    CPreferences preferences(kStarterPreferencesDomain);
    preferences.SetInteger(key, value);
    ASSERT_TRUE(preferences.Synchronize());
}

int Occurrences(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The Result children of a one-command StarterAdmin (Tag first).
std::vector<mxml_node_t*> ResultOf(mxml_node_t* answer)
{
    std::vector<mxml_node_t*> children;
    mxml_node_t* result = XMLHelper::GetElement(answer, StarterProtocol::result);
    for (mxml_node_t* child = result ? mxmlGetFirstChild(result) : nullptr; child; child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_ELEMENT)
            children.push_back(child);
    return children;
}

mxml_node_t* AdminRequest(mxml_node_t* command)
{
    mxml_node_t* admin = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
    mxmlAdd(admin, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, command);
    XMLHelper::AddInt(command, StarterProtocol::commandTag, 1);
    return admin;
}

// Renames the starter through GetStarterSettings and SetStarterSettings;
// true when the second reports success.
template <class Client>
bool Rename(Client& admin, const std::string& name)
{
    mxml_node_t* got = admin.Request(AdminRequest(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getStarterSettings)));
    const std::vector<mxml_node_t*> children = ResultOf(got);
    if (children.size() != 2) {
        mxmlDelete(got);
        return false;
    }
    mxml_node_t* tree = XMLHelper::DuplicateTree(children[1], nullptr);
    mxmlDelete(got);
    XMLHelper::SetString(tree, "Name", name);
    mxml_node_t* set = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::setStarterSettings);
    mxmlAdd(set, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, tree);
    mxml_node_t* done = admin.Request(AdminRequest(set));
    bool success = false;
    const std::vector<mxml_node_t*> result = ResultOf(done);
    if (result.size() == 2)
        XMLHelper::GetBool(result[1], nullptr, success);
    mxmlDelete(done);
    return success;
}

TEST(WardenHostileTest, IdleLoginsLeaveRoomForAnAdministrator)
{
    WardenHome home;
    WriteOpenSettings(home);
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);

    // 256 anonymous logins, held idle, from peers under their own cap.
    constexpr int kPeers = kDefaultMaxConnections / kDefaultMaxConnectionsPerPeer;
    std::vector<PeerClient> idle(kDefaultMaxConnections);
    for (int i = 0; i < kDefaultMaxConnections; ++i) {
        ASSERT_TRUE(idle[i].Open(port, Peer(2 + i % kPeers))) << "connection " << i;
        ASSERT_TRUE(idle[i].LoginAnonymously()) << "login " << i;
    }

    // One more ordinary login takes a slot kept for administrators: closed.
    PeerClient ordinary;
    ASSERT_TRUE(ordinary.Open(port, Peer(100)));
    EXPECT_EQ(ordinary.Login("", "", false), -1);
    EXPECT_TRUE(ordinary.ClosedByServer());
    EXPECT_TRUE(WaitFor([&] { return home.Log().find("kept for administrator logins") != std::string::npos; }, 30))
        << "no log line for the refused login:\n" << home.Log();

    // The administrator logs in and changes a setting.
    PeerClient admin;
    ASSERT_TRUE(admin.Open(port, "127.0.0.1"));
    const std::string key = admin.PublicInfos();
    ASSERT_EQ(key.size(), 12u);
    ASSERT_EQ(admin.Login("admin", WireHash("admin-pw", key), true), 0);
    EXPECT_TRUE(Rename(admin, "Still administered"));
    EXPECT_EQ(home.Settings().mName, "Still administered");

    // The idle logins were kept meanwhile.
    for (int i : {0, kDefaultMaxConnections / 2, kDefaultMaxConnections - 1})
        EXPECT_TRUE(idle[i].ListsSources()) << "connection " << i;
    EXPECT_TRUE(warden.Running());
}

TEST(WardenHostileTest, APeerThatOpensConnectionsIsRefusedBeforeTheOthers)
{
    WardenHome home;
    WriteOpenSettings(home);
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);

    const std::string greedy = Peer(20);
    std::vector<PeerClient> held;
    for (int i = 0; i <= kDefaultMaxConnections; ++i) {
        PeerClient client;
        if (!client.Open(port, greedy))
            break;
        ASSERT_TRUE(client.LoginAnonymously()) << "login " << i;
        held.push_back(std::move(client));
    }
    EXPECT_EQ(held.size(), static_cast<size_t>(kDefaultMaxConnectionsPerPeer));
    EXPECT_TRUE(WaitFor(
        [&] {
            return home.Log().find(std::to_string(kDefaultMaxConnectionsPerPeer) + " client connections open from " +
                                   greedy + "; connection refused") != std::string::npos;
        },
        30))
        << "no log line for the refused peer:\n" << home.Log();

    // A flood of refused clients is not a flood of log lines.
    const Clock::time_point floodStart = Clock::now();
    for (int i = 0; i < 50; ++i) {
        PeerClient refused;
        EXPECT_FALSE(refused.Open(port, greedy)) << "client " << i;
    }
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    EXPECT_LE(Occurrences(home.Log(), "connection refused"), 2 + static_cast<int>(floodSeconds / kRefusalLogInterval));

    // Another peer is served, and so are the greedy peer's open connections.
    PeerClient other;
    ASSERT_TRUE(other.Open(port, Peer(21)));
    EXPECT_TRUE(other.LoginAnonymously());
    EXPECT_TRUE(other.ListsSources());
    EXPECT_TRUE(held.front().ListsSources());
    EXPECT_TRUE(held.back().ListsSources());

    // A peer at its cap with a connection that is not logged in (a failed
    // login logs out): that one makes room for the new one.
    EXPECT_EQ(held.back().Login("", "wrong", false), StarterProtocol::loginErrorRefused);
    PeerClient newer;
    ASSERT_TRUE(newer.Open(port, greedy));
    EXPECT_TRUE(held.back().ClosedByServer());
    EXPECT_TRUE(newer.LoginAnonymously());
}

TEST(WardenHostileTest, IdleLoginsTimeOutWhileRequestsKeepThemOpen)
{
    constexpr int kIdleSeconds = 4;
    WardenHome home;
    WriteOpenSettings(home);
    SetPreference(kIdleTimeoutKey, kIdleSeconds);
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);

    PeerClient busy;
    ASSERT_TRUE(busy.Open(port, Peer(2)));
    ASSERT_TRUE(busy.LoginAnonymously());
    const Clock::time_point busySince = Clock::now();
    PeerClient idle;
    ASSERT_TRUE(idle.Open(port, Peer(3)));
    ASSERT_TRUE(idle.LoginAnonymously());

    // The busy client asks for the sources as a client waiting for progress
    // does; the idle one sends nothing.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<bool> failed{false};
    std::thread asking([&] {
        while (!stop.load()) {
            if (!busy.ListsSources()) {
                failed.store(true);
                return;
            }
            ++answered;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    EXPECT_TRUE(idle.ClosedByServer()) << "the idle login was not closed";
    stop.store(true);
    asking.join();
    EXPECT_FALSE(failed.load()) << "the busy login was closed after " << answered.load() << " answers";
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - busySince).count(), kIdleSeconds);
    EXPECT_TRUE(busy.ListsSources());
    EXPECT_TRUE(WaitFor(
        [&] {
            return home.Log().find("from " + Peer(3) + " closed: no request within " + std::to_string(kIdleSeconds) +
                                   " seconds") != std::string::npos;
        },
        30))
        << home.Log();
}

// Connections past the descriptors the warden may hold wait in the listen
// queue: the listener neither ends nor spins meanwhile, a client is served
// once the flood has gone, and the flood leaves no descriptor or thread
// behind. Each connection of the flood behaves in one of these ways.
TEST(WardenHostileTest, AFloodPastTheDescriptorLimitLeavesTheListenerServing)
{
    if (kSanitizerNeedsDescriptors)
        GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own: it ends a process left without";
    WardenHome home;
    WriteOpenSettings(home);
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);
    const int pid = warden.Pid();
    {
        PeerClient first;
        ASSERT_TRUE(first.Open(port, "127.0.0.1"));
        ASSERT_TRUE(first.LoginAnonymously());
    }
    ProcessHolding settled;
    ASSERT_TRUE(WaitForSettledHolding(pid, settled));
    constexpr int kRoom = 10;
    ASSERT_TRUE(LimitOpenDescriptors(pid, static_cast<rlim_t>(settled.descriptors + kRoom))) << errno;

    const std::string greeting = std::string(StarterProtocol::greating) + "\n";
    const auto request = [](mxml_node_t* element) {
        mxml_node_t* document = XMLHelper::NewXML(element);
        std::string text;
        XMLHelper::SaveToString(document, text);
        mxmlDelete(document);
        return Frame(text);
    };
    mxml_node_t* wrong = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::login);
    XMLHelper::AddString(wrong, StarterProtocol::user, std::string("admin"));
    XMLHelper::AddString(wrong, StarterProtocol::passwordHash, std::string("d3JvbmctaGFzaA=="));
    mxml_node_t* anonymous = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::login);
    // Silent; greets and stays idle; stops in its greeting; stops
    // mid-frame; a wrong password; leaves in the middle of the challenge;
    // logged in, then idle; a bad greeting.
    const std::string kinds[] = {
        "",
        greeting,
        greeting.substr(0, 5),
        greeting + "xml 200\n<?xml version",
        greeting + request(wrong),
        greeting + request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getPublicInfos)),
        greeting + request(anonymous),
        "GET / HTTP/1.0\n",
    };
    std::vector<HeldConnection> flood(kRoom * 4);
    for (size_t i = 0; i < flood.size(); ++i) {
        ASSERT_TRUE(flood[i].Open(port)) << "connection " << i;
        flood[i].Send(kinds[i % std::size(kinds)]);
    }
    ASSERT_TRUE(WaitFor([&] { return home.Log().find("Too many open files") != std::string::npos; }, 60))
        << home.Log();
    EXPECT_LT(ProcessorSecondsOver(pid, 2, "ProcessorShareWhileShort"), 0.5)
        << "the warden spins while no descriptor is left";

    for (HeldConnection& connection : flood)
        connection.Close();
    PeerClient good;
    EXPECT_TRUE(good.Open(port, "127.0.0.1") && good.LoginAnonymously() && good.ListsSources())
        << "no client served after the flood:\n" << home.Log();
    EXPECT_TRUE(warden.Running());
    good.Close();

    EXPECT_TRUE(WaitForHoldingBackTo(pid, settled));
    const std::string log = home.Log();
    EXPECT_NE(log.find("takes connections again"), std::string::npos) << log;
    EXPECT_EQ(log.find("d3JvbmctaGFzaA=="), std::string::npos);
}

// The delay a failed login puts before the next one (the throttle's rule,
// here from its own class), for a limit in milliseconds.
long long DelayAfter(int failures, long long limit) { return LoginThrottle(limit).Delay(failures); }

TEST(WardenHostileTest, FailedLoginsAreSlowedAndLoggedWithoutSecrets)
{
    constexpr long long kLimit = 16;  // milliseconds; the default is kDefaultLoginDelayLimit
    constexpr int kTries = 1000;
    WardenHome home;
    WriteOpenSettings(home);
    SetPreference(kLoginDelayLimitKey, kLimit);
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);

    PeerClient client;
    ASSERT_TRUE(client.Open(port, "127.0.0.1"));
    const std::string key = client.PublicInfos();
    ASSERT_EQ(key.size(), 12u);
    const std::string wrongHash = WireHash("wrong-pw-1234", key);
    std::vector<Clock::time_point> sent(kTries), answered(kTries);
    for (int i = 0; i < kTries; ++i) {
        sent[i] = Clock::now();
        ASSERT_EQ(client.Login("admin", wrongHash, true), StarterProtocol::loginErrorRefused) << "try " << i;
        answered[i] = Clock::now();
    }
    // Try k + 1 starts no sooner than the delay after try k was sent.
    long long total = 0;
    for (int k = 1; k < kTries; ++k) {
        const long long delay = DelayAfter(k, kLimit);
        total += delay;
        EXPECT_GE(MillisecondsBetween(sent[k - 1], answered[k]), static_cast<double>(delay) - 2) << "try " << k + 1;
    }
    EXPECT_GT(DelayAfter(kTries, kLimit), DelayAfter(kFreeLoginFailures + 1, kLimit));
    EXPECT_GE(MillisecondsBetween(sent.front(), answered.back()), static_cast<double>(total) - 2);
    // With the default limit the same tries take a quarter of an hour.
    long long defaultTotal = 0;
    for (int k = 1; k < kTries; ++k)
        defaultTotal += DelayAfter(k, kDefaultLoginDelayLimit);
    EXPECT_GT(defaultTotal, 15 * 60 * 1000);

    // The right password still works.
    EXPECT_EQ(client.Login("admin", WireHash("admin-pw", key), true), 0);

    const std::string log = home.Log();
    EXPECT_EQ(Occurrences(log, "login failed from 127.0.0.1, user \"admin\" (error 3001)"), kTries) << log.substr(0, 2000);
    for (const std::string& secret : {std::string("wrong-pw"), std::string("admin-pw"), wrongHash,
                                      WireHash("admin-pw", key), home.Settings().HashPassword("admin-pw")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(WardenHostileTest, FailedLoginsOfAPeerSlowItsOtherConnections)
{
    WardenHome home;
    WriteUsers(home);  // no anonymous login
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);

    constexpr int kFailures = kFreeLoginFailures + kLoginDelaySteps + 1;
    PeerClient first;
    ASSERT_TRUE(first.Open(port, Peer(30)));
    PeerClient second;
    ASSERT_TRUE(second.Open(port, Peer(30)));
    const std::string key = second.PublicInfos();
    Clock::time_point lastSent;
    for (int i = 0; i < kFailures; ++i) {
        lastSent = Clock::now();
        ASSERT_EQ(first.Login("reader", "not-a-hash", false), StarterProtocol::loginErrorRefused);
    }
    // The other connection's first try waits for the peer's full delay.
    EXPECT_EQ(second.Login("reader", WireHash("reader-pw", key), false), 0);
    EXPECT_GE(MillisecondsBetween(lastSent, Clock::now()),
              static_cast<double>(DelayAfter(kFailures, kDefaultLoginDelayLimit)) - 2);
    EXPECT_EQ(DelayAfter(kFailures, kDefaultLoginDelayLimit), kDefaultLoginDelayLimit);
    EXPECT_EQ(Occurrences(home.Log(), "login failed from " + Peer(30) + ", user \"reader\" (error 3001)"), kFailures);

    // A user name cannot forge log lines.
    PeerClient forger;
    ASSERT_TRUE(forger.Open(port, Peer(31)));
    EXPECT_EQ(forger.Login("x\"\nlogin ok from 1.2.3.4", "bad", false), StarterProtocol::loginErrorRefused);
    EXPECT_TRUE(WaitFor([&] { return home.Log().find("user \"x\\x22\\x0alogin ok") != std::string::npos; }, 30))
        << home.Log();

    // A login that gives nothing guesses nothing; a wrong local login key is a failure.
    PeerClient asking;
    ASSERT_TRUE(asking.Open(port, Peer(32)));
    EXPECT_EQ(asking.Login("", "", false), StarterProtocol::loginErrorNothingGiven);
    EXPECT_EQ(asking.Login("", "", true, "guessed-key"), StarterProtocol::loginErrorNothingGiven);
    const std::string log = home.Log();
    EXPECT_EQ(Occurrences(log, "login failed from " + Peer(32) + ", user \"\" (error 3000)"), 1) << log;
    EXPECT_EQ(log.find("guessed-key"), std::string::npos);
}

// Zeros compressed with bzip2's largest blocks (the most decompressor memory).
std::string ZerosBZip2(size_t count)
{
    const std::string zeros(count, '\0');
    std::string packed(64 * 1024, '\0');
    unsigned int length = static_cast<unsigned int>(packed.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &length, const_cast<char*>(zeros.data()),
                                       static_cast<unsigned int>(zeros.size()), 9, 0, 30),
              BZ_OK);
    packed.resize(length);
    return packed;
}

TEST(WardenHostileTest, RequestsBeforeALoginAreSmallAndBoundMemory)
{
    WardenHome home;
    WriteOpenSettings(home);
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);

    // A request over the limit before a login ends the connection; the same
    // after a login is served.
    mxml_node_t* padded = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getPublicInfos);
    XMLHelper::AddString(padded, "Padding", std::string(2 * kStarterLoginRequestLimits.maxBodySize, 'p'));
    mxml_node_t* paddedCopy = XMLHelper::DuplicateTree(padded, nullptr);
    PeerClient before;
    ASSERT_TRUE(before.Open(port, Peer(2)));
    before.Send(padded);
    EXPECT_TRUE(before.ClosedByServer());
    PeerClient after;
    ASSERT_TRUE(after.Open(port, Peer(2)));
    ASSERT_TRUE(after.LoginAnonymously());
    mxml_node_t* answer = after.Request(paddedCopy);
    EXPECT_EQ(NameOf(RootOf(answer)), StarterProtocol::getPublicInfosResult);
    mxmlDelete(answer);

    // 200 clients without a login announce 4 MB bodies and send what they
    // can of them; 200 more send all but the last bytes of a body within the
    // limit and wait.
    constexpr int kClients = 200;
    constexpr int kPeers = 10;
    constexpr size_t kAnnounced = 4 * 1024 * 1024;
    const std::string chunk(64 * 1024, ' ');
    std::vector<PeerClient> announcing(kClients), withholding(kClients);
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(announcing[i].Open(port, Peer(3 + i % kPeers))) << "client " << i;
        if (announcing[i].SendBytes("xml " + std::to_string(kAnnounced) + "\n"))
            for (size_t sent = 0; sent + chunk.size() < kAnnounced && announcing[i].SendBytes(chunk);)
                sent += chunk.size();
    }
    const size_t withheld = kStarterLoginRequestLimits.maxBodySize - 8;
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(withholding[i].Open(port, Peer(3 + kPeers + i % kPeers))) << "client " << i;
        EXPECT_TRUE(withholding[i].SendBytes("xml " + std::to_string(withheld + 8) + "\n" + std::string(withheld, ' ')));
    }
    // And 100 send bzip2 bodies of a few bytes that unpack to 64 MB of zeros.
    const std::string bomb = ZerosBZip2(64 * 1024 * 1024);
    std::vector<PeerClient> bombing(kClients / 2);
    for (size_t i = 0; i < bombing.size(); ++i) {
        ASSERT_TRUE(bombing[i].Open(port, Peer(3 + 2 * kPeers + static_cast<int>(i) % kPeers))) << "client " << i;
        bombing[i].SendBytes("xml-bzip2 " + std::to_string(bomb.size()) + "\n" + bomb);
    }
    for (size_t i = 0; i < bombing.size(); ++i)
        EXPECT_TRUE(bombing[i].ClosedByServer()) << "bomb " << i;
    StarterClient good;
    ASSERT_TRUE(good.Open(port));
    EXPECT_EQ(good.PublicInfos().size(), 12u);
    EXPECT_EQ(good.Login("admin", "admin-pw", true), 0);

    // Bound: an idle warden's own memory, a few KB per client and the
    // starter's receive budget (kStarterReceiveBudget), at the peak as now.
    // The sanitizers' shadow memory leaves the figures unchecked there.
    [[maybe_unused]] constexpr long long kBound = 64ll * 1024 * 1024;
    const std::string status = ReadText("/proc/" + std::to_string(warden.Pid()) + "/status");
    [[maybe_unused]] long long peak = -1, resident = -1;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 6, "VmHWM:") == 0)
            peak = std::atoll(line.c_str() + 6) * 1024;
        if (line.compare(0, 6, "VmRSS:") == 0)
            resident = std::atoll(line.c_str() + 6) * 1024;
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_GT(resident, 0);
    EXPECT_LT(resident, kBound) << status;
    EXPECT_LT(peak, kBound) << status;
#endif
    for (int i : {0, kClients - 1})
        EXPECT_TRUE(announcing[i].ClosedByServer()) << "client " << i;
    EXPECT_TRUE(warden.Running());
}

// Names made of bytes that are not UTF-8, and one with a character of the
// link form's own range (U+EF80), which must travel escaped.
const std::string kNotUTF8 = "a\xFF\xFE" "b";
const std::string kLinkRange = "c\xEE\xBE\x80" "d";

TEST(WardenHostileTest, NamesThatAreNotUTF8AreListedAndTakenBack)
{
    WardenHome home;
    const std::string keyFile = home.SecretFile("key", "k\n");
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({"-localloginkey", "@" + keyFile});
    ASSERT_NE(port, 0);
    const std::string folder = home.Root() / "names";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const std::string& name : {kNotUTF8, kLinkRange, std::string("plain")})
        WriteBytes(folder + "/" + name, "x");

    StarterClient admin;
    ASSERT_TRUE(admin.Open(port));
    ASSERT_EQ(admin.Login("", "", true, false, "k"), 0);
    auto command = [&](const char* name, std::vector<std::pair<const char*, std::string>> paths) {
        mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, name);
        for (const auto& [child, path] : paths)
            XMLHelper::AddString(element, child, path, true);
        return admin.Request(AdminRequest(element));
    };
    auto success = [](mxml_node_t* answer) {
        bool value = false;
        const std::vector<mxml_node_t*> result = ResultOf(answer);
        const bool found = !result.empty() && XMLHelper::GetBool(result.back(), nullptr, value);
        mxmlDelete(answer);
        return found && value;
    };

    // The listing is well-formed XML (else no document comes back).
    mxml_node_t* listing = command(StarterProtocol::getFolderContents, {{StarterProtocol::path, folder}});
    ASSERT_NE(listing, nullptr);
    std::map<std::string, std::string> listed;  // path -> display name
    mxml_node_t* contents = XMLHelper::GetElement(listing, StarterProtocol::resultFolderContents);
    ASSERT_NE(contents, nullptr);
    for (mxml_node_t* item = mxmlGetFirstChild(contents); item; item = mxmlGetNextSibling(item)) {
        if (mxmlGetType(item) != MXML_ELEMENT)
            continue;
        std::string path, display;
        XMLHelper::GetString(item, StarterProtocol::resultFolderContentsItemPath, path, true);
        XMLHelper::GetString(item, StarterProtocol::resultFolderContentsItemDisplayName, display, true);
        listed[path] = display;
    }
    mxmlDelete(listing);
    ASSERT_EQ(listed.size(), 3u);
    const std::string notUTF8 = PathToLinkText(folder + "/" + kNotUTF8);
    const std::string linkRange = PathToLinkText(folder + "/" + kLinkRange);
    ASSERT_EQ(listed.count(notUTF8), 1u);
    ASSERT_EQ(listed.count(linkRange), 1u);
    EXPECT_EQ(listed.count(folder + "/plain"), 1u);
    EXPECT_NE(linkRange, folder + "/" + kLinkRange);
    EXPECT_EQ(listed[notUTF8], "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");

    // Each command takes the listed path back to the real name.
    mxml_node_t* checked = command(StarterProtocol::checkPath, {{StarterProtocol::path, notUTF8}});
    bool exists = false;
    std::string display;
    XMLHelper::GetBool(checked, StarterProtocol::resultPathExists, exists);
    XMLHelper::GetString(checked, StarterProtocol::resultPathDisplayName, display, true);
    mxmlDelete(checked);
    EXPECT_TRUE(exists);
    EXPECT_EQ(display, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");

    const std::string moved = kNotUTF8 + "\xFE.moved";
    EXPECT_TRUE(success(command(StarterProtocol::movePath, {{StarterProtocol::sourcePath, notUTF8},
                                                            {StarterProtocol::destinationPath,
                                                             PathToLinkText(folder + "/" + moved)}})));
    EXPECT_NE(access((folder + "/" + kNotUTF8).c_str(), F_OK), 0);
    EXPECT_EQ(access((folder + "/" + moved).c_str(), F_OK), 0);
    EXPECT_TRUE(success(command(StarterProtocol::deletePath, {{StarterProtocol::path, PathToLinkText(folder + "/" + moved)}})));
    EXPECT_NE(access((folder + "/" + moved).c_str(), F_OK), 0);
    EXPECT_TRUE(success(command(StarterProtocol::deletePath, {{StarterProtocol::path, linkRange}})));
    EXPECT_NE(access((folder + "/" + kLinkRange).c_str(), F_OK), 0);

    const std::string created = folder + "/" + kNotUTF8 + "/" + kLinkRange;
    EXPECT_TRUE(success(command(StarterProtocol::createFolders, {{StarterProtocol::path, PathToLinkText(created)}})));
    struct stat info {};
    EXPECT_EQ(stat(created.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_TRUE(success(command(StarterProtocol::getFolderContents, {{StarterProtocol::path, PathToLinkText(folder + "/" + kNotUTF8)}})));
    EXPECT_TRUE(warden.Running());
}

// What a write of the settings file names its copy before the copy takes
// the file's place.
std::vector<std::string> SettingsCopies(const WardenHome& home)
{
    const std::filesystem::path settings = home.SettingsPath();
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(settings.parent_path())) {
        const std::string name = entry.path().filename();
        if (name != settings.filename() && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
            copies.push_back(name);
    }
    return copies;
}

TEST(WardenHostileTest, KilledSettingsWritesLeaveNoCopyAfterARestart)
{
    WardenHome home;
    WriteUsers(home);
    const std::string keyFile = home.SecretFile("key", "k\n");
    const std::string settingsName = std::filesystem::path(home.SettingsPath()).filename();
    const std::string folder = std::filesystem::path(home.SettingsPath()).parent_path();
    // Left by writes cut short, and two files the starter does not own.
    for (const std::string& name : {settingsName + ".tmp", settingsName + ".1.tmp", settingsName + ".17.tmp"})
        WriteBytes(folder + "/" + name, ReadText(home.SettingsPath()));
    for (const std::string& name : {std::string("notes.tmp"), settingsName + ".x.tmp"})
        WriteBytes(folder + "/" + name, "mine");

    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        WardenProcess warden(home);
        const unsigned short port = warden.StartListening({"-localloginkey", "@" + keyFile});
        ASSERT_NE(port, 0) << "round " << round;
        ASSERT_TRUE(WaitFor([&] { return home.Settings().mStarterPID == warden.Pid(); }, kWardenStartLimit))
            << "round " << round << ": the starter did not record itself";
        const std::vector<std::string> left = SettingsCopies(home);
        EXPECT_TRUE(left.size() == 2 && std::count(left.begin(), left.end(), "notes.tmp") == 1)
            << "round " << round << ": " << ::testing::PrintToString(left);

        // Settings written as fast as the starter takes them, until it is killed.
        PeerClient admin;
        ASSERT_TRUE(admin.Open(port, "127.0.0.1"));
        mxml_node_t* login = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::login);
        XMLHelper::AddString(login, StarterProtocol::localLoginKey, "k");
        XMLHelper::AddBool(login, StarterProtocol::admin, true);
        mxml_node_t* answer = admin.Request(login);
        int error = -1;
        XMLHelper::GetInt(answer, StarterProtocol::error, error);
        mxmlDelete(answer);
        ASSERT_EQ(error, 0);
        for (int i = 0; i < 10 + round * 7; ++i)
            ASSERT_TRUE(Rename(admin, "Round " + std::to_string(round) + "." + std::to_string(i)));
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            for (int i = 0; writing.load() && Rename(admin, "Killed " + std::to_string(i)); ++i) {
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round + 1)));
        warden.Signal(SIGKILL);
        ASSERT_TRUE(warden.WaitForExit());
        writing.store(false);
        writer.join();
        // The file is whole whenever the writer is cut off.
        EXPECT_FALSE(home.Settings().mUsers.empty()) << "round " << round;
    }
    WardenProcess last(home);
    ASSERT_NE(last.StartListening({}), 0);
    ASSERT_TRUE(WaitFor([&] { return home.Settings().mStarterPID == last.Pid(); }, kWardenStartLimit))
        << "the starter did not record itself";
    const std::vector<std::string> left = SettingsCopies(home);
    EXPECT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
    EXPECT_EQ(ReadText(folder + "/notes.tmp"), "mine");
    EXPECT_EQ(ReadText(folder + "/" + settingsName + ".x.tmp"), "mine");
}

TEST(WardenHostileTest, TheLogIsPrivate)
{
    WardenHome home;
    {
        WardenProcess warden(home);
        ASSERT_EQ(warden.RunToEnd({"-port", "0", "-quit", "-autostart", "0"}), 0);
    }
    struct stat info {};
    ASSERT_EQ(stat(home.LogPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A log an earlier version left readable by others is made private.
    ASSERT_EQ(chmod(home.LogPath().c_str(), 0644), 0);
    {
        WardenProcess warden(home);
        ASSERT_EQ(warden.RunToEnd({"-port", "0", "-quit", "-autostart", "0"}), 0);
    }
    ASSERT_EQ(stat(home.LogPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Occurrences(home.Log(), "Starting Starter"), 2);
}

// Whatever the umask, the starter's folders and files are its user's alone;
// a link in the log's place is neither followed nor changed (nothing is
// logged then), and the starter runs as before.
TEST(WardenHostileTest, TheStartersFilesAreOwnerOnlyAndALinkedLogIsNotFollowed)
{
    WardenHome home;
    {
        const mode_t mask = umask(0);
        WardenProcess warden(home);
        const int status = warden.RunToEnd({"-port", "0", "-quit", "-autostart", "0"});
        umask(mask);
        ASSERT_EQ(status, 0);
    }
    for (const std::string& path : {home.LogPath(), home.SettingsPath(), std::filesystem::path(home.LogPath()).parent_path().string(),
                                    home.Root() / "home/data/Wimbrel Server"}) {
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 077, 0u) << path << " " << std::oct << info.st_mode;
    }

    const std::string victim = home.Root() / "victim.txt";
    WriteBytes(victim, "the user's own text\n");
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    ASSERT_EQ(unlink(home.LogPath().c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), home.LogPath().c_str()), 0);
    WardenProcess warden(home);
    ASSERT_EQ(warden.RunToEnd({"-port", "0", "-quit", "-autostart", "0"}), 0);
    EXPECT_EQ(ReadText(victim), "the user's own text\n");
    struct stat info {};
    ASSERT_EQ(lstat(home.LogPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "the target's mode was changed";
}

// Wrong passwords for "admin", one thread and connection an address, until
// stopped; what the attackers were answered is counted (an answer other than
// a refusal, or a failed connection, before the stop).
class PasswordAttack {
public:
    PasswordAttack(unsigned short port, int attackers, const std::function<std::string(int)>& address)
    {
        for (int i = 0; i < attackers; ++i) {
            mThreads.emplace_back([this, port, i, from = address(i)] {
                PeerClient client;
                if (!client.Open(port, from)) {
                    ++other;
                    return;
                }
                const Registered registered(*this, client.Fd());
                const std::string wrong = WireHash("guess-" + std::to_string(i), client.PublicInfos());
                while (!mStop.load()) {
                    if (client.Login("admin", wrong, true) == StarterProtocol::loginErrorRefused) {
                        ++refused;
                    } else {
                        if (!mStop.load())
                            ++other;
                        return;
                    }
                }
            });
        }
    }
    ~PasswordAttack() { Stop(); }
    // Asks the attackers to stop after their current try, and waits for them.
    void Stop()
    {
        mStop.store(true);
        for (std::thread& thread : mThreads)
            thread.join();
        mThreads.clear();
    }
    void AskToStop() { mStop.store(true); }
    // Stops the attackers at once, those waiting for an answer too: their
    // connections are cut.
    void Cut()
    {
        mStop.store(true);
        {
            std::lock_guard<std::mutex> lock(mOpenMutex);
            for (const int fd : mOpen)
                shutdown(fd, SHUT_RDWR);
        }
        Stop();
    }

    std::atomic<int> refused{0};
    std::atomic<int> other{0};

private:
    // An attacker's connection, listed while it is open.
    struct Registered {
        Registered(PasswordAttack& attack, int fd) : attack(attack), fd(fd)
        {
            std::lock_guard<std::mutex> lock(attack.mOpenMutex);
            attack.mOpen.insert(fd);
        }
        ~Registered()
        {
            std::lock_guard<std::mutex> lock(attack.mOpenMutex);
            attack.mOpen.erase(fd);
        }
        PasswordAttack& attack;
        int fd;
    };

    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
    std::mutex mOpenMutex;
    std::set<int> mOpen;
};

// An attack on one account from many loopback addresses gains one try per
// delay limit; the administrator, from an address it logged in from before,
// logs in while it runs, ahead of the attackers waiting.
TEST(WardenHostileTest, AnAccountIsThrottledWhateverTheAddressesAndItsOwnerStillLogsIn)
{
    constexpr int kAttackers = 64;
    constexpr long long kLimit = 100;  // milliseconds
    WardenHome home;
    WriteUsers(home);
    SetPreference(kLoginDelayLimitKey, kLimit);
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);

    // The administrator has logged in from its address before.
    PeerClient owner;
    ASSERT_TRUE(owner.Open(port, "127.200.0.1"));
    const std::string key = owner.PublicInfos();
    ASSERT_EQ(owner.Login("admin", WireHash("admin-pw", key), false), 0);

    auto address = [](int i) { return "127." + std::to_string(1 + i / 64) + "." + std::to_string(i % 64) + ".7"; };
    const Clock::time_point start = Clock::now();
    PasswordAttack attack(port, kAttackers, address);
    std::atomic<int>& refused = attack.refused;
    // The attack is under way: the account's failures are past the free ones.
    ASSERT_TRUE(WaitFor([&] { return refused.load() > kFreeLoginFailures + kLoginDelaySteps; }, 60));
    const int refusedBefore = refused.load();
    EXPECT_EQ(owner.Login("admin", WireHash("admin-pw", key), true), 0);
    const int refusedMeanwhile = refused.load() - refusedBefore;
    attack.Stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(attack.other.load(), 0);
    // The owner went before the attackers waiting: only those already
    // being checked were answered meanwhile.
    EXPECT_LE(refusedMeanwhile, 3);
    // At most one try per limit on the account, past the free ones and the
    // doubling steps (the last attempts may still be waiting: they are
    // counted when answered).
    const double allowed = kFreeLoginFailures + kLoginDelaySteps + 2 + seconds * 1000 / kLimit;
    RecordProperty("WrongPasswords", std::to_string(refused.load()));
    RecordProperty("Seconds", std::to_string(seconds));
    EXPECT_LE(refused.load(), allowed) << "in " << seconds << " s";
    EXPECT_TRUE(WaitFor([&] { return Occurrences(home.Log(), "user \"admin\" (error 3001)") == refused.load(); }, 30))
        << Occurrences(home.Log(), "user \"admin\" (error 3001)") << " logged, " << refused.load() << " refused";
}

}  // namespace

namespace {

// The file of a home whose name is `name`; "" when there is none.
std::string FindFile(const std::string& root, const std::string& name)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error))
        if (entry.path().filename() == name)
            return entry.path().string();
    return "";
}

}  // namespace

// How long the administrator's right password from an address he used
// before may wait behind an attack. A sanitizer slows the starter and the
// attack alike by several times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kAdministratorLimitSeconds = 30;
#else
constexpr double kAdministratorLimitSeconds = 5;
#endif

// Wrong passwords for the administrator's account from 250 addresses, with
// the delay limit the starter has by default. The administrator gets in at
// once with the local login key, and within seconds with its password from
// an address it logged in from before the starter restarted (kept in a
// private file beside the settings); an address never seen waits in line
// with the attackers. Every wrong password stays slowed and logged.
TEST(WardenHostileTest, TheAdministratorGetsInDuringAnAttackFromManyAddresses)
{
    constexpr int kAttackers = 250;
    constexpr double kNewAddressWatchSeconds = 20;
    const std::string kKey = "administrator-local-key";
    const std::string kRemembered = "127.200.0.1", kNew = "127.201.0.1";
    WardenHome home;
    WriteUsers(home);
    unsigned short port = 0;
    {
        WardenProcess first(home);
        port = first.StartListening({"-localloginkey", kKey});
        ASSERT_NE(port, 0);
        PeerClient admin;
        ASSERT_TRUE(admin.Open(port, kRemembered));
        ASSERT_EQ(admin.Login("admin", WireHash("admin-pw", admin.PublicInfos()), true), 0);
        admin.Close();
        first.Signal(SIGTERM);
        ASSERT_TRUE(first.WaitForExit());
    }
    const std::string kept = FindFile(home.Root().Path(), kLoginAddressesFileName);
    ASSERT_FALSE(kept.empty()) << "the address is kept across the restart";
    struct stat st;
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadText(kept).find("admin-pw"), std::string::npos);

    WardenProcess warden(home);
    port = warden.StartListening({"-localloginkey", kKey});
    ASSERT_NE(port, 0);
    auto address = [](int i) { return "127." + std::to_string(1 + i / 100) + "." + std::to_string(i % 100) + ".9"; };
    const Clock::time_point start = Clock::now();
    PasswordAttack attack(port, kAttackers, address);
    std::atomic<int>& refused = attack.refused;
    // The attack is under way: the account's failures are past the free ones
    // and the delay has reached its limit.
    ASSERT_TRUE(WaitFor([&] { return refused.load() > kFreeLoginFailures + kLoginDelaySteps + 2; }, 120));

    auto timedLogin = [&](const std::string& from, const std::string& password, const std::string& key,
                          int& error) {
        PeerClient client;
        EXPECT_TRUE(client.Open(port, from)) << from;
        const std::string challenge = client.PublicInfos();
        const Clock::time_point asked = Clock::now();
        error = client.Login(key.empty() ? "admin" : "", key.empty() ? WireHash(password, challenge) : "", true, key);
        return std::chrono::duration<double>(Clock::now() - asked).count();
    };
    int error = -1;
    const double withKey = timedLogin("127.0.0.1", "", kKey, error);
    EXPECT_EQ(error, 0) << "the local login key";
    const double remembered = timedLogin(kRemembered, "admin-pw", "", error);
    EXPECT_EQ(error, 0) << "from the remembered address";
    EXPECT_LE(remembered, kAdministratorLimitSeconds);

    // An address never seen waits in line with the attackers' own first
    // tries: watched for a while, then the attack and the starter end.
    std::atomic<double> newAddress{-1};
    std::thread fresh([&] {
        int got = -1;
        const double seconds = timedLogin(kNew, "admin-pw", "", got);
        if (got == 0)
            newAddress.store(seconds);
    });
    const bool inTime = WaitFor([&] { return newAddress.load() >= 0; }, kNewAddressWatchSeconds);
    const int refusedDuringAttack = refused.load();
    const double attackSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string log = home.Log();
    attack.AskToStop();
    warden.Kill();
    fresh.join();
    attack.Stop();

    RecordProperty("LocalKeySeconds", std::to_string(withKey));
    RecordProperty("RememberedAddressSeconds", std::to_string(remembered));
    const std::string newTime = inTime ? std::to_string(newAddress.load()) + " s"
                                       : "not within " + std::to_string(static_cast<int>(kNewAddressWatchSeconds)) + " s";
    RecordProperty("NewAddress", newTime);
    RecordProperty("WrongPasswords", std::to_string(refusedDuringAttack));
    RecordProperty("AttackSeconds", std::to_string(attackSeconds));
    std::cout << "administrator: local key " << withKey << " s, remembered address " << remembered
              << " s, new address " << newTime << "; " << refusedDuringAttack << " wrong passwords in " << attackSeconds << " s from " << kAttackers
              << " addresses\n";
    EXPECT_EQ(attack.other.load(), 0);
    // Held to the account's turns: past the free ones and the doubling
    // steps, one per delay limit (the last ones may still be being checked).
    const double allowed = kFreeLoginFailures + kLoginDelaySteps + 4 + attackSeconds * 1000 / kDefaultLoginDelayLimit;
    EXPECT_LE(refusedDuringAttack, allowed) << "in " << attackSeconds << " s";
    EXPECT_GE(Occurrences(log, "user \"admin\" (error 3001)"), refusedDuringAttack - 4) << "each logged";
}

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

// Logins from count addresses of 127/8 (address(i)), two at a time so that
// the account's turns never wait; how many were accepted.
int LoginFlood(unsigned short port, int count, const std::function<std::string(int)>& address,
               const std::string& user, const std::string& password)
{
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    constexpr int kThreads = 2;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < count; i += kThreads) {
                PeerClient client;
                if (!client.Open(port, address(i)))
                    continue;
                const std::string challenge = client.PublicInfos();
                if (client.Login(user, user.empty() ? "" : WireHash(password, challenge), false) == 0)
                    ++accepted;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return accepted.load();
}

// The attack of PasswordAttack from 127.0.0.1 in a child process of another
// local user, until it is killed (with this process too). Forked while this
// process runs no other thread.
class OtherUsersAttack {
public:
    OtherUsersAttack(unsigned short port, int connections)
    {
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid != 0)
            return;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent || setgroups(0, nullptr) != 0 || setgid(kOtherGroup) != 0 || setuid(kOtherUser) != 0)
            _exit(2);
        {
            PasswordAttack attack(port, connections, [](int) { return std::string("127.0.0.1"); });
            for (;;)
                pause();
        }
    }
    ~OtherUsersAttack()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    OtherUsersAttack(const OtherUsersAttack&) = delete;
    OtherUsersAttack& operator=(const OtherUsersAttack&) = delete;

private:
    pid_t mPid = -1;
};

// The administrator's login with his password from `from`: seconds to the
// answer, or -1 when none came within guardSeconds (the connection is then
// cut) or it was not a success.
double TimedAdministratorLogin(unsigned short port, const std::string& from, double guardSeconds)
{
    PeerClient client;
    if (!client.Open(port, from))
        return -1;
    const std::string challenge = client.PublicInfos();
    std::atomic<int> error{-2};
    const Clock::time_point asked = Clock::now();
    std::atomic<double> seconds{-1};
    std::thread login([&] {
        error.store(client.Login("admin", WireHash("admin-pw", challenge), true));
        seconds.store(std::chrono::duration<double>(Clock::now() - asked).count());
    });
    const bool answered = WaitFor([&] { return seconds.load() >= 0; }, guardSeconds);
    if (!answered)
        shutdown(client.Fd(), SHUT_RDWR);
    login.join();
    return answered && error.load() == 0 ? seconds.load() : -1;
}

}  // namespace

// A flood of logins (5,000 of another account from as many addresses, then
// 5,000 anonymous ones), then attacks on the administrator's account: 250
// addresses, and 250 connections from 127.0.0.1 of another local user. The
// administrator, from the address he logged in from before, gets in within
// seconds in each case, and again after the starter restarted.
TEST(WardenHostileTest, NoFloodOfLoginsOrOtherUsersAttackKeepsTheAdministratorOut)
{
    constexpr int kFlood = 5000;
    constexpr int kAttackers = 250;
    constexpr double kGuardSeconds = 60;
    const std::string kOwn = "127.0.0.1";
    WardenHome home;
    WriteOpenSettings(home);
    auto warden = std::make_unique<WardenProcess>(home);
    unsigned short port = warden->StartListening({});
    ASSERT_NE(port, 0);
    {
        PeerClient admin;
        ASSERT_TRUE(admin.Open(port, kOwn));
        ASSERT_EQ(admin.Login("admin", WireHash("admin-pw", admin.PublicInfos()), true), 0);
    }
    auto spread = [](int base) {
        return [base](int i) {
            return "127." + std::to_string(base + i / 250) + "." + std::to_string(i % 250 + 1) + ".3";
        };
    };
    const Clock::time_point floodStart = Clock::now();
    EXPECT_EQ(LoginFlood(port, kFlood, spread(100), "reader", "reader-pw"), kFlood);
    const double readerSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    const Clock::time_point anonymousStart = Clock::now();
    EXPECT_EQ(LoginFlood(port, kFlood, spread(150), "", ""), kFlood);
    const double anonymousSeconds = std::chrono::duration<double>(Clock::now() - anonymousStart).count();
    std::cout << kFlood << " logins of reader in " << readerSeconds << " s, " << kFlood << " anonymous ones in "
              << anonymousSeconds << " s\n";

    const std::string refusedLine = "user \"admin\" (error 3001)";
    auto attackUnderWay = [&](int before) {
        return WaitFor([&] { return Occurrences(home.Log(), refusedLine) > before + kFreeLoginFailures + kLoginDelaySteps + 2; },
                       120);
    };
    struct Case {
        const char* name;
        bool otherUser;
    };
    const Case cases[] = {{"250 addresses", false}, {"250 connections of another local user from 127.0.0.1", true}};
    for (const char* round : {"after the flood", "after a restart"}) {
        if (std::string(round) == "after a restart") {
            warden->Signal(SIGTERM);
            ASSERT_TRUE(warden->WaitForExit());
            warden = std::make_unique<WardenProcess>(home);
            port = warden->StartListening({});
            ASSERT_NE(port, 0);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(round) + ", " + c.name);
            if (c.otherUser && getuid() != 0) {
                std::cout << round << ", " << c.name << ": skipped, needs root to act as another user\n";
                continue;
            }
            const int before = Occurrences(home.Log(), refusedLine);
            std::unique_ptr<PasswordAttack> addresses;
            std::unique_ptr<OtherUsersAttack> otherUser;
            if (c.otherUser)
                otherUser = std::make_unique<OtherUsersAttack>(port, kAttackers);
            else
                addresses = std::make_unique<PasswordAttack>(port, kAttackers, [](int i) {
                    return "127." + std::to_string(1 + i / 100) + "." + std::to_string(i % 100) + ".9";
                });
            ASSERT_TRUE(attackUnderWay(before)) << home.Log().substr(0, 3000);
            const double seconds = TimedAdministratorLogin(port, kOwn, kGuardSeconds);
            if (addresses)
                addresses->Cut();
            addresses.reset();
            otherUser.reset();
            RecordProperty(std::string(round) + ", " + c.name, std::to_string(seconds));
            std::cout << "administrator " << round << ", " << c.name << ": "
                      << (seconds < 0 ? "no answer within " + std::to_string(static_cast<int>(kGuardSeconds)) + " s"
                                      : std::to_string(seconds) + " s")
                      << "\n";
            EXPECT_GE(seconds, 0) << "answered";
            EXPECT_LE(seconds, kAdministratorLimitSeconds);
        }
    }
}

namespace {

// A login from `from` that gives up after guardSeconds (its connection is
// then cut): the answer's Error, -1 when none came in time.
int LoginWithin(unsigned short port, const std::string& from, const std::string& user, const std::string& password,
                double guardSeconds)
{
    PeerClient client;
    if (!client.Open(port, from))
        return -1;
    const std::string challenge = client.PublicInfos();
    std::atomic<int> error{-2};
    std::thread login([&] { error.store(client.Login(user, password.empty() ? "" : WireHash(password, challenge), false)); });
    const bool answered = WaitFor([&] { return error.load() != -2; }, guardSeconds);
    if (!answered)
        shutdown(client.Fd(), SHUT_RDWR);
    login.join();
    return answered ? error.load() : -1;
}

// Whether the login addresses file beside the settings names the account
// (in hexadecimal, as the file keeps it) from the address.
bool AddressesFileNames(const WardenHome& home, const std::string& address, const std::string& account)
{
    std::string hex;
    for (const unsigned char c : account) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    const std::string file = FindFile(home.Root().Path(), kLoginAddressesFileName);
    const std::string text = file.empty() ? std::string() : ReadText(file);
    for (size_t at = text.find(address); at != std::string::npos; at = text.find(address, at + 1))
        if (text.compare(at + address.size(), hex.size() + 1, "/" + hex) == 0)
            return true;
    return false;
}

}  // namespace

// An account's login from a new address has that address written to the
// file of login addresses; the write is held (a slow disk). Meanwhile every
// other login goes on: the administrator's, an anonymous one, another new
// address of the same account. Once the write ends, the held login is
// answered and the file names both new addresses.
TEST(WardenHostileTest, ASlowWriteOfTheLoginAddressesHoldsNoOtherLogin)
{
    constexpr double kGuardSeconds = 30;
    WardenHome home;
    WriteOpenSettings(home);
    const std::string gate = home.Root() / "gate";
    ASSERT_EQ(mkdir(gate.c_str(), 0700), 0);
    WriteBytes(gate + "/at", "warden create Wimbrel* +1\n");
    WardenProcess warden(home);
    const unsigned short port = warden.StartListeningHeld(gate);
    ASSERT_NE(port, 0);
    ASSERT_EQ(LoginWithin(port, "127.0.0.1", "admin", "admin-pw", kGuardSeconds), 0);

    WriteBytes(gate + "/armed", "");
    std::atomic<int> held{-2};
    std::thread first([&] { held.store(LoginWithin(port, "127.0.0.7", "reader", "reader-pw", 6 * kGuardSeconds)); });
    const bool holding = WaitFor([&] { return PathExists(gate + "/held") || held.load() != -2; }, kGuardSeconds);
    EXPECT_TRUE(holding && PathExists(gate + "/held")) << "the write of the new address was not held";

    struct Case {
        const char* name;
        const char* from;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"the administrator from his own address", "127.0.0.1", "admin", "admin-pw"},
        {"an anonymous login", "127.0.0.8", "", ""},
        {"the same account from another new address", "127.0.0.9", "reader", "reader-pw"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoginWithin(port, c.from, c.user, c.password, kGuardSeconds), 0) << c.name << ", while the write is held";
    WriteBytes(gate + "/release", "");
    first.join();
    EXPECT_EQ(held.load(), 0) << "the login whose write was held";
    EXPECT_TRUE(WaitFor([&] {
        return AddressesFileNames(home, "127.0.0.7", "reader") && AddressesFileNames(home, "127.0.0.9", "reader");
    }, kGuardSeconds)) << "both new addresses are kept";
    warden.Signal(SIGTERM);
    EXPECT_TRUE(warden.WaitForExit());
    EXPECT_TRUE(AddressesFileNames(home, "127.0.0.1", "admin"));
}

// Clients that send a login on an account slowed by failures and go away
// while it waits for its turn, a connection cut on them, leave no turn held:
// the account's owner from his own address, and then a client from a new
// address, get in while their attempts still wait or are checked.
TEST(WardenHostileTest, ClientsGoneWhileTheirLoginsWaitHoldNoTurn)
{
    constexpr int kGone = 8;
    constexpr double kGuardSeconds = 60;
    WardenHome home;
    WriteUsers(home);
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);
    ASSERT_EQ(LoginWithin(port, "127.0.0.1", "reader", "reader-pw", kGuardSeconds), 0);
    // The account's delay at its limit: wrong passwords from many addresses.
    for (int i = 0; i < kFreeLoginFailures + kLoginDelaySteps + 1; ++i)
        ASSERT_EQ(LoginWithin(port, Peer(20 + i), "reader", "wrong", kGuardSeconds), StarterProtocol::loginErrorRefused);
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "connections cut" : "connections closed");
        std::vector<PeerClient> gone(kGone);
        for (int i = 0; i < kGone; ++i) {
            ASSERT_TRUE(gone[i].Open(port, Peer(40 + i + (cut ? kGone : 0))));
            const std::string challenge = gone[i].PublicInfos();
            mxml_node_t* login = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::login);
            XMLHelper::AddString(login, StarterProtocol::user, "reader", true);
            XMLHelper::AddString(login, StarterProtocol::passwordHash, WireHash("guess", challenge), true);
            XMLHelper::AddBool(login, StarterProtocol::admin, false);
            ASSERT_TRUE(gone[i].Send(login));
        }
        for (PeerClient& client : gone) {
            if (cut) {
                linger abort{1, 0};
                setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            client.Close();
        }
        EXPECT_EQ(LoginWithin(port, "127.0.0.1", "reader", "reader-pw", kGuardSeconds), 0) << "the owner";
        EXPECT_EQ(LoginWithin(port, Peer(90 + (cut ? 1 : 0)), "reader", "reader-pw", kGuardSeconds), 0)
            << "a new address";
    }
    // The starter still serves, and ends when asked.
    EXPECT_EQ(LoginWithin(port, "127.0.0.3", "", "", kGuardSeconds), StarterProtocol::loginErrorNothingGiven);
    warden.Signal(SIGTERM);
    EXPECT_TRUE(warden.WaitForExit());
}

// The administrator changes the settings again and again while a flood of
// logins from new addresses is written to the file of login addresses: each
// change is applied and kept, every login is taken, and the file still names
// the administrator's address and the flood's account.
TEST(WardenHostileTest, SettingsChangedDuringAFloodOfLoginsAreKept)
{
    constexpr int kFlood = 400;
    WardenHome home;
    WriteOpenSettings(home);
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);
    PeerClient admin;
    ASSERT_TRUE(admin.Open(port, "127.0.0.1"));
    ASSERT_EQ(admin.Login("admin", WireHash("admin-pw", admin.PublicInfos()), true), 0);
    std::atomic<int> accepted{-1};
    std::thread flood([&] {
        auto address = [](int i) { return "127.60." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
        accepted.store(LoginFlood(port, kFlood, address, "reader", "reader-pw"));
    });
    int renames = 0;
    bool applied = true;
    for (; accepted.load() < 0 && applied; ++renames)
        applied = Rename(admin, "During the flood " + std::to_string(renames));
    flood.join();
    EXPECT_TRUE(applied) << "change " << renames;
    EXPECT_EQ(accepted.load(), kFlood);
    EXPECT_TRUE(Rename(admin, "After the flood"));
    EXPECT_EQ(home.Settings().mName, "After the flood");
    // Each account's latest addresses are kept: some of the flood's.
    EXPECT_TRUE(WaitFor(
        [&] {
            int flooded = 0;
            for (int i = kFlood - 8; i < kFlood; ++i)
                flooded += AddressesFileNames(home, "127.60." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                                              "reader");
            return AddressesFileNames(home, "127.0.0.1", "admin") && flooded > 0;
        },
        30))
        << "the administrator's address and the flood's latest ones";
    admin.Close();
    warden.Signal(SIGTERM);
    ASSERT_TRUE(warden.WaitForExit());
    EXPECT_EQ(warden.ExitCode(), 0);
    EXPECT_EQ(home.Settings().mName, "After the flood");
    std::cout << renames << " changes of the settings during " << kFlood << " logins\n";
}
