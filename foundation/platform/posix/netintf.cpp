#include "foundation/platform/posix/netintf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>

#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"

namespace {

// The status every socket connection reports.
constexpr int kSocketStatus = 8;
constexpr const char* kLoopbackAddress = "127.0.0.1";
// First entry of the local address list: loopback as an IPv4-mapped address.
constexpr const char* kMappedLoopback = "::ffff:127.0.0.1";
// Error number of a connect with nothing resolved.
constexpr int kNothingResolved = 1;

using Clock = std::chrono::steady_clock;

// A point in time a wait must not pass; none when built from 0 seconds.
class Deadline {
public:
    explicit Deadline(unsigned int seconds)
        : mNone(seconds == 0), mAt(Clock::now() + std::chrono::seconds(seconds))
    {
    }

    // Milliseconds for poll: -1 without a deadline, 0 once it has passed.
    int PollTimeout() const
    {
        if (mNone)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(mAt - Clock::now()).count();
        if (left <= 0)
            return 0;
        return left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }

private:
    bool mNone;
    Clock::time_point mAt;
};

// Waits until `socket` is ready for `events` (or in error); false when the
// deadline passed first.
bool WaitFor(int socket, short events, const Deadline& deadline)
{
    for (;;) {
        pollfd entry{socket, events, 0};
        const int ready = poll(&entry, 1, deadline.PollTimeout());
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true;  // the following call reports the error
    }
}

// recv on `socket`, tried again when interrupted or, once data came before
// `deadline`, when it would block. Returns recv's count (0 at the end of the
// stream), or -1 with `err` set: ETIMEDOUT when the deadline passed first,
// else recv's error.
ssize_t ReceiveSome(int socket, char* data, size_t size, const Deadline& deadline, int& err)
{
    for (;;) {
        const ssize_t count = recv(socket, data, size, 0);
        if (count >= 0)
            return count;
        err = errno;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EWOULDBLOCK)
            return -1;
        if (!WaitFor(socket, POLLIN, deadline)) {
            err = ETIMEDOUT;
            return -1;
        }
    }
}

[[noreturn]] void ThrowTimedOut(int when)
{
    throw ContextualException(kClassNet, kNetWhatTimedOut, when, ETIMEDOUT);
}

[[noreturn]] void ThrowResolveFailure(int code, int when)
{
    ThrowNetException(ResolverErrorCode(code, errno), when);
}

}  // namespace

int ResolverErrorCode(int gaiCode, int systemErrno)
{
    switch (gaiCode) {
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return kResolverHostNotFound;
    case EAI_AGAIN:
        return kResolverTryAgain;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return kResolverNoData;
#endif
    case EAI_SYSTEM:
        return systemErrno != 0 ? systemErrno : kResolverNoRecovery;
    default:
        return kResolverNoRecovery;
    }
}

namespace {

// getaddrinfo, retried without AI_ADDRCONFIG where only loopback is
// configured (glibc does not count loopback addresses for that flag).
int Resolve(const char* host, const char* service, int flags, int family, addrinfo** result)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    int rc = getaddrinfo(host, service, &hints, result);
    if (rc != 0 && (flags & AI_ADDRCONFIG)) {
        hints.ai_flags = flags & ~AI_ADDRCONFIG;
        rc = getaddrinfo(host, service, &hints, result);
    }
    return rc;
}

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const
    {
        if (list)
            freeaddrinfo(list);
    }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

std::string IPv4Text(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string IPv6Text(const in6_addr& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, text, sizeof text);
    return text;
}

