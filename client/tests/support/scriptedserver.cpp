/*
 * Runs real socket servers inside the test process. One thread accepts connections and starts a
 * thread for each, which reads the client's greeting line, sends the scripted answer and version,
 * then loops: header line, document, saved text, reply. Saved texts, counters, sessions and thread
 * handles sit behind one mutex, so a test can read results while traffic is still running.
 * Shutdown must raise the flag, cancel the sessions and the listener, and only then join. The
 * relay at the end copies raw bytes between two loopback addresses and is stopped through a pipe
 * instead.
 */
#include "client/tests/support/scriptedserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/net/xmlhelper.h"
#include "indexer/wimbrelprotocol.h"
#include "starter/starterprotocol.h"

namespace {

constexpr int kLineTimeout = 30;
constexpr int kSendTimeout = 10;

// Gives null for a null node as well as for text and other non-element nodes, so callers can chain
// it onto a failed lookup. The name belongs to the node and dies with its tree.
const char* ElementName(mxml_node_t* node)
{
    return node && mxmlGetType(node) == MXML_ELEMENT ? mxmlGetElement(node) : nullptr;
}

// Skips whitespace text nodes, which mxml keeps as children beside the elements.
mxml_node_t* FirstChildElement(mxml_node_t* node)
{
    for (mxml_node_t* child = mxmlGetFirstChild(node); child; child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_ELEMENT)
            return child;
    return nullptr;
}

}  // namespace

void ScriptedSession::Send(mxml_node_t* root)
{
    XMLHelper::SendXMLToConnection(mConnection, kSendTimeout, XMLHelper::kNoCompression, root, nullptr);
}

void ScriptedSession::SendText(const std::string& text)
{
    char header[kXMLHeaderBufferSize];
    std::string unused;
    // Called only for the header it writes; the text itself is sent below, not the output string.
    // The header goes out first because the receiver reads it as a line before the document.
    XMLHelper::Compress(XMLHelper::kNoCompression, text.data(), static_cast<unsigned int>(text.size()), unused, header);
    mConnection->SendData(header, static_cast<unsigned int>(std::strlen(header)), kSendTimeout);
    mConnection->SendData(text.data(), static_cast<unsigned int>(text.size()), kSendTimeout);
}

std::string RequestName(mxml_node_t* request)
{
    const char* root = ElementName(request);
    if (!root)
        return {};
    // These three roots are envelopes, so the request is named by the element inside. An envelope
    // without a child element gives "", the same result as a null request.
    if (std::strcmp(root, WimbrelProtocol::wimbrelQuery) == 0 || std::strcmp(root, WimbrelProtocol::wimbrelAdmin) == 0 ||
        std::strcmp(root, StarterProtocol::starterAdmin) == 0) {
        const char* child = ElementName(FirstChildElement(request));
        return child ? child : "";
    }
    return root;
}

mxml_node_t* IndexInfoReply(const std::string& challengeKey, int loginType)
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::wimbrelQueryResult);
    mxml_node_t* info = mxmlNewElement(root, WimbrelProtocol::indexInfo);
    XMLHelper::AddInt(info, WimbrelProtocol::tag, 1);
    XMLHelper::AddInt(info, WimbrelProtocol::infoID, 7);
    XMLHelper::AddString(info, WimbrelProtocol::infoPathType, std::string("posix"));
    XMLHelper::AddInt(info, WimbrelProtocol::infoLoginType, loginType);
    // An empty key leaves the element out altogether rather than sending an empty one.
    if (!challengeKey.empty())
        XMLHelper::AddString(info, WimbrelProtocol::infoChallengeKey, challengeKey);
    return root;
}

mxml_node_t* IndexLoginReply(bool logged, bool administrator, int error, int adminMajor)
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::wimbrelQueryResult);
    mxml_node_t* result = mxmlNewElement(root, WimbrelProtocol::loginResult);
    XMLHelper::AddBool(result, WimbrelProtocol::logged, logged);
    XMLHelper::AddBool(result, WimbrelProtocol::admin, administrator);
    XMLHelper::AddInt(result, WimbrelProtocol::error, error);
    // The version pair appears only in a successful administrator's reply. Passing adminMajor 0
    // gives such a reply without it, while 3 gives version 3.0.
    if (logged && administrator && adminMajor > 0) {
        XMLHelper::AddInt(result, WimbrelProtocol::adminMajorVersion, adminMajor);
        XMLHelper::AddInt(result, WimbrelProtocol::adminMinorVersion, 0);
    }
    return root;
}

