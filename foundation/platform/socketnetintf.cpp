/*
 * Runs the blocking operations of a socket connection on top of the socket calls a derived class
 * supplies. An operation holds a SocketUse, which reads the socket number once and counts the
 * operation as a user; sends, receives and accepts then try, wait and try again. Another thread
 * may drop the socket meanwhile, and the operation finds out by passing its own number to
 * StillCurrent. The mutex covers the socket, the user count and the pending list but is not held
 * during waits or transfers. The look-ahead buffer is outside that lock.
 */
#include "foundation/platform/socketnetintf.h"

#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"

namespace {

// The status every socket connection reports.
constexpr int kSocketStatus = 8;

}  // namespace

SocketDeadline::SocketDeadline(unsigned int seconds)
    : mNone(seconds == 0), mAt(Clock::now() + std::chrono::seconds(seconds))
{
}

long long SocketDeadline::Left() const
{
    if (mNone)
        return -1;
    // Rounds up so that a wait cannot end early: 0.4 ms left gives 1, where cutting off would give
    // 0, the value of a passed deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(mAt - Clock::now()).count();
    return left <= 0 ? 0 : left;
}

SocketDeadline SocketDeadline::Passed()
{
    // Built from 1 because 0 seconds would mean no deadline; moving the time back to now makes
    // Left return 0.
    SocketDeadline passed(1);
    passed.mAt = Clock::now();
    return passed;
}

// SocketUse

CSocketNetIntf::SocketUse::SocketUse(CSocketNetIntf& intf, int when) : mIntf(intf)
{
    // The check and the count share one lock. A drop in between would see no user and close the
    // socket this operation is about to use. The throw comes before the count, as no destructor
    // runs to take it back.
    CMutexLocker lock(mIntf.mSocketMutex);
    if (mIntf.mSocket == kNoSocket)
        throw ContextualException(kClassNet, kNetWhatOther, when, mIntf.mErrors.notConnected);
    mSocket = mIntf.mSocket;
    ++mIntf.mUsers;
}

CSocketNetIntf::SocketUse::SocketUse(CSocketNetIntf& intf, Socket socket, Adopt) : mIntf(intf), mSocket(socket)
{
    CMutexLocker lock(mIntf.mSocketMutex);
    // Dropped before this use is counted, so an old socket without other users is closed at once
    // instead of being put on the pending list.
    mIntf.DropSocketLocked();
    mIntf.mSocket = socket;
    ++mIntf.mUsers;
}

CSocketNetIntf::SocketUse::~SocketUse()
{
    CMutexLocker lock(mIntf.mSocketMutex);
    // The count is for the whole object, not per socket: if one operation still uses dropped
    // socket 5 and another uses its successor 7, socket 5 is closed when both have ended.
    if (--mIntf.mUsers == 0) {
        for (Socket pending : mIntf.mPendingClose)
            mIntf.CloseSocket(pending);
        mIntf.mPendingClose.clear();
    }
}

// CSocketNetIntf

CSocketNetIntf::CSocketNetIntf(CNetConnection* owner, const ErrorNumbers& errors)
    : CBasicNetIntf(owner), mErrors(errors)
{
}

CSocketNetIntf::CSocketNetIntf(CNetConnection* owner, const ErrorNumbers& errors, Socket socket)
    : CBasicNetIntf(owner), mErrors(errors), mSocket(socket)
{
}

// Takes no lock and ignores the user count, so no operation may still be running. A second call
// finds nothing to close.
void CSocketNetIntf::CloseAll()
{
    if (mSocket != kNoSocket)
        CloseSocket(mSocket);
    mSocket = kNoSocket;
    for (Socket pending : mPendingClose)
        CloseSocket(pending);
    mPendingClose.clear();
}

void CSocketNetIntf::AdoptSocket(Socket socket)
{
    CMutexLocker lock(mSocketMutex);
    DropSocketLocked();
    mSocket = socket;
}

int CSocketNetIntf::DropSocket()
{
    CMutexLocker lock(mSocketMutex);
    return DropSocketLocked();
}

