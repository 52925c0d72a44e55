// A receiver on a real socket against peers that send bad frames: each
// failure is reported and logged, the receiver goes on serving, and memory
// stays bounded.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/netloopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// bzip2 -9 of 300 MiB of zero bytes (242 bytes).
const unsigned char kBZip2Bomb[] =
    "\x42\x5a\x68\x39\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20"
    "\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f"
    "\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26"
    "\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25"
    "\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20"
    "\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f"
    "\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26"
    "\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25"
    "\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\xa2\x75\x6e\xe7\x01\x2c\x12\x40\x04\xc0\x00\x00\x01\x00"
    "\x08\x20\x00\x30\xcc\x05\x29\xa6\x22\x05\x23\x62\x44\x0a\x47\x8b\xb9\x22\x9c\x28\x48\x2a\xea\x7b"
    "\x87\x80";

// What the receiver made of one connection.
struct Outcome {
    bool document = false;  // a root arrived
    // Copied from the exception with the network failure, if there is one, ahead of the XML level.
    // Empty together with a false document means that the frame arrived whole but held no XML.
    std::vector<HierarchicalException::Level> levels;
};

// Serves one document per connection, one connection after the other, with
// a header time-out of one second; logs every failure.
class Receiver {
public:
    // The thread starts in the body, not in the initialiser list, because the mutex, queue and log
    // are declared after mThread and must exist before Run uses them.
    explicit Receiver(const XMLReceiveLimits& limits = kXMLClientResultLimits) : mLimits(limits)
    {
        mPort = mListener.SetServerPort(false, 0, 0, 5);
        mThread = std::thread([this] { Run(); });
    }

    // The order matters: the flag ends the loop if a connection is being served, and closing the
    // listener ends a pending wait, whose exception makes Run return. The join comes last so that
    // no member is destroyed while the thread still uses it.
    ~Receiver()
    {
        mStopping = true;
        mListener.Disconnect();
        mThread.join();
    }

    unsigned short Port() const { return mPort; }

    // Outcomes come out in the order the connections were served, each handed out once. If none
    // arrives within 60 seconds the test is marked as failed and an empty Outcome is returned,
    // because front() on an empty deque is undefined.
    Outcome Next()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        EXPECT_TRUE(mChanged.wait_for(lock, std::chrono::seconds(60), [this] { return !mOutcomes.empty(); }));
        if (mOutcomes.empty())
            return Outcome{};
        Outcome outcome = mOutcomes.front();
        mOutcomes.pop_front();
        return outcome;
    }

    // Returns a copy, so the caller can inspect it while the thread goes on appending.
    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLog;
    }

private:
    void Run()
    {
        while (!mStopping) {
            std::unique_ptr<CNetConnection> connection;
            try {
                // The pointer takes ownership, and the connection is destroyed at the end of each
                // pass, before the next wait. Peers therefore see their connection close once
                // their document is dealt with.
                connection.reset(mListener.WaitClientConnection());
            } catch (const ContextualException&) {
                return;
            }
            Serve(*connection);
        }
    }

    // Turns whatever one connection brings into exactly one Outcome, so a test can pair each
    // client with one call of Next.
    void Serve(CNetConnection& connection)
    {
        Outcome outcome;
        std::string logLine;
        try {
            mxml_node_t* root = XMLHelper::ReceiveXMLFromConnection(&connection, 1, nullptr, mLimits);
            outcome.document = root != nullptr;
            // The tree belongs to the caller of ReceiveXMLFromConnection; only the fact that a
            // root arrived is kept.
            if (root)
                mxmlDelete(root);
            else
                logLine = "not an XML document\n";
        } catch (const HierarchicalException& e) {
            // A framing, time-out or size failure ends this connection only. The exception stops
            // here and Run goes on to the next peer.
            outcome.levels = e.Levels();
            logLine = FormatHierarchicalException(e, "test receiver");
        }
        std::lock_guard<std::mutex> lock(mMutex);
        // The log line and the outcome are stored under the same lock, so a test that has got an
        // outcome from Next is sure to find its line in Log.
        if (!logLine.empty())
            mLog.push_back(logLine);
        mOutcomes.push_back(outcome);
        mChanged.notify_all();
    }

    // Set before the thread starts and constant from then on, so Serve reads it without the lock.
    const XMLReceiveLimits mLimits;
    CNetConnection mListener;
    unsigned short mPort = 0;
    // Atomic because the destructor writes it while Run reads it, outside the mutex.
    std::atomic<bool> mStopping{false};
    std::thread mThread;
    // Guards mOutcomes and mLog, the two members that both the thread and the test touch while
    // serving goes on.
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Outcome> mOutcomes;
    std::vector<std::string> mLog;
};

