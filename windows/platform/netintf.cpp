/*
 * Runs IPv4 TCP connections over Winsock and supplies the system calls that CSocketNetIntf needs.
 * ResolveRemoteHost must succeed before Connect, which copies the stored address under
 * mResolveMutex. SetServerPort opens a listening socket instead, and AcceptClient wraps each
 * client in a new CNetIntf. Sockets are non-blocking, so WaitReady does the waiting in short
 * polls. Failures either return through an err argument or are thrown with the kind chosen by
 * WinsockWhat.
 */
#include "windows/platform/netintf.h"

#include <ws2tcpip.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"

namespace {

constexpr const char* kLoopbackAddress = "127.0.0.1";
// Longest single poll: a cancel from another thread is seen within this.
constexpr int kPollSliceMilliseconds = 200;
// SIO_GET_INTERFACE_LIST answer: 20 entries.
constexpr int kInterfaceListEntries = 20;

constexpr CSocketNetIntf::ErrorNumbers kErrorNumbers{WSAETIMEDOUT, WSAECONNABORTED, WSAENOTCONN, WSAECONNRESET};

SOCKET Handle(CSocketNetIntf::Socket socket) { return static_cast<SOCKET>(socket); }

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
    // WSAStartup can succeed with a lower version than asked. That start must be balanced by
    // WSACleanup before the failure is thrown, and started stays false.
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
    // On a non-blocking socket connect returns WSAEWOULDBLOCK at once, which lets Connect apply
    // its own timeout through FinishConnect.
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

// Lets the list from getaddrinfo be freed on each return and throw of the methods that use it.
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
    // Asking for AF_INET alone is what allows callers to read ai_addr as a sockaddr_in.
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
    // The last byte is kept out of the call, so the name stays null-terminated even if it fills
    // the rest.
    if (gethostname(name, sizeof name - 1) != 0)
        ThrowWinsockException(WSAGetLastError(), kNetWhenResolve);
    return name;
}

} // namespace

// Groups Winsock codes into the kinds of a net error. Results of getaddrinfo pass through here as
// well, because on Windows they are Winsock codes. ThrowWinsockException keeps the exact code
// beside the kind, so the grouping loses nothing.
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

// remote is where the next Connect goes, and peer is the other end of the present connection. They
// are separate so that resolving a new host does not change what GetPeerHost reports, and an
// accepted connection has a peer but no remote.
struct CNetIntf::Addresses {
    sockaddr_in remote{};  // resolved remote address (family 0: none), guarded by mResolveMutex
    sockaddr_in peer{};    // connected or accepted peer (family 0: none)
};

CNetIntf::CNetIntf(CNetConnection* owner)
    : CSocketNetIntf(owner, kErrorNumbers), mAddresses(std::make_unique<Addresses>())
{
    StartWinsock();
}

CNetIntf::CNetIntf(CNetConnection* owner, Socket socket, std::unique_ptr<Addresses> addresses)
    : CSocketNetIntf(owner, kErrorNumbers, socket), mAddresses(std::move(addresses))
{
    StartWinsock();
}

CNetIntf::~CNetIntf()
{
    // Done here because virtual calls still reach this class's overrides, such as CloseSocket; in
    // the base destructor they no longer would.
    CloseAll();
}

void CNetIntf::ResolveRemoteHost(const std::string& host, unsigned short port)
{
    CMutexLocker lock(mResolveMutex);
    // Cleared before the lookup, so that after a failed one Connect throws instead of using the
    // previous host.
    mAddresses->remote = sockaddr_in{};
    AddrInfoList list = ResolveIPv4(host.c_str(), 0);
    // The address is copied because the list is freed on return.
    std::memcpy(&mAddresses->remote, list->ai_addr, sizeof mAddresses->remote);
    mAddresses->remote.sin_family = AF_INET;
    mAddresses->remote.sin_port = htons(port);
}

