/*
 * Serves one client on its own thread, from the greeting to the deletion of its connection. Run
 * greets the client, then ServeRequests reads a header line and an XML body in turn and hands each
 * document to ProcessXMLCommand, which answers with the Starter's help. Failures and arrivals are
 * announced through the Starter's pipes, and mTerminate or mClosing ends the loop. The listener
 * may call Close from another thread, so the connection pointer is cleared only under the
 * thread-list mutex.
 */
#include "starter/starterserver.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "foundation/core/exceptions.h"
#include "foundation/log/logfile.h"
#include "foundation/net/connectionlistener.h"
#include "starter/pathcommands.h"
#include "starter/starter.h"
#include "starter/starterprotocol.h"

namespace {

// A steady clock, so that setting the system time neither shortens nor extends the login deadline.
long long SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool HasLevel(const HierarchicalException& e, unsigned long classCode)
{
    return std::any_of(e.Levels().begin(), e.Levels().end(),
                       [&](const HierarchicalException::Level& level) { return level.classCode == classCode; });
}

// Receive failures after which the stream cannot be read on: a bad header,
// a bad length, a message over the limits.
bool EndsConnection(const HierarchicalException& e)
{
    // A network failure at any level counts, but only these three XML failures do. After another
    // XML failure the loop reads on, until the same one comes twice in a row.
    return HasLevel(e, kClassNet) || e.FindLevel(kClassXML, kXMLWhatBadHeader, 0, 0, nullptr) ||
           e.FindLevel(kClassXML, kXMLWhatBadLength, 0, 0, nullptr) ||
           e.FindLevel(kClassXML, kXMLWhatTooLarge, 0, 0, nullptr);
}

unsigned long ThreadValue(const void* thread) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(thread)); }

}  // namespace

StarterServer::StarterServer(std::vector<CThread*>* threadList, CMutex* threadListMutex, Starter* starter,
                             CSSLConnection* connection, const std::string& peer, bool keptForAdministration,
                             const std::string& peerKey)
    : CThread(nullptr, threadListMutex, nullptr),
      mThreadList(threadList),
      mThreadListMutex(threadListMutex),
      mStarter(starter),
      mConnection(connection),
      mPeerAddress(peer),
      mPeerKey(peerKey.empty() ? peer : peerKey),
      mKeptForAdministration(keptForAdministration)
{
    // Entered in the list last, when the members are set, because the listener may read them from
    // then on. Appending keeps the list in connection order, which the search for the oldest
    // connection needs.
    if (mThreadList) {
        CMutexLocker lock(*mThreadListMutex);
        mThreadList->push_back(this);
    }
}

StarterServer::~StarterServer() = default;

// The thread leaves the list before the base class does its part, so a listener walking the list
// under the mutex does not meet a thread that is going away.
void StarterServer::DeleteAndClearExternalRef()
{
    if (mThreadList) {
        CMutexLocker lock(*mThreadListMutex);
        auto it = std::find(mThreadList->begin(), mThreadList->end(), this);
        if (it != mThreadList->end())
            mThreadList->erase(it);
    }
    CThread::DeleteAndClearExternalRef();
}

// Call it with the thread-list mutex held, as the listener does: Run clears mConnection under that
// mutex, so the pointer stays valid between the test and the call. The flag is set before the
// cancel, so a thread woken from its read finds it set.
void StarterServer::Close()
{
    mClosing.store(true);
    if (mConnection)
        mConnection->CancelCurrentOperation(this);
}

// Returns with the mutex held, even when the list is null, so each call needs its
// UnlockConnectionThreadList.
std::vector<CThread*>* StarterServer::LockConnectionThreadList()
{
    if (mThreadListMutex)
        mThreadListMutex->Lock();
    return mThreadList;
}

void StarterServer::UnlockConnectionThreadList()
{
    if (mThreadListMutex)
        mThreadListMutex->Unlock();
}

// Announces the departure before Run gets to it. mLeft is set before the event is posted and makes
// Run skip its own, so the event is not sent twice. A check that fails counts as a client that is
// gone.
void StarterServer::LeaveIfClientGone()
{
    if (mLeft)
        return;
    bool gone = false;
    try {
        gone = mConnection->PeerHasClosed();
    } catch (...) {
        gone = true;
    }
    if (!gone)
        return;
    mLeft = true;
    PostEvent(kStarterEventClientDisconnected);
}

void StarterServer::SetLogin(bool loggedIn, bool administrator)
{
    mLoggedIn.store(loggedIn);
    // Administrator rights need a login: SetLogin(false, true) clears both.
    mAdmin.store(loggedIn && administrator);
}

