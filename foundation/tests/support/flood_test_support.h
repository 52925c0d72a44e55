#pragma once
// For the tests that flood a server process with connections: what the
// process holds (descriptors, threads, processor time) as /proc tells it,
// its descriptor limit lowered from outside, and plain loopback sockets that
// send a chosen beginning and then hold still.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "foundation/tests/support/process_test_support.h"

// Whether this tree's programs run under the address and undefined-behaviour
// sanitizers, whose runtime opens a pipe to check that memory can be read
// before some of its checks: in a process left without descriptors those
// checks report faults that are not there and end the process.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerNeedsDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerNeedsDescriptors = true;
#else
inline constexpr bool kSanitizerNeedsDescriptors = false;
#endif
#else
inline constexpr bool kSanitizerNeedsDescriptors = false;
#endif

// The entries of /proc/<pid>/<folder> ("fd": open descriptors, "task":
// threads); -1 when the folder cannot be read.
inline int ProcEntryCount(int pid, const char* folder)
{
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + folder, error), end;
         !error && it != end; it.increment(error))
        ++count;
    return error ? -1 : count;
}

inline int OpenDescriptors(int pid) { return ProcEntryCount(pid, "fd"); }
inline int Threads(int pid) { return ProcEntryCount(pid, "task"); }

// The processor time the process used so far (user and system), in
// seconds; -1 when it cannot be read.
inline double ProcessorSeconds(int pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return -1;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    long long user = -1;
    long long system = -1;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            user = std::atoll(field.c_str());
        else if (number == 15)
            system = std::atoll(field.c_str());
    }
    if (user < 0 || system < 0)
        return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sets how many descriptors the running process may hold (its hard limit
// kept); false when the system refused.
inline bool LimitOpenDescriptors(int pid, rlim_t descriptors)
{
    rlimit limit{};
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0)
        return false;
    limit.rlim_cur = descriptors;
    return prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// What a process holds: its open descriptors and its threads.
struct ProcessHolding {
    int descriptors = -1;
    int threads = -1;
};

// Waits until the process has settled (the same descriptors and threads on
// two looks 0.2 s apart) and sets holding to what it then holds; false when
// it did not settle within seconds.
inline bool WaitForSettledHolding(int pid, ProcessHolding& holding, double seconds = 30)
{
    return WaitFor(
        [&] {
            holding = {OpenDescriptors(pid), Threads(pid)};
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return holding.descriptors > 0 && holding.descriptors == OpenDescriptors(pid) &&
                   holding.threads == Threads(pid);
        },
        seconds);
}

// Waits until the process holds no more than before: what it took since has
// been let go.
inline ::testing::AssertionResult WaitForHoldingBackTo(int pid, const ProcessHolding& before, double seconds = 30)
{
    if (WaitFor([&] { return OpenDescriptors(pid) <= before.descriptors && Threads(pid) <= before.threads; },
                seconds))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << OpenDescriptors(pid) << " descriptors (" << before.descriptors
                                         << " before), " << Threads(pid) << " threads (" << before.threads
                                         << " before)";
}

// The processor time the process uses over the next seconds, recorded as
// the test's property named property (a share of one processor).
inline double ProcessorSecondsOver(int pid, double seconds, const char* property)
{
    const double before = ProcessorSeconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = ProcessorSeconds(pid) - before;
    ::testing::Test::RecordProperty(property, std::to_string(used / seconds));
    return used;
}

// A plain socket connected to 127.0.0.1:port that sends what it is given
// and reads nothing unless asked. The kernel completes a connection the
// server has not taken yet, so connecting succeeds while the server's
// listen queue has room.
class HeldConnection {
public:
    HeldConnection() = default;
    HeldConnection(HeldConnection&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    HeldConnection& operator=(HeldConnection&& other) noexcept
    {
        std::swap(mFd, other.mFd);
        return *this;
    }
    ~HeldConnection() { Close(); }

    bool Open(unsigned short port)
    {
        Close();
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (mFd < 0 || connect(mFd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            Close();
            return false;
        }
        timeval limit{60, 0};
        setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return true;
    }
    bool Send(const std::string& bytes)
    {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = send(mFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until the server has sent `lines` line feeds; false when the
    // stream ends or fails first.
    bool ReadLines(int lines, std::string* text = nullptr)
    {
        std::string read;
        for (char c = 0; lines > 0;) {
            if (recv(mFd, &c, 1, 0) != 1)
                return false;
            read += c;
            if (c == '\n')
                --lines;
        }
        if (text)
            *text = read;
        return true;
    }
    void Close()
    {
        if (mFd >= 0)
            close(mFd);
        mFd = -1;
    }
    bool IsOpen() const { return mFd >= 0; }

private:
    int mFd = -1;
};

// A framed document of the servers' protocols: "xml <length>" and the text.
inline std::string Frame(const std::string& text) { return "xml " + std::to_string(text.size()) + "\n" + text; }
