/*
 * Accepts clients on one TCP port in a thread of its own, checks their greeting and hands each
 * good connection to ProcessConnection, whose session thread it starts. Other threads steer it
 * through flags under mListenerMutex and wake it by cancelling its wait. Run looks at those flags
 * at the top of each round and waits without the lock, so that they can be changed meanwhile. A
 * switch of remote access is carried out by the listener thread itself, which binds the same port
 * number again. An exception that ends Run closes the socket and goes to the exception pipe.
 */
#include "foundation/net/connectionlistener.h"

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "foundation/log/logfile.h"

namespace {

// The exception of the current catch block as a HierarchicalException; false
// for an exception of no known type.
bool CurrentAsHierarchical(HierarchicalException& out)
{
    // The bare throw raises the exception now being handled, so this may be called only inside a
    // catch block; with none active the program would terminate.
    try {
        WithHierarchicalExceptions([] { throw; });
    } catch (const HierarchicalException& e) {
        out = e;
        return true;
    } catch (...) {
    }
    return false;
}

// What a failed network call met, in words: the system's text of its error
// number, else what kind of failure it was.
std::string NetFailureText(const HierarchicalException::Level& level)
{
    if (level.err != 0)
        return std::system_category().message(static_cast<int>(level.err));
    switch (level.what) {
    case kNetWhatTimedOut:
        return "timed out";
    case kNetWhatRefused:
        return "refused";
    case kNetWhatAborted:
        return "aborted";
    case kNetWhatClosed:
        return "closed";
    default:
        return "an unknown network error";
    }
}

// The thread lists of every listener of the process and their mutexes: they
// outlive their listener (sessions may still run) and live until the end.
struct ThreadListHolder {
    // Guards the growth of both stores, not the use of a single thread list, which has its own
    // mutex.
    CMutex mutex;
    std::vector<std::unique_ptr<CMutex>> mutexes;
    std::vector<std::unique_ptr<std::vector<CThread*>>> lists;
};

ThreadListHolder& ThreadLists()
{
    // Held by a pointer that is never deleted, so no static destructor takes the lists from
    // sessions still running at exit.
    static ThreadListHolder* holder = new ThreadListHolder();
    return *holder;
}

// Each object has its own heap allocation, so the pointer returned stays valid when the vector
// grows.
template <class T>
T* KeepForProcess(std::vector<std::unique_ptr<T>>& store)
{
    CMutexLocker lock(ThreadLists().mutex);
    store.push_back(std::make_unique<T>());
    return store.back().get();
}

}  // namespace

ConnectionListener::ConnectionListener(ConnectionListener** externalRef, CMutex* ownerMutex,
                                       CPipe<std::exception*>* exceptionPipe, unsigned short firstPort,
                                       unsigned short lastPort, bool acceptRemoteConnections,
                                       bool stopAfterFirstConnection, const char* greeting,
                                       const char* greetingAnswer, short majorVersion, short minorVersion)
    : CThread(reinterpret_cast<CThread**>(externalRef), ownerMutex, nullptr),
      mListening(nullptr),
      mFirstPort(firstPort),
      mLastPort(lastPort),
      mGreeting(greeting ? greeting : ""),
      mGreetingAnswer(std::string(greetingAnswer ? greetingAnswer : "") + "\n"),
      mMajorVersion(majorVersion),
      mMinorVersion(minorVersion),
      mExceptionPipe(exceptionPipe),
      mAcceptRemote(acceptRemoteConnections),
      mBoundRemote(acceptRemoteConnections),
      mStopAfterFirst(stopAfterFirstConnection),
      mThreadListMutex(KeepForProcess(ThreadLists().mutexes)),
      mThreadList(KeepForProcess(ThreadLists().lists))
{
    // The port is bound here and not in Run, so a port that cannot be had throws to whoever
    // creates the listener. The destructor does not run for a constructor that throws, hence the
    // delete, and the external reference is cleared so that it does not point to an object that
    // never came to be.
    CSSLConnection* listening = new CSSLConnection();
    try {
        mBoundPort = listening->SetServerPort(acceptRemoteConnections, firstPort, lastPort, kListenBacklog);
    } catch (...) {
        delete listening;
        if (externalRef)
            *externalRef = nullptr;
        throw;
    }
    mListening = listening;
}

