#pragma once
// CNetIntf: the socket connection of this system. Declared once here; each
// system's file (posix/netintf.cpp, the Windows layer's netintf.cpp) defines
// the resolver, connect and listen, and the socket calls CSocketNetIntf asks
// for, with its own addresses behind Addresses.

#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/mutex.h"
#include "foundation/platform/socketnetintf.h"

class CNetIntf final : public CSocketNetIntf {
public:
    explicit CNetIntf(CNetConnection* owner);
    ~CNetIntf() override;

    void ResolveRemoteHost(const std::string& host, unsigned short port) override;
    void GetLocalHostName(std::string* name) override;
    void GetLocalHostAddr(std::string* address) override;
    void GetLocalHostAddresses(std::vector<std::string>* addresses) override;
    void GetHostAddr(const std::string* host, std::string* address) override;
    void Connect(unsigned int timeout) override;
    unsigned short SetServerPort(bool anyAddress, unsigned short firstPort, unsigned short lastPort,
                                 int backlog) override;
    void GetPeerHost(std::string* host, unsigned short& port) override;
    void GetLocalEnd(std::string* host, unsigned short& port) override;

private:
    // The resolved remote addresses and the peer, as the system holds them.
    struct Addresses;

    // An accepted client on `socket`.
    CNetIntf(CNetConnection* owner, Socket socket, std::unique_ptr<Addresses> addresses);

    bool WaitReady(Socket socket, Readiness readiness, const SocketDeadline& deadline) const override;
    long long SendSome(Socket socket, const char* data, unsigned int size, int& err) override;
    long long ReceiveSome(Socket socket, char* data, unsigned int size, int& err) override;
    CBasicNetIntf* AcceptClient(Socket listening, int& err) override;
    int PendingError(Socket socket) override;
    long long UnreadCount(Socket socket, int& err) override;
    void ShutdownSocket(Socket socket) override;
    int CloseSocket(Socket socket) override;
    bool WouldBlock(int err) const override;
    bool IsTransientAcceptError(int err) const override;
    int ErrorWhat(int err) const override;

    // Serialises resolution and guards the resolved addresses.
    CMutex mResolveMutex;
    std::unique_ptr<Addresses> mAddresses;
};