// An address as numeric text; an IPv4-mapped IPv6 address gives its IPv4
// form when `preferIPv4` is set (and that form is not 0.0.0.0).
std::string AddressText(const sockaddr* address, bool preferIPv4)
{
    if (address->sa_family == AF_INET)
        return IPv4Text(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    if (address->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (preferIPv4 && IN6_IS_ADDR_V4MAPPED(&v6)) {
            in_addr v4;
            std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
            if (v4.s_addr != 0)
                return IPv4Text(v4);
        }
        return IPv6Text(v6);
    }
    return std::string();
}

unsigned short AddressPort(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

std::string HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        ThrowNetException(errno, kNetWhenResolve);
    return name;
}

// Frames go out as a header write and a body write: without this, Nagle's
// rule and the peer's delayed acknowledgement hold small messages back.
void SetNoDelay(int socket)
{
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Accept errors that concern one pending client, not the listening socket.
bool IsTransientAcceptError(int err)
{
    switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

}  // namespace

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
        if (mIntf.mSocket < 0)
            throw ContextualException(kClassNet, kNetWhatOther, when, ENOTCONN);
        mSocket = mIntf.mSocket;
        ++mIntf.mUsers;
    }

    // Makes `socket` the object's socket and uses it.
    SocketUse(CNetIntf& intf, int socket, std::nullptr_t) : mIntf(intf), mSocket(socket)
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
            for (int pending : mIntf.mPendingClose)
                close(pending);
            mIntf.mPendingClose.clear();
        }
    }

    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;

    int Socket() const { return mSocket; }

private:
    CNetIntf& mIntf;
    int mSocket = -1;
};

CNetIntf::CNetIntf(CNetConnection* owner) : CBasicNetIntf(owner)
{
    static const bool ignored = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

CNetIntf::CNetIntf(CNetConnection* owner, int socket, const sockaddr_storage& peer, socklen_t peerLength)
    : CNetIntf(owner)
{
    mSocket = socket;
    mPeer = peer;
    mPeerLength = peerLength;
}

CNetIntf::~CNetIntf()
{
    if (mSocket >= 0)
        close(mSocket);
    for (int pending : mPendingClose)
        close(pending);
    if (mAddresses)
        freeaddrinfo(mAddresses);
}

void CNetIntf::AdoptSocket(int socket)
{
    CMutexLocker lock(mSocketMutex);
    DropSocketLocked();
    mSocket = socket;
}

int CNetIntf::DropSocket()
{
    CMutexLocker lock(mSocketMutex);
    return DropSocketLocked();
}

int CNetIntf::DropSocketLocked()
{
    if (mSocket < 0)
        return 0;
    int err = 0;
    shutdown(mSocket, SHUT_RDWR);
    if (mUsers > 0)
        mPendingClose.push_back(mSocket);
    else if (close(mSocket) != 0)
        err = errno;
    mSocket = -1;
    return err;
}

bool CNetIntf::StillCurrent(int socket) const
{
    CMutexLocker lock(mSocketMutex);
    return mSocket == socket;
}

void CNetIntf::Fail(int socket, int err, int when) const
{
    if (!StillCurrent(socket))
        throw ContextualException(kClassNet, kNetWhatAborted, when, ECONNABORTED);
    ThrowNetException(err, when);
}

void CNetIntf::CancelCurrentOperation(const CThread*)
{
    DropSocket();
}

void CNetIntf::ResolveRemoteHost(const std::string& host, unsigned short port)
{
    CMutexLocker lock(mResolveMutex);
    if (mAddresses) {
        freeaddrinfo(mAddresses);
        mAddresses = nullptr;
    }
    const std::string service = std::to_string(port);
    const int rc = Resolve(host.c_str(), service.c_str(), AI_NUMERICSERV | AI_ADDRCONFIG, AF_UNSPEC, &mAddresses);
    if (rc != 0) {
        mAddresses = nullptr;
        ThrowResolveFailure(rc, kNetWhenResolve);
    }
}

void CNetIntf::GetLocalHostName(std::string* name)
{
    CMutexLocker lock(mResolveMutex);
    const std::string host = HostName();
    for (int family : {AF_INET, AF_INET6}) {
        addrinfo* found = nullptr;
        if (Resolve(host.c_str(), nullptr, AI_CANONNAME, family, &found) == 0) {
            AddrInfoList list(found);
            if (list->ai_canonname) {
                if (name)
                    *name = list->ai_canonname;
                return;
            }
        }
    }
    if (name)
        *name = host;
}

void CNetIntf::GetLocalHostAddr(std::string* address)
{
    CMutexLocker lock(mResolveMutex);
    const std::string host = HostName();
    addrinfo* found = nullptr;
    const int rc = Resolve(host.c_str(), nullptr, 0, AF_INET, &found);
    if (rc != 0)
        ThrowResolveFailure(rc, kNetWhenResolve);
    AddrInfoList list(found);
    if (address)
        *address = AddressText(list->ai_addr, true);
}

void CNetIntf::GetLocalHostAddresses(std::vector<std::string>* addresses)
{
    addresses->clear();
    addresses->push_back(kMappedLoopback);
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return;
    for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET || family == AF_INET6)
            addresses->push_back(AddressText(entry->ifa_addr, false));
    }
    freeifaddrs(interfaces);
}