void StarterServer::PostEvent(uint8_t event) { mStarter->EventPipe().Put(event); }

// Call it only inside a catch handler, since it rethrows the current exception to examine it. The
// returned key comes from the first level: class code 0x10, what 2 and when 0 give "10/2/0". An
// empty key means that the failure could not be identified.
std::string StarterServer::ReportCurrentException()
{
    try {
        WithHierarchicalExceptions([] { throw; });
    } catch (HierarchicalException& e) {
        const HierarchicalException::Level& first = e.Levels().front();
        char key[64];
        std::snprintf(key, sizeof key, "%lx/%ld/%ld", first.classCode, static_cast<long>(first.what),
                      static_cast<long>(first.when));
        e.AddLevel(kClassStarterServer, kWhatOther, 1, 0, static_cast<const std::string*>(nullptr));
        try {
            // The pipe gets a heap copy because e ends with this handler. The exception goes in
            // before the event that announces it, so whoever takes the event finds it there.
            mStarter->ExceptionPipe().Put(new HierarchicalException(e));
            PostEvent(kStarterEventExceptionPosted);
        } catch (...) {
        }
        return key;
    } catch (...) {
    }
    return "";
}

bool StarterServer::Greet()
{
    return AnswerGreeting(mConnection, StarterProtocol::greating, StarterProtocol::greatingAnswer,
                          StarterProtocol::currentMajorVersion, StarterProtocol::currentMinorVersion);
}

void StarterServer::Run()
{
    CLogFile* log = mStarter->Log();
    const bool trace = log && (log->mDetailMask & kLogConnections);
    // Set once, before the greeting: the time spent greeting counts, and requests made without a
    // login do not extend it.
    mLoginDeadline = SteadyMilliseconds() + static_cast<long long>(mStarter->LoginTimeout()) * 1000;
    try {
        std::string host = mPeerAddress;
        unsigned short port = 0;
        if (host.empty())
            mConnection->GetPeerHost(&host, port);
        mPeerLocal = IsPeerOnThisMachine(mConnection, host);
    } catch (...) {
        // When the peer's address cannot be determined, the client is treated as a remote one.
        mPeerLocal = false;
    }
    bool greeted = false;
    try {
        // A connection closed before its thread got this far is not greeted at all.
        greeted = !mClosing.load() && Greet();
    } catch (...) {
    }
    if (greeted) {
        if (trace)
            log->TimedLog("client thread 0x%08lx started\n", ThreadValue(this));
        bool posted = false;
        try {
            PostEvent(kStarterEventClientConnected);
            posted = true;
            ServeRequests();
        } catch (...) {
            ReportCurrentException();
        }
        // The disconnect event is the counterpart of the connect event: it is left out when the
        // first was never posted or LeaveIfClientGone has already sent it.
        if (posted && !mLeft) {
            try {
                PostEvent(kStarterEventClientDisconnected);
            } catch (...) {
            }
        }
    } else if (trace) {
        log->TimedLog("...bad handshake of client thread 0x%08lx\n", ThreadValue(this));
    }
    // Detached under the list's mutex: Close never meets a deleted connection.
    CSSLConnection* connection = nullptr;
    LockConnectionThreadList();
    connection = mConnection;
    mConnection = nullptr;
    UnlockConnectionThreadList();
    // Done after the mutex is released, so a slow disconnect does not hold up the listener. An
    // error here must not keep the connection from being deleted.
    try {
        connection->Disconnect();
    } catch (...) {
    }
    delete connection;
    if (greeted && trace)
        log->TimedLog("client thread 0x%08lx stopped\n", ThreadValue(this));
}

// Returns whole seconds, where 0 tells ServeRequests that the time is up. The rest is rounded up:
// 1 ms left gives 1 and 1001 ms give 2, while rounding down would end the wait up to a second
// early.
unsigned StarterServer::NextReadTimeout() const
{
    if (mLoggedIn.load())
        return static_cast<unsigned>(mStarter->IdleTimeout());
    const long long left = mLoginDeadline - SteadyMilliseconds();
    return left <= 0 ? 0 : static_cast<unsigned>((left + 999) / 1000);
}

void StarterServer::LogTimeOut()
{
    CLogFile* log = mStarter->Log();
    if (!log)
        return;
    if (mLoggedIn.load())
        log->TimedLog("...client thread 0x%08lx from %s closed: no request within %d seconds\n", ThreadValue(this),
                      mPeerAddress.c_str(), mStarter->IdleTimeout());
    else
        log->TimedLog("...client thread 0x%08lx from %s closed: no login within %d seconds\n", ThreadValue(this),
                      mPeerAddress.c_str(), mStarter->LoginTimeout());
}

