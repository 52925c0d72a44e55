// Test helper: speaks to an index server at <host> <port> as a client does:
// the greeting, GetIndexInfo, StartTLS, then GetIndexInfo again under TLS
// with bzip2 asked for. Prints one line per step; exit 0 when all passed.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "foundation/core/exceptions.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "indexer/wimbrelprotocol.h"

namespace P = WimbrelProtocol;

namespace {

// One limit for the connect and for every send and receive below; each step gets it afresh, so a
// whole run may take longer.
constexpr int kTimeout = 60;

// Owns a received tree, so every early return in Run frees it. Null is allowed, and Run tests the
// node after wrapping it. Copying is deleted because two holders would delete the same tree.
struct TreeHolder {
    explicit TreeHolder(mxml_node_t* node) : node(node) {}
    ~TreeHolder()
    {
        if (node)
            mxmlDelete(node);
    }
    TreeHolder(const TreeHolder&) = delete;
    TreeHolder& operator=(const TreeHolder&) = delete;
    mxml_node_t* node;
};

void Send(CSSLConnection& connection, const char* root, mxml_node_t* element, XMLHelper::CompressionMethod method)
{
    XMLHelper::SendXMLToConnection(&connection, kTimeout, method, element, root);
}

// An answer is a header line followed by its XML. The line is read first, bounded by
// kXMLHeaderLineMax, because the helper needs it to read the rest. Run puts the result in a
// TreeHolder.
mxml_node_t* Receive(CSSLConnection& connection)
{
    std::string header;
    connection.ReceiveLine(&header, kTimeout, kXMLHeaderLineMax);
    return XMLHelper::ReceiveXMLFromConnection(&connection, kTimeout, header.c_str());
}

// Builds a request with no parent. The tag is the number ShowInfo later expects back in the
// answer, which ties an answer to its request.
mxml_node_t* Element(const char* name, int tag)
{
    mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, name);
    XMLHelper::AddInt(element, P::tag, tag);
    return element;
}

// Prints the index information of an answer; false when it is not one.
bool ShowInfo(const char* step, mxml_node_t* answer, int expectedTag)
{
    // The null test must come first, since the later conditions read the node. The tag must equal
    // the one sent: an answer carrying tag 1 fails the second query, which expects 2.
    int tag = 0, id = 0;
    std::string pathType;
    if (!answer || std::string(mxmlGetElement(answer)) != P::wimbrelQueryResult ||
        !XMLHelper::GetInt(answer, P::tag, tag) || tag != expectedTag || !XMLHelper::GetInt(answer, P::infoID, id) ||
        !XMLHelper::GetString(answer, P::infoPathType, pathType)) {
        std::printf("%s: no index information\n", step);
        return false;
    }
    std::printf("%s: tag %d id %d path type %s\n", step, tag, id, pathType.c_str());
    return true;
}

// Returns 0 when every step passed and 1 at the first refused one. Exceptions are left to main.
int Run(const std::string& host, unsigned short port)
{
    CSSLConnection connection;
    connection.ResolveRemoteHost(host, port);
    connection.Connect(kTimeout);
    connection.SendData(std::string(P::greating) + "\n", kTimeout);
    std::string welcome, version;
    // The server answers the greeting with two lines. Both are read before the comparison so that
    // the next read starts at an XML header; only the first decides, the version is just printed.
    connection.ReceiveLine(&welcome, kTimeout, 256);
    connection.ReceiveLine(&version, kTimeout, 256);
    if (welcome != P::greatingAnswer) {
        std::printf("greeting refused: %s\n", welcome.c_str());
        return 1;
    }
    std::printf("greeting: %s %s\n", welcome.c_str(), version.c_str());

    Send(connection, P::wimbrelQuery, Element(P::getIndexInfo, 1), XMLHelper::kNoCompression);
    TreeHolder plain(Receive(connection));
    if (!ShowInfo("plain", plain.node, 1))
        return 1;

    // StartTLS still goes out in the clear and carries no tag, so its answer is checked by element
    // name and by its boolean instead.
    Send(connection, "", mxmlNewElement(MXML_NO_PARENT, P::startTLS), XMLHelper::kNoCompression);
    TreeHolder starting(Receive(connection));
    bool ready = false;
    if (!starting.node || std::string(mxmlGetElement(starting.node)) != P::startingTLS ||
        !XMLHelper::GetBool(starting.node, nullptr, ready) || !ready) {
        std::printf("StartTLS refused\n");
        return 1;
    }
    // TLS may start only after the whole plain answer has been read, because what follows on the
    // connection belongs to the TLS handshake.
    connection.StartUsingSSL(true, host.c_str(), 0, false);
    int status = 0;
    if (!connection.IsUsingSSL(&status)) {
        std::printf("TLS not in use\n");
        return 1;
    }
    std::printf("tls: in use\n");

    // The same query as before, now with tag 2 and bzip2, so that encryption and compression are
    // exercised together.
    Send(connection, P::wimbrelQuery, Element(P::getIndexInfo, 2), XMLHelper::kBZip2Compression);
    TreeHolder secured(Receive(connection));
    if (!ShowInfo("tls", secured.node, 2))
        return 1;
    connection.Disconnect();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Wrong usage gives 2, apart from the 1 of a failed handshake.
    if (argc != 3) {
        std::fprintf(stderr, "usage: indexhandshake <host> <port>\n");
        return 2;
    }
    try {
        const int result = Run(argv[1], static_cast<unsigned short>(std::atoi(argv[2])));
        std::fflush(stdout);
        return result;
    } catch (const ContextualException& e) {
        std::printf("failed: %s what %d when %d error %lld\n", ClassCodeString(e.mClassCode).c_str(),
                    static_cast<int>(e.mWhat), static_cast<int>(e.mWhen), static_cast<long long>(e.mErr));
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
    }
    // Both handlers end here, so an exception gives the same exit code as a refused step.
    return 1;
}
