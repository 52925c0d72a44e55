#pragma once
// Who is at the other end of a TCP connection on this machine: whether an
// address is a loopback one, and whether the socket at the far end of a
// loopback connection belongs to this process's user. On Linux the kernel's
// socket tables give the uid owning each socket; on Windows the TCP table
// gives the owning process, and that process's token its user.

#include <cstdint>
#include <string>

// Whether a numeric IPv4 or IPv6 address is a loopback one: 127.0.0.0/8
// (also in its IPv4-mapped IPv6 form) or ::1.
bool IsLoopbackAddress(const std::string& numericAddress);

// The owner of a socket, by its user.
enum class SocketOwner {
    kCurrentUser,
    kOtherUser,  // also when no socket with those ends is listed
    kUntold,     // listed without its owner: wine lists no process for the
                 // sockets a server accepted
};

// The owner of the socket whose own end is (peerAddress, peerPort) and whose
// other end is (localAddress, localPort): a server asks it with the peer it
// accepted and the end it listens on, a client with the server it reached
// and its own socket's end.
SocketOwner FindPeerSocketOwner(const std::string& peerAddress, uint16_t peerPort,
                                const std::string& localAddress, uint16_t localPort);

// The process that holds that socket, 0 when not told. Looked up on Windows
// only: there a socket can outlive its process that was killed (wine keeps
// it open for many seconds), whereas Linux closes it as the process ends.
long FindPeerSocketProcess(const std::string& peerAddress, uint16_t peerPort, const std::string& localAddress,
                           uint16_t localPort);

// The user owning that socket as a short text without blanks or slashes
// ("uid1000" on Linux, the user's SID in hexadecimal on Windows); "" when
// the socket is not listed or its owner is not told.
std::string FindPeerSocketUser(const std::string& peerAddress, uint16_t peerPort, const std::string& localAddress,
                               uint16_t localPort);

// Whether that socket is known to belong to the calling process's user.
inline bool PeerSocketOwnedByCurrentUser(const std::string& peerAddress, uint16_t peerPort,
                                         const std::string& localAddress, uint16_t localPort)
{
    return FindPeerSocketOwner(peerAddress, peerPort, localAddress, localPort) == SocketOwner::kCurrentUser;
}
