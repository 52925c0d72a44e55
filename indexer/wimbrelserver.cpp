/*
 * Runs one client connection from the greeting to its cleanup. Run reads a header line and a body,
 * and passes the parsed document to ProcessXMLCommand, which walks its child elements one by one.
 * An answer comes back through mReplies, whether it was made on this thread or the indexer's, and
 * is sent before the next child is looked at. mTerminate is the common way out: Cancel, a failed
 * send, a lost connection and a missing answer set it, and the loops test it. mBusy and
 * mLastActivity tell other threads how long the session has been idle.
 */
#include "indexer/wimbrelserver.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "foundation/core/exceptions.h"
#include "foundation/log/logfile.h"
#include "foundation/net/connectionlistener.h"
#include "foundation/net/loopbackpeer.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelprotocol.h"

namespace {

// The steady clock keeps idle times right when the system time is changed.
long long SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr unsigned kLineMax = 256;
// Fewest cipher bits a TLS session accepts.
constexpr unsigned short kMinimumCipherBits = 32;

// Searches the whole chain of levels, so a network error is found even when other levels were
// added around it.
bool HasLevel(const HierarchicalException& e, unsigned long classCode)
{
    return std::any_of(e.Levels().begin(), e.Levels().end(),
                       [&](const HierarchicalException::Level& level) { return level.classCode == classCode; });
}

}  // namespace

WimbrelServer::WimbrelServer(std::vector<CThread*>* threadList, CMutex* threadListMutex, Indexer* indexer,
                             CSSLConnection* connection)
    : CThread(nullptr, threadListMutex, nullptr),
      mThreadList(threadList),
      mThreadListMutex(threadListMutex),
      mIndexer(indexer),
      mConnection(connection)
{
    if (mThreadList) {
        // The session adds itself under the list's mutex, which the listener also holds while it
        // counts sessions.
        CMutexLocker lock(*mThreadListMutex);
        mThreadList->push_back(this);
    }
}

WimbrelServer::~WimbrelServer()
{
    // Cancel may have aborted the pipe; the abort is lifted so that answers still queued can be
    // taken out and released. The zero time-out keeps the drain from waiting for new ones.
    mReplies.Unabort();
    Reply reply;
    try {
        while (mReplies.TimedGet(&reply, 0))
            Release(reply);
    } catch (...) {
    }
}

void WimbrelServer::DeleteAndClearExternalRef()
{
    if (mThreadList) {
        CMutexLocker lock(*mThreadListMutex);
        // The entry is removed under the lock before the base class finishes the thread, so the
        // list does not keep a pointer to a session that is going away. A session no longer listed
        // is passed over.
        auto it = std::find(mThreadList->begin(), mThreadList->end(), this);
        if (it != mThreadList->end())
            mThreadList->erase(it);
    }
    CThread::DeleteAndClearExternalRef();
}

double WimbrelServer::IdleSeconds() const
{
    // With the last activity at 5000 ms and the clock at 7500 ms this gives 2.5; a busy session
    // gives -1 and so ranks below every idle one.
    if (mBusy.load())
        return -1;
    return static_cast<double>(SteadyMilliseconds() - mLastActivity.load()) / 1000.0;
}

void WimbrelServer::Cancel()
{
    // The flag is set before anything is woken, so that the session thread finds it set when its
    // blocked call returns and does not start another wait.
    mTerminate.store(true);
    mConnection->CancelCurrentOperation(this);
    // A session waiting for an answer is woken too; an answer it had not
    // taken yet is released.
    std::deque<Reply> dropped;
    mReplies.Abort(dropped);
    for (Reply& reply : dropped)
        Release(reply);
}

void WimbrelServer::Release(Reply& reply)
{
    if (reply.tree)
        mxmlDelete(reply.tree);
    delete reply.text;
    // Clearing both pointers makes a second Release of the same reply do nothing.
    reply = Reply();
}

void WimbrelServer::PutReply(mxml_node_t* reply)
{
    // Takes over the tree. A null tree is queued as well, because the waiting session needs some
    // reply to wake up; if queuing fails, the tree is deleted here.
    Reply item;
    item.tree = reply;
    try {
        mReplies.Put(item);
    } catch (...) {
        Release(item);
    }
}

