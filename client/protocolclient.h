#pragma once
// The connection thread of one client connection to a starter or an index
// server, and the two records it exchanges with its protocol manager.
//
// WBProtocolClient connects, runs the greeting / answer / version handshake,
// asks for TLS and bzip2 compression (subclasses), then sends the commands
// its manager queues one at a time and queues each reply back. Every thread
// queues exactly one "disconnected" result at its end, after at most one
// "connection failed" (before connected) or "exception" (after) result.
//
// Ownership: the pipes belong to the manager; the thread only uses them. A
// command's tree is consumed by the send; a result's exception and tree
// belong to the result (the manager deletes them). The thread deletes itself
// when Run returns, clearing the manager's pointer under the manager's mutex
// and posting the manager's semaphore.
//
// Threads: the thread alone uses its connection, except DisconnectConnection
// and the version getters, which the manager calls under its mutex.

#include <mxml.h>

#include <atomic>
#include <memory>
#include <string>

#include "foundation/core/exceptions.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/pipe.h"
#include "foundation/platform/thread.h"

class WBProtocolManager;

namespace WBProtocolManagerData {

struct Command {
    enum Kind : int { kQuit = 0, kSend = 1 };
    int kind = kQuit;
    mxml_node_t* xml = nullptr;
};

struct Result {
    enum Kind : int { kConnected = 0, kConnectionFailed = 1, kException = 2, kDisconnected = 3, kXMLReply = 4 };
    int kind = kDisconnected;
    HierarchicalException* exception = nullptr;
    mxml_node_t* xml = nullptr;
    // With kDisconnected: the thread ended an idle connection itself.
    bool idleEnd = false;
};

}  // namespace WBProtocolManagerData

using WBCommandPipe = CPipe<WBProtocolManagerData::Command>;
using WBResultPipe = CPipe<WBProtocolManagerData::Result>;

// Seconds of the connection steps.
inline constexpr unsigned int kClientConnectTimeout = 60;
inline constexpr unsigned int kClientAnswerTimeout = 60;
inline constexpr unsigned int kClientVersionTimeout = 10;
inline constexpr unsigned int kClientSendTimeout = 60;
inline constexpr unsigned int kClientReceiveTimeout = 60;
inline constexpr unsigned int kClientLineMax = 256;
// Longest wait, when the client is released, for a queued quit to reach its peer.
inline constexpr long long kClientQuitDeliverySeconds = 10;
inline constexpr unsigned short kClientMinimumCipherBits = 32;
// A connection with no command for this long is ended by the client, before
// the index server's own limit of an hour; the next request reconnects.
inline constexpr double kClientIdleLimitSeconds = 50 * 60;
// How often a connection waiting for its next command looks whether its
// server ended it.
inline constexpr long long kClientPeerWatchMicroseconds = 250 * 1000;

// What numbers of the thread's own failure levels.
inline constexpr int kClientWhatConnecting = 1;
inline constexpr int kClientWhatBadAnswer = 2;
inline constexpr int kClientWhatVersionTooOld = 3;
inline constexpr int kClientWhatVersionTooNew = 4;
inline constexpr int kClientWhatConnected = 100;

class WBProtocolClient : public CThread {
public:
    WBProtocolClient(CThread** externalRef, CMutex* ownerMutex, CSemaphore* ownerSemaphore,
                     WBProtocolManager* manager, const std::string& host, int port);
    ~WBProtocolClient() override;

    void Run() override;

    virtual void ConnectionEstablished();
    virtual int GetMajorVersion() const { return mMajorVersion; }
    virtual int GetMinorVersion() const { return mMinorVersion; }
    virtual unsigned long GetExceptionClass() const { return mExceptionClass; }
    virtual void ReceiveResult() {}
    virtual void IsConnectionSecure(bool* tls, bool* verified);
    // From the manager's thread, under the manager's mutex: ends a thread
    // that waits on the network.
    virtual void DisconnectConnection();
    // From the manager's thread, under the manager's mutex: the user's end of
    // a connection not in use yet, which may wait on a silent server (for its
    // greeting, its TLS start, its login) and reads no command meanwhile.
    // The socket is dropped; the thread then ends as asked, with no failure.
    void Cut();

