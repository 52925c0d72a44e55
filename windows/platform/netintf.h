#pragma once
// CNetIntf on Winsock 2, IPv4 (netintf.cpp here), and the what numbers of
// Winsock errors.
//
// Sockets are non-blocking and not inherited by child processes; every wait
// is a WSAPoll bounded by the operation's time-out, in slices, so that a
// cancel from another thread is seen even where shutting a socket down wakes
// nothing (a listening socket).
//
// Failures: ContextualException("NetC", what from WinsockWhat, when, the
// Winsock error).

#include "windows/platform/win32.h"

#include "foundation/platform/netintf.h"

// The what number of a Winsock error: 10060 → 1; 10049, 11001 → 2;
// 11004 → 4; 10048, 10061 → 5; 10004, 10053 → 7; 10051 → 8; 10054 → 9;
// any other → 100.
int WinsockWhat(int err);
// Throws ContextualException("NetC", WinsockWhat(err), when, err).
[[noreturn]] void ThrowWinsockException(int err, int when);
