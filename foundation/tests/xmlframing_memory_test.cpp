// test-labels: tsan
// Memory of framed-XML receivers under hostile peers: a real server process
// keeps its peak resident memory under a stated bound and still answers a
// good client; messages being received share one budget.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/netloopback.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The test server (tools/xmltestserver.cpp) as a child process.
class TestServer {
public:
    explicit TestServer(const std::vector<std::string>& arguments)
    {
        int input[2];
        int output[2];
        if (pipe(input) != 0 || pipe(output) != 0)
            throw std::runtime_error("pipe");
        mPid = fork();
        if (mPid == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            close(input[1]);
            close(output[0]);
            std::vector<std::string> all{WIMBREL_BINARY_DIR "/bin/xmltestserver"};
            all.insert(all.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (auto& argument : all)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        mInput = input[1];
        FILE* out = fdopen(output[0], "r");
        unsigned port = 0;
        if (!out || std::fscanf(out, "port %u", &port) != 1)
            ADD_FAILURE() << "the test server did not start";
        if (out)
            std::fclose(out);
        mPort = static_cast<unsigned short>(port);
    }

    ~TestServer()
    {
        close(mInput);  // the server ends when its input closes
        int status = 0;
        waitpid(mPid, &status, 0);
    }

    unsigned short Port() const { return mPort; }

    // Peak resident memory so far, in bytes.
    uint64_t PeakResident() const
    {
        std::ifstream status("/proc/" + std::to_string(mPid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stoull(line.substr(6)) * 1024;
        ADD_FAILURE() << "no VmHWM";
        return 0;
    }

private:
    pid_t mPid = -1;
    int mInput = -1;
    unsigned short mPort = 0;
};

std::unique_ptr<CNetConnection> ConnectTo(unsigned short port)
{
    auto connection = std::make_unique<CNetConnection>();
    connection->ResolveRemoteHost("127.0.0.1", port);
    connection->Connect(10);
    return connection;
}

// bzip2 -9 of "<r>", 65,535,999 "<a/>" and "</r>": 250 MiB of text in 12,794 bytes.
std::string TreeBombFrame()
{
    std::ifstream in(WIMBREL_SOURCE_DIR "/foundation/tests/data/xml_tree_bomb.bz2", std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body.size(), 12794u);
    return "xml-bzip2 " + std::to_string(body.size()) + "\n" + body;
}

// The number of elements the server reports for a good message, -2 when no
// answer came.
int AskServer(unsigned short port)
{
    auto client = ConnectTo(port);
    mxml_node_t* tree = mxmlNewElement(MXML_NO_PARENT, "Ping");
    mxmlNewElement(tree, "Pong");
    XMLHelper::SendXMLToConnection(client.get(), 10, XMLHelper::kBZip2Compression, tree, nullptr);
    mxml_node_t* answer = XMLHelper::ReceiveXMLFromConnection(client.get(), 30, nullptr, kXMLServerRequestLimits);
    int elements = -2;
    if (answer) {
        XMLHelper::GetInt(answer, "Elements", elements);
        mxmlDelete(answer);
    }
    return elements;
}

// True when the server cut the connection off without answering.
bool RefusedWithoutAnswer(CNetConnection& client)
{
    char byte;
    unsigned int length = 1;
    auto failure = NetFailureOf([&] { client.ReceiveData(&byte, length, 60); });
    return failure && failure->what == kNetWhatClosed;
}

struct MemoryCase {
    const char* name;
    std::vector<std::string> arguments;
    uint64_t bound;  // peak resident bytes stated for this receiver
};

void PrintTo(const MemoryCase& c, std::ostream* out)
{
    *out << c.name;
}

class XMLFramingMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(XMLFramingMemory, HostilePeersLeaveTheServerBoundedAndServing)
{
    const MemoryCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // Its bound is not measured here, and the small budget runs the same
    // receivers: a full client budget of bombs takes a minute under load.
    if (std::string(c.name) == "ClientLimits")
        GTEST_SKIP() << "ClientLimitsSmallBudget runs the client receivers under ThreadSanitizer";
#endif
    TestServer server(c.arguments);
    ASSERT_NE(server.Port(), 0);
    ASSERT_EQ(AskServer(server.Port()), 2);
    const uint64_t idle = server.PeakResident();

    // Sixteen peers announce 64 MiB bodies, send a little and stall.
    std::vector<std::unique_ptr<CNetConnection>> stalled;
    for (int i = 0; i < 16; ++i) {
        stalled.push_back(ConnectTo(server.Port()));
        NetFailureOf([&] { stalled.back()->SendData("xml 67108864\n<Stalled>" + std::string(4000, 's'), 10); });
    }
    // The 12 KiB frame of 250 MiB of elements, twice at once.
    const std::string bomb = TreeBombFrame();
    std::vector<std::unique_ptr<CNetConnection>> bombers;
    for (int i = 0; i < 2; ++i) {
        bombers.push_back(ConnectTo(server.Port()));
        bombers.back()->SendData(bomb, 10);
    }
    for (auto& bomber : bombers)
        EXPECT_TRUE(RefusedWithoutAnswer(*bomber)) << "the bomb is refused";
    EXPECT_EQ(AskServer(server.Port()), 2) << "a good client is still answered";

    const uint64_t peak = server.PeakResident();
    std::printf("[ memory   ] %s: idle %.1f MiB, peak %.1f MiB (bound %.0f MiB)\n", c.name,
                static_cast<double>(idle) / kMiB, static_cast<double>(peak) / kMiB,
                static_cast<double>(c.bound) / kMiB);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak, c.bound) << "peak resident bytes";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, XMLFramingMemory,
    ::testing::Values(MemoryCase{"ServerLimits", {}, 64 * kMiB},
                      MemoryCase{"ClientLimits", {"--client-limits"}, 640 * kMiB},
                      MemoryCase{"ClientLimitsSmallBudget", {"--client-limits", "--budget-mib", "96"}, 160 * kMiB}),
    [](const ::testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.name); });

// The tree estimate that bounds a message is at least what Mini-XML
// allocates, for every shape of markup.
TEST(XMLTreeEstimate, CoversWhatTheParserAllocates)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "allocation counts differ under sanitizers";
#endif
    const char* const units[] = {
        "<a/>", "<a>x</a>", "x<a/>", "<a>x</a>y", "<a></a>", "<a b=\"\" c=\"\" d=\"\" e=\"\"/>", "<a b='1'>t</a>\n\t",
        "<Path>/home/user/documents/report.txt</Path>", "<!-- c -->", "<![CDATA[x]]>", "<?p?>", "<a>&lt;&amp;</a>",
        "<abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz/>"};
    constexpr int kRepeats = 20000;
    for (const char* unit : units) {
        std::string text = "<r>";
        for (int i = 0; i < kRepeats; ++i)
            text += unit;
        text += "</r>";
        uint64_t estimate = 0;
        bool afterTagStart = false;
        XMLHelper::EstimateTreeSize(text.data(), text.size(), estimate, afterTagStart);
        const size_t before = mallinfo2().uordblks;
        mxml_node_t* tree = mxmlLoadString(nullptr, text.c_str(), MXML_OPAQUE_CALLBACK);
        const size_t allocated = mallinfo2().uordblks - before;
        ASSERT_NE(tree, nullptr) << unit;
        mxmlDelete(tree);
        EXPECT_GE(estimate, allocated) << unit;
        EXPECT_LE(estimate, 4 * allocated) << unit << ": the estimate stays close";
    }
}

// Outcome of one receive on its own thread.
struct Receipt {
    std::thread thread;
    std::atomic<bool> done{false};
    bool document = false;
    int what = 0;  // of an "XMLh" failure
};

void ReceiveOn(CNetConnection* connection, Receipt& receipt)
{
    receipt.thread = std::thread([connection, &receipt] {
        try {
            mxml_node_t* root = XMLHelper::ReceiveXMLFromConnection(connection, 30, nullptr);
            receipt.document = root != nullptr;
            if (root)
                mxmlDelete(root);
        } catch (const HierarchicalException& e) {
            receipt.what = e.Levels().empty() ? -1 : static_cast<int>(e.Levels().front().what);
        }
        receipt.done = true;
    });
}

std::string PlainMessage(size_t size)
{
    const std::string text = "<M>" + std::string(size - 7, 'm') + "</M>";
    return "xml " + std::to_string(text.size()) + "\n" + text;
}

// Bodies being received share the process's budget: a message that could
// never fit is refused at once, one that does not fit beside another waits
// until the other is gone.
TEST(XMLReceiveBudget, MessagesWaitForEachOtherOrAreRefused)
{
    XMLHelper::SetReceiveBudget(4 * kMiB);
    LoopbackPair<> first;
    LoopbackPair<> second;
    LoopbackPair<> third;
    Receipt a, b, c;

    // A announces 3 MiB, sends 2.5 MiB and stalls, holding them.
    ReceiveOn(first.server.get(), a);
    first.client.SendData(PlainMessage(3 * kMiB).substr(0, 5 * kMiB / 2), 10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (XMLHelper::ReceiveBudgetInUse() < 5 * kMiB / 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GE(XMLHelper::ReceiveBudgetInUse(), 5 * kMiB / 2);

    // C announces more than the whole budget: refused at once.
    ReceiveOn(third.server.get(), c);
    NetFailureOf([&] { third.client.SendData(PlainMessage(5 * kMiB), 10); });
    c.thread.join();
    EXPECT_FALSE(c.document);
    EXPECT_EQ(c.what, kXMLWhatTooLarge);

    // B (1.2 MiB of text and its tree) fits the budget, not beside A.
    ReceiveOn(second.server.get(), b);
    second.client.SendData(PlainMessage(6 * kMiB / 5), 10);
    EXPECT_FALSE(b.done) << "B went on although A holds the budget";
    EXPECT_LE(XMLHelper::ReceiveBudgetInUse(), 4 * kMiB);
    first.client.Disconnect();  // A fails and gives its part back
    a.thread.join();
    b.thread.join();
    EXPECT_FALSE(a.document);
    EXPECT_TRUE(b.document) << "B waited, then went on";
    EXPECT_EQ(b.what, 0);
    EXPECT_EQ(XMLHelper::ReceiveBudgetInUse(), 0u) << "all given back";
    XMLHelper::SetReceiveBudget(kXMLDefaultReceiveBudget);
}

}  // namespace