    bool IsLocalPeer() const { return mLocalPeer; }
    // Takes the records of long replies as they are parsed (see
    // XMLRecordTaker); set before the thread starts.
    void SetRecordTaker(std::unique_ptr<XMLRecordTaker> taker) { mRecordTaker = std::move(taker); }

    // The idle limit of threads started from now on (tests shorten it).
    static void SetIdleLimitSeconds(double seconds);
    static double IdleLimitSeconds();

protected:
    // The StartTLS exchange and the compression request, with the names of
    // the subclass's protocol.
    void NegotiateTLSAndCompression(const char* startTLS, const char* enableCompression, const char* method,
                                    const char* bzip2);
    // Receives one reply; a StartingTLS root switches the connection to TLS,
    // any other root is queued as a reply.
    void ReceiveReply(const char* startingTLS);
    void SendDocument(mxml_node_t*& tree, XMLHelper::CompressionMethod method);
    // Switches to TLS as the client, checking the certificate's names against
    // the host; a verified certificate for another name fails ("SSL ", 9).
    void StartTLS();

    unsigned long mExceptionClass = MakeClassCode("PrCl");
    std::string mGreeting;
    std::string mAnswer;
    int mMinMajorVersion = 1;
    int mCurrentMajorVersion = 1;
    bool mLocalPeer = false;
    WBProtocolManager* mManager;
    WBCommandPipe* mCommandPipe;
    WBResultPipe* mResultPipe;
    CSSLConnection* mConnection;
    bool mQuit = false;
    std::atomic<int> mMajorVersion{0};
    std::atomic<int> mMinorVersion{0};
    std::string mHost;
    int mPort;
    XMLHelper::CompressionMethod mCompression = XMLHelper::kNoCompression;
    std::unique_ptr<XMLRecordTaker> mRecordTaker;
    std::string mPeerFingerprint;

private:
    void Handshake();
    void CommandLoop();
    // Throws when DisconnectConnection came meanwhile.
    void CheckClosing() const;

    std::atomic<bool> mClosing{false};
    // Cut by the user: its end is no failure.
    std::atomic<bool> mCut{false};
    bool mIdleEnd = false;
    double mIdleLimit;
};

// The words of the protocol a client speaks: its exception class, its
// handshake, and the names of its TLS and compression requests.
struct WBProtocolWords {
    unsigned long exceptionClass;
    const char* greeting;
    const char* answer;
    int minMajorVersion;
    int currentMajorVersion;
    const char* startTLS;
    const char* enableCompression;
    const char* compressionMethod;
    const char* compressionBZip2;
    const char* startingTLS;
};

// A client of one protocol, by its words (kept, so a constant): after the
// handshake it asks for TLS and compression, and a reply may switch the
// connection to TLS.
class WBWordsClient : public WBProtocolClient {
public:
    WBWordsClient(const WBProtocolWords& words, CThread** externalRef, CMutex* ownerMutex,
                  CSemaphore* ownerSemaphore, WBProtocolManager* manager, const std::string& host, int port);
    void ConnectionEstablished() override;
    void ReceiveResult() override;

private:
    const WBProtocolWords& mWords;
};

// Index servers.
class WBWimbrelClient : public WBWordsClient {
public:
    WBWimbrelClient(CThread** externalRef, CMutex* ownerMutex, CSemaphore* ownerSemaphore, WBProtocolManager* manager,
                    const std::string& host, int port);
};

// Parses a version line: the leading decimal number, and the one after the
// first point (0 without a point).
void ParseProtocolVersion(const std::string& line, int* major, int* minor);

// Starters.
class WBStarterClient : public WBWordsClient {
public:
    WBStarterClient(CThread** externalRef, CMutex* ownerMutex, CSemaphore* ownerSemaphore, WBProtocolManager* manager,
                    const std::string& host, int port);
};
