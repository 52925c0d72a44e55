#pragma once
// CNetIntf: CBasicNetIntf on BSD sockets.
//
// Sockets are non-blocking and close-on-exec; every wait is a poll bounded
// by the operation's time-out. Cancelling or disconnecting from another
// thread shuts the socket down, which wakes a thread blocked on it; the
// descriptor itself is closed only once no operation uses it any more, so a
// blocked thread never touches a descriptor number that was reused.

#include <sys/socket.h>

#include <string>
#include <vector>

#include "foundation/net/basicnetintf.h"
#include "foundation/net/lookaheadbuffer.h"
#include "foundation/platform/mutex.h"

struct addrinfo;

// The resolver's code for a getaddrinfo failure, numbered as the net
// error table counts them: 1 host not found, 2 try again, 3 no recovery,
// 4 no address for the name; a system failure gives its errno.
int ResolverErrorCode(int gaiCode, int systemErrno);
inline constexpr int kResolverHostNotFound = 1;  // what 2
inline constexpr int kResolverTryAgain = 2;
inline constexpr int kResolverNoRecovery = 3;
inline constexpr int kResolverNoData = 4;        // what 4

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

    CNetIntf(CNetConnection* owner, int socket, const sockaddr_storage& peer, socklen_t peerLength);

    // Makes `socket` this object's socket, closing any previous one.
    void AdoptSocket(int socket);
    // Forgets the socket: shut down, and closed now or by its last user.
    // Returns the errno of a failing close, else 0.
    int DropSocket();
    int DropSocketLocked();  // REQUIRES: mSocketMutex held
    bool StillCurrent(int socket) const;
    // Throws the failure of an operation on `socket`: aborted when another
    // thread dropped the socket meanwhile, else from `err`.
    [[noreturn]] void Fail(int socket, int err, int when) const;

    void RefillLookAhead(unsigned int timeout);
    unsigned int ReceiveFromSocket(char* data, unsigned int length, unsigned int already, unsigned int timeout);

    // Serialises resolution and the address list.
    CMutex mResolveMutex;
    // Guards the socket, its user count and the descriptors waiting to close.
    mutable CMutex mSocketMutex;
    int mSocket = -1;
    int mUsers = 0;
    std::vector<int> mPendingClose;

    sockaddr_storage mPeer{};
    socklen_t mPeerLength = 0;

    LookAheadBuffer mLookAhead;

    addrinfo* mAddresses = nullptr;
};
