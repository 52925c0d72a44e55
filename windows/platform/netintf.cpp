#include "windows/platform/netintf.h"

#include <ws2tcpip.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"

namespace {

// The status every socket connection reports.
constexpr int kSocketStatus = 8;
constexpr const char* kLoopbackAddress = "127.0.0.1";
// Longest single poll: a cancel from another thread is seen within this.
constexpr int kPollSliceMilliseconds = 200;
// SIO_GET_INTERFACE_LIST answer: 20 entries.
constexpr int kInterfaceListEntries = 20;

using Clock = std::chrono::steady_clock;

class Deadline {
public:
    explicit Deadline(unsigned int seconds)
        : mNone(seconds == 0), mAt(Clock::now() + std::chrono::seconds(seconds))
    {
    }

    // Milliseconds left (-1 without a deadline, 0 once it has passed).
    long long Left() const
    {
        if (mNone)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(mAt - Clock::now()).count();
        return left <= 0 ? 0 : left;
    }

private:
    bool mNone;
    Clock::time_point mAt;
};

// Starts Winsock once per process; a failure is thrown (when 1) and the next
// object tries again.
void StartWinsock()
{
    static std::mutex startMutex;
    static bool started = false;
    std::lock_guard<std::mutex> lock(startMutex);
    if (started)
        return;
    WSADATA data;
    int err = WSAStartup(MAKEWORD(2, 2), &data);
    if (err == 0 && (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2)) {
        WSACleanup();
        err = WSAVERNOTSUPPORTED;
    }
    if (err != 0)
        throw ContextualException(kClassNet, kNetWhatOther, 1, err);
    started = true;
}

// A stream socket that is neither blocking nor inherited.
SOCKET NewStreamSocket()
{
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return s;
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    return s;
}

// Frames go out as a header write and a body write: without this, Nagle's
// rule and the peer's delayed acknowledgement hold small messages back.
void SetNoDelay(SOCKET s)
{
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

std::string AddressText(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const
    {
        if (list)
            freeaddrinfo(list);
    }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// The first IPv4 address of host; a failure is thrown with when 2.
AddrInfoList ResolveIPv4(const char* host, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr)
        ThrowWinsockException(rc != 0 ? rc : WSAHOST_NOT_FOUND, kNetWhenResolve);
    return AddrInfoList(found);
}

std::string HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        ThrowWinsockException(WSAGetLastError(), kNetWhenResolve);
    return name;
}

// Waits until `s` is ready for `events`, in slices so that `cancelled` is
// asked now and then. False when the deadline passed first or `cancelled`
// answered true; true when ready (or in error: the next call reports it).
template <typename Cancelled>
bool WaitFor(SOCKET s, short events, const Deadline& deadline, Cancelled cancelled)
{
    for (;;) {
        if (cancelled())
            return false;
        const long long left = deadline.Left();
        if (left == 0)
            return false;
        const int slice = left < 0 || left > kPollSliceMilliseconds ? kPollSliceMilliseconds : static_cast<int>(left);
        WSAPOLLFD entry{};
        entry.fd = s;
        entry.events = events;
        const int ready = WSAPoll(&entry, 1, slice);
        if (ready > 0)
            return true;
        if (ready < 0)
            return true;
    }
}

// Accept errors that concern one pending client, not the listening socket.
bool IsTransientAcceptError(int err)
{
    return err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAEINTR || err == WSAENETDOWN;
}

} // namespace

int WinsockWhat(int err)
{
    switch (err) {
    case WSAETIMEDOUT:
        return kNetWhatTimedOut;
    case WSAEADDRNOTAVAIL:
    case WSAHOST_NOT_FOUND:
        return kNetWhatNotAvailable;
    case WSANO_DATA:
        return 4;
    case WSAEADDRINUSE:
    case WSAECONNREFUSED:
        return kNetWhatRefused;
    case WSAEINTR:
    case WSAECONNABORTED:
        return kNetWhatAborted;
    case WSAENETUNREACH:
        return kNetWhatUnreachable;
    case WSAECONNRESET:
        return kNetWhatClosed;
    default:
        return kNetWhatOther;
    }
}

void ThrowWinsockException(int err, int when)
{
    throw ContextualException(kClassNet, WinsockWhat(err), when, err);
}

CBasicNetIntf* NewNetIntf(CNetConnection* owner)
{
    return new CNetIntf(owner);
}

// One operation's hold on the socket: while any exists, a dropped socket is
// shut down but not closed.
class CNetIntf::SocketUse {
public:
    SocketUse(CNetIntf& intf, int when) : mIntf(intf)
    {
        CMutexLocker lock(mIntf.mSocketMutex);
        if (mIntf.mSocket == INVALID_SOCKET)
            throw ContextualException(kClassNet, kNetWhatOther, when, WSAENOTCONN);
        mSocket = mIntf.mSocket;
        ++mIntf.mUsers;
    }

