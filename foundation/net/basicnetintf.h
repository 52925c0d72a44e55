#pragma once
// CBasicNetIntf: the platform side of a TCP connection. CNetConnection
// forwards every operation to one of these; the platform layer provides the
// implementation (BSD sockets on POSIX) through NewNetIntf.
//
// Failures are ContextualExceptions of class "NetC" (see netconnection.h for
// the what and when numbers). Time-outs are whole seconds, 0 meaning none.

#include <string>
#include <vector>

class CNetConnection;
class CThread;

class CBasicNetIntf {
public:
    virtual ~CBasicNetIntf() = default;

    // Unblocks an operation waiting in another thread; the socket is gone
    // afterwards.
    virtual void CancelCurrentOperation(const CThread* thread) = 0;
    virtual void ResolveRemoteHost(const std::string& host, unsigned short port) = 0;
    virtual void GetLocalHostName(std::string* name) = 0;
    virtual void GetLocalHostAddr(std::string* address) = 0;
    virtual void GetLocalHostAddresses(std::vector<std::string>* addresses) = 0;
    virtual void GetHostAddr(const std::string* host, std::string* address) = 0;
    virtual void Connect(unsigned int timeout) = 0;
    virtual void Disconnect() = 0;
    virtual unsigned short SetServerPort(bool anyAddress, unsigned short firstPort, unsigned short lastPort,
                                         int backlog);
    // A new implementation holding the accepted socket, owned by the caller;
    // null when no client came within timeout seconds (0: no time-out).
    virtual CBasicNetIntf* WaitClientConnection(unsigned int timeout = 0);
    virtual void GetPeerHost(std::string* host, unsigned short& port);
    // This end of the connected socket, as a numeric address and a port;
    // empty and 0 when there is none.
    virtual void GetLocalEnd(std::string* host, unsigned short& port);
    virtual unsigned int SendData(const char* data, unsigned int length, unsigned int timeout) = 0;
    virtual void ReceiveData(char* data, unsigned int& length, unsigned int timeout) = 0;
    virtual bool ReceiveLine(char* data, unsigned int& length, unsigned int timeout) = 0;
    virtual unsigned int GetAmountUnread() = 0;
    virtual int GetStatus() = 0;
    // Whether a read would not wait: data, or the peer's end, arrived.
    virtual bool HasInput() { return false; }

    // The connection this implementation works for.
    void SetOwner(CNetConnection* owner) { mOwner = owner; }
    CNetConnection* GetOwner() const { return mOwner; }

protected:
    explicit CBasicNetIntf(CNetConnection* owner) : mOwner(owner) {}

private:
    CNetConnection* mOwner;
};

// Provided by the platform layer: the implementation for `owner`.
CBasicNetIntf* NewNetIntf(CNetConnection* owner);
