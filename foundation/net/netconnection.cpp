/*
 * Passes connection operations to the platform implementation in mImp and adds what does not
 * depend on the platform: the mapping of system errors to what numbers, the local host test and
 * the reading of a whole line under one deadline. The string ReceiveLine calls the chunk one until
 * the line is complete or its limit is reached. The CBasicNetIntf versions at the end answer with
 * nothing, for implementations that do not override them.
 */
#include "foundation/net/netconnection.h"

#include <cerrno>
#include <chrono>
#include <memory>

#include "foundation/core/exceptions.h"

namespace {

// Room kept for a carriage return and a line feed above a line's limit.
constexpr unsigned int kLineEndRoom = 2;
// Bytes asked of the implementation per line chunk.
constexpr unsigned int kLineChunk = 1024;

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

void TrimLineEnds(std::string& line)
{
    // Strips line ends from both sides, so "\nabc\r\n" becomes "abc"; one inside the line stays. A
    // line of nothing else becomes empty, because end never goes below begin.
    size_t begin = 0;
    while (begin < line.size() && IsLineEnd(line[begin]))
        ++begin;
    size_t end = line.size();
    while (end > begin && IsLineEnd(line[end - 1]))
        --end;
    line = line.substr(begin, end - begin);
}

}  // namespace

int NetWhatFromError(int err)
{
    switch (err) {
    case ETIMEDOUT:
        return kNetWhatTimedOut;
    case EPERM:
    case EADDRNOTAVAIL:
        return kNetWhatNotAvailable;
    case EINTR:
        return kNetWhatInterrupted;
    case EACCES:
    case EADDRINUSE:
    case ECONNREFUSED:
        return kNetWhatRefused;
    case ECONNABORTED:
        return kNetWhatAborted;
    case ENETUNREACH:
        return kNetWhatUnreachable;
    case EPIPE:
    case ECONNRESET:
        return kNetWhatClosed;
    default:
        return kNetWhatOther;
    }
}

void ThrowNetException(int err, int when)
{
    // Several system errors share one what number, so the exception also carries err itself.
    throw ContextualException(kClassNet, NetWhatFromError(err), when, err);
}

CNetConnection::CNetConnection() : mImp(NewNetIntf(this)) {}

CNetConnection::CNetConnection(CBasicNetIntf* imp) : mImp(imp)
{
    // A null imp is accepted here, but the forwarding methods use mImp unchecked, so a subclass
    // that passes null must override them.
    if (mImp)
        mImp->SetOwner(this);
}

CNetConnection::~CNetConnection()
{
    delete mImp;
}

void CNetConnection::CancelCurrentOperation(const CThread* thread)
{
    if (thread)
        mImp->CancelCurrentOperation(thread);
}

void CNetConnection::ResolveRemoteHost(const std::string& host, unsigned short port)
{
    mImp->ResolveRemoteHost(host, port);
}

void CNetConnection::GetLocalHostName(std::string* name)
{
    mImp->GetLocalHostName(name);
}

void CNetConnection::GetLocalHostAddr(std::string* address)
{
    mImp->GetLocalHostAddr(address);
}

void CNetConnection::GetLocalHostAddresses(std::vector<std::string>* addresses)
{
    mImp->GetLocalHostAddresses(addresses);
}

bool CNetConnection::IsLocalHost(const std::string& host)
{
    // Resolves host first, because the comparison is of address text. A failure at any step ends
    // in the false below.
    try {
        std::string address;
        GetHostAddr(&host, &address);
        std::vector<std::string> local;
        GetLocalHostAddresses(&local);
        for (const std::string& candidate : local)
            if (candidate == address)
                return true;
    } catch (...) {
    }
    return false;
}

bool CNetConnection::IsLocalHost()
{
    try {
        std::string host;
        unsigned short port = 0;
        GetPeerHost(&host, port);
        return IsLocalHost(host);
    } catch (...) {
    }
    return false;
}

void CNetConnection::GetHostAddr(const std::string* host, std::string* address)
{
    mImp->GetHostAddr(host, address);
}

void CNetConnection::Connect(unsigned int timeout)
{
    mImp->Connect(timeout);
}

