/*
 * Supplies the system calls beneath the socket connection: name lookup, connecting, listening,
 * accepting, and single send, receive and wait steps. A client calls ResolveRemoteHost first,
 * which stores an address list, and Connect then tries that list; a server calls SetServerPort,
 * and AcceptClient makes a new object for each connection taken. mResolveMutex guards the stored
 * list and also serialises the name lookups of one object. The small functions at the end return
 * error numbers through err or their result, while the lookup and connection calls throw.
 */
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
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"

namespace {

constexpr const char* kLoopbackAddress = "127.0.0.1";
// First entry of the local address list: loopback as an IPv4-mapped address.
constexpr const char* kMappedLoopback = "::ffff:127.0.0.1";
// Error number of a connect with nothing resolved.
constexpr int kNothingResolved = 1;

constexpr CSocketNetIntf::ErrorNumbers kErrorNumbers{ETIMEDOUT, ECONNABORTED, ENOTCONN, EPIPE};

int Descriptor(CSocketNetIntf::Socket socket) { return static_cast<int>(socket); }

[[noreturn]] void ThrowResolveFailure(int code, int when)
{
    ThrowNetException(ResolverErrorCode(code, errno), when);
}

}  // namespace

// Takes errno as an argument because only EAI_SYSTEM gives it a meaning; it has to be read before
// another call can change it.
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
        // An errno of 0 would look like success, so it is reported as no recovery.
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
    // Asking for one socket type gives one entry per address; without it each address would be
    // listed again for datagram and raw sockets.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    int rc = getaddrinfo(host, service, &hints, result);
    // Any failure is tried again, not just a missing name, and the second code replaces the first.
    // Calls without AI_ADDRCONFIG get a single attempt.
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
    // The name may come back cut and without a terminator; the spare zero byte at the end still
    // closes the string.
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

}  // namespace

CBasicNetIntf* NewNetIntf(CNetConnection* owner)
{
    return new CNetIntf(owner);
}

// Owns the resolver's list, which must be released with freeaddrinfo exactly once, hence no
// copying. The peer is stored by value and so outlives the list it came from.
struct CNetIntf::Addresses {
    Addresses() = default;
    Addresses(const sockaddr_storage& peerAddress, socklen_t length) : peer(peerAddress), peerLength(length) {}
    ~Addresses()
    {
        if (resolved)
            freeaddrinfo(resolved);
    }
    Addresses(const Addresses&) = delete;
    Addresses& operator=(const Addresses&) = delete;

    addrinfo* resolved = nullptr;  // guarded by mResolveMutex
    sockaddr_storage peer{};
    socklen_t peerLength = 0;      // 0: no peer
};

