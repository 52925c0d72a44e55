// Clients of a running culler over the index-server protocol.

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/net/xmlhelper.h"
#include "foundation/settings/startersettings.h"
#include "foundation/tests/support/flood_test_support.h"
#include "indexer/wimbrellistener.h"
#include "indexer/wimbrelprotocol.h"
#include "support/cullerprocess.h"
#include "support/protocolclient.h"
#include "support/runningculler.h"

namespace {

using namespace WimbrelProtocol;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Name(mxml_node_t* node) { return node && mxmlGetElement(node) ? mxmlGetElement(node) : ""; }

// What one request being received may cost the server at most: its body, a
// bzip2 decompressor ("about 4 MB", xmlhelper.h) and its tree limit. Bad
// clients below send one such request at a time; twice this leaves room for
// the allocator keeping freed memory.
constexpr uint64_t kDecompressorBytes = 4ull * 1024 * 1024;
constexpr uint64_t kRequestCost =
    kXMLServerRequestLimits.maxBodySize + kDecompressorBytes + kXMLServerRequestLimits.maxTreeSize;
constexpr long long kBadInputMemoryAllowance = static_cast<long long>(2 * kRequestCost);

// Memory beyond what the culler itself keeps: AddressSanitizer holds freed
// blocks back before reusing them, in a quarantine of 256 MB plus 1 MB per
// thread by default (the sessions, and a few threads of the culler's own).
#ifdef WIMBREL_TEST_ASAN
constexpr long long kSanitizerHeld = (256ll + kDefaultMaxClientSessions + 16) * 1024 * 1024;
#else
constexpr long long kSanitizerHeld = 0;
#endif

// Checks the growth of the culler's peak memory against an allowance; under
// ThreadSanitizer, whose shadow memory grows with every allocation, only the
// figures are recorded.
void ExpectPeakGrowthWithin(long long before, long long after, long long allowance)
{
    ::testing::Test::RecordProperty("PeakResidentBefore", std::to_string(before));
    ::testing::Test::RecordProperty("PeakResidentAfter", std::to_string(after));
#ifndef WIMBREL_TEST_TSAN
    EXPECT_LE(after - before, allowance + kSanitizerHeld) << "before " << before << ", after " << after;
#else
    (void)allowance;
#endif
}

// A bzip2 stream whose text is a query root followed by `spaces` spaces: a
// small body that expands far past any request limit.
std::string BZip2Bomb(uint64_t spaces)
{
    bz_stream stream{};
    EXPECT_EQ(BZ2_bzCompressInit(&stream, 9, 0, 0), BZ_OK);
    std::string compressed;
    char buffer[64 * 1024];
    auto pump = [&](const char* data, size_t size, int action) {
        stream.next_in = const_cast<char*>(data);
        stream.avail_in = static_cast<unsigned>(size);
        int result = BZ_OK;
        do {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            result = BZ2_bzCompress(&stream, action);
            compressed.append(buffer, sizeof buffer - stream.avail_out);
        } while (action == BZ_FINISH ? result == BZ_FINISH_OK : stream.avail_in > 0);
    };
    const std::string head = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><") + wimbrelQuery + "><" +
                             WimbrelProtocol::ping + ">";
    pump(head.data(), head.size(), BZ_RUN);
    const std::string chunk(1024 * 1024, ' ');
    for (uint64_t left = spaces; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        pump(chunk.data(), n, BZ_RUN);
        left -= n;
    }
    pump(nullptr, 0, BZ_FINISH);
    BZ2_bzCompressEnd(&stream);
    return compressed;
}

// A text within the request's byte limit whose elements are too many for its
// tree limit.
std::string TreeBomb()
{
    const uint64_t elements = kXMLServerRequestLimits.maxTreeSize / kXMLTreeBytesPerTag + 1;
    std::string text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><") + wimbrelQuery + ">";
    for (uint64_t i = 0; i < elements; ++i)
        text += "<a/>";
    text += std::string("</") + wimbrelQuery + ">";
    return text;
}

class SessionTest : public RunningCullerTest {};

TEST_F(SessionTest, IndexInfoPingAndLoginWithTheLocalKey)
{
    IndexerParams params = mCuller.DefaultParams();
    params.sourceID = 9;
    params.localLoginKey = "local-key";
    Start(params);
    ProtocolClient client;
    ASSERT_TRUE(client.Open(mResult.queryPort));

    ReplyTree first(client.Query(Element(getIndexInfo, 11)));
    ASSERT_EQ(Name(first.node), wimbrelQueryResult);
    EXPECT_EQ(Int(first.node, tag), 11);
    EXPECT_EQ(Int(first.node, infoID), 9);
    EXPECT_EQ(Text(first.node, infoPathType), "posix");
    EXPECT_EQ(Int(first.node, infoLoginType), 3);
    const std::string key = Text(first.node, infoChallengeKey);
    EXPECT_FALSE(key.empty());
    ReplyTree second(client.Query(Element(getIndexInfo, 12)));
    EXPECT_EQ(Text(second.node, infoChallengeKey), key);

    // Ping: a document holding only the declaration.
    std::string header;
    ReplyTree ping(client.Query(Element(WimbrelProtocol::ping, 13), &header));
    EXPECT_EQ(Name(ping.node).find(wimbrelQueryResult), std::string::npos);
    EXPECT_EQ(header.compare(0, 4, "xml "), 0);

    // An administration command before Login is refused with its Tag.
    ReplyTree refused(client.Admin(Element(getIndexStatus, 14)));
    ASSERT_EQ(Name(refused.node), wimbrelAdminResult);
    EXPECT_EQ(Int(refused.node, resultTag), 14);
    EXPECT_FALSE(Bool(refused.node, resultSuccess));

    mxml_node_t* login = Element(WimbrelProtocol::login, 15);
    XMLHelper::AddString(login, localLoginKey, std::string("local-key"));
    XMLHelper::AddBool(login, admin, true);
    ReplyTree result(client.Query(login));
    ASSERT_EQ(Name(result.node), wimbrelQueryResult);
    EXPECT_EQ(Int(result.node, tag), 15);
    EXPECT_TRUE(Bool(result.node, logged));
    EXPECT_TRUE(Bool(result.node, admin));
    EXPECT_EQ(Int(result.node, adminMajorVersion), 1);
    EXPECT_EQ(Int(result.node, error), 0);

    // A request whose handling fails (an ID the index never gave) is answered
    // with its Tag and an error, and the session goes on.
    mxml_node_t* unknown = Element(getDocData, 17);
    XMLHelper::AddInt(unknown, WimbrelProtocol::id, 987654);
    ReplyTree failed(client.Query(unknown));
    ASSERT_EQ(Name(failed.node), wimbrelQueryResult);
    EXPECT_NE(XMLHelper::GetElement(failed.node, documentsData), nullptr);
    EXPECT_EQ(Int(failed.node, tag), 17);
    EXPECT_EQ(Int(failed.node, error), errorRequestFailed);
    EXPECT_EQ(XMLHelper::GetElement(failed.node, document), nullptr);
    mxml_node_t* content = Element(getDocContent, 18);
    XMLHelper::AddInt(content, WimbrelProtocol::id, 987654);
    ReplyTree noContent(client.Query(content));
    EXPECT_NE(XMLHelper::GetElement(noContent.node, documentContent), nullptr);
    EXPECT_EQ(Int(noContent.node, tag), 18);
    EXPECT_EQ(Int(noContent.node, error), errorRequestFailed);
    ReplyTree info(client.Query(Element(getIndexInfo, 19)));
    EXPECT_EQ(Int(info.node, tag), 19);

    // Quit gets no answer: the indexer stops and the connection closes.
    client.Send(wimbrelAdmin, Element(quit, 16));
    EXPECT_TRUE(mCuller.WaitForExit());
    std::string line;
    bool closed = false;
    try {
        client.Connection().ReceiveLine(&line, 10, 256);
    } catch (...) {
        closed = true;
    }
    EXPECT_TRUE(closed) << "answered: " << line;
}

// A client that asked the indexer to quit when it disconnects takes it along;
// one that asked and then withdrew, or never asked, does not.
TEST_F(SessionTest, SetQuitOnDisconnectEndsTheIndexerWhenItsClientLeaves)
{
    IndexerParams params = mCuller.DefaultParams();
    params.localLoginKey = "local-key";
    Start(params);
    auto adminClient = [&] {
        auto client = std::make_unique<ProtocolClient>();
        EXPECT_TRUE(client->Open(mResult.queryPort));
        mxml_node_t* login = Element(WimbrelProtocol::login, 1);
        XMLHelper::AddString(login, localLoginKey, std::string("local-key"));
        XMLHelper::AddBool(login, admin, true);
        ReplyTree result(client->Query(login));
        EXPECT_TRUE(Bool(result.node, admin));
        return client;
    };
    auto setQuit = [](ProtocolClient& client, const char* value) {
        mxml_node_t* command = mxmlNewElement(MXML_NO_PARENT, setQuitOnDisconnect);
        mxmlNewOpaque(command, value);
        ReplyTree answer(client.Admin(command));
        EXPECT_TRUE(Bool(answer.node, resultSuccess));
    };

    auto withdrawn = adminClient();
    setQuit(*withdrawn, "true");
    setQuit(*withdrawn, "false");
    withdrawn.reset();
    auto bystander = adminClient();
    bystander.reset();
    CThread::Sleep(1.0);  // their sessions' ends reach the indexer
    auto watcher = adminClient();
    ReplyTree status(watcher->Admin(Element(getIndexStatus, 2)));
    EXPECT_TRUE(Bool(status.node, resultSuccess)) << "the indexer still serves";

    auto owner = adminClient();
    setQuit(*owner, "true");
    owner.reset();
    EXPECT_TRUE(mCuller.WaitForExit(5));
    EXPECT_TRUE(Contains(mCuller.Log(), "asked to quit on disconnect"));
}

TEST_F(SessionTest, LoginErrorsWithUserAccounts)
{
    StarterSettings settings;
    StarterSettings::User alice;
    alice.mUID = 1;
    alice.mName = "alice";
    alice.mPasswordHash = settings.HashPassword("secret");
    settings.mUsers.push_back(alice);
    StarterSettings::Source source;
    source.mID = 3;
    source.mName = "Index";
    source.mPath = mCuller.IndexPath();
    source.mUserUIDs = {1};
    source.mAllowRemoteConnection = true;  // a source shared with its users
    settings.mSources.push_back(source);
    ASSERT_TRUE(settings.WriteStarterSettings(true, false));
    IndexerParams params = mCuller.DefaultParams();
    params.sourceID = 3;
    Start(params);

    ProtocolClient client;
    ASSERT_TRUE(client.Open(mResult.queryPort));
    ReplyTree info(client.Query(Element(getIndexInfo, 1)));
    EXPECT_EQ(Int(info.node, infoLoginType), 2);
    const std::string challenge = Text(info.node, infoChallengeKey);
    const std::string good = StarterSettings::ExpectedResponse(alice.mPasswordHash, challenge);

    struct Case {
        const char* what;
        std::string user;
        std::string hash;
        bool logged;
        int error;
    };
    const Case cases[] = {
        {"nothing given", "", "", false, 3000},
        {"wrong hash", "alice", "AAAA", false, 3001},
        {"unknown user", "bob", good, false, 3001},
        {"right hash", "alice", good, true, 0},
    };
    // Before a Login, a search gets the login error and no documents.
    auto search = [&](int tagValue) {
        mxml_node_t* request = Element(WimbrelProtocol::search, tagValue);
        mxml_node_t* q = XMLHelper::AddElement(request, query);
        XMLHelper::AddString(q, WimbrelProtocol::string, std::string("anything"));
        return client.Query(request);
    };
    {
        ReplyTree refused(search(50));
        EXPECT_EQ(Name(refused.node), wimbrelQueryResult);
        EXPECT_EQ(Int(refused.node, tag), 50);
        EXPECT_EQ(Int(refused.node, error), 3000);
        EXPECT_EQ(XMLHelper::GetElement(refused.node, document), nullptr);
    }
    int tagValue = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mxml_node_t* login = Element(WimbrelProtocol::login, ++tagValue);
        XMLHelper::AddString(login, user, c.user);
        XMLHelper::AddString(login, passwordHash, c.hash);
        ReplyTree result(client.Query(login));
        EXPECT_EQ(Int(result.node, tag), tagValue);
        EXPECT_EQ(Bool(result.node, logged), c.logged);
        EXPECT_FALSE(Bool(result.node, admin));
        EXPECT_EQ(Int(result.node, error), c.error);
    }
    // Logged in: the search passes (this index lists no location: Error 2).
    ReplyTree searched(search(60));
    EXPECT_EQ(Int(searched.node, tag), 60);
    EXPECT_EQ(Int(searched.node, error), 2);
}

