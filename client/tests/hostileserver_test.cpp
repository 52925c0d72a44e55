// The client (the driver program, a process of its own) against a hostile
// starter on loopback: a list of 30,000 running indexes makes at most a few
// hundred index sources, each with its connection's thread, and says so in
// a line; a small bzip2 reply that decompresses far past what any server
// sends ends that connection, never the client, and what the client holds
// stays bounded. Each run prints its figures (threads, peak memory).

#include <gtest/gtest.h>
#include <bzlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/tests/support/driverprocess.h"
#include "client/tests/support/scriptedserver.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/process_test_support.h"
#include "starter/starterprotocol.h"

namespace SP = StarterProtocol;

namespace {

constexpr int kListedIndexes = 30000;
// The most index sources one starter's list makes.
constexpr size_t kIndexSourceLimit = 512;
// Threads of the client besides those of its index connections.
constexpr long kOtherThreads = 32;
// Peak memory of the client with either hostile starter (it takes about
// 20 MB alone).
constexpr long kPeakLimitKB = 256 * 1024;

// A port of 127.0.0.1 that takes connections into its queue and never
// answers: each client connection made to it waits on its thread.
class SilentPort {
public:
    SilentPort()
    {
        mSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (mSocket >= 0 && bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(mSocket, 4096) == 0 && getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            mPort = ntohs(address.sin_port);
    }
    ~SilentPort()
    {
        if (mSocket >= 0)
            close(mSocket);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    unsigned short Port() const { return mPort; }

private:
    int mSocket = -1;
    unsigned short mPort = 0;
};

mxml_node_t* PublicInfos()
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::getPublicInfosResult);
    XMLHelper::AddInt(root, SP::starterID, 0x130000);
    XMLHelper::AddInt(root, SP::productType, SP::starterProductType);
    XMLHelper::AddString(root, SP::name, std::string("Hostile"));
    XMLHelper::AddInt(root, SP::loginType, SP::loginTypeUsers);
    XMLHelper::AddString(root, SP::challengeKey, std::string("H0stile"));
    return root;
}

// The bzip2 stream of head, then repeated `times` times, then tail, made
// piece by piece.
std::string BZip2Bomb(const std::string& head, const std::string& repeated, size_t times, const std::string& tail)
{
    bz_stream stream{};
    EXPECT_EQ(BZ2_bzCompressInit(&stream, 9, 0, 0), BZ_OK);
    std::string output;
    char buffer[65536];
    auto feed = [&](const std::string& text, int action) {
        stream.next_in = const_cast<char*>(text.data());
        stream.avail_in = static_cast<unsigned>(text.size());
        for (;;) {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            const int result = BZ2_bzCompress(&stream, action);
            output.append(buffer, sizeof buffer - stream.avail_out);
            if (action == BZ_RUN ? stream.avail_in == 0 : result == BZ_STREAM_END)
                return;
            if (result < 0)
                return;
        }
    };
    feed(head, BZ_RUN);
    std::string block;
    while (block.size() < 1024 * 1024)
        block += repeated;
    const size_t perBlock = block.size() / repeated.size();
    for (size_t done = 0; done < times; done += perBlock)
        feed(times - done >= perBlock ? block : block.substr(0, (times - done) * repeated.size()), BZ_RUN);
    feed(tail, BZ_FINISH);
    BZ2_bzCompressEnd(&stream);
    return output;
}

struct Peak {
    long threads = 0;
    long rssKB = 0;
    size_t children = 0;
};

Peak PeakOf(const DriverRun& run)
{
    Peak peak;
    const size_t at = run.output.find("peak threads=");
    if (at != std::string::npos)
        std::sscanf(run.output.c_str() + at, "peak threads=%ld rss-kb=%ld children=%zu", &peak.threads, &peak.rssKB,
                    &peak.children);
    return peak;
}

}  // namespace