// Looks only at what the login asks for, not at whether the user has the right. A login without
// the Admin element counts as an ordinary one; on a kept slot it gets no answer and the connection
// ends.
bool StarterServer::LoginAllowed(mxml_node_t* login)
{
    bool askAdmin = false;
    XMLHelper::GetBool(login, StarterProtocol::admin, askAdmin);
    if (!mKeptForAdministration || askAdmin)
        return true;
    mStarter->LogRefusal("login from " + mPeerAddress +
                         " refused: its connection slot is kept for administrator logins");
    mTerminate = true;
    return false;
}

void StarterServer::ServeRequests()
{
    std::string lastFailure;
    // The same failure twice in a row ends the connection: it would repeat.
    auto failedAgain = [&](const std::string& failure) {
        // A failure without a key cannot be compared, so it ends the connection at once. Otherwise
        // A, B, A goes on, while A, A stops.
        const bool again = failure.empty() || failure == lastFailure;
        lastFailure = failure;
        return again;
    };
    while (!mTerminate && !mClosing.load()) {
        const unsigned timeout = NextReadTimeout();
        if (timeout == 0) {
            LogTimeOut();
            break;
        }
        std::string line;
        try {
            WithHierarchicalExceptions([&] { mConnection->ReceiveLine(&line, timeout, kStarterLineMax); });
        } catch (const HierarchicalException& e) {
            const HierarchicalException::Level& first = e.Levels().front();
            // A network failure here is an ordinary end, such as a client that left or a read
            // cancelled by Close. It is not reported as an exception, and only a time-out is
            // logged.
            if (first.classCode == kClassNet) {
                if (first.what == kNetWhatTimedOut)
                    LogTimeOut();
                mTerminate = true;
                continue;
            }
            mTerminate = failedAgain(ReportCurrentException());
            continue;
        } catch (...) {
            break;
        }
        // Without a valid header the length of what follows is unknown, so the next message cannot
        // be found and the connection ends.
        if (!XMLHelper::IsXMLStreamHeaderLine(line.c_str())) {
            mTerminate = true;
            continue;
        }
        mxml_node_t* root = nullptr;
        try {
            WithHierarchicalExceptions([&] {
                // The limits are chosen anew for each message, so the ones for logged-in clients
                // apply from the first request after a successful login.
                root = XMLHelper::ReceiveXMLFromConnection(
                    mConnection, StarterProtocol::receiveTimeout, line.c_str(),
                    mLoggedIn.load() ? kXMLServerRequestLimits : kStarterLoginRequestLimits);
            });
        } catch (const HierarchicalException& e) {
            if (EndsConnection(e)) {
                mTerminate = true;
                continue;
            }
            mTerminate = failedAgain(ReportCurrentException());
            continue;
        } catch (...) {
            break;
        }
        // A body that was received breaks the series of failures, even if its command fails later.
        lastFailure.clear();
        if (!root)
            continue;
        // A failing command is reported but does not end the connection, unless its handler has
        // set mTerminate, as HandleStartTLS does. The request tree is freed here in either case,
        // so handlers must not keep its nodes.
        try {
            WithHierarchicalExceptions([&] { ProcessXMLCommand(root); });
        } catch (...) {
            ReportCurrentException();
        }
        mxmlDelete(root);
    }
}

// Callers hand the tree over with this call and do not free it afterwards, even when it throws.
void StarterServer::Send(mxml_node_t* tree)
{
    XMLHelper::SendXMLToConnection(mConnection, StarterProtocol::sendTimeout, mCompression, tree, "");
}

// Dispatches by exact element name; an unknown name is dropped without an answer.
void StarterServer::ProcessXMLCommand(mxml_node_t* root)
{
    if (!root || mxmlGetType(root) != MXML_ELEMENT)
        return;
    const std::string name = mxmlGetElement(root);
    if (name == StarterProtocol::enableCompression) {
        std::string method;
        // An unknown or missing method leaves the compression as it was. The choice affects the
        // answers sent from now on, and no request turns it off again.
        if (XMLHelper::GetString(root, StarterProtocol::compressionMethod, method) &&
            method == StarterProtocol::compressionBZip2)
            mCompression = XMLHelper::kBZip2Compression;
    } else if (name == StarterProtocol::startTLS) {
        HandleStartTLS();
    } else if (name == StarterProtocol::getPublicInfos) {
        Send(mStarter->HandleGetPublicInfos(mChallengeKey));
    } else if (name == StarterProtocol::login) {
        if (!LoginAllowed(root))
            return;
        if (mxml_node_t* answer = mStarter->HandleLogin(root, this)) {
            Send(answer);
        } else {
            // Ended without an answer: the client sees its server gone, not
            // a wrong login.
            mStarter->LogRefusal("login from " + mPeerAddress + " refused: the starter is stopping");
            mTerminate = true;
        }
    } else if (name == StarterProtocol::getSources) {
        Send(mStarter->HandleGetSources(this));
    } else if (name == StarterProtocol::starterAdmin) {
        HandleStarterAdmin(root);
    }
}