TEST_F(SessionTest, CompressionAndBadClients)
{
    Start(mCuller.DefaultParams());
    ProtocolClient client;
    ASSERT_TRUE(client.Open(mResult.queryPort));

    // An unknown method changes nothing and is not answered.
    mxml_node_t* zip = mxmlNewElement(MXML_NO_PARENT, enableCompression);
    XMLHelper::AddString(zip, compressionMethod, std::string("zip"));
    client.Send("", zip);
    std::string header;
    ReplyTree plain(client.Query(Element(getIndexInfo, 1), &header));
    EXPECT_EQ(header.compare(0, 4, "xml "), 0);
    mxml_node_t* bzip2 = mxmlNewElement(MXML_NO_PARENT, enableCompression);
    XMLHelper::AddString(bzip2, compressionMethod, std::string(compressionBZip2));
    client.Send("", bzip2);
    ReplyTree compressed(client.Query(Element(getIndexInfo, 2), &header));
    EXPECT_EQ(header.compare(0, 10, "xml-bzip2 "), 0);
    EXPECT_EQ(Int(compressed.node, tag), 2);

    // Bad clients: a negative length, a frame over the server's limit, a line
    // that is not a frame header, a bzip2 body that expands far past the
    // request limit, a text within the limit whose tree is too large. Each
    // session ends; the server stays, and its memory stays within what one
    // request may cost.
    const long long before = PeakResidentBytes(mCuller.Pid());
    ASSERT_GT(before, 0);
    const std::string bomb = BZip2Bomb(8 * kXMLServerRequestLimits.maxTextSize);
    ASSERT_LT(bomb.size(), 64u * 1024);
    const std::string tree = TreeBomb();
    ASSERT_LT(tree.size(), kXMLServerRequestLimits.maxTextSize);
    // Both are sound: the server refuses them for their size alone.
    {
        std::string text;
        EXPECT_TRUE(XMLHelper::Decompress("xml-bzip2 1", bomb, text, kXMLClientResultLimits));
        EXPECT_GT(text.size(), 8 * kXMLServerRequestLimits.maxTextSize);
        HierarchicalException failure;
        EXPECT_FALSE(CatchHierarchical(
            [&] { XMLHelper::Decompress("xml-bzip2 1", bomb, text, kXMLServerRequestLimits); }, failure));
        EXPECT_TRUE(failure.FindLevel(kClassXML, kXMLWhatTooLarge, 0, 0, nullptr));
        mxml_node_t* loaded = XMLHelper::LoadFromString(tree.c_str());
        EXPECT_NE(loaded, nullptr);
        if (loaded)
            mxmlDelete(loaded);
    }
    struct Bad {
        const char* what;
        std::string bytes;
        bool compressed;
    };
    const Bad cases[] = {
        {"negative length", "xml -1\n", false},
        {"frame over the limit", "xml 999999999\n", false},
        {"not a frame", "GET /\n", false},
        {"bzip2 bomb", "xml-bzip2 " + std::to_string(bomb.size()) + "\n" + bomb, true},
        {"tree bomb", "xml " + std::to_string(tree.size()) + "\n" + tree, false},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.what);
        ProtocolClient other;
        ASSERT_TRUE(other.Open(mResult.queryPort));
        if (bad.compressed) {
            mxml_node_t* method = mxmlNewElement(MXML_NO_PARENT, enableCompression);
            XMLHelper::AddString(method, compressionMethod, std::string(compressionBZip2));
            other.Send("", method);
        }
        other.Connection().SendData(bad.bytes, 30);
        std::string line;
        EXPECT_ANY_THROW(other.Connection().ReceiveLine(&line, 60, 256));
    }
    ProtocolClient good;
    ASSERT_TRUE(good.Open(mResult.queryPort));
    ReplyTree info(good.Query(Element(getIndexInfo, 3)));
    EXPECT_EQ(Int(info.node, tag), 3);
    EXPECT_FALSE(mCuller.Reap());
    const long long after = PeakResidentBytes(mCuller.Pid());
    ExpectPeakGrowthWithin(before, after, kBadInputMemoryAllowance);
}

