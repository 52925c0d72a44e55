#include "foundation/platform/peerowner.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/platform/posix/sockettable.h"

namespace {

constexpr const char* kTcpTable = "/proc/net/tcp";
constexpr const char* kTcp6Table = "/proc/net/tcp6";
// Column of the uid in a table line (after "sl", the two ends, the state,
// the queues, the timer and the retransmit count).
constexpr size_t kUidColumn = 7;

bool HexValue(const std::string& text, size_t begin, size_t count, uint32_t& value)
{
    if (begin + count > text.size())
        return false;
    value = 0;
    for (size_t i = begin; i < begin + count; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
        value = (value << 4) | digit;
    }
    return true;
}

// "0100007F:1F90" (IPv4) or 32 hex digits ":" port (IPv6): each 32-bit word
// of the address is printed as the host-order value of its bytes.
bool ParseTableEndpoint(const std::string& text, bool ipv6, SocketEndpoint& endpoint)
{
    const size_t words = ipv6 ? 4 : 1;
    const size_t colon = words * 8;
    if (text.size() != colon + 5 || text[colon] != ':')
        return false;
    uint8_t bytes[16] = {};
    for (size_t w = 0; w < words; ++w) {
        uint32_t word;
        if (!HexValue(text, w * 8, 8, word))
            return false;
        std::memcpy(bytes + w * 4, &word, 4);
    }
    uint32_t port;
    if (!HexValue(text, colon + 1, 4, port))
        return false;
    endpoint = SocketEndpoint();
    if (ipv6) {
        std::memcpy(endpoint.address.data(), bytes, 16);
    } else {
        endpoint.address[10] = 0xff;
        endpoint.address[11] = 0xff;
        std::memcpy(endpoint.address.data() + 12, bytes, 4);
    }
    endpoint.port = static_cast<uint16_t>(port);
    return true;
}

std::string ReadWhole(const char* path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool MakeSocketEndpoint(const std::string& numericAddress, uint16_t port, SocketEndpoint& endpoint)
{
    endpoint = SocketEndpoint();
    endpoint.port = port;
    in_addr v4;
    if (inet_pton(AF_INET, numericAddress.c_str(), &v4) == 1) {
        endpoint.address[10] = 0xff;
        endpoint.address[11] = 0xff;
        std::memcpy(endpoint.address.data() + 12, &v4, 4);
        return true;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, numericAddress.c_str(), &v6) == 1) {
        std::memcpy(endpoint.address.data(), &v6, 16);
        return true;
    }
    return false;
}

bool IsLoopbackAddress(const std::string& numericAddress)
{
    SocketEndpoint endpoint;
    if (!MakeSocketEndpoint(numericAddress, 0, endpoint))
        return false;
    static constexpr std::array<uint8_t, 16> kIPv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (endpoint.address == kIPv6Loopback)
        return true;
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), endpoint.address.begin()) &&
           endpoint.address[12] == 127;
}

std::optional<unsigned int> FindSocketOwner(const std::string& table, bool ipv6, const SocketEndpoint& local,
                                            const SocketEndpoint& remote)
{
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> columns;
        std::string column;
        while (columns.size() <= kUidColumn && fields >> column)
            columns.push_back(column);
        if (columns.size() <= kUidColumn)
            continue;
        SocketEndpoint lineLocal, lineRemote;
        if (!ParseTableEndpoint(columns[1], ipv6, lineLocal) || !ParseTableEndpoint(columns[2], ipv6, lineRemote))
            continue;
        if (lineLocal != local || lineRemote != remote)
            continue;
        const std::string& uid = columns[kUidColumn];
        if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos || uid.size() > 10)
            continue;
        const unsigned long value = std::stoul(uid);
        if (value > 0xffffffffUL)
            continue;
        return static_cast<unsigned int>(value);
    }
    return std::nullopt;
}

SocketOwner FindPeerSocketOwner(const std::string& peerAddress, uint16_t peerPort, const std::string& localAddress,
                                uint16_t localPort)
{
    SocketEndpoint peer, local;
    if (!MakeSocketEndpoint(peerAddress, peerPort, peer) || !MakeSocketEndpoint(localAddress, localPort, local))
        return SocketOwner::kOtherUser;
    // The peer's socket has the peer's end as its local end.
    std::optional<unsigned int> owner = FindSocketOwner(ReadWhole(kTcpTable), false, peer, local);
    if (!owner)
        owner = FindSocketOwner(ReadWhole(kTcp6Table), true, peer, local);
    return owner && *owner == static_cast<unsigned int>(getuid()) ? SocketOwner::kCurrentUser
                                                                  : SocketOwner::kOtherUser;
}
