/*
 * Runs one connection from the client's side. Connect starts a connection thread; requests go to
 * it as XML trees through the command pipe, and what it reports comes back through the result
 * pipe. PushResultFromThread queues a result and then calls the need-poll callback, and Poll later
 * hands each result to ProcessResult, which moves the connection state, settles the disconnect
 * reason and calls the delegate. Trees and exceptions taken from the pipes here are deleted here.
 * mStartedThreads counts the threads whose end EndThreads still has to wait for on the semaphore.
 */
#include "client/protocolmanager.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "foundation/net/netconnection.h"
#include "foundation/net/sslconnection.h"

// Hashes twice: the salted password first, then that result followed by the challenge key, so the
// same password gives another hash under another key.
std::string LoginPasswordHash(const std::string& password, const std::string& challengeKey)
{
    if (password.empty() || challengeKey.empty())
        return {};
    std::string stored, hash;
    CSSLConnection::CryptographicHash(password, kPasswordSalt, stored);
    CSSLConnection::CryptographicHash(stored + challengeKey, hash);
    return hash;
}

WBProtocolManager::WBProtocolManager(WBProtocolDelegate* delegate, const std::string& host, int port)
    : mDelegate(delegate), mHost(host), mPort(port)
{
}

WBProtocolManager::~WBProtocolManager()
{
    // After a subclass has already called it, this call finds mStartedThreads at zero and waits
    // for nothing.
    EndThreads();
}

void WBProtocolManager::EndThreads()
{
    // The thread ends by itself once a queued quit is through (the peer
    // closes, or answers and the disconnect follows); cut short otherwise.
    if (mDeliverQueuedQuit) {
        // Cleared first, so that a repeated call does not wait for delivery again.
        mDeliverQueuedQuit = false;
        // The count drops only for a wait that succeeded. The first timeout ends the loop, and the
        // threads still counted are cut and awaited below.
        while (mStartedThreads > 0 && mSemaphore.TimedWait(kClientQuitDeliverySeconds * 1000000))
            --mStartedThreads;
    }
    {
        // The thread clears mThread under this mutex, so the pointer cannot go null between the
        // test and the call.
        CMutexLocker lock(mMutex);
        if (mThread)
            Thread()->DisconnectConnection();
    }
    // Emptied before the abort, because reading an aborted pipe throws and the queued trees would
    // not be reached.
    DropQueuedCommands();
    mCommandPipe.Abort();
    for (; mStartedThreads > 0; --mStartedThreads)
        mSemaphore.Wait();
    // With all threads ended nothing more can be pushed, so this last drain frees every result
    // that no Poll took.
    WBProtocolManagerData::Result result;
    while (mResultPipe.TimedGet(&result, 0)) {
        delete result.exception;
        if (result.xml)
            mxmlDelete(result.xml);
    }
}

void WBProtocolManager::SetHostAndPort(const std::string& host, int port)
{
    mHost = host;
    mPort = port;
}

WBProtocolClient* WBProtocolManager::NewThread()
{
    // Connect calls this with mMutex held, because constructing the thread writes mThread.
    return new WBProtocolClient(&mThread, &mMutex, &mSemaphore, this, mHost, mPort);
}

void WBProtocolManager::Connect()
{
    {
        // A call while a thread exists changes nothing, so the running connection keeps its state
        // and reason.
        CMutexLocker lock(mMutex);
        if (mThread)
            return;
    }
    // What an earlier connection left (a quit, unanswered requests) is not
    // sent on this one.
    DropQueuedCommands();
    mUnanswered.clear();
    mDeliverQueuedQuit = false;
    // EndThreads may have aborted the pipe; the new thread needs it working again.
    mCommandPipe.Unabort();
    // The outcome of this attempt, not of an earlier one.
    mConnectionSucceeded = false;
    mConnectionFailed = false;
    mDisconnectReason = kWBReasonNone;
    mReasonPending = false;
    mConnectionState = kWBConnecting;
    mEndedIdle = false;
    mDropping = false;
    // The new thread writes these values before its connected result, so they are reset before it
    // starts; a later reset could wipe what it found.
    mPeerLocal.store(false);
    mPeerOwner.store(LoopbackPeer::kNotLoopback);
    mTLS.store(false);
    mTLSVerified.store(false);
    SetPeerCertificate(std::string());
    WBProtocolClient* thread = nullptr;
    {
        CMutexLocker lock(mMutex);
        thread = NewThread();
        ++mStartedThreads;
        // Kept here because ProcessResult needs the class to read a failure, and by then the
        // thread may be gone.
        mExceptionClass = thread->GetExceptionClass();
    }
    try {
        thread->Start();
    } catch (...) {
        // A thread that never ran: count it as ended.
        CMutexLocker lock(mMutex);
        // Cleared before the delete, so that no method reaches a freed object. The count must drop
        // too, or EndThreads would wait for an end that is never signalled.
        mThread = nullptr;
        --mStartedThreads;
        delete thread;
        mConnectionState = kWBNotConnected;
        throw;
    }
}