std::unique_ptr<CNetConnection> ConnectTo(unsigned short port)
{
    auto connection = std::make_unique<CNetConnection>();
    connection->ResolveRemoteHost("127.0.0.1", port);
    connection->Connect(5);
    return connection;
}

// Proves that a receiver is still usable after failures. The document goes out compressed, so
// decompression is covered as well.
void SendGoodDocument(unsigned short port)
{
    auto client = ConnectTo(port);
    mxml_node_t* tree = mxmlNewElement(MXML_NO_PARENT, "Ping");
    XMLHelper::SendXMLToConnection(client.get(), 5, XMLHelper::kBZip2Compression, tree, nullptr);
}

// Expected values for one level of an exception, compared with the received level at the same
// index.
struct Level {
    unsigned long classCode;
    long what;
    long when;
    long err;  // -1: any
};

struct BadInputCase {
    const char* name;
    std::string bytes;
    // False keeps the socket open and silent, so the receiver has to give up by its own time-out
    // instead of noticing a close.
    bool closeAfterSending;
    std::vector<Level> expected;  // empty: no document, no exception
};

void PrintTo(const BadInputCase& c, std::ostream* out)
{
    *out << c.name;
}

// The length in the header counts the compressed bytes, so a 242-byte body starts with "xml-bzip2
// 242". The body isn't examined, which lets the tests frame garbage.
std::string BZip2Frame(const std::string& body)
{
    return "xml-bzip2 " + std::to_string(body.size()) + "\n" + body;
}

// A frame of `body`, compressed.
std::string CompressedFrame(const std::string& body)
{
    // Compress needs somewhere to put a header, but its contents go unused here: BZip2Frame writes
    // the header line.
    char header[kXMLHeaderBufferSize];
    std::string compressed;
    XMLHelper::Compress(XMLHelper::kBZip2Compression, body.data(), static_cast<unsigned int>(body.size()), compressed,
                        header);
    return BZip2Frame(compressed);
}

std::string TruncatedBZip2Body()
{
    const std::string text(50000, 'q');
    char header[kXMLHeaderBufferSize];
    std::string compressed;
    XMLHelper::Compress(XMLHelper::kBZip2Compression, text.data(), static_cast<unsigned int>(text.size()), compressed,
                        header);
    // A bzip2 stream closes with an end marker and a checksum, and ten bytes off the end cut into
    // them. BZip2Frame then states the shortened size, so the frame is complete and only the
    // stream inside is broken.
    return compressed.substr(0, compressed.size() - 10);
}

class XMLFramingBadInput : public ::testing::TestWithParam<BadInputCase> {};

// The inner block keeps the client alive until its outcome has been checked, which the silent
// cases need, and destroys it before the good document is sent over a new connection.
TEST_P(XMLFramingBadInput, ReceiverReportsAndGoesOn)
{
    const BadInputCase& c = GetParam();
    Receiver receiver;
    {
        auto client = ConnectTo(receiver.Port());
        if (!c.bytes.empty())
            client->SendData(c.bytes, 5);
        if (c.closeAfterSending)
            client->Disconnect();
        const Outcome outcome = receiver.Next();
        EXPECT_FALSE(outcome.document);
        // Must stop the test on a mismatch, as the loop below indexes the received levels by the
        // expected count.
        ASSERT_EQ(outcome.levels.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(outcome.levels[i].classCode, c.expected[i].classCode) << i;
            EXPECT_EQ(outcome.levels[i].what, c.expected[i].what) << i;
            EXPECT_EQ(outcome.levels[i].when, c.expected[i].when) << i;
            if (c.expected[i].err >= 0) {
                EXPECT_EQ(outcome.levels[i].err, c.expected[i].err) << i;
            }
        }
    }
    EXPECT_EQ(receiver.Log().size(), 1u) << "each failure is logged";

    SendGoodDocument(receiver.Port());
    EXPECT_TRUE(receiver.Next().document) << "the receiver still serves";
}