// The thread list and its mutex stay: session threads may still use them.
ConnectionListener::~ConnectionListener()
{
    CMutexLocker lock(mListenerMutex);
    delete mListening;
    mListening = nullptr;
}

void ConnectionListener::GetPortRequestedRange(unsigned short& first, unsigned short& last) const
{
    first = mFirstPort;
    last = mLastPort;
}

unsigned short ConnectionListener::GetPort() const
{
    CMutexLocker lock(mListenerMutex);
    return mBoundPort;
}

// Only records the wish and ends a wait in progress; RebindIfAsked does the binding in the
// listener thread. If that thread is busy with a client, mRebindAsked keeps until its next round.
void ConnectionListener::SetAcceptRemoteConnections(bool accept)
{
    CMutexLocker lock(mListenerMutex);
    if (accept == mAcceptRemote)
        return;
    mAcceptRemote = accept;
    mRebindAsked = true;
    // Clearing mSocketBound tells Run that its failed wait was cut by this switch, and tells
    // RebindIfAsked that there is no socket left to disconnect.
    if (mWaiting && mListening) {
        mListening->CancelCurrentOperation(this);
        mSocketBound = false;
    }
    // The registration carries the remote access choice, so it has to be made anew.
    if (!mServiceType.empty()) {
        mService.UnregisterService();
        Register();
    }
}

bool ConnectionListener::AcceptsRemoteConnections() const
{
    CMutexLocker lock(mListenerMutex);
    return mAcceptRemote;
}

void ConnectionListener::SetStopAfterFirstConnection(bool stop)
{
    CMutexLocker lock(mListenerMutex);
    mStopAfterFirst = stop;
}

// Takes no lock although the listener thread reads mLog, so set it before the thread starts.
void ConnectionListener::SetLog(CLogFile* log) { mLog = log; }

// An empty type means no service: the old one is unregistered and nothing takes its place.
void ConnectionListener::SetServiceNameAndType(const char* name, const char* type)
{
    const std::string newName = name ? name : "";
    const std::string newType = type ? type : "";
    CMutexLocker lock(mListenerMutex);
    if (newName == mServiceName && newType == mServiceType)
        return;
    if (!mServiceType.empty())
        mService.UnregisterService();
    mServiceName = newName;
    mServiceType = newType;
    if (!mServiceType.empty())
        Register();
}

// Both callers hold mListenerMutex, which covers the name, type, port and access choice read here.
// A failed registration is logged and the listener serves on.
void ConnectionListener::Register()
{
    if (mService.RegisterService(mServiceName.c_str(), mServiceType.c_str(), mBoundPort, mAcceptRemote, nullptr) ||
        !mLog)
        return;
    // Without a name of its own the service takes this computer's.
    const std::string name = mServiceName.empty() ? DefaultServiceName() : mServiceName;
    // Brings its own closing blank, so that the message reads well with a name or without one.
    const std::string named = name.empty() ? std::string() : "\"" + name + "\" ";
    mLog->TimedLog("DNS-SD: the service %s(%s)%s was not registered %s: clients find it by its port only\n",
                   named.c_str(), mServiceType.c_str(),
                   mServiceName.empty() ? ", named after this computer as no name is set," : "",
                   mAcceptRemote ? "on the network" : "on this machine");
}

// The third literal is the IPv4 loopback address as an IPv6 socket shows it. Other addresses are
// left to the connection's own check.
bool IsPeerOnThisMachine(CNetConnection* connection, const std::string& host)
{
    if (host == "127.0.0.1" || host == "::1" || host == "::ffff:127.0.0.1")
        return true;
    return connection->IsLocalHost(host);
}