ScriptedServer::Script ScriptedServer::IndexServer(Handler handler)
{
    // Filled by position, so the order of Script's fields matters. The two connection counts that
    // are not listed stay 0.
    return {true, WimbrelProtocol::greatingAnswer, "3.0", TLSAnswer::kNo, std::move(handler)};
}

ScriptedServer::Script ScriptedServer::Starter(Handler handler)
{
    return {true, StarterProtocol::greatingAnswer, "2.1", TLSAnswer::kNo, std::move(handler)};
}

ScriptedServer::ScriptedServer(Script script) : mScript(std::move(script))
{
    mPort = mListener.SetServerPort(false, 0, 0, 16);
    // Started in the body because Accept uses mStopping and mConnections, which are declared after
    // mAcceptThread and would not yet be initialised in the initialiser list.
    mAcceptThread = std::thread([this] { Accept(); });
}

// The flag and the session cancels share one lock with Accept's registration: a new connection is
// either already in mSessions and cancelled here, or Accept sees the flag and drops it. Joining
// the accept thread before taking mThreads means no thread can be added afterwards. The final
// joins run without the lock, since a Serve thread may still need it to finish.
ScriptedServer::~ScriptedServer()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        for (const auto& session : mSessions)
            session->CancelCurrentOperation(&mCanceller);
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

void ScriptedServer::Accept()
{
    for (;;) {
        std::shared_ptr<CNetConnection> connection;
        try {
            // A throw from the wait, such as the one the destructor's cancel causes, is the way
            // out of this loop.
            connection.reset(mListener.WaitClientConnection());
        } catch (...) {
            return;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            connection->Disconnect();
            return;
        }
        // Entries stay until the server is destroyed, so the destructor can still call a session
        // whose thread has already ended.
        mSessions.push_back(connection);
        // Numbers start at 1, so with silentConnections = 2 connections 1 and 2 stay silent and 3
        // is greeted.
        const int number = ++mConnections;
        mThreads.emplace_back([this, connection, number] { Serve(connection, number); });
    }
}

void ScriptedServer::Serve(std::shared_ptr<CNetConnection> connection, int number)
{
    // A lost client or a cancelled session surfaces as an exception. It has to be caught here,
    // because one that left the thread's function would terminate the test process.
    try {
        std::string greeting;
        // The client's line is consumed but neither checked nor added to mRequests.
        connection->ReceiveLine(&greeting, kLineTimeout, 256);
        if (!mScript.greet || number <= mScript.silentConnections) {
            // Silent: wait until the client or the server ends it.
            char byte;
            unsigned int length = 1;
            connection->ReceiveData(&byte, length, 0);
            return;
        }
        connection->SendData(mScript.answer + "\r\n", kSendTimeout);
        connection->SendData(mScript.version + "\n", kSendTimeout);
        ScriptedSession session(connection.get());
        session.mNumber = number;
        for (;;) {
            std::string header;
            // Timeout 0 lets a client stay idle between documents for as long as the test likes;
            // the greeting above has kLineTimeout instead.
            connection->ReceiveLine(&header, 0, 256);
            mxml_node_t* request =
                XMLHelper::ReceiveXMLFromConnection(connection.get(), 0, header.c_str(), kXMLServerRequestLimits);
            // Matches only at the start of the header. The count is taken before the null check,
            // so it does not depend on the document having been parsed.
            if (header.rfind("xml-bzip2", 0) == 0) {
                std::lock_guard<std::mutex> lock(mMutex);
                ++mCompressed;
            }
            if (!request)
                continue;
            // Freed however the request's handling ends (a handler's send to a
            // client that left throws).
            const std::unique_ptr<mxml_node_t, void (*)(mxml_node_t*)> owned(request, mxmlDelete);
            // Saved before any dispatch, so StartTLS and compression requests are kept too, as are
            // documents whose handler throws. Only the append needs the lock.
            std::string text;
            XMLHelper::SaveToString(request, text);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mRequests.push_back(text);
            }
            const char* name = ElementName(request);
            if (name && std::strcmp(name, WimbrelProtocol::startTLS) == 0) {
                if (number <= mScript.unansweredTLSConnections) {
                    continue;
                } else if (mScript.tls == TLSAnswer::kYes) {
                    mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::startingTLS);
                    XMLHelper::AddBool(answer, nullptr, true);
                    session.Send(answer);
                    // The positive answer must leave in plain text before the switch, as the
                    // client starts its handshake only after reading it. The session keeps the
                    // same connection object, so later documents use TLS. The cast requires
                    // accepted connections to be CSSLConnection objects.
                    static_cast<CSSLConnection*>(connection.get())->StartUsingSSL(false, "", 32, false);
                } else if (mScript.tls == TLSAnswer::kGarbage) {
                    // Promises TLS and then sends plain text, so the client's handshake reads
                    // bytes that are not a TLS record.
                    mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::startingTLS);
                    XMLHelper::AddBool(answer, nullptr, true);
                    session.Send(answer);
                    connection->SendData(std::string("HTTP/1.0 400 Bad Request\r\n\r\nnot a TLS record at all\r\n"),
                                         kSendTimeout);
                } else {
                    mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::startingTLS);
                    XMLHelper::AddBool(answer, nullptr, false);
                    session.Send(answer);
                }
                continue;
            }
            // Takes no reply and never reaches the handler.
            if (name && std::strcmp(name, WimbrelProtocol::enableCompression) == 0)
                continue;
            if (mScript.handler)
                mScript.handler(session, request);
            // Tested after the handler returns, so a handler may call Close and still send its
            // last reply.
            if (session.Closing())
                break;
        }
    } catch (...) {
    }
    connection->Disconnect();
}

