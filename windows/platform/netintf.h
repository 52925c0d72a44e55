#pragma once
// CNetIntf: CBasicNetIntf on Winsock 2, IPv4.
//
// Sockets are non-blocking and not inherited by child processes; every wait
// is a WSAPoll bounded by the operation's time-out, in slices, so that a
// cancel from another thread is seen even where shutting a socket down wakes
// nothing (a listening socket). Cancelling or disconnecting from another
// thread shuts the socket down; the handle itself is closed only once no
// operation uses it any more, so a blocked thread never touches a handle
// value that the system gave to a newer socket.
//
// Failures: ContextualException("NetC", what from WinsockWhat, when, the
// Winsock error).

#include "windows/platform/win32.h"

#include <string>
#include <vector>

#include "foundation/net/basicnetintf.h"
#include "foundation/net/lookaheadbuffer.h"
#include "foundation/platform/mutex.h"

// The what number of a Winsock error: 10060 → 1; 10049, 11001 → 2;
// 11004 → 4; 10048, 10061 → 5; 10004, 10053 → 7; 10051 → 8; 10054 → 9;
// any other → 100.
int WinsockWhat(int err);
// Throws ContextualException("NetC", WinsockWhat(err), when, err).
[[noreturn]] void ThrowWinsockException(int err, int when);

class CNetIntf : public CBasicNetIntf {
public:
    explicit CNetIntf(CNetConnection* owner);
    ~CNetIntf() override;

    void CancelCurrentOperation(const CThread* thread) override;
    void ResolveRemoteHost(const std::string& host, unsigned short port) override;
    void GetLocalHostName(std::string* name) override;
    void GetLocalHostAddr(std::string* address) override;
    void GetLocalHostAddresses(std::vector<std::string>* addresses) override;
    void GetHostAddr(const std::string* host, std::string* address) override;
    void Connect(unsigned int timeout) override;
    void Disconnect() override;
    unsigned short SetServerPort(bool anyAddress, unsigned short firstPort, unsigned short lastPort,
                                 int backlog) override;
    CBasicNetIntf* WaitClientConnection() override;
    void GetPeerHost(std::string* host, unsigned short& port) override;
    void GetLocalEnd(std::string* host, unsigned short& port) override;
    unsigned int SendData(const char* data, unsigned int length, unsigned int timeout) override;
    void ReceiveData(char* data, unsigned int& length, unsigned int timeout) override;
    bool ReceiveLine(char* data, unsigned int& length, unsigned int timeout) override;
    unsigned int GetAmountUnread() override;
    int GetStatus() override;


private:
    class SocketUse;

    CNetIntf(CNetConnection* owner, SOCKET socket, const sockaddr_in& peer);

    void AdoptSocket(SOCKET socket);
    // Forgets the socket: shut down, and closed now or by its last user.
    void DropSocket();
    void DropSocketLocked();  // REQUIRES: mSocketMutex held
    bool StillCurrent(SOCKET socket) const;
    // Throws the failure of an operation on `socket`: aborted when another
    // thread dropped the socket meanwhile, else from `err`.
    [[noreturn]] void Fail(SOCKET socket, int err, int when) const;

    void RefillLookAhead(unsigned int timeout);
    unsigned int ReceiveFromSocket(char* data, unsigned int length, unsigned int already, unsigned int timeout);

    // Serialises resolution and guards the resolved address.
    CMutex mResolveMutex;
    // Guards the socket, its user count and the handles waiting to close.
    mutable CMutex mSocketMutex;
    SOCKET mSocket = INVALID_SOCKET;
    int mUsers = 0;
    std::vector<SOCKET> mPendingClose;

    sockaddr_in mAddress{};   // resolved remote address (family 0: none)
    sockaddr_in mPeer{};      // connected or accepted peer (family 0: none)

    LookAheadBuffer mLookAhead;
};