    // Makes `socket` the object's socket and uses it.
    SocketUse(CNetIntf& intf, SOCKET socket, std::nullptr_t) : mIntf(intf), mSocket(socket)
    {
        CMutexLocker lock(mIntf.mSocketMutex);
        mIntf.DropSocketLocked();
        mIntf.mSocket = socket;
        ++mIntf.mUsers;
    }

    ~SocketUse()
    {
        CMutexLocker lock(mIntf.mSocketMutex);
        if (--mIntf.mUsers == 0) {
            for (SOCKET pending : mIntf.mPendingClose)
                closesocket(pending);
            mIntf.mPendingClose.clear();
        }
    }

    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;

    SOCKET Socket() const { return mSocket; }
    // For the waits: true once another thread dropped this socket.
    bool Dropped() const { return !mIntf.StillCurrent(mSocket); }

private:
    CNetIntf& mIntf;
    SOCKET mSocket = INVALID_SOCKET;
};

CNetIntf::CNetIntf(CNetConnection* owner) : CBasicNetIntf(owner)
{
    StartWinsock();
}

CNetIntf::CNetIntf(CNetConnection* owner, SOCKET socket, const sockaddr_in& peer) : CNetIntf(owner)
{
    mSocket = socket;
    mPeer = peer;
}

CNetIntf::~CNetIntf()
{
    if (mSocket != INVALID_SOCKET)
        closesocket(mSocket);
    for (SOCKET pending : mPendingClose)
        closesocket(pending);
}

void CNetIntf::AdoptSocket(SOCKET socket)
{
    CMutexLocker lock(mSocketMutex);
    DropSocketLocked();
    mSocket = socket;
}

void CNetIntf::DropSocket()
{
    CMutexLocker lock(mSocketMutex);
    DropSocketLocked();
}

void CNetIntf::DropSocketLocked()
{
    if (mSocket == INVALID_SOCKET)
        return;
    shutdown(mSocket, SD_BOTH);
    if (mUsers > 0)
        mPendingClose.push_back(mSocket);
    else
        closesocket(mSocket);
    mSocket = INVALID_SOCKET;
}

bool CNetIntf::StillCurrent(SOCKET socket) const
{
    CMutexLocker lock(mSocketMutex);
    return mSocket == socket;
}

void CNetIntf::Fail(SOCKET socket, int err, int when) const
{
    if (!StillCurrent(socket))
        throw ContextualException(kClassNet, kNetWhatAborted, when, WSAECONNABORTED);
    ThrowWinsockException(err, when);
}

void CNetIntf::CancelCurrentOperation(const CThread*)
{
    DropSocket();
}

void CNetIntf::ResolveRemoteHost(const std::string& host, unsigned short port)
{
    CMutexLocker lock(mResolveMutex);
    mAddress = sockaddr_in{};
    AddrInfoList list = ResolveIPv4(host.c_str(), 0);
    std::memcpy(&mAddress, list->ai_addr, sizeof mAddress);
    mAddress.sin_family = AF_INET;
    mAddress.sin_port = htons(port);
}

void CNetIntf::GetLocalHostName(std::string* name)
{
    CMutexLocker lock(mResolveMutex);
    const std::string host = HostName();
    AddrInfoList list = ResolveIPv4(host.c_str(), AI_CANONNAME);
    if (name)
        *name = list->ai_canonname ? list->ai_canonname : host;
}

void CNetIntf::GetLocalHostAddr(std::string* address)
{
    CMutexLocker lock(mResolveMutex);
    const std::string host = HostName();
    AddrInfoList list = ResolveIPv4(host.c_str(), 0);
    if (address)
        *address = AddressText(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr);
}

void CNetIntf::GetLocalHostAddresses(std::vector<std::string>* addresses)
{
    SOCKET probe = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (probe != INVALID_SOCKET) {
        INTERFACE_INFO list[kInterfaceListEntries];
        DWORD bytes = 0;
        if (WSAIoctl(probe, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &bytes, nullptr, nullptr) == 0) {
            const DWORD count = bytes / sizeof(INTERFACE_INFO);
            for (DWORD i = 0; i < count; ++i)
                addresses->push_back(AddressText(list[i].iiAddress.AddressIn.sin_addr));
        }
        closesocket(probe);
    }
    if (addresses->empty()) {
        std::string address;
        GetLocalHostAddr(&address);
        addresses->push_back(address);
    }
}

