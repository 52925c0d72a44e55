#pragma once
// ConnectionListener: the listening thread of every server (the index server
// and the starter). It owns one listening endpoint bound to the first free
// port of a range, accepts clients one at a time, keeps peers of other
// machines out while remote connections are off, runs the three-line greeting
// handshake, and hands each client that passed it to ProcessConnection, which
// the subclass supplies (it returns a session thread, started here).
//
// Threads: Run on the listener thread; Abort, SetAcceptRemoteConnections and
// SetServiceNameAndType from the owner's thread. A change of remote access
// wakes the blocked accept, and the listener thread itself re-binds the same
// port with the new address choice (the old socket is closed first), so the
// port keeps working. Abort wakes the accept and ends the thread without
// reporting anything. A client can never stop the listener.
//
// The connection-thread list and its mutex outlive the listener: session
// threads join it in their constructor and leave it when they end.
//
// Failures: the constructor throws the 'NetC' error when no port of the range
// can be bound. A network failure of the wait (not the cut of a stop or of a
// switch, which is no failure) ends the thread, with a line in words in the
// log; any other failure ends it with a ('CLis', 100, 1) level, put into the
// exception pipe.

#include <limits>
#include <string>
#include <vector>

#include "foundation/net/sslconnection.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/netservice.h"
#include "foundation/platform/pipe.h"
#include "foundation/platform/thread.h"

class CLogFile;

// Seconds a client has to send its greeting line, and to take the answer.
inline constexpr unsigned int kHandshakeTimeout = 10;
// Longest greeting line read.
inline constexpr unsigned int kHandshakeLineMax = 256;
// Pending connections the listening socket may hold: the system's maximum
// (the system caps a larger value at it), so a burst of clients waits in the
// queue instead of being dropped and retried a second later.
inline constexpr int kListenBacklog = std::numeric_limits<int>::max();
// Log mask bit of the connection trace lines.
inline constexpr unsigned kLogConnections = 0x01;

// The server side of the greeting: reads one line (kHandshakeTimeout,
// kHandshakeLineMax), drops trailing blanks, compares it with greeting and,
// when equal, sends answer + "\n" and the version line "<major>.<minor>".
// False (nothing sent) when the line differs.
bool AnswerGreeting(CSSLConnection* connection, const std::string& greeting, const std::string& answer,
                    short majorVersion, short minorVersion);

// Whether a peer host is this machine: the loopback addresses at once, any
// other address by asking for the machine's addresses.
bool IsPeerOnThisMachine(CNetConnection* connection, const std::string& host);

class ConnectionListener : public CThread {
public:
    ConnectionListener(ConnectionListener** externalRef, CMutex* ownerMutex, CPipe<std::exception*>* exceptionPipe,
                       unsigned short firstPort, unsigned short lastPort, bool acceptRemoteConnections,
                       bool stopAfterFirstConnection, const char* greeting, const char* greetingAnswer,
                       short majorVersion, short minorVersion);
    ~ConnectionListener() override;

    void GetPortRequestedRange(unsigned short& first, unsigned short& last) const;
    unsigned short GetPort() const;

    virtual void SetAcceptRemoteConnections(bool accept);
    bool AcceptsRemoteConnections() const;
    virtual void SetStopAfterFirstConnection(bool stop);
    virtual void SetLog(CLogFile* log);
    virtual void SetServiceNameAndType(const char* name, const char* type);
    // Reads the greeting and answers it; false (nothing sent) when it differs.
    virtual bool Handshake(CSSLConnection* connection);
    // Takes the connection in every case; returns the session thread (not
    // started), which joins threadList under threadListMutex, or null.
    virtual CThread* ProcessConnection(std::vector<CThread*>* threadList, CMutex* threadListMutex,
                                       CSSLConnection* connection) = 0;
    // Wakes the blocked wait and ends the thread; sessions are not touched.
    virtual void Abort();
    virtual std::vector<CThread*>* LockConnectionThreadList();
    virtual void UnlockConnectionThreadList();

    void Run() override;

private:
    // What the accept loop does after a failed wait.
    enum class WaitOutcome { kRetry, kStop, kLeave };

    // False when binding the port again failed and is to be tried again
    // after a pause; throws once it has failed kRebindTries times.
    bool RebindIfAsked();
    void HandleClient(CSSLConnection* client);
    void CloseListening();
    void LogTrace(const char* format, unsigned port);
    // Registers the service (DNS-SD); a refusal goes to the log.
    // REQUIRES: mListenerMutex held.
    void Register();

    mutable CMutex mListenerMutex;
    CSSLConnection* mListening;
    unsigned short mFirstPort;
    unsigned short mLastPort;
    unsigned short mBoundPort = 0;
    std::string mGreeting;
    std::string mGreetingAnswer;
    short mMajorVersion;
    short mMinorVersion;
    CPipe<std::exception*>* mExceptionPipe;
    bool mStop = false;
    CLogFile* mLog = nullptr;
    bool mAcceptRemote;
    bool mStopAfterFirst;
    bool mWaiting = false;
    bool mRebindAsked = false;
    int mRebindFailures = 0;
    CNetService mService;
    std::string mServiceName;
    std::string mServiceType;
    CMutex* mThreadListMutex;
    std::vector<CThread*>* mThreadList;
};
