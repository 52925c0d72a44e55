// Framed XML round trips on loopback: a client sends a document, an echo
// server sends it back. Plain TCP, bzip2 bodies, and TLS; small (about 1 KB)
// and large (about 1 MB) documents. Reports round trips per second and the
// document bytes moved per second (both directions).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "foundation/net/netconnection.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"

namespace {

// These values are the first benchmark argument, which RoundTrips casts back.
enum Transport { kPlain = 0, kBZip2 = 1, kTLS = 2 };

// The content depends only on the record count, so equal counts give equal documents. The caller
// owns the returned tree.
mxml_node_t* Document(int records)
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, "Results");
    for (int i = 0; i < records; ++i) {
        mxml_node_t* record = XMLHelper::AddElement(root, "Document");
        XMLHelper::AddString(record, "Path", "/home/someone/Documents/Reports/report-" + std::to_string(i) + ".txt");
        XMLHelper::AddInt(record, "ID", i);
        XMLHelper::AddDateTime(record, "ModifDate", 1237021507 + i * 17);
        XMLHelper::AddFloat(record, "Rank", 1.0f / static_cast<float>(i + 1));
    }
    return root;
}

// Server certificate for the TLS runs, made once, trusted by this process.
void PrepareTLS()
{
    // RoundTrips can be called many times for one TLS benchmark, so the key and certificate are
    // made only on the first call.
    static bool prepared = false;
    if (prepared)
        return;
    char pattern[] = "/tmp/wimbrel-bench-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    std::string certificate;
    std::string key;
    CSSLConnection::CreateSelfSignedCertificate(2048, 1, 1, certificate, key);
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the SSL context is given their paths.
    std::ofstream(folder + "/cert.pem") << certificate;
    std::ofstream(folder + "/key.pem") << key;
    CSSLConnection::InitialiseSSLContext((folder + "/cert.pem").c_str(), (folder + "/key.pem").c_str());
    CSSLConnection::TrustCertificate(certificate, false);
    prepared = true;
}

void RoundTrips(benchmark::State& state)
{
    const auto transport = static_cast<Transport>(state.range(0));
    const int records = static_cast<int>(state.range(1));
    // TLS runs send uncompressed bodies like the plain ones, so the two differ only in the
    // encryption.
    const auto method = transport == kBZip2 ? XMLHelper::kBZip2Compression : XMLHelper::kNoCompression;
    if (transport == kTLS)
        PrepareTLS();

    CSSLConnection listener;
    const unsigned short port = listener.SetServerPort(false, 0, 0, 5);
    CSSLConnection client;
    client.ResolveRemoteHost("127.0.0.1", port);
    // Connecting before the accept works on one thread, because the system completes the
    // connection while it waits in the listener's queue.
    client.Connect(5);
    std::unique_ptr<CSSLConnection> server(static_cast<CSSLConnection*>(listener.WaitClientConnection()));

    // The server needs its own thread: a TLS handshake requires both sides to act at once.
    // Exceptions are swallowed because one leaving the thread function would end the process.
    std::thread echo([&] {
        try {
            if (transport == kTLS)
                server->StartUsingSSL(false, nullptr, 0, false);
            for (;;) {
                mxml_node_t* root = XMLHelper::ReceiveXMLFromConnection(server.get(), 0, nullptr);
                if (!root)
                    break;
                XMLHelper::SendXMLToConnection(server.get(), 30, method, root, nullptr);
            }
        } catch (...) {
        }
    });
    if (transport == kTLS)
        client.StartUsingSSL(true, "localhost", 0, false);

    mxml_node_t* document = Document(records);
    std::string text;
    // The text serves only to give the document's size.
    XMLHelper::SaveToString(document, text);
    for (auto _ : state) {
        // Each send gets its own copy, so the original is there for the next round. The copying is
        // part of the measured time.
        mxml_node_t* copy = XMLHelper::DuplicateTree(document, nullptr);
        XMLHelper::SendXMLToConnection(&client, 30, method, copy, nullptr);
        mxml_node_t* back = XMLHelper::ReceiveXMLFromConnection(&client, 30, nullptr);
        benchmark::DoNotOptimize(back);
        mxmlDelete(back);
    }
    mxmlDelete(document);
    // Must come before the join: closing the link ends the echo thread's receive, and with it the
    // loop.
    client.Disconnect();
    echo.join();
    state.SetItemsProcessed(state.iterations());
    // Twice the size, for both directions. It is the uncompressed size, so bzip2 rates count
    // document bytes, not bytes on the wire.
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(text.size()));
    state.counters["doc_bytes"] = static_cast<double>(text.size());
}

}  // namespace

// Three transports by two sizes make six runs. Wall time is used because the echo thread's work
// would not show in this thread's CPU time.
BENCHMARK(RoundTrips)
    ->ArgNames({"transport", "records"})
    ->ArgsProduct({{kPlain, kBZip2, kTLS}, {8, 8000}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
