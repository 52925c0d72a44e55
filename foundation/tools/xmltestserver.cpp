// A framed-XML server for memory tests: listens on 127.0.0.1, prints
// "port <n>" on its standard output, serves every connection on a thread of
// its own and answers each message with <Received><Elements>n</Elements>
// </Received>. Ends when its standard input closes.
//
//   xmltestserver [--client-limits] [--budget-mib <n>]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"

namespace {

constexpr int kAnswerTimeout = 10;

int CountElements(mxml_node_t* node)
{
    int count = 0;
    for (mxml_node_t* n = node; n; n = mxmlWalkNext(n, node, MXML_DESCEND))
        if (mxmlGetType(n) == MXML_ELEMENT)
            ++count;
    return count;
}

void Serve(std::unique_ptr<CNetConnection> connection, XMLReceiveLimits limits)
{
    try {
        for (;;) {
            mxml_node_t* root = XMLHelper::ReceiveXMLFromConnection(connection.get(), 0, nullptr, limits);
            const int elements = root ? CountElements(root) : -1;
            if (root)
                mxmlDelete(root);
            mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, "Received");
            XMLHelper::AddInt(answer, "Elements", elements);
            XMLHelper::SendXMLToConnection(connection.get(), kAnswerTimeout, XMLHelper::kNoCompression, answer,
                                           nullptr);
        }
    } catch (const std::exception&) {
        // A refused or broken message ends the connection.
    }
}

}  // namespace

int main(int argc, char** argv)
{
    XMLReceiveLimits limits = kXMLServerRequestLimits;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--client-limits") == 0)
            limits = kXMLClientResultLimits;
        else if (std::strcmp(argv[i], "--budget-mib") == 0 && i + 1 < argc)
            XMLHelper::SetReceiveBudget(std::strtoull(argv[++i], nullptr, 10) * 1024 * 1024);
    }
    CNetConnection listener;
    const unsigned short port = listener.SetServerPort(false, 0, 0, 64);
    std::printf("port %u\n", port);
    std::fflush(stdout);
    std::thread([&] {
        for (;;) {
            std::unique_ptr<CNetConnection> connection;
            try {
                connection.reset(listener.WaitClientConnection());
            } catch (...) {
                return;
            }
            std::thread(Serve, std::move(connection), limits).detach();
        }
    }).detach();
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::fflush(stdout);
    _exit(0);
}