void WBProtocolManager::Disconnect()
{
    // The state moves only in Poll, so a connection already made but not yet polled still counts
    // as not in use and is cut.
    EndConnection(mConnectionState == kWBConnected);
}

void WBProtocolManager::EndConnection(bool inUse)
{
    CMutexLocker lock(mMutex);
    if (!mThread)
        return;
    // A reason set earlier survives. Setting one here also keeps ProcessResult from reporting the
    // end as the peer's.
    if (mDisconnectReason == kWBReasonNone) {
        mDisconnectReason = kWBReasonByUser;
        mReasonPending = true;
    }
    // A thread still making the connection may wait on a silent server and
    // reads no command meanwhile: it is cut. The quit ends one that has
    // finished meanwhile.
    if (!inUse)
        Thread()->Cut();
    mCommandPipe.Put({WBProtocolManagerData::Command::kQuit, nullptr});
}

void WBProtocolManager::DropConnection()
{
    CMutexLocker lock(mMutex);
    if (!mThread || mDropping)
        return;
    // Further calls for the same connection do nothing, so one quit is queued however often the
    // loss is noticed. Connect clears the flag.
    mDropping = true;
    Thread()->DisconnectConnection();
    mCommandPipe.Put({WBProtocolManagerData::Command::kQuit, nullptr});
}

bool WBProtocolManager::IsConnected()
{
    CMutexLocker lock(mMutex);
    // Also true while the connection is still being made; GetConnectionState tells the two apart.
    return mThread != nullptr;
}

int WBProtocolManager::GetMajorVersion()
{
    CMutexLocker lock(mMutex);
    return mThread ? Thread()->GetMajorVersion() : 0;
}

int WBProtocolManager::GetMinorVersion()
{
    CMutexLocker lock(mMutex);
    return mThread ? Thread()->GetMinorVersion() : 0;
}

// With consume, a reason is handed out once: after a failure the first call returns it and the
// next returns kWBReasonNone, while a call without consume still sees it.
WBDisconnectReason WBProtocolManager::GetDisconnectReason(bool consume)
{
    // EndConnection sets its reason while the thread is still ending; it stays hidden until the
    // end has been processed.
    if (mConnectionState != kWBNotConnected)
        return kWBReasonNone;
    if (!consume)
        return mDisconnectReason;
    if (!mReasonPending)
        return kWBReasonNone;
    mReasonPending = false;
    return mDisconnectReason;
}

void WBProtocolManager::SetDisconnectReason(WBDisconnectReason reason)
{
    mDisconnectReason = reason;
    mReasonPending = true;
}

void WBProtocolManager::IsConnectionSecure(bool* tls, bool* verified) const
{
    if (tls)
        *tls = mTLS.load();
    if (verified)
        *verified = mTLSVerified.load();
}

void WBProtocolManager::SetConnectionSecure(bool tls, bool verified)
{
    mTLS.store(tls);
    mTLSVerified.store(verified);
}

void WBProtocolManager::SetPeerCertificate(const std::string& fingerprint)
{
    // A string cannot be atomic like the other peer values, so it has a mutex of its own; the
    // getter copies it under the same lock.
    CMutexLocker lock(mPeerCertificateMutex);
    mPeerCertificate = fingerprint;
}

std::string WBProtocolManager::GetPeerCertificate() const
{
    CMutexLocker lock(mPeerCertificateMutex);
    return mPeerCertificate;
}

int WBProtocolManager::NextCommandTag()
{
    // Tags run from 1 to 2147483647 and then start at 1 again, so 0 and negative numbers are never
    // given out.
    if (mCommandTag >= 2147483647)
        mCommandTag = 1;
    else
        ++mCommandTag;
    return mCommandTag;
}