TEST_F(SessionTest, IdleAndSilentClientsNeverLockOutAGoodOne)
{
    constexpr int kIdleConnections = 200;
    // Room for the idle connections, the good client and the culler's own
    // files (it inherits the limit).
    AllowOpenFiles(2 * kIdleConnections + 256);
    Start(mCuller.DefaultParams());
    const long long before = PeakResidentBytes(mCuller.Pid());
    ASSERT_GT(before, 0);
    // Far more connections than the session limit (64): half never greet,
    // half greet and then stay idle. Each greeting's answer is awaited before
    // the next pair connects: the server has then taken both connections, so
    // the short listen queue never overflows (the kernel would drop the
    // connection and retry a second later).
    std::vector<std::unique_ptr<CNetConnection>> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
        auto connection = std::make_unique<CNetConnection>();
        connection->ResolveRemoteHost("127.0.0.1", mResult.queryPort);
        connection->Connect(30);
        if (i % 2 == 1) {
            connection->SendData(std::string(greating) + "\n", 10);
            std::string welcome, version;
            connection->ReceiveLine(&welcome, 30, 256);
            connection->ReceiveLine(&version, 30, 256);
            ASSERT_EQ(welcome, greatingAnswer) << "connection " << i;
        }
        idle.push_back(std::move(connection));
    }
    ProtocolClient good;
    ASSERT_TRUE(good.Open(mResult.queryPort));
    ReplyTree info(good.Query(Element(getIndexInfo, 7)));
    EXPECT_EQ(Int(info.node, tag), 7);
    EXPECT_FALSE(mCuller.Reap());
    // Idle sessions hold no request: all of them together stay within what
    // one request may cost.
    const long long after = PeakResidentBytes(mCuller.Pid());
    ExpectPeakGrowthWithin(before, after, static_cast<long long>(kRequestCost));

    // Stopping ends the open sessions: the client sees its connection closed.
    mCuller.Terminate();
    ASSERT_TRUE(mCuller.WaitForExit());
    std::string line;
    EXPECT_ANY_THROW(good.Connection().ReceiveLine(&line, 30, 256));
}

