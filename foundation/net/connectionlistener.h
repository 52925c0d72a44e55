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
// port keeps working. Another socket of the machine may keep the port from
// being bound so for a long while (one on another address, even a connection
// ended there a moment ago, keeps it from every address): the old address
// choice is then bound again and serves, the new one is tried again every
// kRebindRetrySeconds (a client that connects in the moment of a try may be
// refused), and the log says so. The peer filter follows the new choice at
// once either way. Abort wakes the accept and ends the thread without
// reporting anything. A client can never stop the listener.
//
// The connection-thread list and its mutex outlive the listener: session
// threads join it in their constructor and leave it when they end.
//
// Failures: the constructor throws the 'NetC' error when no port of the range
// can be bound. No descriptor or memory left for the accepted socket is
// waited out: the clients wait in the queue, the accept is tried again every
// kShortagePauseSeconds, and the log says when it began and when it ended.
// Another network failure of the wait (not the cut of a stop or of a
// switch, which is no failure) ends the thread, with a line in words in the
// log; a port that can be bound with neither address choice for kRebindTries
// tries, or any other failure, ends it with a ('CLis', 100, 1) level, put
// into the exception pipe.

#include <chrono>
#include <exception>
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
// A port that can be bound again with neither address choice (another
// socket took it while it was free) is tried this often, this far apart
// (half a minute), before the listener ends.
inline constexpr int kRebindTries = 300;
inline constexpr double kRebindPauseSeconds = 0.1;
// While the old address choice serves, the new one is tried this often
// (whole seconds: the time-out of the wait for a client).
inline constexpr unsigned int kRebindRetrySeconds = 1;
// While no descriptor or memory is left for an accepted socket, the accept
// is tried again this far apart.
inline constexpr double kShortagePauseSeconds = 0.1;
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

    // Binds the port with the asked address choice, or else with the old one
    // until the next try. False when neither could be bound (tried again
    // after a pause); throws once that has happened kRebindTries times.
    // REQUIRES: mListenerMutex held.
    bool RebindIfAsked();
    // Listens on the port on every address or on 127.0.0.1; false (failure
    // set) when it cannot. REQUIRES: mListenerMutex held.
    bool BindPort(bool anyAddress, std::exception_ptr& failure);
    void LogRebind(const char* format);
    // Logs the first failure of a shortage and pauses before the next try.
    void WaitOutShortage(unsigned port, const HierarchicalException::Level& failure);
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
    // The address choice the listening socket was bound with, and whether it
    // still holds one (a change of remote access cuts the wait by dropping it).
    bool mBoundRemote;
    bool mSocketBound = true;
    bool mStopAfterFirst;
    bool mWaiting = false;
    bool mRebindAsked = false;
    int mRebindFailures = 0;
    // Whether the old address choice serves while the asked one cannot be
    // bound, and when the asked one is tried next.
    bool mKeepsOldBinding = false;
    std::chrono::steady_clock::time_point mNextRebindTry;
    // Whether the last accept met a shortage (listener thread only).
    bool mShortOfResources = false;
    CNetService mService;
    std::string mServiceName;
    std::string mServiceType;
    CMutex* mThreadListMutex;
    std::vector<CThread*>* mThreadList;
};