void CNetIntf::GetHostAddr(const std::string* host, std::string* address)
{
    CMutexLocker lock(mResolveMutex);
    int rc = 0;
    for (int family : {AF_INET, AF_INET6}) {
        addrinfo* found = nullptr;
        rc = Resolve(host->c_str(), nullptr, 0, family, &found);
        if (rc == 0) {
            AddrInfoList list(found);
            if (address)
                *address = AddressText(list->ai_addr, true);
            return;
        }
    }
    ThrowResolveFailure(rc, kNetWhenResolve);
}

void CNetIntf::Connect(unsigned int timeout)
{
    struct Target {
        int family;
        sockaddr_storage address;
        socklen_t length;
    };
    std::vector<Target> targets;
    {
        CMutexLocker lock(mResolveMutex);
        for (const addrinfo* entry = mAddresses; entry; entry = entry->ai_next) {
            Target target{entry->ai_family, {}, static_cast<socklen_t>(entry->ai_addrlen)};
            std::memcpy(&target.address, entry->ai_addr, entry->ai_addrlen);
            targets.push_back(target);
        }
    }
    if (targets.empty())
        throw ContextualException(kClassNet, kNetWhatNotAvailable, kNetWhenConnect, kNothingResolved);

    mLookAhead.Clear();
    mPeerLength = 0;
    int lastError = 0;
    for (const Target& target : targets) {
        const int socket = ::socket(target.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket < 0)
            ThrowNetException(errno, kNetWhenResolve);
        SocketUse use(*this, socket, nullptr);
        if (connect(socket, reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
            if (errno != EINPROGRESS) {
                lastError = errno;
                if (!StillCurrent(socket))
                    Fail(socket, lastError, kNetWhenConnect);
                DropSocket();
                continue;
            }
            if (!WaitFor(socket, POLLOUT, Deadline(timeout))) {
                if (!StillCurrent(socket))
                    Fail(socket, ETIMEDOUT, kNetWhenConnect);
                DropSocket();
                ThrowTimedOut(kNetWhenConnect);
            }
            int err = 0;
            socklen_t length = sizeof err;
            if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
                err = errno;
            if (!StillCurrent(socket))
                Fail(socket, err, kNetWhenConnect);
            if (err != 0) {
                DropSocket();
                ThrowNetException(err, kNetWhenConnect);
            }
        }
        SetNoDelay(socket);
        mPeer = target.address;
        mPeerLength = target.length;
        return;
    }
    ThrowNetException(lastError, kNetWhenConnect);
}

void CNetIntf::Disconnect()
{
    const int err = DropSocket();
    mLookAhead.Clear();
    if (err != 0)
        ThrowNetException(err, kNetWhenDisconnect);
}

unsigned short CNetIntf::SetServerPort(bool anyAddress, unsigned short firstPort, unsigned short lastPort,
                                       int backlog)
{
    Disconnect();
    mPeerLength = 0;
    int lastError = EADDRNOTAVAIL;
    // An int counter: a range ending at 65535 must not wrap to port 0.
    for (int port = firstPort; port <= lastPort; ++port) {
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        const int flags = AI_PASSIVE | AI_NUMERICSERV | (anyAddress ? 0 : AI_NUMERICHOST);
        if (Resolve(anyAddress ? nullptr : kLoopbackAddress, service.c_str(), flags, AF_UNSPEC, &found) != 0) {
            lastError = EADDRNOTAVAIL;
            continue;
        }
        AddrInfoList list(found);
        const int socket = ::socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket < 0) {
            lastError = errno;
            continue;
        }
        const int on = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        if (bind(socket, list->ai_addr, list->ai_addrlen) == 0 && listen(socket, backlog) == 0 &&
            getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
            AdoptSocket(socket);
            return AddressPort(reinterpret_cast<const sockaddr*>(&bound));
        }
        lastError = errno;
        close(socket);
    }
    ThrowNetException(lastError, kNetWhenConnect);
}