void StarterServer::HandleStartTLS()
{
    const bool ready = mStarter->TLSReady();
    mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::startingTLS);
    XMLHelper::AddBool(answer, nullptr, ready);
    // The answer must go out before the switch, as the client learns from it whether TLS follows.
    // When TLS is not ready, the connection simply goes on as before.
    Send(answer);
    if (!ready)
        return;
    try {
        mConnection->StartUsingSSL(false, "", kStarterMinimumCipherBits, false);
    } catch (...) {
        // Client and server no longer agree on the stream.
        mTerminate = true;
        throw;
    }
}

// Runs the commands of one envelope in order and sends all their results in a single answer. A
// client without administrator rights gets no answer at all.
void StarterServer::HandleStarterAdmin(mxml_node_t* root)
{
    if (!Administrator())
        return;
    mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdminResult);
    // Holds result nodes that have no parent yet. They belong to this method until mxmlAdd puts
    // them under a Result, so the handler below has to free those left over.
    std::vector<mxml_node_t*> outputs;
    try {
        for (mxml_node_t* command = mxmlGetFirstChild(root); command; command = mxmlGetNextSibling(command)) {
            if (mxmlGetType(command) != MXML_ELEMENT)
                continue;
            // Each command element gets its Result, even when it yields no output, so the client
            // can match results to commands by their tags.
            mxml_node_t* result = XMLHelper::AddElement(answer, StarterProtocol::result);
            RunAdminCommand(command, outputs);
            int tag = 0;
            if (XMLHelper::GetInt(command, StarterProtocol::commandTag, tag))
                XMLHelper::AddInt(result, StarterProtocol::resultTag, tag);
            for (mxml_node_t* output : outputs)
                mxmlAdd(result, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, output);
            // Emptied once the nodes belong to the answer; otherwise a later failure would delete
            // them twice, here and with the answer.
            outputs.clear();
        }
    } catch (...) {
        for (mxml_node_t* output : outputs)
            mxmlDelete(output);
        mxmlDelete(answer);
        // A Quit that came before the failing command is still honoured, although its answer is
        // thrown away.
        PostQuitIfAsked();
        throw;
    }
    try {
        Send(answer);
    } catch (...) {
        PostQuitIfAsked();
        throw;
    }
    PostQuitIfAsked();
}

// A Quit command stops the starter once its answer is on its way: the main
// thread may end the process as soon as it takes the event.
void StarterServer::PostQuitIfAsked()
{
    if (!mQuitAsked)
        return;
    // Cleared first, so one request stops the starter once.
    mQuitAsked = false;
    mStarter->Quit();
}

// Appends its result nodes to outputs, where the caller finds and frees them if a command throws.
void StarterServer::RunAdminCommand(mxml_node_t* command, std::vector<mxml_node_t*>& outputs)
{
    const std::string name = mxmlGetElement(command);
    if (name == StarterProtocol::quit) {
        // Only noted here: commands after Quit in the same envelope still run, and PostQuitIfAsked
        // acts once the answer has been sent.
        mQuitAsked = true;
    } else if (name == StarterProtocol::getStarterSettings) {
        outputs.push_back(mStarter->HandleGetStarterSettings());
    } else if (name == StarterProtocol::setStarterSettings) {
        const bool applied =
            mStarter->HandleSetStarterSettings(XMLHelper::GetElement(command, StarterProtocol::starterSettings));
        outputs.push_back(XMLHelper::AddBool(nullptr, StarterProtocol::resultSuccess, applied));
    } else if (name == StarterProtocol::getIndexLogs) {
        int sourceID = 0;
        int truncateSize = StarterProtocol::defaultTruncateSize;
        const bool named = XMLHelper::GetInt(command, StarterProtocol::sourceID, sourceID);
        XMLHelper::GetInt(command, StarterProtocol::truncateSize, truncateSize);
        // Without a SourceID nothing is fetched, and the Result carries at most its tag.
        if (named)
            mStarter->HandleGetIndexLogs(sourceID, truncateSize, outputs);
    } else if (name == StarterProtocol::launchSources) {
        outputs.push_back(mStarter->HandleLaunchSources(this, command));
    } else {
        // Every name not matched above is left to RunPathCommand, which gets the same outputs.
        RunPathCommand(name, command, outputs);
    }
}