// Reads one line, drops blanks at its end and compares it exactly. On a mismatch nothing is sent
// and the connection stays open for the caller to close.
bool AnswerGreeting(CSSLConnection* connection, const std::string& greeting, const std::string& answer,
                    short majorVersion, short minorVersion)
{
    std::string line;
    connection->ReceiveLine(&line, kHandshakeTimeout, kHandshakeLineMax);
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (line != greeting)
        return false;
    char version[32];
    snprintf(version, sizeof version, "%d.%d\n", majorVersion, minorVersion);
    // Answer and version go out in one call: answer "OK" with version 2 and 5 sends the lines "OK"
    // and "2.5".
    connection->SendData(answer + "\n" + version, kHandshakeTimeout);
    return true;
}

bool ConnectionListener::Handshake(CSSLConnection* connection)
{
    // The constructor ended mGreetingAnswer with a newline, so the text is never empty here; it is
    // cut off because AnswerGreeting adds its own.
    return AnswerGreeting(connection, mGreeting, mGreetingAnswer.substr(0, mGreetingAnswer.size() - 1),
                          mMajorVersion, mMinorVersion);
}

// The flag is set under the same lock as the cancel, so when the cut wait returns, Run finds mStop
// set and does not take the failure for a network error.
void ConnectionListener::Abort()
{
    CMutexLocker lock(mListenerMutex);
    mStop = true;
    if (mListening)
        mListening->CancelCurrentOperation(this);
}

// Returns with the mutex held; the caller must call UnlockConnectionThreadList when done with the
// list.
std::vector<CThread*>* ConnectionListener::LockConnectionThreadList()
{
    mThreadListMutex->Lock();
    return mThreadList;
}

void ConnectionListener::UnlockConnectionThreadList() { mThreadListMutex->Unlock(); }

// The format must take exactly one unsigned value, the port.
void ConnectionListener::LogTrace(const char* format, unsigned port)
{
    if (mLog && (mLog->mDetailMask & kLogConnections))
        mLog->TimedLog(format, port);
}

