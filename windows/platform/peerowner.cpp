// The owner of a loopback peer on Windows: the TCP table with owning
// processes (GetExtendedTcpTable) gives the process of the peer's socket, and
// that process's token its user, compared with this process's user. Only
// IPv4 connections are looked up (the Windows sockets layer speaks IPv4).

#include "windows/platform/win32.h"

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/platform/peerowner.h"

namespace {

constexpr int kLookups = 10;
// A connection missing from the table is looked for longer: under load wine
// can list it late, and missing means another user's.
constexpr int kMissingLookups = 40;
constexpr DWORD kLookupPauseMilliseconds = 50;

// The user SID of a process token, as bytes; empty when unknown.
std::vector<unsigned char> UserOfProcess(HANDLE process)
{
    std::vector<unsigned char> sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        if (IsValidSid(user)) {
            const DWORD length = GetLengthSid(user);
            const unsigned char* bytes = static_cast<const unsigned char*>(user);
            sid.assign(bytes, bytes + length);
        }
    }
    CloseHandle(token);
    return sid;
}

std::optional<DWORD> OwningProcess(const std::string& peerAddress, uint16_t peerPort,
                                   const std::string& localAddress, uint16_t localPort)
{
    in_addr peer {}, local {};
    if (inet_pton(AF_INET, peerAddress.c_str(), &peer) != 1 || inet_pton(AF_INET, localAddress.c_str(), &local) != 1)
        return std::nullopt;
    ULONG size = 0;
    std::vector<unsigned char> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size > 0 ? size : 1);
        result = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (result != NO_ERROR)
        return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        // The peer's socket has the peer's end as its local end.
        if (row.dwLocalAddr == peer.s_addr && ntohs(static_cast<u_short>(row.dwLocalPort)) == peerPort &&
            row.dwRemoteAddr == local.s_addr && ntohs(static_cast<u_short>(row.dwRemotePort)) == localPort)
            return row.dwOwningPid;
    }
    return std::nullopt;
}

}  // namespace

bool IsLoopbackAddress(const std::string& numericAddress)
{
    in_addr v4 {};
    if (inet_pton(AF_INET, numericAddress.c_str(), &v4) == 1)
        return reinterpret_cast<const unsigned char*>(&v4)[0] == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, numericAddress.c_str(), &v6) != 1)
        return false;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0)
        return true;
    return std::memcmp(v6.s6_addr, kMappedPrefix, 12) == 0 && v6.s6_addr[12] == 127;
}

namespace {

// The process of the peer's socket (0: listed without one); nothing when the
// socket is not listed. The table can lag behind a connection just accepted
// (under wine it is read from the host's and mapped to processes): looked at
// a few times.
std::optional<DWORD> PeerProcess(const std::string& peerAddress, uint16_t peerPort, const std::string& localAddress,
                                 uint16_t localPort)
{
    std::optional<DWORD> pid;
    for (int attempt = 0; (pid ? *pid == 0 && attempt < kLookups : attempt < kMissingLookups); ++attempt) {
        if (attempt > 0)
            Sleep(kLookupPauseMilliseconds);
        pid = OwningProcess(peerAddress, peerPort, localAddress, localPort);
    }
    return pid;
}

}  // namespace

std::string FindPeerSocketUser(const std::string& peerAddress, uint16_t peerPort, const std::string& localAddress,
                               uint16_t localPort)
{
    const std::optional<DWORD> pid = PeerProcess(peerAddress, peerPort, localAddress, localPort);
    if (!pid || *pid == 0)
        return std::string();
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
    if (process == nullptr)
        return std::string();
    const std::vector<unsigned char> user = UserOfProcess(process);
    CloseHandle(process);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : user) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

SocketOwner FindPeerSocketOwner(const std::string& peerAddress, uint16_t peerPort, const std::string& localAddress,
                                uint16_t localPort)
{
    const std::optional<DWORD> pid = PeerProcess(peerAddress, peerPort, localAddress, localPort);
    if (!pid)
        return SocketOwner::kOtherUser;
    // A live connection without a process: wine lists those a server
    // accepted so (Windows itself names the process of each).
    if (*pid == 0)
        return SocketOwner::kUntold;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
    if (process == nullptr)
        return SocketOwner::kOtherUser;
    const std::vector<unsigned char> peerUser = UserOfProcess(process);
    CloseHandle(process);
    const std::vector<unsigned char> ownUser = UserOfProcess(GetCurrentProcess());
    return !peerUser.empty() && peerUser == ownUser ? SocketOwner::kCurrentUser : SocketOwner::kOtherUser;
}

long FindPeerSocketProcess(const std::string& peerAddress, uint16_t peerPort, const std::string& localAddress,
                           uint16_t localPort)
{
    const std::optional<DWORD> pid = OwningProcess(peerAddress, peerPort, localAddress, localPort);
    return pid ? static_cast<long>(*pid) : 0;
}
