/*
 * Finds the user that owns the other end of a TCP connection made on this machine, and lists the
 * ports a process listens on. Both ends become SocketEndpoint values, with IPv4 in the mapped
 * ::ffff form, so one comparison serves both families. The owner search asks the kernel over
 * netlink first and falls back to the /proc/net text tables, whose lines are decoded into the same
 * endpoint form. The port list joins the socket inodes among a process's open descriptors with the
 * inode column of those tables. Nothing is remembered between calls.
 */
#include "foundation/platform/peerowner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "foundation/platform/posix/sockettable.h"

namespace {

constexpr const char* kTcpTable = "/proc/net/tcp";
constexpr const char* kTcp6Table = "/proc/net/tcp6";
// Column of the uid in a table line (after "sl", the two ends, the state,
// the queues, the timer and the retransmit count).
constexpr size_t kUidColumn = 7;
// The text tables are read in pieces and can miss a line while other
// sockets come and go: a socket not listed is looked for again.
constexpr int kTableReads = 3;

// Reads exactly count hex digits of either case. Up to 8 digits fit the result, so "1F90" gives
// 8080. After a false return value may hold a partial number and must not be used.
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
    // The colon sits at index 8 for IPv4 and 32 for IPv6, and four port digits must end the text,
    // so the whole is 13 or 37 characters long. A line from the other family's table fails here.
    const size_t colon = words * 8;
    if (text.size() != colon + 5 || text[colon] != ':')
        return false;
    uint8_t bytes[16] = {};
    for (size_t w = 0; w < words; ++w) {
        uint32_t word;
        if (!HexValue(text, w * 8, 8, word))
            return false;
        // Copying the word as it lies in memory brings back network byte order: on a little-endian
        // machine "0100007F" is stored as 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(bytes + w * 4, &word, 4);
    }
    uint32_t port;
    if (!HexValue(text, colon + 1, 4, port))
        return false;
    endpoint = SocketEndpoint();
    if (ipv6) {
        std::memcpy(endpoint.address.data(), bytes, 16);
    } else {
        // The same mapped layout as in MakeSocketEndpoint; the two must stay alike or no table
        // line would ever equal an IPv4 endpoint.
        endpoint.address[10] = 0xff;
        endpoint.address[11] = 0xff;
        std::memcpy(endpoint.address.data() + 12, bytes, 4);
    }
    endpoint.port = static_cast<uint16_t>(port);
    return true;
}

// A file that cannot be opened gives an empty string, which the table scans treat as a table
// without sockets.
std::string ReadWhole(const char* path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool IsMapped(const SocketEndpoint& endpoint)
{
    static constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), endpoint.address.begin());
}

// Puts an end into a diagnostics socket ID in the family's form.
void PutEndpoint(const SocketEndpoint& endpoint, int family, __be16& port, __be32* address)
{
    // Endpoints keep the port in host order while the kernel's ID wants network order. For AF_INET
    // the endpoint must be a mapped one, as its last four bytes are taken without a check, and
    // only the first address word is written, so the caller passes a zeroed ID.
    port = htons(endpoint.port);
    if (family == AF_INET)
        std::memcpy(address, endpoint.address.data() + 12, 4);
    else
        std::memcpy(address, endpoint.address.data(), 16);
}

// Asks the kernel's socket diagnostics for the TCP socket of one family with
// exactly these ends: its uid, or nothing when there is no such socket or no
// answer (a kernel without sock_diag).
std::optional<unsigned int> AskSocketDiagnostics(int family, const SocketEndpoint& local, const SocketEndpoint& remote)
{
    const int channel = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (channel < 0)
        return std::nullopt;
    // Waits at most one second for the reply, so a silent kernel leads to the text tables and not
    // to a blocked caller.
    const timeval limit{1, 0};
    setsockopt(channel, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // Netlink expects the request right behind its header in one block. The empty initializer
    // zeroes the fields not set below.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up one socket by its ID and does not list them all.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    PutEndpoint(local, family, message.request.id.idiag_sport, message.request.id.idiag_src);
    PutEndpoint(remote, family, message.request.id.idiag_dport, message.request.id.idiag_dst);
    // No cookie is known for the socket, and this value tells the kernel not to compare it.
    message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<unsigned int> owner;
    if (sendto(channel, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(message))) {
        alignas(nlmsghdr) char reply[8192];
        const ssize_t length = recv(channel, reply, sizeof(reply), 0);
        const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
        // The length is tested first because recv gives -1 on a timeout. The type test drops error
        // replies, which is how the kernel says that no such socket exists, and the last test
        // makes sure a whole inet_diag_msg has arrived before it is read.
        if (length > 0 && NLMSG_OK(header, static_cast<unsigned int>(length)) &&
            header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // A lookup by ends can answer with the listener on the local end:
            // only the socket with both ends counts.
            inet_diag_sockid wanted{};
            PutEndpoint(local, family, wanted.idiag_sport, wanted.idiag_src);
            PutEndpoint(remote, family, wanted.idiag_dport, wanted.idiag_dst);
            const size_t bytes = family == AF_INET ? 4 : 16;
            if (found->id.idiag_sport == wanted.idiag_sport && found->id.idiag_dport == wanted.idiag_dport &&
                std::memcmp(found->id.idiag_src, wanted.idiag_src, bytes) == 0 &&
                std::memcmp(found->id.idiag_dst, wanted.idiag_dst, bytes) == 0)
                owner = found->idiag_uid;
        }
    }
    close(channel);
    return owner;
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

// True for ::1 and for the whole 127.x.x.x range, plain or mapped. Text that is not an address
// counts as not loopback.
bool IsLoopbackAddress(const std::string& numericAddress)
{
    SocketEndpoint endpoint;
    if (!MakeSocketEndpoint(numericAddress, 0, endpoint))
        return false;
    static constexpr std::array<uint8_t, 16> kIPv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (endpoint.address == kIPv6Loopback)
        return true;
    return IsMapped(endpoint) && endpoint.address[12] == 127;
}

// Returns the uid of the first line whose two ends both match. The ipv6 flag must fit the table
// the text came from, since it sets the expected address width. A line that cannot be parsed is
// skipped and does not end the search.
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
        // Stops after eight columns, as the uid at index 7 is the last one needed.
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
        // Only digits may reach stoul, which throws on text without a number. Ten digits are
        // enough for 4294967295, the largest value accepted below.
        if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos || uid.size() > 10)
            continue;
        const unsigned long value = std::stoul(uid);
        if (value > 0xffffffffUL)
            continue;
        return static_cast<unsigned int>(value);
    }
    return std::nullopt;
}