void WimbrelServer::PutReply(std::string&& text)
{
    Reply item;
    try {
        // Reply carries plain pointers, so the text is moved into a string of its own on the heap,
        // which Release or SendReply deletes. If the allocation throws, item.text is still null
        // and Release has nothing to free.
        item.text = new std::string(std::move(text));
        mReplies.Put(item);
    } catch (...) {
        Release(item);
    }
}

void WimbrelServer::SetLogin(bool loggedIn, bool administrator)
{
    mLoggedIn.store(loggedIn);
    mAdministrator.store(administrator);
}

std::string WimbrelServer::ChallengeKey()
{
    // The lock covers both the test and the generation, so two threads asking at once get the same
    // key. Once made, the key stays the same for the whole session.
    CMutexLocker lock(mKeyMutex);
    if (mChallengeKey.empty())
        CSSLConnection::GenerateRandomKey(mChallengeKey);
    return mChallengeKey;
}

void WimbrelServer::ReportCurrentException()
{
    try {
        // Rethrows the exception being handled in order to add the session's level to it, so this
        // may be called only from within a catch block; a bare throw with no current exception
        // ends the process.
        WithHierarchicalExceptions([] { throw; });
    } catch (HierarchicalException& e) {
        e.AddLevel(kClassServerSession, kWhatOther, 1, 0, static_cast<const std::string*>(nullptr));
        try {
            mIndexer->ThreadExceptions().Put(new HierarchicalException(e));
        } catch (...) {
        }
    } catch (...) {
    }
}

void WimbrelServer::SendDocument(mxml_node_t* tree, const char* rootName)
{
    // A send that failed may have left part of a frame on the wire: nothing
    // may follow it, and the requests still queued by the client are dropped.
    try {
        XMLHelper::SendXMLToConnection(mConnection, kSessionSendTimeout, mCompression, tree, rootName);
    } catch (...) {
        SendFailed();
        throw;
    }
}