// With an element name the tree is root > element > children and Tag. Without one, Tag goes into
// the first child that is an element, or into the root itself if there is none. Null children are
// skipped.
int WBProtocolManager::SendTaggedCommand(const char* rootName, const char* elementName,
                                         const std::vector<mxml_node_t*>& children)
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, rootName);
    mxml_node_t* holder = elementName ? mxmlNewElement(root, elementName) : root;
    for (mxml_node_t* child : children)
        if (child)
            mxmlAdd(holder, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, child);
    const int tag = NextCommandTag();
    mxml_node_t* tagged = elementName ? holder : mxmlGetFirstChild(root);
    while (tagged && mxmlGetType(tagged) != MXML_ELEMENT)
        tagged = mxmlGetNextSibling(tagged);
    XMLHelper::AddInt(tagged ? tagged : root, "Tag", tag);
    QueueCommand(root);
    return tag;
}

bool WBProtocolManager::IsAdminCommandUnanswered(int tag) const
{
    // Only tags passed to AwaitAnswer are listed, so the tag of any other command gives false.
    return std::find(mUnanswered.begin(), mUnanswered.end(), tag) != mUnanswered.end();
}

void WBProtocolManager::Answered(int tag)
{
    std::erase(mUnanswered, tag);
}

void WBProtocolManager::QueueCommand(mxml_node_t* root)
{
    try {
        // Once queued, the tree belongs to the pipe; if queuing fails it is deleted here, so the
        // caller never frees it.
        mCommandPipe.Put({WBProtocolManagerData::Command::kSend, root});
    } catch (...) {
        mxmlDelete(root);
        throw;
    }
}

void WBProtocolManager::DropQueuedCommands()
{
    WBProtocolManagerData::Command command;
    try {
        while (mCommandPipe.TimedGet(&command, 0))
            if (command.xml)
                mxmlDelete(command.xml);
    } catch (...) {
        // An aborted pipe holds nothing.
    }
}

void WBProtocolManager::Poll()
{
    WBProtocolManagerData::Result result;
    // Runs until the pipe is empty, so one poll can serve several callbacks. If processing throws,
    // the current result is still freed and the rest wait for the next Poll.
    while (mResultPipe.TimedGet(&result, 0)) {
        try {
            ProcessResult(result);
        } catch (...) {
            delete result.exception;
            if (result.xml)
                mxmlDelete(result.xml);
            throw;
        }
        delete result.exception;
        if (result.xml)
            mxmlDelete(result.xml);
    }
}

void WBProtocolManager::PushResultFromThread(const WBProtocolManagerData::Result& result)
{
    // Queued before the callback, so that a poll it triggers finds the result. The callback runs
    // on the calling connection thread.
    mResultPipe.Put(result);
    if (mNeedPoll)
        mNeedPoll(mNeedPollData1, mNeedPollData2);
}

void WBProtocolManager::SetNeedPollCallback(WBNeedPollCallback callback, void* userData1, void* userData2)
{
    mNeedPoll = callback;
    mNeedPollData1 = userData1;
    mNeedPollData2 = userData2;
}

// The class is checked before the code, since a code has meaning only within its class. For
// example, kClassSSL with kSSLWhatHostMismatch gives kWBReasonTLSAddressMismatch, and other
// unlisted SSL codes give kWBReasonTLSFailure.
WBDisconnectReason WBProtocolManager::ReasonForFailure(const HierarchicalException* e, unsigned long threadClass)
{
    if (!e || e->Levels().empty())
        return kWBReasonConnectionFailed;
    const HierarchicalException::Level& level = e->Levels().front();
    if (level.classCode == kClassNet)
        return level.what == kNetWhatNotAvailable ? kWBReasonHostNotResolved : kWBReasonConnectionFailed;
    if (level.classCode == kClassSSL) {
        if (level.what == kSSLWhatHostMismatch)
            return kWBReasonTLSAddressMismatch;
        if (level.what == kSSLWhatRejected)
            return kWBReasonTLSVerification;
        return kWBReasonTLSFailure;
    }
    if (level.classCode == threadClass) {
        switch (level.what) {
        case kClientWhatBadAnswer:
            return kWBReasonProtocolError;
        case kClientWhatVersionTooOld:
            return kWBReasonVersionNotSupported;
        case kClientWhatVersionTooNew:
            return kWBReasonNewerVersionRequired;
        default:
            break;
        }
    }
    return kWBReasonConnectionFailed;
}