namespace {

// The uid owning the peer's socket; nothing when it is not listed.
std::optional<unsigned int> FindPeerSocketUid(const std::string& peerAddress, uint16_t peerPort,
                                              const std::string& localAddress, uint16_t localPort)
{
    SocketEndpoint peer, local;
    if (!MakeSocketEndpoint(peerAddress, peerPort, peer) || !MakeSocketEndpoint(localAddress, localPort, local))
        return std::nullopt;
    // The peer's socket has the peer's end as its local end. An IPv4
    // connection can also be held by a dual-stack IPv6 socket.
    std::optional<unsigned int> owner;
    // An AF_INET socket can hold the connection only if both ends are IPv4. On a miss the AF_INET6
    // question follows with the mapped addresses.
    if (IsMapped(peer) && IsMapped(local))
        owner = AskSocketDiagnostics(AF_INET, peer, local);
    if (!owner)
        owner = AskSocketDiagnostics(AF_INET6, peer, local);
    // Runs only when the diagnostics gave no owner. Each round reads both tables afresh, so an
    // unlisted socket costs up to six file reads.
    for (int read = 0; !owner && read < kTableReads; ++read) {
        owner = FindSocketOwner(ReadWhole(kTcpTable), false, peer, local);
        if (!owner)
            owner = FindSocketOwner(ReadWhole(kTcp6Table), true, peer, local);
    }
    return owner;
}

}  // namespace

// Compares the owner with this process's real uid. A socket that cannot be found is reported as
// kOtherUser, so a failed lookup does not pass for the current user.
SocketOwner FindPeerSocketOwner(const std::string& peerAddress, uint16_t peerPort, const std::string& localAddress,
                                uint16_t localPort)
{
    const std::optional<unsigned int> owner = FindPeerSocketUid(peerAddress, peerPort, localAddress, localPort);
    return owner && *owner == static_cast<unsigned int>(getuid()) ? SocketOwner::kCurrentUser
                                                                  : SocketOwner::kOtherUser;
}

long FindPeerSocketProcess(const std::string&, uint16_t, const std::string&, uint16_t) { return 0; }

// Gives the number as text, for example "uid1000", without asking the user database; an empty
// string means that no owner was found.
std::string FindPeerSocketUser(const std::string& peerAddress, uint16_t peerPort, const std::string& localAddress,
                               uint16_t localPort)
{
    const std::optional<unsigned int> owner = FindPeerSocketUid(peerAddress, peerPort, localAddress, localPort);
    return owner ? "uid" + std::to_string(*owner) : std::string();
}

// The result is sorted and free of duplicates. If the descriptor folder cannot be opened, no
// inodes are collected and the list is empty.
std::vector<unsigned short> ListeningPorts(long pid)
{
    namespace fs = std::filesystem;
    std::set<std::string> inodes;
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        const std::string target = fs::read_symlink(entry.path(), ignored).string();
        // "socket:[12345]" has 8 characters before the number and one after it, so taking 9 off
        // its length of 14 leaves the five digits.
        if (target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    constexpr char kListening[] = "0A";
    std::vector<unsigned short> ports;
    for (const char* table : {kTcpTable, kTcp6Table}) {
        std::istringstream in(ReadWhole(table));
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // The two queues share one field, as do the two timer values, which makes the inode
            // the tenth field.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode) ||
                state != kListening || !inodes.count(inode))
                continue;
            // The port follows the last colon in hex: "0100007F:1F90" gives 8080.
            const unsigned long port = std::strtoul(local.substr(local.rfind(':') + 1).c_str(), nullptr, 16);
            if (port > 0 && port <= 65535)
                ports.push_back(static_cast<unsigned short>(port));
        }
    }
    // A port open for both IPv4 and IPv6 shows up in both tables. Sorting comes first because
    // unique removes only neighbouring duplicates.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}