int CSocketNetIntf::DropSocketLocked()
{
    if (mSocket == kNoSocket)
        return 0;
    int err = 0;
    ShutdownSocket(mSocket);
    // With users left the close is put off, and its error cannot be returned: the caller gets 0.
    if (mUsers > 0)
        mPendingClose.push_back(mSocket);
    else
        err = CloseSocket(mSocket);
    mSocket = kNoSocket;
    return err;
}

bool CSocketNetIntf::StillCurrent(Socket socket) const
{
    CMutexLocker lock(mSocketMutex);
    return mSocket == socket;
}

void CSocketNetIntf::ThrowSocketError(int err, int when) const
{
    throw ContextualException(kClassNet, ErrorWhat(err), when, err);
}

void CSocketNetIntf::Fail(Socket socket, int err, int when) const
{
    // Once the socket was dropped, the error at hand is only a result of the shutdown, so the
    // abort is reported instead.
    if (!StillCurrent(socket))
        throw ContextualException(kClassNet, kNetWhatAborted, when, mErrors.aborted);
    ThrowSocketError(err, when);
}

void CSocketNetIntf::ConnectFailed(Socket socket, int err)
{
    // Returns only when the socket was still current; the caller then still has err to deal with.
    if (!StillCurrent(socket))
        Fail(socket, err, kNetWhenConnect);
    DropSocket();
}

void CSocketNetIntf::FinishConnect(Socket socket, unsigned int timeout)
{
    if (!WaitReady(socket, Readiness::kWritable, SocketDeadline(timeout))) {
        if (!StillCurrent(socket))
            Fail(socket, mErrors.timedOut, kNetWhenConnect);
        // StillCurrent had to be asked before this drop. Afterwards it is false, and Fail would
        // report this thread's own time-out as aborted, so the error is thrown directly.
        DropSocket();
        ThrowSocketError(mErrors.timedOut, kNetWhenConnect);
    }
    // Writable only means that the connect has ended, well or badly; the pending error tells
    // which.
    const int err = PendingError(socket);
    if (!StillCurrent(socket))
        Fail(socket, err, kNetWhenConnect);
    if (err != 0) {
        DropSocket();
        ThrowSocketError(err, kNetWhenConnect);
    }
}

void CSocketNetIntf::CancelCurrentOperation(const CThread*)
{
    DropSocket();
}

void CSocketNetIntf::Disconnect()
{
    const int err = DropSocket();
    // Cleared before the possible throw, so bytes of this connection cannot be read as input of a
    // later one.
    mLookAhead.Clear();
    if (err != 0)
        ThrowSocketError(err, kNetWhenDisconnect);
}

CBasicNetIntf* CSocketNetIntf::WaitClientConnection(unsigned int timeout)
{
    SocketUse use(*this, kNetWhenConnect);
    const Socket socket = use.Get();
    // One deadline for the whole call: clients that fail transiently do not extend it.
    const SocketDeadline deadline(timeout);
    for (;;) {
        if (!StillCurrent(socket))
            Fail(socket, mErrors.aborted, kNetWhenConnect);
        int err = 0;
        if (CBasicNetIntf* client = AcceptClient(socket, err))
            return client;
        if (WouldBlock(err)) {
            // Not ready: the time is out, or (where the wait looks for it)
            // another thread dropped the socket, which the loop reports.
            if (!WaitReady(socket, Readiness::kReadable, deadline) && StillCurrent(socket))
                return nullptr;
            continue;
        }
        if (IsTransientAcceptError(err))
            continue;
        Fail(socket, err, kNetWhenConnect);
    }
}

unsigned int CSocketNetIntf::SendData(const char* data, unsigned int length, unsigned int timeout)
{
    // Returns before SocketUse, so sending nothing succeeds even without a socket.
    if (length == 0)
        return 0;
    SocketUse use(*this, kNetWhenSend);
    const Socket socket = use.Get();
    unsigned int sent = 0;
    // Until every byte is written: a short send is not the end, and each
    // byte that goes out restarts the time-out.
    SocketDeadline idle(timeout);
    while (sent < length) {
        int err = 0;
        const long long written = SendSome(socket, data + sent, length - sent, err);
        if (written > 0) {
            // With length 1000 and 600 bytes written, the next send starts at data + 600 with 400
            // left and the full time-out again.
            sent += static_cast<unsigned int>(written);
            idle = SocketDeadline(timeout);
            continue;
        }
        if (WouldBlock(err)) {
            if (!WaitReady(socket, Readiness::kWritable, idle))
                Fail(socket, mErrors.timedOut, kNetWhenSend);
            continue;
        }
        Fail(socket, err, kNetWhenSend);
    }
    return sent;
}