void WBProtocolManager::ProcessResult(WBProtocolManagerData::Result& result)
{
    using Result = WBProtocolManagerData::Result;
    switch (result.kind) {
    case Result::kConnected:
        mConnectionSucceeded = true;
        // Set before the delegate is called, so that a delegate asking for the state sees the new
        // one.
        mConnectionState = kWBConnected;
        if (mDelegate)
            mDelegate->ProtocolManagerConnectionSucceeded(this);
        break;
    case Result::kConnectionFailed:
        mConnectionState = kWBNotConnected;
        SetDisconnectReason(ReasonForFailure(result.exception, mExceptionClass));
        if (result.exception)
            LogException(*result.exception);
        else
            LogException();
        mConnectionFailed = true;
        if (mDelegate)
            mDelegate->ProtocolManagerConnectionFailed(this, result.exception);
        break;
    case Result::kException:
        if (result.exception)
            LogException(*result.exception);
        else
            LogException();
        break;
    case Result::kDisconnected:
        mEndedIdle = result.idleEnd;
        mUnanswered.clear();
        // Called while the state is still the old one and before the default reason is chosen, so
        // an override can set its own reason and have it kept.
        HasDisconnected();
        mConnectionState = kWBNotConnected;
        // Whatever is still queued belongs to the connection that ended.
        DropQueuedCommands();
        // An idle end without a reason keeps kWBReasonNone; EndedIdle tells it apart.
        if (mDisconnectReason == kWBReasonNone && !result.idleEnd)
            SetDisconnectReason(kWBReasonByPeer);
        if (mDelegate)
            mDelegate->ProtocolManagerDisconnected(this);
        break;
    case Result::kXMLReply:
        // The tree is deleted by Poll right afterwards, so an override must copy what it wants to
        // keep.
        ProcessXMLResult(result.xml);
        break;
    default:
        break;
    }
}

std::string WBProtocolManager::LocalLoginKeyForPeer(const std::string& key)
{
    if (key.empty())
        return key;
    const bool local = IsPeerLocal();
    const LoopbackPeer owner = GetPeerOwner();
    // Where the system cannot tell a socket's owner, loopback alone decides.
    if (local && (owner == LoopbackPeer::kOwnUser || owner == LoopbackPeer::kOwnerUntold))
        return key;
    if (!local && owner == LoopbackPeer::kNotLoopback)
        return std::string();
    // This text stands when the peer is on loopback but the host name is not local; the two tests
    // below replace it. A socket of another owner is named as the cause even if the name does not
    // fit either.
    const char* why = "its host name does not name this machine";
    if (owner == LoopbackPeer::kNotLoopback)
        why = "the connection does not run over loopback";
    else if (owner == LoopbackPeer::kOtherOwner)
        why = "the server's socket is not this user's";
    TimedLog("%s: the local login key is not sent to %s port %d: %s\n", mLogName.c_str(), mHost.c_str(), mPort,
             why);
    return std::string();
}

namespace {

std::atomic<CLogFile*> gLogFile{nullptr};

void WriteLog(const std::string& prefix, const char* format, va_list args)
{
    char text[1024];
    // Text beyond 1023 bytes is cut off.
    std::vsnprintf(text, sizeof text, format, args);
    WBProtocolManager::LogText(prefix + text);
}

}  // namespace

void WBProtocolManager::SetLogFile(CLogFile* log)
{
    gLogFile = log;
}

void WBProtocolManager::LogText(const std::string& text)
{
    // Loaded once, so that the test and the use see the same log even if SetLogFile runs in
    // between.
    if (CLogFile* log = gLogFile.load()) {
        // Passed as an argument, so that percent signs in the text are not read as a format.
        log->Log("%s", text.c_str());
        return;
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void WBProtocolManager::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteLog(std::string(), format, args);
    va_end(args);
}

void WBProtocolManager::TimedLog(const char* format, ...)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills a local struct instead of the shared one of localtime, so threads can log at the same
    // time.
    localtime_r(&now, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d, %02d:%02d:%02d: ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    va_list args;
    va_start(args, format);
    WriteLog(stamp, format, args);
    va_end(args);
}

void WBProtocolManager::LogException()
{
    TimedLog("### UNKNOWN EXCEPTION CAUGHT in %s ###\n", mLogName.c_str());
}

void WBProtocolManager::LogException(const HierarchicalException& e)
{
    TimedLog("### HIERARCHICAL EXCEPTION CAUGHT in %s ###\n", mLogName.c_str());
    // The levels go through Log, so one time stamp heads the whole block. The casts match %lld
    // whatever the fields' types are.
    for (const HierarchicalException::Level& level : e.Levels())
        Log("    class=%s, what=%lld, when=%lld, err=%lld, name=%s\n", ClassCodeString(level.classCode).c_str(),
            static_cast<long long>(level.what), static_cast<long long>(level.when),
            static_cast<long long>(level.err), level.name.c_str());
}
