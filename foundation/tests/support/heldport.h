#pragma once
// A TCP port the test holds with a listening socket of its own, as another
// program would: a free port the system chose, held until destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class HeldPort {
public:
    explicit HeldPort(in_addr_t address = INADDR_LOOPBACK) : mFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(address);
        socklen_t length = sizeof bound;
        if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || listen(mFd, 1) != 0 ||
            getsockname(mFd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            return;
        mPort = ntohs(bound.sin_port);
    }
    ~HeldPort() { Release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // The port held; 0 when none could be.
    unsigned short Port() const { return mPort; }
    void Release()
    {
        if (mFd >= 0)
            close(mFd);
        mFd = -1;
    }

private:
    int mFd;
    unsigned short mPort = 0;
};