void CNetIntf::GetHostAddr(const std::string* host, std::string* address)
{
    CMutexLocker lock(mResolveMutex);
    AddrInfoList list = ResolveIPv4(host->c_str(), 0);
    if (address)
        *address = AddressText(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr);
}

void CNetIntf::Connect(unsigned int timeout)
{
    sockaddr_in target;
    {
        CMutexLocker lock(mResolveMutex);
        target = mAddress;
    }
    if (target.sin_family != AF_INET)
        throw ContextualException(kClassNet, kNetWhatNotAvailable, kNetWhenConnect, WSAEADDRNOTAVAIL);

    mLookAhead.Clear();
    mPeer = sockaddr_in{};
    const SOCKET socket = NewStreamSocket();
    if (socket == INVALID_SOCKET)
        ThrowWinsockException(WSAGetLastError(), kNetWhenResolve);
    SocketUse use(*this, socket, nullptr);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        const int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            if (!StillCurrent(socket))
                Fail(socket, err, kNetWhenConnect);
            DropSocket();
            ThrowWinsockException(err, kNetWhenConnect);
        }
        // A refused connection shows as an error on the socket, not as
        // writable.
        if (!WaitFor(socket, POLLWRNORM, Deadline(timeout), [&] { return use.Dropped(); })) {
            if (!StillCurrent(socket))
                Fail(socket, WSAETIMEDOUT, kNetWhenConnect);
            DropSocket();
            ThrowWinsockException(WSAETIMEDOUT, kNetWhenConnect);
        }
        int soError = 0;
        int length = sizeof soError;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) != 0)
            soError = WSAGetLastError();
        if (!StillCurrent(socket))
            Fail(socket, soError, kNetWhenConnect);
        if (soError != 0) {
            DropSocket();
            ThrowWinsockException(soError, kNetWhenConnect);
        }
    }
    SetNoDelay(socket);
    mPeer = target;
}

void CNetIntf::Disconnect()
{
    DropSocket();
    mLookAhead.Clear();
}

unsigned short CNetIntf::SetServerPort(bool anyAddress, unsigned short firstPort, unsigned short lastPort,
                                       int backlog)
{
    if (firstPort > lastPort)
        ThrowWinsockException(WSAEINVAL, kNetWhenConnect);
    Disconnect();
    mPeer = sockaddr_in{};
    int lastError = WSAEADDRNOTAVAIL;
    // An int counter: a range ending at 65535 must not wrap to port 0.
    for (int port = firstPort; port <= lastPort; ++port) {
        const SOCKET socket = NewStreamSocket();
        if (socket == INVALID_SOCKET)
            ThrowWinsockException(WSAGetLastError(), kNetWhenConnect);
        // Nobody else may bind this port while we listen on it.
        const BOOL on = TRUE;
        setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        if (anyAddress)
            address.sin_addr.s_addr = htonl(INADDR_ANY);
        else
            inet_pton(AF_INET, kLoopbackAddress, &address.sin_addr);
        sockaddr_in bound{};
        int boundLength = sizeof bound;
        if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(socket, backlog) == 0 &&
            getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
            AdoptSocket(socket);
            return ntohs(bound.sin_port);
        }
        lastError = WSAGetLastError();
        closesocket(socket);
    }
    ThrowWinsockException(lastError, kNetWhenConnect);
}

CBasicNetIntf* CNetIntf::WaitClientConnection()
{
    SocketUse use(*this, kNetWhenConnect);
    const SOCKET socket = use.Socket();
    for (;;) {
        if (!StillCurrent(socket))
            Fail(socket, WSAECONNABORTED, kNetWhenConnect);
        sockaddr_in peer{};
        int peerLength = sizeof peer;
        const SOCKET client = accept(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (client != INVALID_SOCKET) {
            SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
            u_long on = 1;
            ioctlsocket(client, FIONBIO, &on);
            SetNoDelay(client);
            return new CNetIntf(GetOwner(), client, peer);
        }
        const int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            WaitFor(socket, POLLRDNORM, Deadline(0), [&] { return use.Dropped(); });
            continue;
        }
        if (IsTransientAcceptError(err) && StillCurrent(socket))
            continue;
        Fail(socket, err, kNetWhenConnect);
    }
}

void CNetIntf::GetPeerHost(std::string* host, unsigned short& port)
{
    if (mPeer.sin_family != AF_INET) {
        if (host)
            host->clear();
        port = 0;
        return;
    }
    if (host)
        *host = AddressText(mPeer.sin_addr);
    port = ntohs(mPeer.sin_port);
}

