#pragma once
// A scripted server for the client library's tests: it listens on
// 127.0.0.1, answers the greeting with the lines it is given, answers
// StartTLS as told, and hands every later document to a handler that may
// answer, stay silent or end the connection. Every document it receives is
// kept (as saved text) for the test to examine.
//
// Each connection is served on a thread of its own; the destructor ends them
// all.

#include <mxml.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/sslconnection.h"
#include "foundation/platform/thread.h"

class ScriptedSession {
public:
    explicit ScriptedSession(CNetConnection* connection) : mConnection(connection) {}
    // Sends one document holding root (consumed).
    void Send(mxml_node_t* root);
    // Sends a document already written as text (uncompressed).
    void SendText(const std::string& text);
    // Ends the connection after the handler returns.
    void Close() { mClose = true; }
    bool Closing() const { return mClose; }
    CNetConnection* Connection() { return mConnection; }
    int Number() const { return mNumber; }

private:
    friend class ScriptedServer;
    CNetConnection* mConnection;
    bool mClose = false;
    int mNumber = 0;
};

class ScriptedServer {
public:
    // kYes needs the process's TLS context (CSSLConnection::InitialiseSSLContext).
    enum class TLSAnswer { kNo, kYes, kGarbage };
    using Handler = std::function<void(ScriptedSession&, mxml_node_t* request)>;

    struct Script {
        bool greet = true;  // false: accept and say nothing
        std::string answer;
        std::string version;
        TLSAnswer tls = TLSAnswer::kNo;
        Handler handler;
        // The first connections, this many, are served as with greet false.
        int silentConnections = 0;
        // The first connections, this many, get no answer to their StartTLS
        // (the request is kept; the connection waits for the client's end).
        int unansweredTLSConnections = 0;
    };

    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    unsigned short Port() const { return mPort; }
    // Every document received after the greeting, in order (all sessions).
    std::vector<std::string> Requests() const;
    // The received documents whose text holds needle.
    std::vector<std::string> RequestsWith(const std::string& needle) const;
    int Connections() const;
    // How many received documents came bzip2-compressed.
    int CompressedRequests() const;

    // The text of the first element of that name in a saved document
    // ("" when missing).
    static std::string ElementText(const std::string& document, const char* name);

    // Scripts of the two protocols, with a handler.
    static Script IndexServer(Handler handler);
    static Script Starter(Handler handler);

private:
    void Accept();
    void Serve(std::shared_ptr<CNetConnection> connection, int number);

    // Stands for the thread whose blocked operation a cancel ends (cancels
    // only drop the socket, so other threads may call them).
    struct Canceller : CThread {
        Canceller() : CThread(nullptr, nullptr, nullptr) {}
        void Run() override {}
    };

    Script mScript;
    Canceller mCanceller;
    CSSLConnection mListener;
    unsigned short mPort = 0;
    mutable std::mutex mMutex;
    std::vector<std::string> mRequests;
    std::vector<std::shared_ptr<CNetConnection>> mSessions;
    std::vector<std::thread> mThreads;
    std::thread mAcceptThread;
    bool mStopping = false;
    int mConnections = 0;
    int mCompressed = 0;
};

// Replies the tests build.
mxml_node_t* IndexInfoReply(const std::string& challengeKey, int loginType = 2);
mxml_node_t* IndexLoginReply(bool logged, bool administrator, int error, int adminMajor = 1);
// The name of a request's element: the root's for a starter request, the
// first child's inside WimbrelQuery / WimbrelAdmin.
std::string RequestName(mxml_node_t* request);

// Forwards every connection made to 127.0.0.2 (an address of this machine
// that the client does not take as this machine's) to a port of 127.0.0.1,
// so that a server on loopback is reached as a remote peer.
class RemoteRelay {
public:
    explicit RemoteRelay(unsigned short target);
    ~RemoteRelay();
    RemoteRelay(const RemoteRelay&) = delete;
    RemoteRelay& operator=(const RemoteRelay&) = delete;

    static constexpr char kHost[] = "127.0.0.2";
    unsigned short Port() const { return mPort; }

private:
    void Accept();
    void Pump(int client);

    unsigned short mTarget;
    unsigned short mPort = 0;
    int mListener = -1;
    int mWake[2] = {-1, -1};
    std::mutex mMutex;
    std::vector<std::thread> mThreads;
    std::thread mAcceptThread;
};