// Prefers the canonical name from the resolver and falls back to the plain host name. With a null
// name the lookup still runs and can still throw.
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
    // This datagram socket sends nothing; the interface query just needs a socket to be asked on.
    SOCKET probe = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (probe != INVALID_SOCKET) {
        INTERFACE_INFO list[kInterfaceListEntries];
        DWORD bytes = 0;
        if (WSAIoctl(probe, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &bytes, nullptr, nullptr) == 0) {
            // The call reports bytes, not entries: with three interfaces, bytes is three times the
            // entry size and count is 3.
            const DWORD count = bytes / sizeof(INTERFACE_INFO);
            for (DWORD i = 0; i < count; ++i)
                addresses->push_back(AddressText(list[i].iiAddress.AddressIn.sin_addr));
        }
        closesocket(probe);
    }
    // Covers a failed query as well as an empty answer. Addresses are appended to the caller's
    // vector, so entries already in it also keep this fallback from running.
    if (addresses->empty()) {
        std::string address;
        GetLocalHostAddr(&address);
        addresses->push_back(address);
    }
}

// host must not be null, while address may be; the lookup then only shows whether the host
// resolves.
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
        // Copying under the lock keeps a parallel ResolveRemoteHost from changing the address
        // halfway, and the lock is not held during the wait for the connection.
        CMutexLocker lock(mResolveMutex);
        target = mAddresses->remote;
    }
    if (target.sin_family != AF_INET)
        throw ContextualException(kClassNet, kNetWhatNotAvailable, kNetWhenConnect, WSAEADDRNOTAVAIL);

    ClearLookAhead();
    // Cleared now and set only at the end, so GetPeerHost reports no peer after a failed attempt.
    mAddresses->peer = sockaddr_in{};
    const SOCKET socket = NewStreamSocket();
    if (socket == INVALID_SOCKET)
        ThrowWinsockException(WSAGetLastError(), kNetWhenResolve);
    // From here on the socket is in the connection's hands, and the failure paths below do not
    // call closesocket themselves.
    SocketUse use(*this, static_cast<Socket>(socket), SocketUse::Adopt{});
    if (connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        const int err = WSAGetLastError();
        // WSAEWOULDBLOCK only means that the connection is under way; other codes are final.
        if (err != WSAEWOULDBLOCK) {
            ConnectFailed(static_cast<Socket>(socket), err);
            ThrowWinsockException(err, kNetWhenConnect);
        }
        // A refused connection shows as an error on the socket, not as
        // writable.
        FinishConnect(static_cast<Socket>(socket), timeout);
    }
    SetNoDelay(socket);
    mAddresses->peer = target;
}

// Listens on the first port of the range that can be had and returns it: for 5000 to 5002 with
// 5000 taken, the result is 5001. If none can be had, the error of the last try is thrown. A
// reversed range throws before the present connection is dropped.
unsigned short CNetIntf::SetServerPort(bool anyAddress, unsigned short firstPort, unsigned short lastPort,
                                       int backlog)
{
    if (firstPort > lastPort)
        ThrowWinsockException(WSAEINVAL, kNetWhenConnect);
    Disconnect();
    mAddresses->peer = sockaddr_in{};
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
        // With port 0 the system picks a free port, so the number returned is read back from the
        // socket.
        sockaddr_in bound{};
        int boundLength = sizeof bound;
        if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(socket, backlog) == 0 &&
            getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
            AdoptSocket(static_cast<Socket>(socket));
            return ntohs(bound.sin_port);
        }
        // Read before closesocket, which can replace the thread's last error.
        lastError = WSAGetLastError();
        closesocket(socket);
    }
    ThrowWinsockException(lastError, kNetWhenConnect);
}

// Answers from the stored peer without asking the socket. Without a peer the host is emptied and
// the port is 0.
void CNetIntf::GetPeerHost(std::string* host, unsigned short& port)
{
    if (mAddresses->peer.sin_family != AF_INET) {
        if (host)
            host->clear();
        port = 0;
        return;
    }
    if (host)
        *host = AddressText(mAddresses->peer.sin_addr);
    port = ntohs(mAddresses->peer.sin_port);
}

// Asks the system for this side's address, since only the peer is stored. The results are cleared
// first, so each early return leaves an empty host and port 0.
void CNetIntf::GetLocalEnd(std::string* host, unsigned short& port)
{
    if (host)
        host->clear();
    port = 0;
    sockaddr_in own {};
    int length = sizeof own;
    try {
        SocketUse use(*this, kNetWhenReceive);
        if (getsockname(Handle(use.Get()), reinterpret_cast<sockaddr*>(&own), &length) != 0 ||
            own.sin_family != AF_INET)
            return;
    } catch (const ContextualException&) {
        return;  // not connected
    }
    if (host)
        *host = AddressText(own.sin_addr);
    port = ntohs(own.sin_port);
}

