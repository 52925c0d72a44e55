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

// Whether the socket whose own end is (peerAddress, peerPort) and whose
// other end is (localAddress, localPort) belongs to the calling process's
// user: a server asks it with the peer it accepted and the end it listens
// on, a client with the server it reached and its own socket's end. False
// when the owner cannot be found.
bool PeerSocketOwnedByCurrentUser(const std::string& peerAddress, uint16_t peerPort,
                                  const std::string& localAddress, uint16_t localPort);
