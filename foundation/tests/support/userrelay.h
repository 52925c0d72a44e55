#pragma once
// A TCP relay on 127.0.0.1 in a child process that runs as this user or as
// another one (nobody: the tests run as root). It forwards each connection,
// one at a time, to a port of 127.0.0.1 (from a given loopback address, or
// 127.0.0.1) and appends every byte a client sent
// to a record file before passing it on. Its listening socket, and so every
// socket it accepts, belongs to the child's user. Between fork and its end
// the child makes only system calls.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "foundation/tests/support/file_test_support.h"

class UserRelay {
public:
    static constexpr uid_t kNobody = 65534;
    static constexpr gid_t kNoGroup = 65534;
    // Bound of the wait for the child's port.
    static constexpr int kStartMilliseconds = 30000;

    // asNobody needs root (Possible()).
    UserRelay(unsigned short target, const std::string& recordPath, bool asNobody,
              const char* fromAddress = "127.0.0.1")
        : mRecordPath(recordPath)
    {
        const in_addr_t from = inet_addr(fromAddress);
        const int record = open(recordPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        int ready[2] = {-1, -1};
        if (record < 0 || pipe2(ready, O_CLOEXEC) != 0) {
            mError = "no record file or pipe";
            if (record >= 0)
                close(record);
            return;
        }
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid == 0) {
            close(ready[0]);
            Child(ready[1], record, target, from, asNobody, parent);
        }
        close(ready[1]);
        close(record);
        if (mPid < 0) {
            mError = "fork failed";
            close(ready[0]);
            return;
        }
        pollfd wait{ready[0], POLLIN, 0};
        uint16_t port = 0;
        if (poll(&wait, 1, kStartMilliseconds) == 1 && read(ready[0], &port, sizeof port) == sizeof port)
            mPort = port;
        else
            mError = "the relay did not report its port";
        close(ready[0]);
    }
    ~UserRelay()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    UserRelay(const UserRelay&) = delete;
    UserRelay& operator=(const UserRelay&) = delete;

    // Whether a relay of another user can be made here.
    static bool Possible() { return getuid() == 0; }

    unsigned short Port() const { return mPort; }
    const std::string& Error() const { return mError; }
    // Every byte the clients sent so far.
    std::string Record() const { return ReadBytes(mRecordPath); }

private:
    static bool WriteAll(int fd, const char* data, ssize_t length)
    {
        while (length > 0) {
            const ssize_t written = write(fd, data, static_cast<size_t>(length));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            data += written;
            length -= written;
        }
        return true;
    }

    // Until either side ends.
    static void Pump(int client, int server, int record)
    {
        char buffer[16384];
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        for (;;) {
            if (poll(ends, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            for (int i = 0; i < 2; ++i) {
                if (ends[i].revents == 0)
                    continue;
                const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return;
                if (i == 0 && !WriteAll(record, buffer, got))
                    return;
                if (!WriteAll(ends[1 - i].fd, buffer, got))
                    return;
            }
        }
    }

    static sockaddr_in Loopback(unsigned short port, in_addr_t address = htonl(INADDR_LOOPBACK))
    {
        sockaddr_in end{};
        end.sin_family = AF_INET;
        end.sin_addr.s_addr = address;
        end.sin_port = htons(port);
        return end;
    }

    [[noreturn]] static void Child(int ready, int record, unsigned short target, in_addr_t from, bool asNobody,
                                   pid_t parent)
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        if (asNobody && (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0))
            _exit(2);
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            _exit(3);
        const uint16_t port = ntohs(address.sin_port);
        if (write(ready, &port, sizeof port) != sizeof port)
            _exit(4);
        close(ready);
        for (;;) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                _exit(5);
            }
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in to = Loopback(target);
            const sockaddr_in own = Loopback(0, from);
            if (server >= 0 && bind(server, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0 &&
                connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
                Pump(client, server, record);
            if (server >= 0)
                close(server);
            close(client);
        }
    }

    std::string mRecordPath;
    pid_t mPid = -1;
    unsigned short mPort = 0;
    std::string mError;
};