// Outer level added when the network fails during a receive; it follows the network level in the
// list. Faults in the frame itself give one level only.
const Level kXMLReceive{kClassXML, kWhatOther, kXMLWhenReceive, 0};

// ShortBodyThenClose promises 100 bytes and sends 12, so the close is reported as a network
// failure. 4000000000 still fits in 32 unsigned bits, while the 23 digits of LengthOverflow exceed
// even 64, yet both must end as too large. HugeComment and HugeAttribute compress 2 MiB of one
// repeated letter, so they are refused for their expanded text and not for the size of the frame.
// Case names hold only letters, as gtest builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Frames, XMLFramingBadInput,
    ::testing::Values(
        BadInputCase{"BadHeader", "HELLO\n", true, {{kClassXML, kXMLWhatBadHeader, kXMLWhenReceive, 0}}},
        BadInputCase{"ZeroLength", "xml 0\n", true, {{kClassXML, kXMLWhatBadLength, kXMLWhenReceive, 0}}},
        BadInputCase{"NegativeLength", "xml -5\n", true, {{kClassXML, kXMLWhatBadLength, kXMLWhenReceive, 0}}},
        BadInputCase{"ShortBodyThenClose", "xml 100\n<a>short</a>", true,
                     {{kClassNet, kNetWhatClosed, kNetWhenReceive, EPIPE}, kXMLReceive}},
        BadInputCase{"CorruptBZip2", BZip2Frame("BZh3 this is not a bzip2 stream"), true,
                     {{kClassXML, kXMLWhatBadCompression, kXMLWhenReceive, 0}}},
        BadInputCase{"TruncatedBZip2", BZip2Frame(TruncatedBZip2Body()), true,
                     {{kClassXML, kXMLWhatBadCompression, kXMLWhenReceive, 0}}},
        BadInputCase{"NotXML", "xml 20\nthis is not xml at a", true, {}},
        BadInputCase{"HugeLength", "xml 4000000000\n", true,
                     {{kClassXML, kXMLWhatTooLarge, kXMLWhenReceive, kXMLTooLargeBody}}},
        BadInputCase{"LengthOverflow", "xml 99999999999999999999999\n", true,
                     {{kClassXML, kXMLWhatTooLarge, kXMLWhenReceive, kXMLTooLargeBody}}},
        BadInputCase{"BZip2Bomb", BZip2Frame(std::string(reinterpret_cast<const char*>(kBZip2Bomb), 242)), true,
                     {{kClassXML, kXMLWhatTooLarge, kXMLWhenReceive, kXMLTooLargeText}}},
        BadInputCase{"HugeComment", CompressedFrame("<a><!--" + std::string(2 << 20, 'c') + "--></a>"), true,
                     {{kClassXML, kXMLWhatTooLarge, kXMLWhenReceive, kXMLTooLargeText}}},
        BadInputCase{"HugeAttribute", CompressedFrame("<a b=\"" + std::string(2 << 20, 'v') + "\"/>"), true,
                     {{kClassXML, kXMLWhatTooLarge, kXMLWhenReceive, kXMLTooLargeText}}},
        BadInputCase{"SilentPeer", "", false, {{kClassNet, kNetWhatTimedOut, kNetWhenReceive, ETIMEDOUT}, kXMLReceive}},
        BadInputCase{"HalfAHeader", "xml 12", false,
                     {{kClassNet, kNetWhatTimedOut, kNetWhenReceive, ETIMEDOUT}, kXMLReceive}}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return std::string(info.param.name); });

TEST(XMLFramingBadInputLimits, HalfABodyIsDroppedWhenTheBodyTimeOutFires)
{
    Receiver receiver;
    auto client = ConnectTo(receiver.Port());
    client->SendData(std::string("xml 100\n<Half>"), 5);
    // Taken after the send, when the receiver may already be timing the body. The measured wait
    // can thus fall slightly short of the time-out, hence the second of slack below.
    const auto start = Clock::now();
    const Outcome outcome = receiver.Next();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(outcome.levels.size(), 2u);
    EXPECT_EQ(outcome.levels[0].classCode, kClassNet);
    EXPECT_EQ(outcome.levels[0].what, kNetWhatTimedOut);
    EXPECT_GE(elapsed, kXMLBodyReadTimeout - 1.0);
    EXPECT_LT(elapsed, kXMLBodyReadTimeout + 5.0);
}

