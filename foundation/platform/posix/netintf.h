#pragma once
// CNetIntf on BSD sockets (netintf.cpp here), and the resolver's error codes.
//
// Sockets are non-blocking and close-on-exec; every wait is a poll bounded
// by the operation's time-out, and shutting a socket down wakes it. Errors
// are errno values.

#include "foundation/platform/netintf.h"

// The resolver's code for a getaddrinfo failure, numbered as the net
// error table counts them: 1 host not found, 2 try again, 3 no recovery,
// 4 no address for the name; a system failure gives its errno.
int ResolverErrorCode(int gaiCode, int systemErrno);
inline constexpr int kResolverHostNotFound = 1;  // what 2
inline constexpr int kResolverTryAgain = 2;
inline constexpr int kResolverNoRecovery = 3;
inline constexpr int kResolverNoData = 4;        // what 4