CNetIntf::CNetIntf(CNetConnection* owner)
    : CSocketNetIntf(owner, kErrorNumbers), mAddresses(std::make_unique<Addresses>())
{
    // A signal disposition belongs to the whole process, so it is set once, when the first object
    // is made through this constructor. It makes a write to a closed connection fail with EPIPE
    // instead of ending the program.
    static const bool ignored = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

CNetIntf::CNetIntf(CNetConnection* owner, Socket socket, std::unique_ptr<Addresses> addresses)
    : CSocketNetIntf(owner, kErrorNumbers, socket), mAddresses(std::move(addresses))
{
}

CNetIntf::~CNetIntf()
{
    // Closing has to happen here: once the base destructor runs, mAddresses and this class's
    // overrides are gone.
    CloseAll();
}

void CNetIntf::ResolveRemoteHost(const std::string& host, unsigned short port)
{
    CMutexLocker lock(mResolveMutex);
    // The old list goes before the lookup, so a failed lookup leaves nothing to connect to, and
    // Connect then throws instead of reaching the previous host.
    if (mAddresses->resolved) {
        freeaddrinfo(mAddresses->resolved);
        mAddresses->resolved = nullptr;
    }
    const std::string service = std::to_string(port);
    const int rc =
        Resolve(host.c_str(), service.c_str(), AI_NUMERICSERV | AI_ADDRCONFIG, AF_UNSPEC, &mAddresses->resolved);
    if (rc != 0) {
        // getaddrinfo does not promise a usable pointer on failure; the reset keeps a later free
        // from touching it.
        mAddresses->resolved = nullptr;
        ThrowResolveFailure(rc, kNetWhenResolve);
    }
}

void CNetIntf::GetLocalHostName(std::string* name)
{
    CMutexLocker lock(mResolveMutex);
    const std::string host = HostName();
    // IPv4 is asked first and IPv6 only if that gives no canonical name. If neither does, the
    // plain host name is returned, so a failed lookup is no error here.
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
        // An interface without an address is listed with a null pointer.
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
    // An IPv4 address wins whenever the host has one. If both lookups fail, the exception carries
    // the IPv6 lookup's code, as rc is overwritten.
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
        // The addresses are copied under the lock so that connecting, which may take the whole
        // time-out, does not hold it, and a new ResolveRemoteHost can free the list meanwhile.
        CMutexLocker lock(mResolveMutex);
        for (const addrinfo* entry = mAddresses->resolved; entry; entry = entry->ai_next) {
            Target target{entry->ai_family, {}, static_cast<socklen_t>(entry->ai_addrlen)};
            std::memcpy(&target.address, entry->ai_addr, entry->ai_addrlen);
            targets.push_back(target);
        }
    }
    if (targets.empty())
        throw ContextualException(kClassNet, kNetWhatNotAvailable, kNetWhenConnect, kNothingResolved);

    ClearLookAhead();
    // Cleared before the first attempt, so GetPeerHost reports no peer if none of the addresses
    // connects.
    mAddresses->peerLength = 0;
    int lastError = 0;
    for (const Target& target : targets) {
        const int socket = ::socket(target.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket < 0)
            ThrowNetException(errno, kNetWhenResolve);
        SocketUse use(*this, socket, SocketUse::Adopt{});
        if (connect(socket, reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
            // A non-blocking connect normally answers EINPROGRESS. Only an immediate failure moves
            // on to the next address; once a connect is under way, this address decides the
            // outcome.
            if (errno != EINPROGRESS) {
                lastError = errno;
                ConnectFailed(socket, lastError);
                continue;
            }
            FinishConnect(socket, timeout);
        }
        SetNoDelay(socket);
        mAddresses->peer = target.address;
        mAddresses->peerLength = target.length;
        return;
    }
    ThrowNetException(lastError, kNetWhenConnect);
}

// Listens on the first port of the range that can be bound and returns the port actually in use.
// With 8000 to 8002 and 8000 taken, it returns 8001. Port 0 lets the system choose, which is why
// the number is read back with getsockname. An empty range, first above last, throws
// EADDRNOTAVAIL.
unsigned short CNetIntf::SetServerPort(bool anyAddress, unsigned short firstPort, unsigned short lastPort,
                                       int backlog)
{
    Disconnect();
    mAddresses->peerLength = 0;
    int lastError = EADDRNOTAVAIL;
    // An int counter: a range ending at 65535 must not wrap to port 0.
    for (int port = firstPort; port <= lastPort; ++port) {
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        // A null host with AI_PASSIVE gives the wildcard address; the loopback text is marked
        // numeric so that no name lookup is made for it.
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
        // Lets a restarted server take its port again while old connections on it are still in
        // TIME_WAIT.
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        if (bind(socket, list->ai_addr, list->ai_addrlen) == 0 && listen(socket, backlog) == 0 &&
            getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
            AdoptSocket(socket);
            return AddressPort(reinterpret_cast<const sockaddr*>(&bound));
        }
        // Saved before close, which may change errno.
        lastError = errno;
        close(socket);
    }
    ThrowNetException(lastError, kNetWhenConnect);
}

void CNetIntf::GetPeerHost(std::string* host, unsigned short& port)
{
    if (mAddresses->peerLength == 0) {
        if (host)
            host->clear();
        port = 0;
        return;
    }
    const sockaddr* peer = reinterpret_cast<const sockaddr*>(&mAddresses->peer);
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
    // The outputs are already cleared, so both ways out, no socket to use or a failed getsockname,
    // leave an empty host and port 0.
    try {
        SocketUse use(*this, kNetWhenReceive);
        if (getsockname(static_cast<int>(use.Get()), reinterpret_cast<sockaddr*>(&own), &length) != 0)
            return;
    } catch (const ContextualException&) {
        return;  // not connected
    }
    if (host)
        *host = AddressText(reinterpret_cast<const sockaddr*>(&own), false);
    port = AddressPort(reinterpret_cast<const sockaddr*>(&own));
}

// The system's side of the socket connection.

bool CNetIntf::WaitReady(Socket socket, Readiness readiness, const SocketDeadline& deadline) const
{
    const short events = readiness == Readiness::kReadable ? POLLIN : POLLOUT;
    // The remaining time is worked out anew after each interruption, so signals cannot stretch the
    // wait. A longer time than poll's int can hold is cut to INT_MAX. True means the next call
    // will not wait, which includes an error or hang-up on the socket.
    for (;;) {
        const long long left = deadline.Left();
        pollfd entry{Descriptor(socket), events, 0};
        const int ready = poll(&entry, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true;  // the following call reports the error
    }
}

// May send less than size; the caller continues from the returned count. err is meaningful only
// when the result is not positive, and a result of 0 is given EPIPE.
long long CNetIntf::SendSome(Socket socket, const char* data, unsigned int size, int& err)
{
    for (;;) {
        const ssize_t written = send(Descriptor(socket), data, size, MSG_NOSIGNAL);
        if (written > 0)
            return written;
        err = written < 0 ? errno : EPIPE;
        if (err != EINTR)
            return written;
    }
}

// A result of 0 for a non-zero size means the peer has finished sending; err is not set then, only
// with -1.
long long CNetIntf::ReceiveSome(Socket socket, char* data, unsigned int size, int& err)
{
    for (;;) {
        const ssize_t count = recv(Descriptor(socket), data, size, 0);
        if (count >= 0)
            return count;
        err = errno;
        if (err != EINTR)
            return -1;
    }
}

CBasicNetIntf* CNetIntf::AcceptClient(Socket listening, int& err)
{
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are asked for again, in the same call, leaving no moment in which a child process could
    // inherit the descriptor.
    const int client = accept4(Descriptor(listening), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
        err = errno;
        return nullptr;
    }
    SetNoDelay(client);
    return new CNetIntf(GetOwner(), client, std::make_unique<Addresses>(peer, peerLength));
}

// Reading SO_ERROR also clears it, so a second call no longer sees the same error.
int CNetIntf::PendingError(Socket socket)
{
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(Descriptor(socket), SOL_SOCKET, SO_ERROR, &err, &length) != 0)
        err = errno;
    return err;
}

long long CNetIntf::UnreadCount(Socket socket, int& err)
{
    int ready = 0;
    if (ioctl(Descriptor(socket), FIONREAD, &ready) != 0) {
        err = errno;
        return -1;
    }
    return ready;
}

void CNetIntf::ShutdownSocket(Socket socket)
{
    // Ends traffic both ways but keeps the descriptor, so its number cannot be reused under a
    // thread still waiting on it; CloseSocket releases it.
    shutdown(Descriptor(socket), SHUT_RDWR);
}

int CNetIntf::CloseSocket(Socket socket)
{
    // Not repeated on EINTR: Linux has already released the descriptor, and a second close could
    // hit one just opened by another thread.
    return close(Descriptor(socket)) != 0 ? errno : 0;
}

bool CNetIntf::WouldBlock(int err) const
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

// The process or system has run out of descriptors or memory. Kept apart from the transient accept
// errors, since an immediate retry would meet the same shortage.
bool IsSocketResourceShortage(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool CNetIntf::IsTransientAcceptError(int err) const
{
    // Linux accept also reports network errors already pending on the new connection. They concern
    // that one client, and the listening socket can go on accepting.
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

int CNetIntf::ErrorWhat(int err) const
{
    return NetWhatFromError(err);
}
