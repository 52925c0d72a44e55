#pragma once
// Helpers for tests on real loopback sockets.

#include <functional>
#include <memory>
#include <optional>

#include "foundation/net/netconnection.h"

// A listener on 127.0.0.1, a client connected to it and the accepted side.
// Connection is the connection class of all three (CNetConnection or a
// subclass such as CSSLConnection).
template <class Connection = CNetConnection>
struct LoopbackPair {
    LoopbackPair()
    {
        port = listener.SetServerPort(false, 0, 0, 5);
        client.ResolveRemoteHost("127.0.0.1", port);
        client.Connect(5);
        server.reset(static_cast<Connection*>(listener.WaitClientConnection()));
    }

    Connection listener;
    Connection client;
    std::unique_ptr<Connection> server;
    unsigned short port = 0;
};

// The numbers of a "NetC" (or other contextual) failure.
struct NetFailure {
    unsigned long classCode;
    int what;
    int when;
    long err;
};

// Runs body; the contextual failure it raised, if any.
std::optional<NetFailure> NetFailureOf(const std::function<void()>& body);
