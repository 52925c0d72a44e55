#pragma once
// WBProtocolManager: the client thread's side of one connection to a
// starter or an index server. It owns the command and result pipes, starts
// and ends the connection thread, tags requests, and, when polled, applies
// what the thread queued: connection state, disconnect reason, delegate
// calls and the replies (parsed by the subclasses).
//
// Threads: everything runs on the client thread except PushResultFromThread,
// SetConnectionSecure, SetPeerLocal and SetPeerOwner, which the connection
// thread calls.
// The thread pointer is guarded by the manager's mutex. Requests never block.
//
// Commands left in the pipe when a connection ends are dropped (a later
// connection never replays them).

#include <mxml.h>

#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

#include "client/protocolclient.h"
#include "foundation/net/loopbackpeer.h"
#include "foundation/log/logfile.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/semaphore.h"

// Why a source is not connected.
enum WBDisconnectReason : int {
    kWBReasonNone = 0,
    kWBReasonByUser = 1,
    kWBReasonHostNotResolved = 2,
    kWBReasonConnectionFailed = 3,
    kWBReasonProtocolError = 4,
    kWBReasonWrongLogin = 5,
    kWBReasonByPeer = 6,
    kWBReasonNotAdministrator = 7,
    kWBReasonAdministratorLoggedIn = 8,
    kWBReasonLoginRequired = 9,
    kWBReasonNotAuthorised = 10,
    kWBReasonNewerVersionRequired = 17,
    kWBReasonVersionNotSupported = 18,
    kWBReasonTLSVerification = 19,
    kWBReasonTLSAddressMismatch = 20,
    kWBReasonTLSFailure = 21,
    kWBReasonCertificateChanged = 22,
    kWBReasonClearTextRefused = 23,
    kWBReasonClearTextLogin = 24,
    kWBReasonStoredPasswordUnavailable = 25,
};

// Connection states.
inline constexpr int kWBNotConnected = 0;
inline constexpr int kWBConnecting = 1;
inline constexpr int kWBConnected = 2;

// Login errors of both servers.
inline constexpr int kLoginErrorNoCredentials = 3000;
inline constexpr int kLoginErrorRefused = 3001;
inline constexpr int kLoginErrorNotAdministrator = 3002;
inline constexpr int kLoginErrorAdministratorLoggedIn = 3003;
inline constexpr int kLoginErrorNotAllowed = 3004;
inline constexpr int kLoginErrorNewerAdminVersion = 3011;
inline constexpr int kLoginErrorOldAdminVersion = 3012;

// The salt of stored password hashes (the starter settings use the same).
inline constexpr char kPasswordSalt[] = "Davaru Harvest";

class WBProtocolManager;

class WBProtocolDelegate {
public:
    virtual ~WBProtocolDelegate() = default;
    virtual void ProtocolManagerConnectionSucceeded(WBProtocolManager*) {}
    // The exception may be null; it belongs to the manager.
    virtual void ProtocolManagerConnectionFailed(WBProtocolManager*, const HierarchicalException*) {}
    virtual void ProtocolManagerDisconnected(WBProtocolManager*) {}
};

using WBNeedPollCallback = void (*)(void* userData1, void* userData2);

class WBProtocolManager {
public:
    WBProtocolManager(WBProtocolDelegate* delegate, const std::string& host, int port);
    virtual ~WBProtocolManager();

    WBProtocolManager(const WBProtocolManager&) = delete;
    WBProtocolManager& operator=(const WBProtocolManager&) = delete;

    virtual void SetHostAndPort(const std::string& host, int port);
    virtual void Connect();
    // The user's end: after the commands queued before it once the
    // connection is in use, at once while it is still being made (no failure
    // is reported then).
    virtual void Disconnect();
    // Ends a connection whose peer is known to have ended (an idle thread
    // notices no closed socket): no reason is set here, so its end is
    // reported as the peer's.
    void DropConnection();
    virtual void HasDisconnected() {}
    virtual bool HasConnectionSucceeded() const { return mConnectionSucceeded; }
    virtual bool HasConnectionFailed() const { return mConnectionFailed; }
    virtual bool IsConnected();
    virtual int GetMajorVersion();
    virtual int GetMinorVersion();
    virtual int GetConnectionState() const { return mConnectionState; }
    virtual WBDisconnectReason GetDisconnectReason(bool consume);
    virtual void IsConnectionSecure(bool* tls, bool* verified) const;
    virtual void SetConnectionSecure(bool tls, bool verified);
    // The fingerprint of the certificate the peer presented on this
    // connection (empty without TLS); set by the connection thread before
    // its connected result.
    void SetPeerCertificate(const std::string& fingerprint);
    std::string GetPeerCertificate() const;
    virtual int NextCommandTag();
    // Builds root > element (or root alone) > children, adds a Tag, queues
    // it and returns the tag. The children are consumed.
    virtual int SendTaggedCommand(const char* rootName, const char* elementName,
                                  const std::vector<mxml_node_t*>& children);
    // Whether the administration command of that tag is sent or waiting and
    // not yet answered on this connection: one lost with its connection
    // (written to a socket the server had closed, or never written) never is.
    bool IsAdminCommandUnanswered(int tag) const;
    virtual void Poll();
    virtual void PushResultFromThread(const WBProtocolManagerData::Result& result);
    virtual void SetNeedPollCallback(WBNeedPollCallback callback, void* userData1, void* userData2);
    virtual void ProcessResult(WBProtocolManagerData::Result& result);
    virtual void ProcessXMLResult(mxml_node_t*) {}
    WBCommandPipe* GetCommandPipe() { return &mCommandPipe; }
    WBResultPipe* GetResultPipe() { return &mResultPipe; }
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void TimedLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Where every manager's log lines go from now on: the log given, or
    // standard output (null). A console program keeps its screen for its
    // own sentences. The log must outlive the managers.
    static void SetLogFile(CLogFile* log);
    // Writes text there as it stands.
    static void LogText(const std::string& text);
    void LogException();
    void LogException(const HierarchicalException& e);

