#pragma once
// A small client of the index-server protocol for the tests: greeting, then
// framed documents built from the protocol's names. Optionally connects from
// another loopback address (127.0.0.2), which the server counts as a peer of
// another machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "indexer/wimbrelclient.h"
#include "indexer/wimbrelprotocol.h"

// Answer trees and request elements as the library's client builds them.
using ReplyTree = WimbrelClient::Tree;
inline mxml_node_t* Element(const char* name, int tag) { return WimbrelClient::Element(name, tag); }

class ProtocolClient {
public:
    // Connects and passes the greeting; false when the server refused it.
    bool Open(unsigned short port)
    {
        mConnection.ResolveRemoteHost("127.0.0.1", port);
        mConnection.Connect(10);
        mConnection.SendData(std::string(WimbrelProtocol::greating) + "\n", 10);
        std::string welcome, version;
        mConnection.ReceiveLine(&welcome, 30, 256);
        mConnection.ReceiveLine(&version, 30, 256);
        return welcome == WimbrelProtocol::greatingAnswer && version == "3.0";
    }

    void Send(const char* rootName, mxml_node_t* element)
    {
        XMLHelper::SendXMLToConnection(&mConnection, 30, XMLHelper::kNoCompression, element, rootName);
    }
    // The next answer's header line and root (null for a document without an element).
    mxml_node_t* Receive(std::string* header = nullptr)
    {
        std::string line;
        mConnection.ReceiveLine(&line, 60, 256);
        if (header)
            *header = line;
        return XMLHelper::ReceiveXMLFromConnection(&mConnection, 60, line.c_str());
    }
    // One query element (with a Tag), its answer's root.
    mxml_node_t* Query(mxml_node_t* element, std::string* header = nullptr)
    {
        Send(WimbrelProtocol::wimbrelQuery, element);
        return Receive(header);
    }
    mxml_node_t* Admin(mxml_node_t* element)
    {
        Send(WimbrelProtocol::wimbrelAdmin, element);
        return Receive();
    }
    CSSLConnection& Connection() { return mConnection; }

private:
    CSSLConnection mConnection;
};

// A plain socket from fromAddress to 127.0.0.1:port that has sent the
// greeting (its answer is left unread); receiveBuffer, when not 0, is set
// before connecting, so the kernel keeps the socket's receive window that
// small. -1 when the socket cannot be made.
inline int ConnectAndGreet(unsigned short port, const char* fromAddress, int receiveBuffer = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(fromAddress);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string greeting = std::string(WimbrelProtocol::greating) + "\n";
    send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    return fd;
}

// 127.0.0.2 is not an address of this machine's interfaces: a remote peer.
inline int ConnectFromOtherAddress(unsigned short port) { return ConnectAndGreet(port, "127.0.0.2"); }

// Reads bytes up to and including the next line feed; false on an error or
// the end of the stream.
inline bool ReceiveLineFrom(int fd, std::string& line)
{
    line.clear();
    for (char c = 0; c != '\n';) {
        if (recv(fd, &c, 1, 0) != 1)
            return false;
        line += c;
    }
    line.pop_back();
    return true;
}

// Reads one frame (header line, then the body it announces) of which the
// bytes `taken` were already read off the socket; false when the stream ends
// or fails before the frame is whole.
inline bool ReceiveFrameAfter(int fd, std::string taken, std::string& header, std::string& body)
{
    const size_t end = taken.find('\n');
    if (end == std::string::npos) {
        std::string rest;
        if (!ReceiveLineFrom(fd, rest))
            return false;
        header = taken + rest;
        taken.clear();
    } else {
        header = taken.substr(0, end);
        taken.erase(0, end + 1);
    }
    const size_t space = header.rfind(' ');
    if (space == std::string::npos)
        return false;
    const long long length = std::atoll(header.c_str() + space + 1);
    if (length < 0 || taken.size() > static_cast<size_t>(length))
        return false;
    body = taken;
    body.resize(static_cast<size_t>(length));
    for (size_t got = taken.size(); got < body.size();) {
        const ssize_t n = recv(fd, &body[got], body.size() - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Reads one frame (header line, then the body it announces); false when the
// stream ends or fails before the frame is whole.
inline bool ReceiveFrameFrom(int fd, std::string& header, std::string& body)
{
    return ReceiveFrameAfter(fd, std::string(), header, body);
}

// Sends a whole block on a plain socket; false on failure.
inline bool SendAll(int fd, const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// True when the peer closes the socket (end of stream or reset) before the
// receive limit passes; bytes it sends meanwhile are dropped.
inline bool WaitUntilClosed(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
    }
}