// Passes a count of 0 on as the end of the stream. After a failed wait err says timed out even if
// the socket was dropped; the callers' Fail turns that into aborted.
long long CSocketNetIntf::ReceiveWaiting(Socket socket, char* data, unsigned int size, const SocketDeadline& deadline,
                                         int& err)
{
    for (;;) {
        const long long count = ReceiveSome(socket, data, size, err);
        if (count >= 0)
            return count;
        if (!WouldBlock(err))
            return -1;
        if (!WaitReady(socket, Readiness::kReadable, deadline)) {
            err = mErrors.timedOut;
            return -1;
        }
    }
}

unsigned int CSocketNetIntf::ReceiveFromSocket(char* data, unsigned int length, unsigned int already,
                                               unsigned int timeout)
{
    SocketUse use(*this, kNetWhenReceive);
    const Socket socket = use.Get();
    // Set once for the whole read; unlike in SendData, arriving bytes do not restart it.
    const SocketDeadline deadline(timeout);
    unsigned int received = already;
    while (received < length) {
        int err = 0;
        const long long count = ReceiveWaiting(socket, data + received, length - received, deadline, err);
        if (count < 0)
            Fail(socket, err, kNetWhenReceive);
        if (count > 0) {
            received += static_cast<unsigned int>(count);
            continue;
        }
        // A count of 0 can also come from another thread's shutdown, so that is ruled out before
        // it is taken as the peer's end.
        if (!StillCurrent(socket))
            Fail(socket, mErrors.aborted, kNetWhenReceive);
        // An end with bytes in hand is a short read: 30 of 100 bytes returns 30, look-ahead bytes
        // included. Only an end with nothing received throws.
        if (received == 0)
            ThrowSocketError(mErrors.closed, kNetWhenReceive);
        break;
    }
    return received;
}

void CSocketNetIntf::ReceiveData(char* data, unsigned int& length, unsigned int timeout)
{
    if (length == 0)
        return;
    // Buffered bytes arrived before those still in the socket, so they go first. If they suffice,
    // the socket is not touched.
    const unsigned int buffered = mLookAhead.Take(data, length);
    if (buffered == length)
        return;
    length = ReceiveFromSocket(data, length, buffered, timeout);
}

void CSocketNetIntf::RefillLookAhead(unsigned int timeout)
{
    SocketUse use(*this, kNetWhenReceive);
    const Socket socket = use.Get();
    int err = 0;
    const long long count = ReceiveWaiting(socket, mLookAhead.Space(), LookAheadBuffer::kSize,
                                           SocketDeadline(timeout), err);
    if (count < 0)
        Fail(socket, err, kNetWhenReceive);
    // Throwing here keeps a refill from returning without new bytes.
    if (count == 0)
        Fail(socket, mErrors.closed, kNetWhenReceive);
    mLookAhead.Filled(static_cast<unsigned int>(count));
}

bool CSocketNetIntf::ReceiveLine(char* data, unsigned int& length, unsigned int timeout)
{
    // The time-out applies to each refill, not to the line as a whole.
    return mLookAhead.ReadLine(data, length, [&] { RefillLookAhead(timeout); });
}

unsigned int CSocketNetIntf::GetAmountUnread()
{
    SocketUse use(*this, kNetWhenReceive);
    int err = 0;
    const long long ready = UnreadCount(use.Get(), err);
    if (ready < 0)
        Fail(use.Get(), err, kNetWhenReceive);
    return static_cast<unsigned int>(ready) + mLookAhead.Count();
}

bool CSocketNetIntf::HasInput()
{
    // Bytes already taken off the socket no longer make it readable, so they are looked for first.
    if (mLookAhead.Count() > 0)
        return true;
    SocketUse use(*this, kNetWhenReceive);
    return WaitReady(use.Get(), Readiness::kReadable, SocketDeadline::Passed());
}

int CSocketNetIntf::GetStatus()
{
    return kSocketStatus;
}
