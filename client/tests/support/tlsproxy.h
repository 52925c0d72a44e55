#pragma once
// A man in the middle for the client library's tests: it listens on
// 127.0.0.1 and relays every connection to a real server (a starter or an
// index server) document by document, reading everything in clear:
// - kOwnCertificate: answers the client's StartTLS itself with TLS under the
//   process's TLS context (the test's own certificate) and speaks TLS to
//   the server on the other side;
// - kRefuseTLS: answers the client's StartTLS with "false" (the client
//   stays in clear text) and speaks TLS to the server.
// Every document the client sends is kept as text for the test to examine.
// Each connection is relayed on a thread of its own; the destructor ends
// them all. Header-only, so that the application's tests use it too.

#include <mxml.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/thread.h"
#include "starter/starterprotocol.h"

class TLSProxy {
public:
    enum class Mode { kOwnCertificate, kRefuseTLS };

    TLSProxy(unsigned short serverPort, Mode mode);
    ~TLSProxy();
    TLSProxy(const TLSProxy&) = delete;
    TLSProxy& operator=(const TLSProxy&) = delete;

    unsigned short Port() const { return mPort; }
    // Everything the clients sent after the greeting, as document texts.
    std::string ClientText() const;
    int Connections() const;

private:
    struct Canceller : CThread {
        Canceller() : CThread(nullptr, nullptr, nullptr) {}
        void Run() override {}
    };

    void Accept();
    void Relay(std::shared_ptr<CSSLConnection> client);

    unsigned short mServerPort;
    Mode mMode;
    Canceller mCanceller;
    CSSLConnection mListener;
    unsigned short mPort = 0;
    mutable std::mutex mMutex;
    std::string mClientText;
    std::vector<std::shared_ptr<CSSLConnection>> mConnections;
    std::vector<std::thread> mThreads;
    std::thread mAcceptThread;
    bool mStopping = false;
    int mAccepted = 0;
};

namespace tlsproxy {

inline constexpr unsigned int kProxyTimeout = 30;
inline constexpr unsigned int kProxyLineMax = 256;
inline constexpr const char* kCompressedHeader = "xml-bzip2";

// Starter and index-server protocols name StartTLS alike.
static_assert(sizeof(StarterProtocol::startTLS) == sizeof("StartTLS"));

inline void SendDocument(CNetConnection* connection, mxml_node_t* root, XMLHelper::CompressionMethod method)
{
    XMLHelper::SendXMLToConnection(connection, kProxyTimeout, method, root, nullptr);
    if (root)
        mxmlDelete(root);
}

inline mxml_node_t* StartingTLS(bool start)
{
    mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::startingTLS);
    XMLHelper::AddBool(answer, nullptr, start);
    return answer;
}

}  // namespace tlsproxy

inline TLSProxy::TLSProxy(unsigned short serverPort, Mode mode) : mServerPort(serverPort), mMode(mode)
{
    mPort = mListener.SetServerPort(false, 0, 0, 16);
    mAcceptThread = std::thread([this] { Accept(); });
}

inline TLSProxy::~TLSProxy()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        for (const auto& connection : mConnections)
            connection->CancelCurrentOperation(&mCanceller);
    }
    mListener.CancelCurrentOperation(&mCanceller);
    mAcceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        threads.swap(mThreads);
    }
    for (std::thread& thread : threads)
        thread.join();
}

inline std::string TLSProxy::ClientText() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mClientText;
}

inline int TLSProxy::Connections() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
}

inline void TLSProxy::Accept()
{
    for (;;) {
        std::shared_ptr<CSSLConnection> client;
        try {
            client.reset(static_cast<CSSLConnection*>(mListener.WaitClientConnection()));
        } catch (...) {
            return;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            client->Disconnect();
            return;
        }
        ++mAccepted;
        mConnections.push_back(client);
        mThreads.emplace_back([this, client] { Relay(client); });
    }
}

inline void TLSProxy::Relay(std::shared_ptr<CSSLConnection> client)
{
    auto server = std::make_shared<CSSLConnection>();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
            return;
        mConnections.push_back(server);
    }
    try {
        server->ResolveRemoteHost("127.0.0.1", mServerPort);
        server->Connect(tlsproxy::kProxyTimeout);
        std::string line;
        client->ReceiveLine(&line, tlsproxy::kProxyTimeout, tlsproxy::kProxyLineMax);
        server->SendData(line + "\n", tlsproxy::kProxyTimeout);
        for (int i = 0; i < 2; ++i) {  // the answer and the version
            server->ReceiveLine(&line, tlsproxy::kProxyTimeout, tlsproxy::kProxyLineMax);
            client->SendData(line + "\n", tlsproxy::kProxyTimeout);
        }
        for (;;) {
            std::string header;
            client->ReceiveLine(&header, 0, tlsproxy::kProxyLineMax);
            mxml_node_t* request =
                XMLHelper::ReceiveXMLFromConnection(client.get(), 0, header.c_str(), kXMLServerRequestLimits);
            if (!request)
                continue;
            std::string text;
            XMLHelper::SaveToString(request, text);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mClientText += text;
            }
            const XMLHelper::CompressionMethod method = header.rfind(tlsproxy::kCompressedHeader, 0) == 0
                                                            ? XMLHelper::kBZip2Compression
                                                            : XMLHelper::kNoCompression;
            mxml_node_t* root = mxmlGetType(request) == MXML_ELEMENT ? request : mxmlGetNextSibling(request);
            while (root && mxmlGetType(root) != MXML_ELEMENT)
                root = mxmlGetNextSibling(root);
            const char* name = root ? mxmlGetElement(root) : nullptr;
            const bool startTLS = name && std::strcmp(name, StarterProtocol::startTLS) == 0;
            const bool compression = name && std::strcmp(name, StarterProtocol::enableCompression) == 0;
            tlsproxy::SendDocument(server.get(), request, method);
            if (compression)
                continue;  // no answer comes
            mxml_node_t* reply = XMLHelper::ReceiveXMLFromConnection(server.get(), 0, nullptr);
            if (startTLS) {
                if (reply)
                    mxmlDelete(reply);
                server->StartUsingSSL(true, "127.0.0.1", 0, false);
                const bool own = mMode == Mode::kOwnCertificate;
                tlsproxy::SendDocument(client.get(), tlsproxy::StartingTLS(own), XMLHelper::kNoCompression);
                if (own)
                    client->StartUsingSSL(false, "", 0, false);
                continue;
            }
            tlsproxy::SendDocument(client.get(), reply, XMLHelper::kNoCompression);
        }
    } catch (...) {
    }
    client->Disconnect();
    server->Disconnect();
}