    const std::string& GetHost() const { return mHost; }
    int GetPort() const { return mPort; }
    // Set by the connection thread before its connected result: the peer is
    // this machine.
    void SetPeerLocal(bool local) { mPeerLocal.store(local); }
    bool IsPeerLocal() const { return mPeerLocal.load(); }
    // Set by the connection thread before its connected result: whose
    // socket is at the other end.
    void SetPeerOwner(LoopbackPeer owner) { mPeerOwner.store(owner); }
    LoopbackPeer GetPeerOwner() const { return mPeerOwner.load(); }
    // The local login key opens an administrator login without password:
    // it goes only to a server on this machine reached over loopback whose
    // socket is this user's (where the system can tell a socket's owner).
    // Returns the key, or empty (logging why, unless the server is simply
    // remote).
    std::string LocalLoginKeyForPeer(const std::string& key);
    // The disconnect reason, set on the client thread.
    void SetDisconnectReason(WBDisconnectReason reason);
    // The last connection ended because it was idle, not by a failure.
    bool EndedIdle() const { return mEndedIdle; }
    // A quit was queued for the peer: ending the threads (the client being
    // released) first waits a bounded time for it to be delivered.
    void DeliverQueuedQuit() { mDeliverQueuedQuit = true; }

    // The reason a failed connection's innermost level gives.
    static WBDisconnectReason ReasonForFailure(const HierarchicalException* e, unsigned long threadClass);

protected:
    // An administration command sent whose answer is awaited; its answer.
    void AwaitAnswer(int tag) { mUnanswered.push_back(tag); }
    void Answered(int tag);
    // Ends the connection threads and drops what they left; a subclass's
    // destructor calls it first, so that no thread calls into an object
    // being destroyed. Idempotent.
    void EndThreads();
    // Queues a send command (the tree is consumed).
    void QueueCommand(mxml_node_t* root);
    // Drops every command still queued, deleting their trees.
    void DropQueuedCommands();
    // Makes the connection thread of the subclass.
    virtual WBProtocolClient* NewThread();
    // The user's end of the connection; inUse: logged in (for a manager
    // without a login: connected).
    void EndConnection(bool inUse);

    std::string mLogName = "WBProtocolManager";
    WBProtocolDelegate* mDelegate;
    bool mConnectionSucceeded = false;
    bool mConnectionFailed = false;
    // The running thread (a WBProtocolClient), written by its constructor
    // and cleared by the thread itself under mMutex.
    CThread* mThread = nullptr;
    WBProtocolClient* Thread() const { return static_cast<WBProtocolClient*>(mThread); }
    unsigned long mExceptionClass = 0;
    CMutex mMutex;
    int mStartedThreads = 0;
    CSemaphore mSemaphore;
    bool mDeliverQueuedQuit = false;
    WBCommandPipe mCommandPipe{-1};
    WBResultPipe mResultPipe{-1};
    std::string mHost;
    int mPort;
    WBNeedPollCallback mNeedPoll = nullptr;
    void* mNeedPollData1 = nullptr;
    void* mNeedPollData2 = nullptr;
    int mConnectionState = kWBNotConnected;
    WBDisconnectReason mDisconnectReason = kWBReasonNone;
    bool mReasonPending = false;
    int mCommandTag = 0;
    // Tags of the administration commands awaiting their answer, forgotten
    // when the connection ends or another starts.
    std::vector<int> mUnanswered;
    std::atomic<bool> mTLS{false};
    std::atomic<bool> mTLSVerified{false};
    std::atomic<bool> mPeerLocal{false};
    std::atomic<LoopbackPeer> mPeerOwner{LoopbackPeer::kNotLoopback};
    bool mEndedIdle = false;
    // DropConnection has queued its quit for the running thread.
    bool mDropping = false;
    mutable CMutex mPeerCertificateMutex;
    std::string mPeerCertificate;
};

// The password hash of a login: Base64(SHA-1(password + salt)) mixed with
// the connection's challenge key; empty without a password or without a
// challenge key (the stored hash alone is never sent).
std::string LoginPasswordHash(const std::string& password, const std::string& challengeKey);