void CNetIntf::GetLocalEnd(std::string* host, unsigned short& port)
{
    if (host)
        host->clear();
    port = 0;
    sockaddr_in own {};
    int length = sizeof own;
    CMutexLocker lock(mSocketMutex);
    if (mSocket == INVALID_SOCKET || getsockname(mSocket, reinterpret_cast<sockaddr*>(&own), &length) != 0 ||
        own.sin_family != AF_INET)
        return;
    if (host)
        *host = AddressText(own.sin_addr);
    port = ntohs(own.sin_port);
}

unsigned int CNetIntf::SendData(const char* data, unsigned int length, unsigned int timeout)
{
    if (length == 0)
        return 0;
    SocketUse use(*this, kNetWhenSend);
    const SOCKET socket = use.Socket();
    unsigned int sent = 0;
    Deadline idle(timeout);
    // Until every byte is written: a short send is not the end.
    while (sent < length) {
        const unsigned int chunk = length - sent > INT_MAX ? INT_MAX : length - sent;
        const int written = send(socket, data + sent, static_cast<int>(chunk), 0);
        if (written > 0) {
            sent += static_cast<unsigned int>(written);
            idle = Deadline(timeout);
            continue;
        }
        const int err = written < 0 ? WSAGetLastError() : WSAECONNRESET;
        if (err == WSAEWOULDBLOCK) {
            if (!WaitFor(socket, POLLWRNORM, idle, [&] { return use.Dropped(); }))
                Fail(socket, WSAETIMEDOUT, kNetWhenSend);
            continue;
        }
        Fail(socket, err, kNetWhenSend);
    }
    return sent;
}

namespace {

// recv on `s`, waiting while it would block. Returns recv's count (0 at the
// end of the stream), or -1 with `err` set: WSAETIMEDOUT when the deadline
// passed first, else recv's error.
template <typename Cancelled>
int ReceiveSome(SOCKET s, char* data, unsigned int size, const Deadline& deadline, int& err, Cancelled cancelled)
{
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    for (;;) {
        const int count = recv(s, data, chunk, 0);
        if (count >= 0)
            return count;
        err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK)
            return -1;
        if (!WaitFor(s, POLLRDNORM, deadline, cancelled)) {
            err = WSAETIMEDOUT;
            return -1;
        }
    }
}

} // namespace

unsigned int CNetIntf::ReceiveFromSocket(char* data, unsigned int length, unsigned int already,
                                         unsigned int timeout)
{
    SocketUse use(*this, kNetWhenReceive);
    const SOCKET socket = use.Socket();
    const Deadline deadline(timeout);
    unsigned int received = already;
    while (received < length) {
        int err = 0;
        const int count = ReceiveSome(socket, data + received, length - received, deadline, err,
                                      [&] { return use.Dropped(); });
        if (count < 0)
            Fail(socket, err, kNetWhenReceive);
        if (count > 0) {
            received += static_cast<unsigned int>(count);
            continue;
        }
        if (!StillCurrent(socket))
            Fail(socket, WSAECONNABORTED, kNetWhenReceive);
        if (received == 0)
            ThrowWinsockException(WSAECONNRESET, kNetWhenReceive);
        break;
    }
    return received;
}

void CNetIntf::ReceiveData(char* data, unsigned int& length, unsigned int timeout)
{
    if (length == 0)
        return;
    const unsigned int buffered = mLookAhead.Take(data, length);
    if (buffered == length)
        return;
    length = ReceiveFromSocket(data, length, buffered, timeout);
}

void CNetIntf::RefillLookAhead(unsigned int timeout)
{
    SocketUse use(*this, kNetWhenReceive);
    const SOCKET socket = use.Socket();
    const Deadline deadline(timeout);
    int err = 0;
    const int count =
        ReceiveSome(socket, mLookAhead.Space(), LookAheadBuffer::kSize, deadline, err, [&] { return use.Dropped(); });
    if (count < 0)
        Fail(socket, err, kNetWhenReceive);
    if (count == 0)
        Fail(socket, WSAECONNRESET, kNetWhenReceive);
    mLookAhead.Filled(static_cast<unsigned int>(count));
}

bool CNetIntf::ReceiveLine(char* data, unsigned int& length, unsigned int timeout)
{
    return mLookAhead.ReadLine(data, length, [&] { RefillLookAhead(timeout); });
}

unsigned int CNetIntf::GetAmountUnread()
{
    SocketUse use(*this, kNetWhenReceive);
    u_long ready = 0;
    if (ioctlsocket(use.Socket(), FIONREAD, &ready) != 0)
        Fail(use.Socket(), WSAGetLastError(), kNetWhenReceive);
    return static_cast<unsigned int>(ready) + mLookAhead.Count();
}

int CNetIntf::GetStatus()
{
    return kSocketStatus;
}