// First and last port are the same, so binding again never moves the listener to another number.
// The binding fields change only on success; a failure is kept in failure for the caller to throw
// later.
bool ConnectionListener::BindPort(bool anyAddress, std::exception_ptr& failure)
{
    try {
        mBoundPort = mListening->SetServerPort(anyAddress, mBoundPort, mBoundPort, kListenBacklog);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    mBoundRemote = anyAddress;
    mSocketBound = true;
    return true;
}

void ConnectionListener::LogRebind(const char* format)
{
    if (mLog)
        mLog->TimedLog(format, static_cast<unsigned>(mBoundPort));
}

// Called with mListenerMutex held. Tries the access now wanted, then the one bound before, and
// returns true when Run may go on to wait. False means neither could be bound and the caller
// should pause and ask again.
bool ConnectionListener::RebindIfAsked()
{
    if (!mRebindAsked || !mListening)
        return true;
    if (mSocketBound) {
        // Switched back before the socket was bound anew, or the old binding
        // serves until the next try.
        if (mBoundRemote == mAcceptRemote) {
            mRebindAsked = false;
            mKeepsOldBinding = false;
            return true;
        }
        // Until the retry time comes the old binding goes on serving; mRebindAsked stays set, so a
        // later round tries again.
        if (mKeepsOldBinding && std::chrono::steady_clock::now() < mNextRebindTry)
            return true;
        // The old socket holds the port number itself, so it is closed before the new binding is
        // tried.
        mListening->Disconnect();
        mSocketBound = false;
    }
    const bool oldChoice = mBoundRemote;
    std::exception_ptr failure;
    if (BindPort(mAcceptRemote, failure)) {
        // Logged only when the fallback was reported before; a switch that works at once stays
        // silent.
        if (mKeepsOldBinding)
            LogRebind(mAcceptRemote ? "port %u bound on every address now\n"
                                    : "port %u bound on this machine only now\n");
        mRebindAsked = false;
        mKeepsOldBinding = false;
        mRebindFailures = 0;
        return true;
    }
    if (BindPort(oldChoice, failure)) {
        // Only the first fallback is logged, not each retry that ends the same way.
        if (!mKeepsOldBinding)
            LogRebind(mAcceptRemote ? "port %u cannot be bound on every address yet (another socket uses its "
                                      "number): it serves this machine only until it can\n"
                                    : "port %u cannot be bound on this machine only yet (another socket uses it "
                                      "there): it stays on every address, refusing other machines, until it can\n");
        mKeepsOldBinding = true;
        mNextRebindTry = std::chrono::steady_clock::now() + std::chrono::seconds(kRebindRetrySeconds);
        mRebindFailures = 0;
        return true;
    }
    // Counts rounds in a row in which both bindings failed; any success sets it back to 0. At
    // kRebindTries the last failure is thrown, which ends Run and reaches the exception pipe.
    if (++mRebindFailures >= kRebindTries)
        std::rethrow_exception(failure);
    return false;
}

// Does nothing when already closed, as happens when Run ends after HandleClient closed the socket
// for a single connection.
void ConnectionListener::CloseListening()
{
    CMutexLocker lock(mListenerMutex);
    if (!mListening)
        return;
    // An error while disconnecting is dropped so that the object is still deleted.
    try {
        mListening->Disconnect();
    } catch (...) {
    }
    delete mListening;
    mListening = nullptr;
}

// Owns client until it is passed to ProcessConnection; each way out before that disconnects and
// deletes it. Exceptions end here, so one bad client does not stop the listener.
void ConnectionListener::HandleClient(CSSLConnection* client)
{
    const unsigned port = GetPort();
    try {
        // Needed besides the binding: while the old one is kept, the socket may still listen on
        // every address although only this machine is to be served.
        if (!AcceptsRemoteConnections()) {
            std::string host;
            unsigned short peerPort = 0;
            client->GetPeerHost(&host, peerPort);
            if (!IsPeerOnThisMachine(client, host)) {
                if (mLog)
                    mLog->TimedLog("refusing remote connection from %s\n", host.c_str());
                client->Disconnect();
                delete client;
                return;
            }
        }
        LogTrace("...client talking on port %u...\n", port);
        bool stopNow = false;
        {
            // The lock ends with this block because CloseListening takes it again. Stopping comes
            // before the handshake, so a first client with a wrong greeting also uses up the
            // single connection.
            CMutexLocker lock(mListenerMutex);
            stopNow = mStopAfterFirst;
            if (stopNow)
                mStop = true;
        }
        if (stopNow)
            CloseListening();
        if (!Handshake(client)) {
            LogTrace("...bad handshake on port %u\n", port);
            client->Disconnect();
            delete client;
            return;
        }
        LogTrace("...client connected on port %u\n", port);
        // client is nulled before the call, so if ProcessConnection throws, the catch block leaves
        // alone a connection already given away.
        CSSLConnection* handed = client;
        client = nullptr;
        if (CThread* session = ProcessConnection(mThreadList, mThreadListMutex, handed))
            session->Start();
    } catch (...) {
        LogTrace("...error on port %u\n", port);
        if (client) {
            try {
                client->Disconnect();
            } catch (...) {
            }
            delete client;
        }
    }
}

// Logs only the first failure of a shortage; Run clears the flag when a client is accepted again.
// The pause keeps the loop from spinning while accepting goes on failing.
void ConnectionListener::WaitOutShortage(unsigned port, const HierarchicalException::Level& failure)
{
    if (!mShortOfResources && mLog)
        mLog->TimedLog("### port %u cannot take a connection now (%s): clients wait until some are freed ###\n",
                       port, NetFailureText(failure).c_str());
    mShortOfResources = true;
    CThread::Sleep(kShortagePauseSeconds);
}

void ConnectionListener::Run()
{
    try {
        for (;;) {
            CSSLConnection* listening = nullptr;
            unsigned port = 0;
            bool bound = true;
            unsigned int waitSeconds = 0;
            {
                // The stop check, the binding and mWaiting share one lock, so a later switch
                // either finds mWaiting set and cuts the wait, or leaves mRebindAsked for the next
                // round.
                CMutexLocker lock(mListenerMutex);
                if (mStop)
                    break;
                bound = RebindIfAsked();
                // Used below without the lock. CloseListening runs only in this thread, so the
                // pointer stays valid as long as the listener is not destroyed during the wait.
                listening = mListening;
                port = mBoundPort;
                if (!listening)
                    break;
                mWaiting = bound;
                // A limited wait while the old binding is kept: without it, a quiet port would
                // never get to its next binding try.
                if (mKeepsOldBinding)
                    waitSeconds = kRebindRetrySeconds;
            }
            if (!bound) {
                LogTrace("port %u not bound again yet\n", port);
                // Sleeps after the lock is released, so Abort and the setters are not held up.
                CThread::Sleep(kRebindPauseSeconds);
                continue;
            }
            LogTrace("waiting connection on port %u...\n", port);
            CNetConnection* accepted = nullptr;
            bool failed = false;
            HierarchicalException failure;
            bool known = true;
            try {
                accepted = listening->WaitClientConnection(waitSeconds);
            } catch (...) {
                failed = true;
                known = CurrentAsHierarchical(failure);
            }
            bool cutBySwitch = false;
            bool stopping = false;
            {
                CMutexLocker lock(mListenerMutex);
                mWaiting = false;
                // SetAcceptRemoteConnections clears mSocketBound when it cuts a wait, so an
                // unbound socket here means a switch and not a failure.
                cutBySwitch = !mSocketBound;
                stopping = mStop;
            }
            if (failed) {
                if (!known) {
                    LogTrace("...error on port %u\n", port);
                    continue;
                }
                // Levels are judged by the first one; an error of another class than the network's
                // leaves through the outer catch and ends the listener.
                const HierarchicalException::Level& first = failure.Levels().front();
                if (first.classCode != kClassNet)
                    throw failure;
                // A stop or a switch of remote access cuts the wait (before
                // or while it waits): no failure, nothing to report.
                if (stopping || cutBySwitch)
                    continue;
                if (IsSocketResourceShortage(static_cast<int>(first.err))) {
                    WaitOutShortage(port, first);
                    continue;
                }
                if (mLog)
                    mLog->TimedLog("### the listener of port %u stopped: waiting for a connection failed (%s); no "
                                   "client can connect until the program is started again ###\n",
                                   port, NetFailureText(first).c_str());
                // Ends through the normal path: the next round sees mStop, leaves the loop and
                // closes the socket. This stop is told in the log and not through the pipe.
                CMutexLocker lock(mListenerMutex);
                mStop = true;
                continue;
            }
            if (accepted && mShortOfResources) {
                mShortOfResources = false;
                if (mLog)
                    mLog->TimedLog("port %u takes connections again\n", port);
            }
            // Null after a wait that timed out, which just starts another round. The cast is
            // unchecked: it relies on a listening CSSLConnection returning connections of its own
            // type.
            if (accepted)
                HandleClient(static_cast<CSSLConnection*>(accepted));
        }
        CloseListening();
    } catch (...) {
        // Whatever ended the listener is reported: its port is gone.
        HierarchicalException e;
        if (!CurrentAsHierarchical(e))
            e = HierarchicalException(kClassListener, kWhatOther, 0, 0, static_cast<const std::string*>(nullptr));
        e.AddLevel(kClassListener, kWhatOther, 1, 0, static_cast<const std::string*>(nullptr));
        CloseListening();
        if (mExceptionPipe) {
            try {
                // The pipe carries a bare pointer that nothing here deletes after Put, so the
                // reader has to. An error from Put is dropped, since the listener is ending
                // anyway.
                mExceptionPipe->Put(new HierarchicalException(e));
            } catch (...) {
            }
        }
    }
}