// How the connections of a flood behave once connected.
struct FloodClient {
    const char* what;
    std::string bytes;  // sent at once, then nothing more
};

std::vector<FloodClient> CullerFloodClients()
{
    const std::string greeting = std::string(greating) + "\n";
    const std::string wrongLogin = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><") + wimbrelQuery + "><" +
                                   WimbrelProtocol::login + "><" + tag + ">1</" + tag + "><" + localLoginKey +
                                   ">wrong-key</" + localLoginKey + "></" + WimbrelProtocol::login + "></" +
                                   wimbrelQuery + ">";
    return {
        {"silent", ""},
        {"greets and stays idle", greeting},
        {"stops in its greeting", std::string(greating).substr(0, 5)},
        {"stops mid-frame", greeting + "xml 200\n<?xml version"},
        {"logs in with a wrong key", greeting + Frame(wrongLogin)},
        {"a bad greeting", "GET / HTTP/1.0\n"},
    };
}

// Connections past the descriptors the culler may hold wait in the listen
// queue: the listener neither ends nor spins meanwhile, a client is served
// once the flood has gone, and the flood leaves no descriptor or thread
// behind.
TEST_F(SessionTest, AFloodPastTheDescriptorLimitLeavesTheListenerServing)
{
    if (kSanitizerNeedsDescriptors)
        GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own: it ends a process left without";
    IndexerParams params = mCuller.DefaultParams();
    params.localLoginKey = "local-key";
    Start(params);
    const int pid = mCuller.Pid();
    // Settled: the crawler's link and the index's files are open.
    {
        ProtocolClient first;
        ASSERT_TRUE(first.Open(mResult.queryPort));
        ReplyTree info(first.Query(Element(getIndexInfo, 1)));
        ASSERT_EQ(Int(info.node, tag), 1);
    }
    ProcessHolding settled;
    ASSERT_TRUE(WaitForSettledHolding(pid, settled));
    constexpr int kRoom = 12;
    ASSERT_TRUE(LimitOpenDescriptors(pid, static_cast<rlim_t>(settled.descriptors + kRoom))) << errno;

    const std::vector<FloodClient> kinds = CullerFloodClients();
    std::vector<HeldConnection> flood(kRoom * 4);
    for (size_t i = 0; i < flood.size(); ++i) {
        ASSERT_TRUE(flood[i].Open(mResult.queryPort)) << "connection " << i;
        flood[i].Send(kinds[i % kinds.size()].bytes);
    }
    // The listener has met the limit.
    ASSERT_TRUE(WaitFor([&] { return mCuller.Log().find("Too many open files") != std::string::npos; }, 60))
        << mCuller.Log();
    // Waiting for room costs next to no processor time.
    EXPECT_LT(ProcessorSecondsOver(pid, 2, "ProcessorShareWhileShort"), 0.5)
        << "the culler spins while no descriptor is left";

    for (HeldConnection& connection : flood)
        connection.Close();
    ProtocolClient good;
    bool served = false;
    try {
        if (good.Open(mResult.queryPort)) {
            mxml_node_t* login = Element(WimbrelProtocol::login, 2);
            XMLHelper::AddString(login, localLoginKey, std::string("local-key"));
            ReplyTree result(good.Query(login));
            ReplyTree info(good.Query(Element(getIndexInfo, 3)));
            served = Bool(result.node, logged) && Int(info.node, tag) == 3;
        }
    } catch (...) {
    }
    EXPECT_TRUE(served) << "no client served after the flood:\n" << mCuller.Log();
    EXPECT_FALSE(mCuller.Reap());
    try {
        good.Connection().Disconnect();
    } catch (...) {
    }

    // Every session of the flood and of the good client has ended.
    EXPECT_TRUE(WaitForHoldingBackTo(pid, settled));
    const std::string log = mCuller.Log();
    EXPECT_NE(log.find("takes connections again"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong-key"), std::string::npos);
}

// At the session limit a session is ended for each new connection: one that
// has not logged in goes first, so a flood of connections that never log in
// leaves a logged-in client idle the longest its session; new clients still
// get in.
TEST_F(SessionTest, AFloodPastTheSessionLimitEndsNoSessionThatLoggedIn)
{
    constexpr int kFlood = 2 * kDefaultMaxClientSessions;
    AllowOpenFiles(2 * kFlood + 256);
    IndexerParams params = mCuller.DefaultParams();
    params.localLoginKey = "local-key";
    Start(params);
    ProtocolClient client;
    ASSERT_TRUE(client.Open(mResult.queryPort));
    mxml_node_t* login = Element(WimbrelProtocol::login, 1);
    XMLHelper::AddString(login, localLoginKey, std::string("local-key"));
    ReplyTree result(client.Query(login));
    ASSERT_TRUE(Bool(result.node, logged));
    // Idle from here, longer than any session of the flood.
    CThread::Sleep(0.5);

    // Each greeting's answer is awaited: the server has taken the connection
    // and counted its session before the next one comes.
    std::vector<HeldConnection> flood(kFlood);
    for (int i = 0; i < kFlood; ++i) {
        ASSERT_TRUE(flood[i].Open(mResult.queryPort)) << "connection " << i;
        ASSERT_TRUE(flood[i].Send(std::string(greating) + "\n"));
        std::string welcome;
        ASSERT_TRUE(flood[i].ReadLines(2, &welcome)) << "connection " << i;
    }
    bool answered = false;
    try {
        ReplyTree info(client.Query(Element(getIndexInfo, 2)));
        answered = Int(info.node, tag) == 2;
    } catch (...) {
    }
    EXPECT_TRUE(answered) << "the logged-in session was ended for the flood";
    ProtocolClient late;
    ASSERT_TRUE(late.Open(mResult.queryPort));
    ReplyTree info(late.Query(Element(getIndexInfo, 3)));
    EXPECT_EQ(Int(info.node, tag), 3);
    EXPECT_FALSE(mCuller.Reap());
}

TEST_F(SessionTest, StartTLSWithAndWithoutCertificate)
{
    const std::string certificate = mCuller.Root() / "server.pem";
    const std::string key = mCuller.Root() / "server.key";
    CSSLConnection::CreateSelfSignedCertificate(2048, 1, 30, certificate.c_str(), key.c_str());
    StarterSettings settings;
    settings.mTLSCertificate = certificate;
    settings.mTLSPrivateKey = key;
    ASSERT_TRUE(settings.WriteStarterSettings(true, false));
    Start(mCuller.DefaultParams());

    ProtocolClient client;
    ASSERT_TRUE(client.Open(mResult.queryPort));
    ReplyTree answer(client.Query(Element(getIndexInfo, 1)));
    client.Send("", mxmlNewElement(MXML_NO_PARENT, startTLS));
    ReplyTree starting(client.Receive());
    ASSERT_EQ(Name(starting.node), startingTLS);
    bool ready = false;
    XMLHelper::GetBool(starting.node, nullptr, ready);
    ASSERT_TRUE(ready);
    client.Connection().StartUsingSSL(true, "", 32, false);
    int status = 0;
    EXPECT_TRUE(client.Connection().IsUsingSSL(&status));
    ReplyTree secured(client.Query(Element(getIndexInfo, 2)));
    EXPECT_EQ(Int(secured.node, tag), 2);

    // Without a usable certificate: false, and the session stays plain.
    settings.mTLSCertificate.clear();
    settings.mTLSPrivateKey.clear();
    ASSERT_TRUE(settings.WriteStarterSettings(true, false));
    ASSERT_TRUE(WaitFor([&] { return Contains(mCuller.Log(), "starter settings changed"); }, kStartLimitSeconds));
    ProtocolClient plain;
    ASSERT_TRUE(plain.Open(mResult.queryPort));
    plain.Send("", mxmlNewElement(MXML_NO_PARENT, startTLS));
    ReplyTree refused(plain.Receive());
    ready = true;
    XMLHelper::GetBool(refused.node, nullptr, ready);
    EXPECT_FALSE(ready);
    ReplyTree info(plain.Query(Element(getIndexInfo, 3)));
    EXPECT_EQ(Int(info.node, tag), 3);
}

TEST(Culler, UnusableCertificateStopsWithoutResultFile)
{
    CullerProcess culler;
    StarterSettings settings;
    settings.mTLSCertificate = culler.Root() / "missing.pem";
    settings.mTLSPrivateKey = culler.Root() / "missing.key";
    ASSERT_TRUE(settings.WriteStarterSettings(true, false));
    EXPECT_FALSE(culler.Launch(culler.DefaultParams()).has_value());
    ASSERT_TRUE(culler.WaitForExit());
    const std::string log = culler.Log();
    EXPECT_TRUE(Contains(log, "### SSL/TLS CAN'T BE USED ###"));
    EXPECT_TRUE(Contains(log, "    Certificate: " + settings.mTLSCertificate));
    EXPECT_TRUE(Contains(log, "Stopping Indexer"));
    EXPECT_FALSE(Contains(culler.Config(), "IndexerPID"));
    const auto crawlers = culler.CrawlerPids();
    ASSERT_EQ(crawlers.size(), 1u);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(crawlers[0]); }, kStopLimitSeconds));
}