TEST(XMLFramingBadInputLimits, OversizedMessagesAreRefusedWithoutAllocating)
{
    Receiver receiver;
    // No body follows either header, so the refusal has to come from the stated length alone.
    // 67108865 is one byte more than 64 MiB.
    for (const char* header : {"xml 4000000000\n", "xml 67108865\n"}) {
        auto client = ConnectTo(receiver.Port());
        client->SendData(std::string(header), 5);
        const Outcome outcome = receiver.Next();
        ASSERT_EQ(outcome.levels.size(), 1u);
        EXPECT_EQ(outcome.levels[0].what, kXMLWhatTooLarge);
        // The receiver closed the connection.
        char byte;
        unsigned int length = 1;
        // The receiver never sent anything, so the read must end with a close, neither delivering
        // a byte nor running into its five seconds.
        auto failure = NetFailureOf([&] { client->ReceiveData(&byte, length, 5); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->what, kNetWhatClosed);
    }
    for (int i = 0; i < 3; ++i) {
        auto client = ConnectTo(receiver.Port());
        // The length is given explicitly because the data contains zero bytes, at which a C string
        // would end.
        client->SendData(BZip2Frame(std::string(reinterpret_cast<const char*>(kBZip2Bomb), 242)), 5);
        EXPECT_EQ(receiver.Next().levels.at(0).what, kXMLWhatTooLarge);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // ru_maxrss is the peak of the whole process, in KiB on Linux, so the bound is 1 GiB.
    // Sanitizers add memory of their own, which is why their builds skip the check.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss, 1024L * 1024) << "peak resident KiB";
#endif
}

// bzip2 -9 of "<r>", 65,535,999 "<a/>" and "</r>" (250 MiB of text).
std::string TreeBombFrame()
{
    std::ifstream in(WIMBREL_SOURCE_DIR "/foundation/tests/data/xml_tree_bomb.bz2", std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Also catches a file that couldn't be opened, since the stream would then give an empty body.
    EXPECT_EQ(body.size(), 12794u);
    return BZip2Frame(body);
}

// An uncompressed frame, whose stated length is that of the text itself.
std::string PlainFrame(const std::string& text)
{
    return "xml " + std::to_string(text.size()) + "\n" + text;
}

TEST(XMLFramingBadInputLimits, EachReceiverHasItsOwnLimits)
{
    // One text node of 5,242,880 bytes, sent uncompressed. The 200,000 elements below take only
    // 800,013 bytes, yet the server limits refuse them too.
    const std::string bigText = "<Big>" + std::string(5 * 1024 * 1024, 'x') + "</Big>";
    std::string manyElements = "<Many>";
    for (int i = 0; i < 200000; ++i)
        manyElements += "<e/>";
    manyElements += "</Many>";
    struct Case {
        const char* name;
        std::string frame;
        bool takenByServer;
        bool takenByClient;
    };
    const Case cases[] = {
        {"5 MiB of text", PlainFrame(bigText), false, true},
        {"200,000 elements", PlainFrame(manyElements), false, true},
        {"250 MiB of elements in 12 KiB", TreeBombFrame(), false, false},
    };
    // Each set of limits gets one receiver for all three cases, so a refused document must not
    // disturb the next connection. Both end with a good document, which even the stricter server
    // limits accept.
    for (const bool server : {true, false}) {
        Receiver receiver(server ? kXMLServerRequestLimits : kXMLClientResultLimits);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (server ? " to a server" : " to a client"));
            auto client = ConnectTo(receiver.Port());
            // A refusing receiver may close before the whole frame is sent.
            NetFailureOf([&] { client->SendData(c.frame, 30); });
            const Outcome outcome = receiver.Next();
            const bool taken = server ? c.takenByServer : c.takenByClient;
            EXPECT_EQ(outcome.document, taken);
            if (!taken) {
                // A single level shows that the size limit stopped the document, not a network
                // failure caused by the interrupted send.
                ASSERT_EQ(outcome.levels.size(), 1u);
                EXPECT_EQ(outcome.levels[0].what, kXMLWhatTooLarge);
            }
        }
        SendGoodDocument(receiver.Port());
        EXPECT_TRUE(receiver.Next().document);
    }
}

}  // namespace
