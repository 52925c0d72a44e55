// test-labels: tsan
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/netloopback.h"
#include "foundation/tests/support/xmltree.h"

namespace {

// A document of `records` similar records.
mxml_node_t* RepetitiveTree(int records)
{
    // Owned by nobody until the caller hands it on; the round-trip and failing-send tests give it,
    // or a copy of it, to SendXMLToConnection.
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, "Results");
    for (int i = 0; i < records; ++i) {
        mxml_node_t* record = XMLHelper::AddElement(root, "Document");
        // The index modulo 50 gives just 50 different paths, so record 50 repeats the path of
        // record 0 and a long document compresses very well.
        XMLHelper::AddString(record, "Path", "/Users/someone/Documents/Reports/report-" + std::to_string(i % 50) + ".txt");
        XMLHelper::AddInt(record, "ID", i);
        XMLHelper::AddDateTime(record, "ModifDate", 1237021507 + i);
        XMLHelper::AddString(record, "Title", std::string("Quarterly report \x01 with a control character"), true);
        // Adding 1 keeps record 0 from dividing by zero; its rank is 1.0.
        XMLHelper::AddFloat(record, "Rank", 1.0f / static_cast<float>(i + 1));
    }
    return root;
}

// A document whose text bzip2 cannot shrink below the room it is given.
mxml_node_t* IncompressibleTree()
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string noise;
    unsigned int state = 12345;
    for (int i = 0; i < 3000; ++i) {
        // A linear congruential step on an unsigned value, where wrapping round is well defined.
        // With the fixed seed the noise is the same in each run, so the fallback case cannot pass
        // or fail by chance.
        state = state * 1103515245u + 12345u;
        // The alphabet has 26 + 26 + 10 + 2 = 64 characters, so the remainder never reaches the
        // terminating zero. The shift takes higher bits, since the low bits of such a generator
        // repeat after short periods.
        noise += kAlphabet[(state >> 16) % 64];
    }
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, "Noise");
    XMLHelper::AddString(root, "Data", noise);
    return root;
}

// One document and method to send. The expected prefix is what the header line must begin with,
// which is how a fallback to plain text shows.
struct RoundTripCase {
    const char* name;
    XMLHelper::CompressionMethod method;
    int records;  // -1: incompressible
    const char* expectedPrefix;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* out)
{
    *out << c.name;
}

class XMLFramingRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Sends a tree from one thread, reads header and body in another, and compares the saved text of
// what arrived with that of a copy taken beforehand.
TEST_P(XMLFramingRoundTrip, ReceivedTreeEqualsSentTree)
{
    const RoundTripCase& c = GetParam();
    LoopbackPair<> pair;
    mxml_node_t* tree = c.records < 0 ? IncompressibleTree() : RepetitiveTree(c.records);
    // The copy must be made before the send, which consumes the tree and leaves the variable null.
    Tree original(XMLHelper::DuplicateTree(tree, nullptr));

    // The sender needs its own thread: a message of 10,000 records can exceed what the sockets
    // buffer, and a send on the reading thread would then wait for a reader that never comes. It
    // changes the tree variable by reference, so that is looked at after the join.
    std::thread sender([&] { XMLHelper::SendXMLToConnection(&pair.client, 10, c.method, tree, nullptr); });
    std::string header;
    // The test takes the header line off the stream itself, to inspect it, and so must pass it on
    // to the receive below. Other tests pass null there and the receiver reads the line.
    pair.server->ReceiveLine(&header, 10, kXMLHeaderLineMax);
    ASSERT_TRUE(XMLHelper::IsXMLStreamHeaderLine(header.c_str())) << header;
    Tree received(XMLHelper::ReceiveXMLFromConnection(pair.server.get(), 10, header.c_str()));
    sender.join();
    EXPECT_EQ(tree, nullptr) << "the sent tree is consumed";

    EXPECT_EQ(header.rfind(c.expectedPrefix, 0), 0u) << header;
    const std::string plain = Saved(original.get());
    if (c.records > 1000) {
        // The body length follows the first space: a header of "xml-bzip2 1234" gives 1234.
        const long long length = std::stoll(header.substr(header.find(' ') + 1));
        if (c.method == XMLHelper::kBZip2Compression) {
            // The compressed body must be less than a twentieth of the plain text.
            EXPECT_LT(length * 20, static_cast<long long>(plain.size())) << "repetitive text shrinks";
        }
    }
    ASSERT_TRUE(received);
    // The whitespace the writer put between elements arrives as text nodes. They must go before
    // saving again, or the texts would differ in layout.
    XMLHelper::CleanupWhiteSpace(received.get());
    EXPECT_TRUE(Saved(received.get()) == plain);
    std::string title;
    // The noise document has no Title, so a failed lookup is excused for it.
    EXPECT_TRUE(XMLHelper::GetString(received.get(), "Title", title, true) || c.records <= 0);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, XMLFramingRoundTrip,
    ::testing::Values(RoundTripCase{"SmallPlain", XMLHelper::kNoCompression, 3, "xml "},
                      RoundTripCase{"LargePlain", XMLHelper::kNoCompression, 10000, "xml "},
                      RoundTripCase{"LargeBZip2", XMLHelper::kBZip2Compression, 10000, "xml-bzip2 "},
                      RoundTripCase{"OtherMethodIsPlain", static_cast<XMLHelper::CompressionMethod>(7), 3, "xml "},
                      RoundTripCase{"IncompressibleFallsBackToPlain", XMLHelper::kBZip2Compression, -1, "xml "}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// One text of several MB, with escaped characters and multi-byte UTF-8
// characters at every offset, arrives whole and unchanged (the receiver
// cuts and joins long text runs to keep its parse linear).
TEST(XMLFraming, LongTextArrivesWhole)
{
    // One round of the six pieces is 12 + 6 + 8 + 3 + 4 + 1 = 34 bytes, so cuts at a fixed size
    // that is no multiple of 34 fall at changing points of the round.
    std::string text;
    const char* const pieces[] = {"plain words ", "caf\xC3\xA9 ", "a&b<c>d ", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "x"};
    for (size_t i = 0; text.size() < 3 * 1024 * 1024; ++i)
        text += pieces[i % 6];
    for (XMLHelper::CompressionMethod method : {XMLHelper::kNoCompression, XMLHelper::kBZip2Compression}) {
        LoopbackPair<> pair;
        mxml_node_t* tree = mxmlNewElement(MXML_NO_PARENT, "Content");
        XMLHelper::AddString(tree, "Text", text);
        std::thread sender([&] { XMLHelper::SendXMLToConnection(&pair.client, 30, method, tree, nullptr); });
        Tree received(XMLHelper::ReceiveXMLFromConnection(pair.server.get(), 30, nullptr));
        sender.join();
        ASSERT_TRUE(received);
        mxml_node_t* element = mxmlFindElement(received.get(), received.get(), "Text", nullptr, nullptr, MXML_DESCEND);
        ASSERT_NE(element, nullptr);
        mxml_node_t* only = mxmlGetFirstChild(element);
        ASSERT_NE(only, nullptr);
        // A receiver that cut the run and did not join it again would leave a second text node
        // here.
        EXPECT_EQ(mxmlGetNextSibling(only), nullptr) << "one text node";
        std::string got;
        EXPECT_TRUE(XMLHelper::GetString(received.get(), "Text", got));
        EXPECT_TRUE(got == text) << got.size() << " bytes for " << text.size();
    }

    // A document loaded from a string is read the same way.
    Tree tree(mxmlNewElement(MXML_NO_PARENT, "Content"));
    XMLHelper::AddString(tree.get(), "Text", text);
    std::string saved;
    // From here on no connection is involved: the same text goes through a saved string and the
    // string loader.
    ASSERT_TRUE(XMLHelper::SaveToString(tree.get(), saved));
    Tree loaded(XMLHelper::LoadFromString(saved.c_str()));
    ASSERT_TRUE(loaded);
    std::string got;
    EXPECT_TRUE(XMLHelper::GetString(loaded.get(), "Text", got));
    EXPECT_TRUE(got == text) << got.size() << " bytes for " << text.size();
}

TEST(XMLFraming, RootNameWrapsTheTree)
{
    LoopbackPair<> pair;
    mxml_node_t* tree = mxmlNewElement(MXML_NO_PARENT, "Query");
    XMLHelper::AddInt(tree, "Tag", 17);
    // Sent and received on one thread, which works because so small a message fits the socket
    // buffers before anybody reads it.
    XMLHelper::SendXMLToConnection(&pair.client, 5, XMLHelper::kBZip2Compression, tree, "Commands");
    Tree received(XMLHelper::ReceiveXMLFromConnection(pair.server.get(), 5, nullptr));
    ASSERT_TRUE(received);
    EXPECT_STREQ(mxmlGetElement(received.get()), "Commands");
    int tag = 0;
    // Tag now lies two levels below the root, under Query; the getter finds it because it searches
    // all descendants.
    EXPECT_TRUE(XMLHelper::GetInt(received.get(), "Tag", tag));
    EXPECT_EQ(tag, 17);
}

TEST(XMLFraming, SendConsumesTheTreeEvenWhenItFails)
{
    LoopbackPair<> pair;
    pair.server.reset();
    mxml_node_t* tree = RepetitiveTree(20000);
    HierarchicalException failure;
    bool failed = false;
    try {
        // The system may still accept data for a peer that has gone, so the first send need not
        // fail. Repeating it makes the closed connection show.
        for (int i = 0; i < 50; ++i) {
            mxml_node_t* copy = XMLHelper::DuplicateTree(tree, nullptr);
            XMLHelper::SendXMLToConnection(&pair.client, 5, XMLHelper::kNoCompression, copy, nullptr);
            EXPECT_EQ(copy, nullptr);
        }
    } catch (const HierarchicalException& e) {
        failure = e;
        failed = true;
    }
    mxmlDelete(tree);
    ASSERT_TRUE(failed);
    // The levels run from cause to context: the network failure is in front, and the XML layer
    // adds its own level at the back.
    ASSERT_GE(failure.Levels().size(), 2u);
    EXPECT_EQ(failure.Levels().front().classCode, kClassNet);
    EXPECT_EQ(failure.Levels().front().what, kNetWhatClosed);
    EXPECT_EQ(failure.Levels().back().classCode, kClassXML);
    EXPECT_EQ(failure.Levels().back().when, kXMLWhenSend);
}

TEST(XMLFraming, HeaderLines)
{
    struct Case {
        const char* line;
        bool header;
    };
    // A length must follow the space: the bare words with a space and "xml12" without one are no
    // headers.
    for (const Case& c : {Case{"xml 12", true}, Case{"xml-bzip2 7", true}, Case{"xml ", false},
                          Case{"xml-bzip2 ", false}, Case{"xml12", false}, Case{"HELLO", false},
                          Case{"", false}}) {
        EXPECT_EQ(XMLHelper::IsXMLStreamHeaderLine(c.line), c.header) << c.line;
    }
    EXPECT_FALSE(XMLHelper::IsXMLStreamHeaderLine(nullptr));
}

TEST(XMLFraming, CompressAndDecompress)
{
    char header[kXMLHeaderBufferSize];
    std::string output;
    // False says that the text was not compressed; the header is filled in all the same, for a
    // plain body of 5 bytes.
    EXPECT_FALSE(XMLHelper::Compress(XMLHelper::kNoCompression, "hello", 5, output, header));
    EXPECT_STREQ(header, "xml 5\n");

    const std::string text(100000, 'w');
    ASSERT_TRUE(XMLHelper::Compress(XMLHelper::kBZip2Compression, text.data(),
                                    static_cast<unsigned int>(text.size()), output, header));
    EXPECT_EQ(std::string(header), "xml-bzip2 " + std::to_string(output.size()) + "\n");
    std::string back;
    EXPECT_TRUE(XMLHelper::Decompress(header, output, back));
    EXPECT_EQ(back, text);
    // A plain header gives false, not an exception: there is nothing to decompress. Damaged
    // compressed data throws, as the loop below checks.
    EXPECT_FALSE(XMLHelper::Decompress("xml 5", output, back));

    // A stream cut short, and bytes that are no stream at all.
    for (const std::string& bad : {output.substr(0, output.size() / 2), std::string("BZh9 not a stream")}) {
        try {
            XMLHelper::Decompress(header, bad, back);
            // Not a fatal failure, so the second bad stream is still tried.
            ADD_FAILURE() << "bad stream accepted";
        } catch (const HierarchicalException& e) {
            ASSERT_EQ(e.Levels().size(), 1u);
            EXPECT_EQ(e.Levels()[0].classCode, kClassXML);
            EXPECT_EQ(e.Levels()[0].what, kXMLWhatBadCompression);
            EXPECT_EQ(e.Levels()[0].when, kXMLWhenReceive);
        }
    }
}

}  // namespace