TEST(HostileStarter, ThirtyThousandRunningIndexesMakeAFewHundredSourcesAndALine)
{
    ScratchHome home;
    SilentPort silent;
    ASSERT_NE(silent.Port(), 0);
    const unsigned short indexPort = silent.Port();
    ScriptedServer starter(ScriptedServer::Starter([&](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (name == SP::getPublicInfos) {
            session.Send(PublicInfos());
        } else if (name == SP::login) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::loginResult);
            XMLHelper::AddBool(root, SP::logged, true);
            XMLHelper::AddBool(root, SP::admin, true);
            XMLHelper::AddInt(root, SP::error, 0);
            session.Send(root);
        } else if (name == SP::getSources) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::getSourcesResult);
            for (int id = 1; id <= kListedIndexes; ++id) {
                mxml_node_t* source = mxmlNewElement(root, SP::source);
                XMLHelper::AddInt(source, SP::sourceKind, 1);
                XMLHelper::AddInt(source, SP::sourceID, id);
                XMLHelper::AddString(source, SP::sourceName, "Index " + std::to_string(id));
                XMLHelper::AddInt(source, SP::sourcePort, indexPort);
                XMLHelper::AddBool(source, SP::sourceRunning, true);
            }
            session.Send(root);
        }
    }));
    const DriverRun run = RunDriver(home.Root(), {"--user", "admin", "--password", "pw", "--admin", "--starter",
                                                  "127.0.0.1", std::to_string(starter.Port()), "--until",
                                                  "children=" + std::to_string(kIndexSourceLimit), "--seconds", "90"});
    EXPECT_EQ(run.status, 0) << run.output.substr(run.output.size() > 4000 ? run.output.size() - 4000 : 0);
    const Peak peak = PeakOf(run);
    std::cout << "30,000 listed indexes: peak threads " << peak.threads << ", peak memory " << peak.rssKB / 1024
              << " MB, index sources " << peak.children << "\n";
    EXPECT_EQ(peak.children, kIndexSourceLimit);
    EXPECT_GT(peak.threads, 0);
    EXPECT_LE(peak.threads, static_cast<long>(kIndexSourceLimit) + kOtherThreads);
    EXPECT_GT(peak.rssKB, 0);
    EXPECT_LT(peak.rssKB, kPeakLimitKB);
    EXPECT_NE(run.output.find(std::to_string(kListedIndexes - kIndexSourceLimit) +
                              " indexes listed by 127.0.0.1 port " + std::to_string(starter.Port()) + " refused"),
              std::string::npos)
        << run.output.substr(0, 2000);
}

// Replies of a few hundred kilobytes of bzip2 that decompress to hundreds of
// megabytes: one long text, and many small elements.
TEST(HostileStarter, ABZip2BombEndsTheConnectionNotTheClient)
{
    struct Case {
        const char* name;
        std::string repeated;
        size_t times;
    };
    const std::string head = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><") + SP::getPublicInfosResult +
                             "><" + SP::name + ">";
    const std::string tail = std::string("</") + SP::name + "></" + SP::getPublicInfosResult + ">";
    for (const Case& c : {Case{"one long text", "A", 250u * 1024 * 1024}, Case{"many elements", "<a/>", 4u * 1024 * 1024}}) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        const std::string bomb = BZip2Bomb(head, c.repeated, c.times, tail);
        ASSERT_LT(bomb.size(), 1024u * 1024);
        ScriptedServer starter(ScriptedServer::Starter([&](ScriptedSession& session, mxml_node_t* request) {
            if (RequestName(request) != SP::getPublicInfos)
                return;
            session.Connection()->SendData("xml-bzip2 " + std::to_string(bomb.size()) + "\n", 30);
            session.Connection()->SendData(bomb, 60);
        }));
        const DriverRun run = RunDriver(home.Root(), {"--user", "admin", "--password", "pw", "--starter", "127.0.0.1",
                                                      std::to_string(starter.Port()), "--until", "reason",
                                                      "--seconds", "90"});
        const Peak peak = PeakOf(run);
        std::cout << "bzip2 bomb (" << c.name << ", " << bomb.size() << " bytes): peak memory "
                  << peak.rssKB / 1024 << " MB\n";
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("\nend\n"), std::string::npos) << run.output;
        EXPECT_FALSE(run.Lines({"kind=starter", "conn=0"}).empty()) << run.output;
        EXPECT_TRUE(run.Lines({"logged=1"}).empty()) << run.output;
        EXPECT_GT(peak.rssKB, 0);
        EXPECT_LT(peak.rssKB, kPeakLimitKB);
    }
}
