#pragma once
// CSocketNetIntf: the part of a socket connection that is the same on every
// system: deadlines, the loops that send and receive until done, the
// look-ahead buffer of line reads and the bookkeeping that lets another
// thread drop the socket while an operation uses it.
//
// A dropped socket is shut down at once, which wakes a thread blocked on it;
// it is closed only once no operation uses it any more, so a blocked thread
// never touches a socket number that the system gave to a newer socket.
//
// Each system's connection (CNetIntf) derives from this and gives the socket
// calls below, their error numbers and how these map to a net exception's
// what number.

#include <chrono>
#include <cstdint>
#include <vector>

#include "foundation/net/basicnetintf.h"
#include "foundation/net/lookaheadbuffer.h"
#include "foundation/platform/mutex.h"

// A point in time a wait must not pass; none when built from 0 seconds.
class SocketDeadline {
public:
    explicit SocketDeadline(unsigned int seconds);
    // A deadline already passed: a wait on it only looks.
    static SocketDeadline Passed();

    // Milliseconds left: -1 without a deadline, 0 once it has passed.
    long long Left() const;

private:
    using Clock = std::chrono::steady_clock;
    bool mNone;
    Clock::time_point mAt;
};

class CSocketNetIntf : public CBasicNetIntf {
public:
    // A socket as the system numbers it; kNoSocket for none.
    using Socket = std::intptr_t;
    static constexpr Socket kNoSocket = -1;

    // The system's error numbers for what this layer reports by itself.
    struct ErrorNumbers {
        int timedOut;      // a wait passed its deadline
        int aborted;       // another thread dropped the socket
        int notConnected;  // an operation found no socket
        int closed;        // the peer ended the stream
    };

    // The system's destructor closes what is left (CloseAll).
    ~CSocketNetIntf() override = default;

    void CancelCurrentOperation(const CThread* thread) override;
    void Disconnect() override;
    CBasicNetIntf* WaitClientConnection(unsigned int timeout = 0) override;
    unsigned int SendData(const char* data, unsigned int length, unsigned int timeout) override;
    void ReceiveData(char* data, unsigned int& length, unsigned int timeout) override;
    bool ReceiveLine(char* data, unsigned int& length, unsigned int timeout) override;
    unsigned int GetAmountUnread() override;
    int GetStatus() override;
    bool HasInput() override;

protected:
    class SocketUse;
    enum class Readiness { kReadable, kWritable };

    CSocketNetIntf(CNetConnection* owner, const ErrorNumbers& errors);
    // Starts out holding `socket` (an accepted client).
    CSocketNetIntf(CNetConnection* owner, const ErrorNumbers& errors, Socket socket);

    // --- The system's side. None of these throw.
    // Waits until `socket` is ready (or in error); false when the deadline
    // passed first (or, where dropping a socket wakes no wait, once it is
    // no longer current).
    virtual bool WaitReady(Socket socket, Readiness readiness, const SocketDeadline& deadline) const = 0;
    // One send or receive: the count moved (0 at the end of a received
    // stream), or -1 with `err` set. A send that moves nothing sets `err`.
    virtual long long SendSome(Socket socket, const char* data, unsigned int size, int& err) = 0;
    virtual long long ReceiveSome(Socket socket, char* data, unsigned int size, int& err) = 0;
    // The connection for a client accepted on `listening`, or null with `err`.
    virtual CBasicNetIntf* AcceptClient(Socket listening, int& err) = 0;
    // The error a connect under way ended with, 0 when it succeeded.
    virtual int PendingError(Socket socket) = 0;
    // Bytes ready to be received, or -1 with `err` set.
    virtual long long UnreadCount(Socket socket, int& err) = 0;
    virtual void ShutdownSocket(Socket socket) = 0;
    // 0, or the error of a failing close.
    virtual int CloseSocket(Socket socket) = 0;
    // An operation that would block, and accept errors that concern one
    // pending client, not the listening socket.
    virtual bool WouldBlock(int err) const = 0;
    virtual bool IsTransientAcceptError(int err) const = 0;
    // The net exception's what number for the system's error `err`.
    virtual int ErrorWhat(int err) const = 0;

    // --- For the system's connect and listen.
    // Throws ContextualException("NetC", ErrorWhat(err), when, err).
    [[noreturn]] void ThrowSocketError(int err, int when) const;
    // Makes `socket` this object's socket, dropping any previous one.
    void AdoptSocket(Socket socket);
    // Forgets the socket: shut down, and closed now or by its last user.
    // Returns the error of a failing close, else 0.
    int DropSocket();
    bool StillCurrent(Socket socket) const;
    // Throws the failure of an operation on `socket`: aborted when another
    // thread dropped the socket meanwhile, else from `err`.
    [[noreturn]] void Fail(Socket socket, int err, int when) const;
    // A connect on `socket` that failed at once with `err`: dropped, unless
    // another thread dropped it first (then thrown as aborted).
    void ConnectFailed(Socket socket, int err);
    // Waits for the connect under way on `socket`; throws its failure (the
    // socket dropped) or its time-out.
    void FinishConnect(Socket socket, unsigned int timeout);
    void ClearLookAhead() { mLookAhead.Clear(); }

    // Closes the socket and those waiting to close; for the system's
    // destructor (a base destructor no longer reaches its calls).
    void CloseAll();

    const ErrorNumbers& Errors() const { return mErrors; }

private:
    int DropSocketLocked();  // REQUIRES: mSocketMutex held
    // recv until something came, waiting while it would block; -1 with
    // `err` (timedOut once the deadline passed).
    long long ReceiveWaiting(Socket socket, char* data, unsigned int size, const SocketDeadline& deadline,
                             int& err);
    void RefillLookAhead(unsigned int timeout);
    unsigned int ReceiveFromSocket(char* data, unsigned int length, unsigned int already, unsigned int timeout);

    const ErrorNumbers mErrors;
    // Guards the socket, its user count and the sockets waiting to close.
    mutable CMutex mSocketMutex;
    Socket mSocket = kNoSocket;
    int mUsers = 0;
    std::vector<Socket> mPendingClose;

    LookAheadBuffer mLookAhead;
};

// One operation's hold on the socket: while any exists, a dropped socket is
// shut down but not closed.
class CSocketNetIntf::SocketUse {
public:
    // Uses the current socket; throws not connected when there is none.
    SocketUse(CSocketNetIntf& intf, int when);
    // Makes `socket` the object's socket and uses it.
    struct Adopt {};
    SocketUse(CSocketNetIntf& intf, Socket socket, Adopt);
    ~SocketUse();

    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;

    Socket Get() const { return mSocket; }

private:
    CSocketNetIntf& mIntf;
    Socket mSocket = kNoSocket;
};