CBasicNetIntf* CNetIntf::WaitClientConnection()
{
    SocketUse use(*this, kNetWhenConnect);
    const int socket = use.Socket();
    for (;;) {
        if (!StillCurrent(socket))
            Fail(socket, ECONNABORTED, kNetWhenConnect);
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int client = accept4(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client >= 0) {
            SetNoDelay(client);
            return new CNetIntf(GetOwner(), client, peer, peerLength);
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            WaitFor(socket, POLLIN, Deadline(0));
            continue;
        }
        if (IsTransientAcceptError(err))
            continue;
        Fail(socket, err, kNetWhenConnect);
    }
}

void CNetIntf::GetPeerHost(std::string* host, unsigned short& port)
{
    if (mPeerLength == 0) {
        if (host)
            host->clear();
        port = 0;
        return;
    }
    const sockaddr* peer = reinterpret_cast<const sockaddr*>(&mPeer);
    if (host)
        *host = AddressText(peer, false);
    port = AddressPort(peer);
}

void CNetIntf::GetLocalEnd(std::string* host, unsigned short& port)
{
    if (host)
        host->clear();
    port = 0;
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    CMutexLocker lock(mSocketMutex);
    if (mSocket < 0 || getsockname(mSocket, reinterpret_cast<sockaddr*>(&own), &length) != 0)
        return;
    if (host)
        *host = AddressText(reinterpret_cast<const sockaddr*>(&own), false);
    port = AddressPort(reinterpret_cast<const sockaddr*>(&own));
}

unsigned int CNetIntf::SendData(const char* data, unsigned int length, unsigned int timeout)
{
    if (length == 0)
        return 0;
    SocketUse use(*this, kNetWhenSend);
    const int socket = use.Socket();
    unsigned int sent = 0;
    Deadline idle(timeout);
    while (sent < length) {
        const ssize_t written = send(socket, data + sent, length - sent, MSG_NOSIGNAL);
        if (written > 0) {
            sent += static_cast<unsigned int>(written);
            idle = Deadline(timeout);
            continue;
        }
        const int err = errno;
        if (written < 0 && err == EINTR)
            continue;
        if (written < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            if (!WaitFor(socket, POLLOUT, idle)) {
                if (!StillCurrent(socket))
                    Fail(socket, ETIMEDOUT, kNetWhenSend);
                ThrowTimedOut(kNetWhenSend);
            }
            continue;
        }
        Fail(socket, written < 0 ? err : EPIPE, kNetWhenSend);
    }
    return sent;
}

unsigned int CNetIntf::ReceiveFromSocket(char* data, unsigned int length, unsigned int already,
                                         unsigned int timeout)
{
    SocketUse use(*this, kNetWhenReceive);
    const int socket = use.Socket();
    const Deadline deadline(timeout);
    unsigned int received = already;
    while (received < length) {
        int err = 0;
        const ssize_t count = ReceiveSome(socket, data + received, length - received, deadline, err);
        if (count < 0)
            Fail(socket, err, kNetWhenReceive);
        if (count > 0) {
            received += static_cast<unsigned int>(count);
            continue;
        }
        if (!StillCurrent(socket))
            Fail(socket, ECONNABORTED, kNetWhenReceive);
        if (received == 0)
            ThrowNetException(EPIPE, kNetWhenReceive);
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
    const int socket = use.Socket();
    const Deadline deadline(timeout);
    int err = 0;
    const ssize_t count = ReceiveSome(socket, mLookAhead.Space(), LookAheadBuffer::kSize, deadline, err);
    if (count < 0)
        Fail(socket, err, kNetWhenReceive);
    if (count == 0)
        Fail(socket, EPIPE, kNetWhenReceive);
    mLookAhead.Filled(static_cast<unsigned int>(count));
}

bool CNetIntf::ReceiveLine(char* data, unsigned int& length, unsigned int timeout)
{
    return mLookAhead.ReadLine(data, length, [&] { RefillLookAhead(timeout); });
}

unsigned int CNetIntf::GetAmountUnread()
{
    SocketUse use(*this, kNetWhenReceive);
    int ready = 0;
    if (ioctl(use.Socket(), FIONREAD, &ready) != 0)
        Fail(use.Socket(), errno, kNetWhenReceive);
    return static_cast<unsigned int>(ready) + mLookAhead.Count();
}

int CNetIntf::GetStatus()
{
    return kSocketStatus;
}