// The system's side of the socket connection.

// In slices, so that a drop by another thread is seen: shutting a listening
// socket down wakes no WSAPoll.
bool CNetIntf::WaitReady(Socket socket, Readiness readiness, const SocketDeadline& deadline) const
{
    const short events = readiness == Readiness::kReadable ? POLLRDNORM : POLLWRNORM;
    for (;;) {
        if (!StillCurrent(socket))
            return false;
        const long long left = deadline.Left();
        if (left == 0)
            return false;
        // A negative left means no deadline, and then each poll takes the full slice. With 450 ms
        // left the polls last 200, 200 and 50 ms, and StillCurrent is asked before each one.
        const int slice = left < 0 || left > kPollSliceMilliseconds ? kPollSliceMilliseconds : static_cast<int>(left);
        WSAPOLLFD entry{};
        entry.fd = Handle(socket);
        entry.events = events;
        // Ready, or in error: the following call reports it.
        if (WSAPoll(&entry, 1, slice) != 0)
            return true;
    }
}

// send takes an int length, so a larger size is cut to INT_MAX. The return value can be less than
// size, and the rest is for the caller to send. A result of 0 is given an error code too, so it is
// not mistaken for progress.
long long CNetIntf::SendSome(Socket socket, const char* data, unsigned int size, int& err)
{
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    const int written = send(Handle(socket), data, chunk, 0);
    if (written <= 0)
        err = written < 0 ? WSAGetLastError() : WSAECONNRESET;
    return written;
}

// A return of 0 means that the peer has ended its side in good order; err is set only for a
// negative result.
long long CNetIntf::ReceiveSome(Socket socket, char* data, unsigned int size, int& err)
{
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    const int count = recv(Handle(socket), data, chunk, 0);
    if (count < 0)
        err = WSAGetLastError();
    return count;
}

CBasicNetIntf* CNetIntf::AcceptClient(Socket listening, int& err)
{
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    const SOCKET client = accept(Handle(listening), reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (client == INVALID_SOCKET) {
        err = WSAGetLastError();
        return nullptr;
    }
    // accept has no flag against inheritance, unlike WSASocketW, so it is turned off afterwards to
    // keep child processes from holding the connection open.
    SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
    u_long on = 1;
    ioctlsocket(client, FIONBIO, &on);
    SetNoDelay(client);
    auto addresses = std::make_unique<Addresses>();
    addresses->peer = peer;
    return new CNetIntf(GetOwner(), static_cast<Socket>(client), std::move(addresses));
}

// Reading SO_ERROR also clears it, so a second call does not repeat the same error. If the query
// itself fails, its own error is returned.
int CNetIntf::PendingError(Socket socket)
{
    int soError = 0;
    int length = sizeof soError;
    if (getsockopt(Handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) != 0)
        soError = WSAGetLastError();
    return soError;
}

long long CNetIntf::UnreadCount(Socket socket, int& err)
{
    u_long ready = 0;
    if (ioctlsocket(Handle(socket), FIONREAD, &ready) != 0) {
        err = WSAGetLastError();
        return -1;
    }
    return static_cast<long long>(ready);
}

// Ends both directions but leaves the handle valid; CloseSocket releases it.
void CNetIntf::ShutdownSocket(Socket socket)
{
    shutdown(Handle(socket), SD_BOTH);
}

// A failing close is not reported here.
int CNetIntf::CloseSocket(Socket socket)
{
    closesocket(Handle(socket));
    return 0;
}

bool CNetIntf::WouldBlock(int err) const
{
    return err == WSAEWOULDBLOCK;
}

// The process has run out of sockets or buffer space. IsTransientAcceptError does not include
// these codes.
bool IsSocketResourceShortage(int err) { return err == WSAEMFILE || err == WSAENOBUFS; }

// These errors concern one client or a passing state, such as a client that reset before it was
// accepted, and not the listening socket itself.
bool CNetIntf::IsTransientAcceptError(int err) const
{
    return err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAEINTR || err == WSAENETDOWN;
}

int CNetIntf::ErrorWhat(int err) const
{
    return WinsockWhat(err);
}