void CNetConnection::Disconnect()
{
    mImp->Disconnect();
}

unsigned short CNetConnection::SetServerPort(bool anyAddress, unsigned short firstPort, unsigned short lastPort,
                                             int backlog)
{
    return mImp->SetServerPort(anyAddress, firstPort, lastPort, backlog);
}

CNetConnection* CNetConnection::WaitClientConnection(unsigned int timeout)
{
    // Holds the accepted implementation until the new connection takes it over and deletes it in
    // its destructor.
    std::unique_ptr<CBasicNetIntf> accepted(mImp->WaitClientConnection(timeout));
    if (!accepted)
        return nullptr;
    return new CNetConnection(accepted.release());
}

void CNetConnection::GetPeerHost(std::string* host, unsigned short& port)
{
    mImp->GetPeerHost(host, port);
}

void CNetConnection::GetLocalEnd(std::string* host, unsigned short& port)
{
    mImp->GetLocalEnd(host, port);
}

unsigned int CNetConnection::SendData(const char* data, unsigned int length, unsigned int timeout)
{
    return mImp->SendData(data, length, timeout);
}

unsigned int CNetConnection::SendData(const std::string& data, unsigned int timeout)
{
    // Goes through the virtual overload, so a subclass that overrides the pointer version handles
    // strings too.
    return SendData(data.data(), static_cast<unsigned int>(data.size()), timeout);
}

void CNetConnection::ReceiveData(char* data, unsigned int& length, unsigned int timeout)
{
    mImp->ReceiveData(data, length, timeout);
}

bool CNetConnection::ReceiveLine(char* data, unsigned int& length, unsigned int timeout)
{
    return mImp->ReceiveLine(data, length, timeout);
}

void CNetConnection::ReceiveLine(std::string* line, unsigned int timeout, unsigned int maxLength)
{
    using Clock = std::chrono::steady_clock;
    // One deadline for all chunks: a peer that sends a few bytes at a time cannot restart the
    // time-out with each of them.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);

    line->clear();
    // The room for the line end lets a line of exactly maxLength characters arrive with its
    // "\r\n". A limit of 0 means no limit.
    const size_t limit = maxLength ? static_cast<size_t>(maxLength) + kLineEndRoom : 0;
    char chunk[kLineChunk];
    bool complete = false;
    while (!complete && (limit == 0 || line->size() < limit)) {
        unsigned int chunkTimeout = 0;
        if (timeout) {
            // Rounded up, since a remainder of 0.3 seconds cut to 0 would mean no time-out to the
            // call below. The last chunk may therefore run up to a second past the deadline.
            const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
            if (left <= 0)
                throw ContextualException(kClassNet, kNetWhatTimedOut, kNetWhenReceive, ETIMEDOUT);
            chunkTimeout = static_cast<unsigned int>(left);
        }
        unsigned int length = kLineChunk;
        // Keeps the total within the limit: with maxLength 1500 the limit is 1502, so the first
        // chunk asks for 1024 bytes and, if that comes back full, the second for 478.
        if (limit && limit - line->size() < length)
            length = static_cast<unsigned int>(limit - line->size());
        complete = ReceiveLine(chunk, length, chunkTimeout);
        line->append(chunk, length);
    }
    TrimLineEnds(*line);
}

unsigned int CNetConnection::GetAmountUnread()
{
    return mImp->GetAmountUnread();
}

bool CNetConnection::HasInput()
{
    return mImp->HasInput();
}

int CNetConnection::GetStatus()
{
    return mImp->GetStatus();
}

unsigned short CBasicNetIntf::SetServerPort(bool, unsigned short, unsigned short, int)
{
    return 0;
}

CBasicNetIntf* CBasicNetIntf::WaitClientConnection(unsigned int)
{
    return nullptr;
}

void CBasicNetIntf::GetPeerHost(std::string* host, unsigned short& port)
{
    if (host)
        host->clear();
    port = 0;
}

void CBasicNetIntf::GetLocalEnd(std::string* host, unsigned short& port)
{
    if (host)
        host->clear();
    // Port 0 marks the end as unknown; JudgeLoopbackPeer relies on it to answer kNotLoopback.
    port = 0;
}