TEST_F(SessionTest, SharingWithdrawnEndsOpenRemoteSessions)
{
    StarterSettings settings;
    StarterSettings::Source source;
    source.mID = 4;
    source.mName = "Shared";
    source.mPath = mCuller.IndexPath();
    source.mAllowRemoteConnection = true;
    settings.mSources.push_back(source);
    ASSERT_TRUE(settings.WriteStarterSettings(true, false));
    IndexerParams params = mCuller.DefaultParams();
    params.sourceID = 4;
    Start(params);

    // 127.0.0.2 is not an address of this machine's interfaces: a remote peer.
    const int remote = ConnectFromOtherAddress(mResult.queryPort);
    ASSERT_GE(remote, 0);
    char welcome[64] = {};
    ASSERT_GT(recv(remote, welcome, sizeof welcome - 1, 0), 0);
    EXPECT_EQ(std::string(welcome), "Welcome to Wimbrel\n3.0\n");
    ProtocolClient local;
    ASSERT_TRUE(local.Open(mResult.queryPort));

    settings.mSources[0].mAllowRemoteConnection = false;
    ASSERT_TRUE(settings.WriteStarterSettings(true, false));
    // The remote session is closed by the server; the local one goes on.
    EXPECT_TRUE(WaitUntilClosed(remote));
    close(remote);
    ReplyTree info(local.Query(Element(getIndexInfo, 5)));
    EXPECT_EQ(Int(info.node, tag), 5);
    EXPECT_TRUE(Contains(mCuller.Log(), "remote connections off"));
}

}  // namespace
