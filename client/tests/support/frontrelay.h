/*
 * The constructor listens on a port the kernel picks and starts one accepting thread, which gives
 * each client a thread that dials the current target and copies bytes both ways. All these threads
 * also poll the read end of one stop pipe, so a single write from the destructor wakes them.
 * Port() stays 0 when the listener could not be set up.
 */
#pragma once
// A byte relay on 127.0.0.1 whose target can be changed between
// connections: the client dials one address and port throughout while the
// test puts the real server or another one behind it. Every connection is
// forwarded as it is (TLS included) on a thread of its own; the destructor
// ends them all. Header-only, so that the application's tests use it too.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

class FrontRelay {
public:
    explicit FrontRelay(unsigned short target) : mTarget(target)
    {
        mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        // Binding to port 0 lets the kernel choose a free port; getsockname then writes the chosen
        // one back into address.
        socklen_t length = sizeof address;
        if (mListener < 0 || bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(mListener, 16) != 0 || getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        mPort = ntohs(address.sin_port);
        if (pipe2(mStop, O_CLOEXEC) != 0)
            return;
        mAcceptThread = std::thread([this] { Accept(); });
    }
    ~FrontRelay()
    {
        // The byte is never read, so the pipe stays readable and every thread's poll sees it,
        // however many there are.
        if (mStop[1] >= 0) {
            const char end = 0;
            [[maybe_unused]] const ssize_t written = write(mStop[1], &end, 1);
        }
        // Joined before the list is taken: only this thread adds to mThreads, so afterwards the
        // list is complete.
        if (mAcceptThread.joinable())
            mAcceptThread.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            threads.swap(mThreads);
        }
        for (std::thread& thread : threads)
            thread.join();
        // Closed only after the joins, because the threads poll these descriptors until they end.
        for (const int fd : {mListener, mStop[0], mStop[1]})
            if (fd >= 0)
                close(fd);
    }
    FrontRelay(const FrontRelay&) = delete;
    FrontRelay& operator=(const FrontRelay&) = delete;

    unsigned short Port() const { return mPort; }
    // The port of 127.0.0.1 that the next connections go to.
    void Retarget(unsigned short target) { mTarget = target; }

private:
    static sockaddr_in Loopback(unsigned short port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }
    static bool WriteAll(int fd, const char* data, ssize_t length)
    {
        while (length > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could
            // end the whole test process.
            const ssize_t written = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            // send may take only a part: of 16384 bytes with 10000 taken, the loop goes on with
            // the last 6384.
            data += written;
            length -= written;
        }
        return true;
    }

    void Accept()
    {
        for (;;) {
            pollfd ends[2] = {{mListener, POLLIN, 0}, {mStop[0], POLLIN, 0}};
            if (poll(ends, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (ends[1].revents != 0)
                return;
            const int client = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard<std::mutex> lock(mMutex);
            // Read once per connection at its accept, so a later Retarget leaves connections
            // already accepted on their old target.
            const unsigned short target = mTarget;
            mThreads.emplace_back([this, client, target] { Pump(client, target); });
        }
    }
    // Until either side or the relay ends.
    void Pump(int client, unsigned short target)
    {
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = Loopback(target);
        // When the target refuses, the client is just closed: it sees a connection that opened and
        // then ended.
        if (server >= 0 && connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            char buffer[16384];
            pollfd ends[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {mStop[0], POLLIN, 0}};
            for (bool open = true; open;) {
                if (poll(ends, 3, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    break;
                }
                if (ends[2].revents != 0)
                    break;
                for (int i = 0; i < 2 && open; ++i) {
                    if (ends[i].revents == 0)
                        continue;
                    const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
                    // Entry 0 is the client and 1 the server, so 1 - i is the opposite side. End
                    // of stream or an error on either side ends both directions.
                    open = got > 0 && WriteAll(ends[1 - i].fd, buffer, got);
                }
            }
        }
        if (server >= 0)
            close(server);
        close(client);
    }

    // Atomic because the test's thread sets it while the accepting thread reads it.
    std::atomic<unsigned short> mTarget;
    int mListener = -1;
    int mStop[2] = {-1, -1};
    unsigned short mPort = 0;
    std::mutex mMutex;
    // Guarded by mMutex; finished threads stay here until the destructor joins them.
    std::vector<std::thread> mThreads;
    std::thread mAcceptThread;
};
