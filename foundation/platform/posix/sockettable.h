#pragma once
// The kernel's socket tables (/proc/net/tcp and /proc/net/tcp6), read for
// the uid owning a socket by its two ends.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The TCP ports a process listens on: its sockets' inodes among the
// listening sockets of /proc/net (empty when its descriptors cannot be read).
std::vector<unsigned short> ListeningPorts(long pid);
