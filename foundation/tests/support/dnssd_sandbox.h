#pragma once
// A private DNS-SD world for tests: its own D-Bus system bus and an
// avahi-daemon that runs in a network namespace of its own, where only the
// loopback interface exists (so nothing is ever multicast on a real network),
// in a mount namespace with a private /run (so it never meets the machine's
// own daemon). Start() points DBUS_SYSTEM_BUS_ADDRESS of this process at the
// private bus; the DNS-SD library then talks to the private daemon.
//
// Needs root (namespaces) and the avahi-daemon, dbus-daemon, unshare and ip
// programs. When any of it is missing, Start() returns false and Reason() says
// why, so the test can skip. Stop() (and the destructor) end both daemons and
// remove the temporary folder.
//
// Header only: compiled into the tests that use it, not into every test.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

class DNSSDSandbox {
public:
    DNSSDSandbox() = default;
    ~DNSSDSandbox();
    DNSSDSandbox(const DNSSDSandbox&) = delete;
    DNSSDSandbox& operator=(const DNSSDSandbox&) = delete;

    bool Start();
    void Stop();
    // Stops and starts the mDNS daemon only (the bus stays); the two halves
    // apart let a test act while no daemon runs.
    bool RestartDaemon();
    void StopDaemon();
    bool StartDaemon();

    bool Running() const { return mDaemonPid > 0; }
    const std::string& Reason() const { return mReason; }
    std::string DaemonLog() const;

private:
    bool StartBus();
    bool Fail(const std::string& reason);

    std::string mFolder;
    std::string mReason;
    pid_t mBusPid = 0;
    pid_t mDaemonPid = 0;
};

namespace sandbox {

inline constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
inline constexpr const char* kBusDaemon = "/usr/bin/dbus-daemon";
inline constexpr const char* kUnshare = "/usr/bin/unshare";
inline constexpr const char* kIp = "/usr/sbin/ip";
inline constexpr auto kStartLimit = std::chrono::seconds(10);
inline constexpr auto kStopLimit = std::chrono::seconds(5);
inline constexpr auto kPollStep = std::chrono::milliseconds(20);

inline bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Spawns argv with stdout and stderr into logPath; 0 on failure.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath,
            const std::vector<std::string>& extraEnv)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> envStore(extraEnv);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : 0;
}

inline bool Exited(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Polls `ready` for the process `pid` just started: true once it holds;
// false when the process ended first (pid then 0) or the start limit passed.
inline bool WaitReady(pid_t& pid, const std::function<bool()>& ready)
{
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!ready()) {
        if (Exited(pid)) {
            pid = 0;
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

inline void Terminate(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    while (!Exited(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    pid = 0;
}

}  // namespace sandbox

inline DNSSDSandbox::~DNSSDSandbox()
{
    Stop();
}

inline bool DNSSDSandbox::Fail(const std::string& reason)
{
    mReason = reason;
    Stop();
    return false;
}

inline bool DNSSDSandbox::Start()
{
    if (geteuid() != 0)
        return Fail("the DNS-SD sandbox needs root (network namespaces)");
    for (const char* program : {sandbox::kAvahiDaemon, sandbox::kBusDaemon, sandbox::kUnshare, sandbox::kIp}) {
        if (access(program, X_OK) != 0)
            return Fail(std::string(program) + " is not installed");
    }
    char folder[] = "/tmp/wimbrel-dnssd-XXXXXX";
    if (!mkdtemp(folder))
        return Fail(std::string("mkdtemp: ") + strerror(errno));
    mFolder = folder;
    if (!StartBus() || !StartDaemon())
        return false;
    // The DNS-SD library of this process now talks to the private bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + mFolder + "/bus").c_str(), 1);
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    return true;
}

inline bool DNSSDSandbox::StartBus()
{
    const std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" + mFolder + "/bus</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"root\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_destination=\"*\"/>\n"
        "    <allow receive_sender=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    if (!sandbox::WriteText(mFolder + "/bus.conf", config))
        return Fail("cannot write the bus configuration");
    mBusPid = sandbox::Spawn({sandbox::kBusDaemon, "--config-file=" + mFolder + "/bus.conf", "--nofork",
                              "--nopidfile"},
                             mFolder + "/bus.log", {});
    if (mBusPid == 0)
        return Fail("cannot start dbus-daemon");
    const std::string socketPath = mFolder + "/bus";
    if (!sandbox::WaitReady(mBusPid, [&] {
            struct stat st;
            return stat(socketPath.c_str(), &st) == 0;
        }))
        return Fail(mBusPid == 0 ? "dbus-daemon ended: " + sandbox::ReadText(mFolder + "/bus.log")
                                 : "dbus-daemon did not open its socket");
    return true;
}

inline bool DNSSDSandbox::StartDaemon()
{
    const std::string config =
        "[server]\n"
        "use-ipv4=yes\n"
        "use-ipv6=no\n"
        "allow-interfaces=lo\n"
        "enable-dbus=yes\n"
        "ratelimit-interval-usec=0\n"
        "[wide-area]\n"
        "enable-wide-area=no\n"
        "[publish]\n"
        "publish-workstation=no\n"
        "publish-hinfo=no\n"
        "publish-aaaa-on-ipv4=no\n"
        "[reflector]\n"
        "enable-reflector=no\n";
    if (!sandbox::WriteText(mFolder + "/avahi.conf", config))
        return Fail("cannot write the avahi configuration");
    const std::string logPath = mFolder + "/avahi.log";
    unlink(logPath.c_str());
    // unshare execs the shell, which execs the daemon: the pid is the daemon's.
    const std::string script =
        "set -e; " + std::string(sandbox::kIp) + " link set lo up; " + sandbox::kIp + " link set lo multicast on; "
        "mount -t tmpfs -o mode=0755 tmpfs /run; mkdir -p /run/avahi-daemon; "
        "exec " + sandbox::kAvahiDaemon + " -f " + mFolder + "/avahi.conf --no-drop-root --no-chroot --no-rlimits";
    mDaemonPid = sandbox::Spawn(
        {sandbox::kUnshare, "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script}, logPath,
        {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + mFolder + "/bus"});
    if (mDaemonPid == 0)
        return Fail("cannot start unshare");
    if (!sandbox::WaitReady(mDaemonPid,
                            [&] { return sandbox::ReadText(logPath).find("Server startup complete") != std::string::npos; }))
        return Fail((mDaemonPid == 0 ? "avahi-daemon could not run in a private network namespace: "
                                     : "avahi-daemon did not start: ") +
                    sandbox::ReadText(logPath));
    return true;
}

inline void DNSSDSandbox::StopDaemon()
{
    sandbox::Terminate(mDaemonPid);
}

inline bool DNSSDSandbox::RestartDaemon()
{
    StopDaemon();
    return StartDaemon();
}

inline std::string DNSSDSandbox::DaemonLog() const
{
    return mFolder.empty() ? std::string() : sandbox::ReadText(mFolder + "/avahi.log");
}

inline void DNSSDSandbox::Stop()
{
    StopDaemon();
    sandbox::Terminate(mBusPid);
    if (!mFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
        mFolder.clear();
    }
}
