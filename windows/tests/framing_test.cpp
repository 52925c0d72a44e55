// Framed XML and TLS on Windows: the frame reader without a C library
// stream, and certificates written and read through the Windows file layer.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/folder.h"
#include "foundation/tests/support/netloopback.h"
#include "foundation/tests/support/xmltree.h"

namespace {

mxml_node_t* Records(int count)
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, "Results");
    for (int i = 0; i < count; ++i) {
        mxml_node_t* record = XMLHelper::AddElement(root, "Document");
        XMLHelper::AddString(record, "Path", "C:\\Users\\ann\\Documents\\Bericht-" + std::to_string(i % 40) + ".txt");
        XMLHelper::AddInt(record, "ID", i);
        XMLHelper::AddString(record, "Title", "Größe und Übersicht " + std::to_string(i));
    }
    return root;
}

// Sends tree from one side and returns what the other side receives.
template <class Connection>
Tree RoundTrip(Connection& from, Connection& to, mxml_node_t* tree, XMLHelper::CompressionMethod method,
               std::string* header)
{
    std::thread sender([&] { XMLHelper::SendXMLToConnection(&from, 30, method, tree, nullptr); });
    to.ReceiveLine(header, 30, kXMLHeaderLineMax);
    Tree received(XMLHelper::ReceiveXMLFromConnection(&to, 30, header->c_str()));
    sender.join();
    return received;
}

TEST(WindowsFraming, PlainAndCompressedDocumentsArriveWhole)
{
    LoopbackPair<> pair;
    for (auto method : {XMLHelper::kNoCompression, XMLHelper::kBZip2Compression}) {
        for (int count : {3, 4000}) {
            Tree original(Records(count));
            std::string header;
            Tree received = RoundTrip(pair.client, *pair.server, XMLHelper::DuplicateTree(original.get(), nullptr),
                                      method, &header);
            ASSERT_TRUE(received) << header;
            XMLHelper::CleanupWhiteSpace(received.get());
            EXPECT_EQ(Saved(received.get()), Saved(original.get())) << header;
        }
    }
}

TEST(WindowsFraming, CompressedTextThatIsNotXMLGivesNoTree)
{
    LoopbackPair<> pair;
    std::string packed;
    const std::string text = std::string(5000, 'x') + "<open><unclosed>";
    char line[kXMLHeaderBufferSize] = {};
    ASSERT_TRUE(XMLHelper::Compress(XMLHelper::kBZip2Compression, text.data(),
                                    static_cast<unsigned int>(text.size()), packed, line));
    std::string frame = line;
    if (frame.empty() || frame.back() != '\n')
        frame += '\n';
    pair.client.SendData(frame.data(), static_cast<unsigned int>(frame.size()), 10);
    pair.client.SendData(packed.data(), static_cast<unsigned int>(packed.size()), 10);
    std::string header;
    pair.server->ReceiveLine(&header, 10, kXMLHeaderLineMax);
    Tree received(XMLHelper::ReceiveXMLFromConnection(pair.server.get(), 10, header.c_str()));
    EXPECT_FALSE(received);
}

TEST(WindowsTLS, CertificateFilesAndAFramedExchange)
{
    const CFileSpec folder(CBasicFileSpec::kStdTemporary, std::string("wimbrel-tls"), true);
    CFolder(folder).Create();
    const std::string certificate = folder.FullPath8bit() + "\\server.pem";
    const std::string key = folder.FullPath8bit() + "\\server.key";
    ASSERT_TRUE(CSSLConnection::CreateSelfSignedCertificate(2048, 1, 30, certificate.c_str(), key.c_str()));
    EXPECT_GT(CFileSpec(certificate, false).GetFileSize(), 0);
    CSSLConnection::InitialiseSSLContext(certificate.c_str(), key.c_str());

    LoopbackPair<CSSLConnection> pair;
    std::thread server([&] { pair.server->StartUsingSSL(false, nullptr, 0, false); });
    pair.client.StartUsingSSL(true, "localhost", 0, false);
    server.join();
    int status = 0;
    EXPECT_TRUE(pair.client.IsUsingSSL(&status));

    Tree original(Records(500));
    std::string header;
    Tree received = RoundTrip(pair.client, *pair.server, XMLHelper::DuplicateTree(original.get(), nullptr),
                              XMLHelper::kBZip2Compression, &header);
    ASSERT_TRUE(received);
    XMLHelper::CleanupWhiteSpace(received.get());
    EXPECT_EQ(Saved(received.get()), Saved(original.get()));
    CFolder(folder).Delete(true, true);
}

}  // namespace
