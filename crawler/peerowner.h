#pragma once
// Who owns the other end of a loopback TCP connection: the crawler accepts
// its indexer only from a socket that belongs to its own user. On Linux the
// kernel's socket tables (/proc/net/tcp and /proc/net/tcp6) give the owner's
// uid for each socket by its two ends.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// One end of a TCP connection; IPv4 addresses are held in their IPv4-mapped
// IPv6 form (::ffff:a.b.c.d), so both tables compare alike.
struct SocketEndpoint {
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;

    bool operator==(const SocketEndpoint&) const = default;
};

// Parses a numeric IPv4 or IPv6 address; false when it is neither.
bool MakeSocketEndpoint(const std::string& numericAddress, uint16_t port, SocketEndpoint& endpoint);

// The uid owning the socket whose local end is `local` and whose remote end
// is `remote`, looked up in the text of a socket table in the kernel's form
// (ipv6 tells which form); nothing when no line matches.
std::optional<unsigned int> FindSocketOwner(const std::string& table, bool ipv6, const SocketEndpoint& local,
                                            const SocketEndpoint& remote);

// Whether the peer (peerAddress, peerPort) of a connection accepted on
// (localAddress, localPort) is a socket of the calling process's user.
// False when the owner cannot be found.
bool PeerSocketOwnedByCurrentUser(const std::string& peerAddress, uint16_t peerPort,
                                  const std::string& localAddress, uint16_t localPort);