std::vector<std::string> ScriptedServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

int ScriptedServer::CompressedRequests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCompressed;
}

// Works on the copy that Requests returns. Taking mMutex here as well would deadlock, because
// std::mutex is not recursive. The search covers markup as well as values, and an empty needle
// matches every document.
std::vector<std::string> ScriptedServer::RequestsWith(const std::string& needle) const
{
    std::vector<std::string> found;
    for (const std::string& request : Requests())
        if (request.find(needle) != std::string::npos)
            found.push_back(request);
    return found;
}

int ScriptedServer::Connections() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnections;
}

std::string ScriptedServer::ElementText(const std::string& document, const char* name)
{
    mxml_node_t* tree = XMLHelper::LoadFromString(document.c_str());
    if (!tree)
        return {};
    std::string value;
    XMLHelper::GetString(tree, name, value);
    mxmlDelete(tree);
    return value;
}

RemoteRelay::RemoteRelay(unsigned short target) : mTarget(target)
{
    mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, kHost, &address.sin_addr);
    socklen_t length = sizeof address;
    // The port in address is still 0, so bind lets the kernel choose a free one, and getsockname
    // writes it back for mPort. The calls depend on each other in this order.
    if (mListener < 0 || bind(mListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(mListener, 16) != 0 || getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("relay: cannot listen on 127.0.0.2");
    mPort = ntohs(address.sin_port);
    if (pipe2(mWake, O_CLOEXEC) != 0)
        throw std::runtime_error("relay: no pipe");
    mAcceptThread = std::thread([this] { Accept(); });
}

RemoteRelay::~RemoteRelay()
{
    // The byte is never read, so the pipe stays readable and this one write wakes Accept and every
    // Pump.
    if (write(mWake[1], "x", 1) < 0) {
    }
    mAcceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        threads.swap(mThreads);
    }
    for (std::thread& thread : threads)
        thread.join();
    // Closed only after the joins, since the threads poll these descriptors until they end.
    close(mListener);
    close(mWake[0]);
    close(mWake[1]);
}

void RemoteRelay::Accept()
{
    for (;;) {
        pollfd fds[2] = {{mListener, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
            return;
        const int client = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard<std::mutex> lock(mMutex);
        mThreads.emplace_back([this, client] { Pump(client); });
    }
}

// Joins one client to a new connection to the target. If that connection fails, the client sees
// its own accepted and then closed.
void RemoteRelay::Pump(int client)
{
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(mTarget);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        char buffer[16384];
        for (bool open = true; open;) {
            pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {mWake[0], POLLIN, 0}};
            if (poll(fds, 3, -1) < 0 || (fds[2].revents & POLLIN))
                break;
            for (int i = 0; i < 2 && open; ++i) {
                // Hang-ups and errors are read as well: read then returns 0 or -1, which ends the
                // loop instead of polling the same event forever.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                // 1 - i is the opposite side: data from the client (0) goes to the server (1) and
                // back. End of input on either side closes both, so half-closed connections are
                // not kept up.
                if (got <= 0 || write(fds[1 - i].fd, buffer, static_cast<size_t>(got)) != got)
                    open = false;
            }
        }
    }
    if (server >= 0)
        close(server);
    close(client);
}