void WimbrelServer::SendFailed()
{
    mTerminate.store(true);
    CLogFile* log = mIndexer->Log();
    if (log && (log->mDetailMask & kLogConnections))
        log->TimedLog("...client thread 0x%016llx could not send an answer; session ended\n",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
}

void WimbrelServer::SendReply(Reply& reply, const char* rootName)
{
    if (!reply.text) {
        // The tree is taken out of the reply before it is sent, so the caller's Release, which
        // runs after success and failure alike, does not delete a tree already handed over.
        mxml_node_t* tree = reply.tree;
        reply.tree = nullptr;
        SendDocument(tree, rootName);
        return;
    }
    std::unique_ptr<std::string> text(reply.text);
    reply.text = nullptr;
    try {
        XMLHelper::SendTextToConnection(mConnection, kSessionSendTimeout, mCompression, *text);
    } catch (...) {
        SendFailed();
        throw;
    }
}

bool WimbrelServer::WaitForReply(Reply* reply)
{
    *reply = Reply();
    // The time-out is passed as seconds times a million: 3600 becomes 3600000000, which is over 32
    // bits but fits the constant's long long.
    if (mReplies.TimedGet(reply, kSessionReplyTimeout * 1000000))
        return true;
    CLogFile* log = mIndexer->Log();
    if (log)
        log->TimedLog("### no answer within %lld seconds; client session ended ###\n", kSessionReplyTimeout);
    // Ending the session also keeps a late answer from being taken for the answer to a later
    // request.
    mTerminate.store(true);
    return false;
}

void WimbrelServer::Run()
{
    CLogFile* log = mIndexer->Log();
    const bool trace = log && (log->mDetailMask & kLogConnections);
    try {
        std::string host;
        unsigned short port = 0;
        mConnection->GetPeerHost(&host, port);
        // These peer fields are neither atomic nor locked; they are filled in before
        // AddWimbrelServer makes the session known to the indexer and stay unchanged afterwards.
        mPeerHost = host;
        mPeerKey = PeerIdentity(*mConnection);
        mPeerLocal = IsPeerOnThisMachine(mConnection, host);
        const LoopbackPeer owner = JudgeLoopbackPeer(*mConnection);
        mPeerOwner = owner == LoopbackPeer::kOwnUser || owner == LoopbackPeer::kOwnerUntold;
        if (mPeerOwner)
            mPeerProcess = LoopbackPeerProcess(*mConnection);
    } catch (...) {
        // A failure at any step withdraws both flags, even one already set, so a peer judged only
        // in part gets no local or owner treatment.
        mPeerLocal = mPeerOwner = false;
    }
    // Set before the session is listed: mLastActivity starts at 0, and IdleSeconds would otherwise
    // count from the clock's epoch and make a new session look idle the longest.
    mLastActivity.store(SteadyMilliseconds());
    mIndexer->AddWimbrelServer(this);
    if (trace)
        log->TimedLog("client thread 0x%016llx started\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    bool greeted = false;
    try {
        greeted = AnswerGreeting(mConnection, WimbrelProtocol::greating, WimbrelProtocol::greatingAnswer,
                                 WimbrelProtocol::currentMajorVersion, WimbrelProtocol::currentMinorVersion);
    } catch (...) {
        greeted = false;
    }
    if (!greeted) {
        if (log && (log->mDetailMask & kLogConnections))
            log->TimedLog("...bad handshake of client thread 0x%016llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
        // The loop below is then skipped, but the cleanup after it still runs.
        mTerminate.store(true);
    }
    mLastActivity.store(SteadyMilliseconds());
    while (!mTerminate.load()) {
        std::string line;
        try {
            WithHierarchicalExceptions([&] { mConnection->ReceiveLine(&line, kSessionIdleTimeout, kLineMax); });
        } catch (const HierarchicalException& e) {
            // A network error in front ends the session; other errors are reported and the next
            // line is tried.
            if (e.Levels().front().classCode == kClassNet) {
                mTerminate.store(true);
                continue;
            }
            ReportCurrentException();
            continue;
        } catch (...) {
            break;
        }
        // Without a header line there is no telling where the next frame starts, so the session
        // ends.
        if (!XMLHelper::IsXMLStreamHeaderLine(line.c_str())) {
            mTerminate.store(true);
            continue;
        }
        mxml_node_t* document = nullptr;
        try {
            WithHierarchicalExceptions([&] {
                // Judged anew for each document, so a successful login raises the limits from the
                // next document on.
                const bool open = mLoggedIn.load() || (mPeerOwner && !mIndexer->LoginNeeded());
                document = XMLHelper::ReceiveXMLFromConnection(
                    mConnection, kSessionBodyTimeout, line.c_str(),
                    open ? kXMLServerRequestLimits : kBeforeLoginRequestLimits);
            });
        } catch (const HierarchicalException& e) {
            // After these errors the body may not have been read to its end, and what is left
            // would be taken for the next header line. Other errors are reported and the session
            // goes on.
            if (HasLevel(e, kClassNet) || e.FindLevel(kClassXML, kXMLWhatBadLength, 0, 0, nullptr) ||
                e.FindLevel(kClassXML, kXMLWhatTooLarge, 0, 0, nullptr)) {
                mTerminate.store(true);
                continue;
            }
            ReportCurrentException();
            continue;
        } catch (...) {
            break;
        }
        if (!document)
            continue;
        // Set only once a whole document is there, so a client that is silent or still sending
        // counts as idle.
        mBusy.store(true);
        try {
            if (!mTerminate.load())
                ProcessXMLCommand(document, false);
        } catch (...) {
            // A failed send already ended the session: the client is gone or
            // does not read, which is no fault of the server.
            if (!mTerminate.load())
                ReportCurrentException();
        }
        mxmlDelete(document);
        // The time is renewed before mBusy is cleared. In the other order, a session just done
        // with a 60-second request could briefly show at least 60 idle seconds and be picked for
        // ending.
        mLastActivity.store(SteadyMilliseconds());
        mBusy.store(false);
    }
    // The session leaves the indexer's list before its connection is deleted, as Cancel uses
    // mConnection without testing it for null.
    mIndexer->RemoveWimbrelServer(this);
    try {
        mConnection->Disconnect();
    } catch (...) {
    }
    delete mConnection;
    mConnection = nullptr;
    if (trace)
        log->TimedLog("client thread 0x%016llx stopped\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
}

void WimbrelServer::ProcessXMLCommand(mxml_node_t* root, bool internal)
{
    if (!root || mxmlGetType(root) != MXML_ELEMENT)
        return;
    const std::string name = mxmlGetElement(root);
    if (name == WimbrelProtocol::enableCompression) {
        std::string method;
        // An unknown or absent method leaves the compression as it is, and the client gets no
        // answer either way.
        if (XMLHelper::GetString(root, WimbrelProtocol::compressionMethod, method) &&
            method == WimbrelProtocol::compressionBZip2)
            mCompression = XMLHelper::kBZip2Compression;
        return;
    }
    if (name == WimbrelProtocol::startTLS) {
        // Readiness is asked once, so the answer and the step after it agree. The answer goes out
        // before TLS starts, since the client learns from it whether to begin the TLS handshake;
        // when not ready, the session carries on as before.
        const bool ready = mIndexer->TLSReady();
        mxml_node_t* answer = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::startingTLS);
        XMLHelper::AddBool(answer, nullptr, ready);
        SendDocument(answer, "");
        if (ready)
            mConnection->StartUsingSSL(false, "", kMinimumCipherBits, false);
        return;
    }
    const bool query = name == WimbrelProtocol::wimbrelQuery;
    const bool admin = name == WimbrelProtocol::wimbrelAdmin;
    if (!query && !admin)
        return;
    mxml_node_t* child = mxmlGetFirstChild(root);
    while (child && !mTerminate.load()) {
        // Fetched before the child is handled, because mxmlRemove below cuts the child's link to
        // its siblings.
        mxml_node_t* next = mxmlGetNextSibling(child);
        if (mxmlGetType(child) != MXML_ELEMENT) {
            child = next;
            continue;
        }
        // Each refused command gets its own result with Success false, and with its Tag if it had
        // one, so the client can match it; the indexer never sees the command.
        if (admin && !Administrator()) {
            if (!internal) {
                mxml_node_t* result = mxmlNewElement(MXML_NO_PARENT, WimbrelProtocol::wimbrelAdminResult);
                mxml_node_t* entry = XMLHelper::AddElement(result, WimbrelProtocol::result);
                int tag = 0;
                if (XMLHelper::GetInt(child, WimbrelProtocol::commandTag, tag))
                    XMLHelper::AddInt(entry, WimbrelProtocol::resultTag, tag);
                XMLHelper::AddBool(entry, WimbrelProtocol::resultSuccess, false);
                SendDocument(result, "");
            }
            child = next;
            continue;
        }
        if (query && mxmlGetElement(child) == std::string(WimbrelProtocol::login)) {
            // Waiting for its turn, the session does no work: at the session
            // limit it may be ended for a new client.
            // The local login key goes ahead of any attack.
            std::string user, key;
            XMLHelper::GetString(child, WimbrelProtocol::user, user, true);
            XMLHelper::GetString(child, WimbrelProtocol::localLoginKey, key, true);
            // mLastActivity is not renewed, so the wait counts as idle time from the end of the
            // previous request, or from the greeting.
            mBusy.store(false);
            const bool turn =
                mIndexer->LocalLoginKeyFits(key, mPeerLocal) ||
                mIndexer->Throttle().WaitForTurn(mPeerKey, user, mLoginTries, [this] { return mTerminate.load(); });
            mBusy.store(true);
            if (!turn)
                return;
        }
        // A query that only reads is answered here, beside the indexer
        // thread; the others are its actions. Either way the answer comes
        // through the reply pipe, before the next request is taken.
        if (!mIndexer->AnswerOnSessionThread(child, admin, this)) {
            // The action outlives this document, which Run deletes, so the child is detached and
            // goes to the action. If it cannot be queued, nobody else owns it and it is deleted
            // here.
            mxmlRemove(child);
            const int kind = admin ? IndexerAction::ActionAdminCommand : IndexerAction::ActionQueryCommand;
            const int priority = admin ? IndexerAction::kAdminPriority : IndexerAction::kQueryPriority;
            try {
                mIndexer->Actions().Put(IndexerAction::MakeAction(kind, priority, child, nullptr, this));
            } catch (...) {
                mxmlDelete(child);
                throw;
            }
        }
        if (!internal) {
            Reply reply;
            if (!WaitForReply(&reply))
                return;
            // An empty reply to a query is still sent, but without the result root; an empty one
            // to a command sends nothing.
            const bool empty = !reply.tree && !reply.text;
            try {
                if (admin) {
                    if (!empty)  // none for Quit
                        SendReply(reply, "");
                } else {
                    SendReply(reply, empty ? "" : WimbrelProtocol::wimbrelQueryResult);
                }
            } catch (...) {
                Release(reply);
                throw;
            }
            Release(reply);
        }
        child = next;
    }
}
