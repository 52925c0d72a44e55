/*
 * Runs a private D-Bus system bus and an avahi-daemon as child processes for a test. Start()
 * checks the prerequisites, makes a temporary folder, brings up the bus and then the daemon, and
 * last points this process's environment at that bus. The folder holds both configurations, both
 * logs and the bus socket, so the daemons live within its lifetime. A failed step goes through
 * Fail(), which records the reason and tears down whatever had started; the two pid fields, 0 when
 * there is no child, tell the teardown what to end.
 */
#include "foundation/tests/support/dnssd_sandbox.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
constexpr const char* kBusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kIp = "/usr/sbin/ip";
// Applies to the bus and the daemon separately, so Start() can wait about 20 seconds in all.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(20);

bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// A missing file reads as an empty string, which lets StartDaemon() poll a log that does not exist
// yet.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Spawns argv with stdout and stderr into logPath; 0 on failure.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath,
            const std::vector<std::string>& extraEnv)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The pointers in envp point into these strings, so envStore must not change until posix_spawn
    // returns. The extra entries go ahead of the inherited ones, so a lookup that stops at the
    // first match finds them.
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

// A true result also reaps the child, after which the pid may be reused; callers must then set
// their copy to 0.
bool Exited(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

void Terminate(pid_t& pid)
{
    // kill() with 0 would signal this process's own group, and with -1 nearly every process.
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

}  // namespace

DNSSDSandbox::~DNSSDSandbox()
{
    Stop();
}

// The reason must be complete before the call: Stop() deletes the folder, so callers read the logs
// into the message first.
bool DNSSDSandbox::Fail(const std::string& reason)
{
    mReason = reason;
    Stop();
    return false;
}

bool DNSSDSandbox::Start()
{
    if (geteuid() != 0)
        return Fail("the DNS-SD sandbox needs root (network namespaces)");
    for (const char* program : {kAvahiDaemon, kBusDaemon, kUnshare, kIp}) {
        if (access(program, X_OK) != 0)
            return Fail(std::string(program) + " is not installed");
    }
    // A writable array, because mkdtemp replaces the X characters in place.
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

bool DNSSDSandbox::StartBus()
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
    if (!WriteText(mFolder + "/bus.conf", config))
        return Fail("cannot write the bus configuration");
    // With --nofork the spawned pid stays that of the bus itself, so it can be polled and
    // terminated.
    mBusPid = Spawn({kBusDaemon, "--config-file=" + mFolder + "/bus.conf", "--nofork", "--nopidfile"},
                    mFolder + "/bus.log", {});
    if (mBusPid == 0)
        return Fail("cannot start dbus-daemon");
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    struct stat st;
    while (stat((mFolder + "/bus").c_str(), &st) != 0) {
        if (Exited(mBusPid)) {
            // Already reaped by Exited(), so Stop() must not signal this pid again.
            mBusPid = 0;
            return Fail("dbus-daemon ended: " + ReadText(mFolder + "/bus.log"));
        }
        if (std::chrono::steady_clock::now() > deadline)
            return Fail("dbus-daemon did not open its socket");
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

bool DNSSDSandbox::StartDaemon()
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
    if (!WriteText(mFolder + "/avahi.conf", config))
        return Fail("cannot write the avahi configuration");
    const std::string logPath = mFolder + "/avahi.log";
    // Spawn() appends to the log, so after a restart the old "Server startup complete" line would
    // pass for the new daemon's.
    unlink(logPath.c_str());
    // unshare execs the shell, which execs the daemon: the pid is the daemon's.
    const std::string script =
        "set -e; " + std::string(kIp) + " link set lo up; " + kIp + " link set lo multicast on; "
        "mount -t tmpfs -o mode=0755 tmpfs /run; mkdir -p /run/avahi-daemon; "
        "exec " + kAvahiDaemon + " -f " + mFolder + "/avahi.conf --no-drop-root --no-chroot --no-rlimits";
    // A new network namespace starts with loopback down, hence the ip commands. Private
    // propagation keeps the tmpfs on /run out of the machine's own mounts. The bus stays reachable
    // because its socket is a path in the folder, not tied to a network namespace.
    mDaemonPid = Spawn({kUnshare, "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script},
                       logPath, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + mFolder + "/bus"});
    if (mDaemonPid == 0)
        return Fail("cannot start unshare");
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (ReadText(logPath).find("Server startup complete") == std::string::npos) {
        if (Exited(mDaemonPid)) {
            mDaemonPid = 0;
            return Fail("avahi-daemon could not run in a private network namespace: " + ReadText(logPath));
        }
        if (std::chrono::steady_clock::now() > deadline)
            return Fail("avahi-daemon did not start: " + ReadText(logPath));
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

void DNSSDSandbox::StopDaemon()
{
    Terminate(mDaemonPid);
}

// Keeps the folder and the bus, but a failed start goes through Fail() and ends those too.
bool DNSSDSandbox::RestartDaemon()
{
    StopDaemon();
    return StartDaemon();
}

std::string DNSSDSandbox::DaemonLog() const
{
    return mFolder.empty() ? std::string() : ReadText(mFolder + "/avahi.log");
}

// Ends the daemon before the bus it is connected to, and removes the folder last. May run twice,
// as after Fail() and then in the destructor: the cleared pids and folder name make the second
// call do nothing.
void DNSSDSandbox::Stop()
{
    StopDaemon();
    Terminate(mBusPid);
    if (!mFolder.empty()) {
        // The error_code overload reports filesystem errors without throwing, which matters
        // because the destructor comes through here.
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
        mFolder.clear();
    }
}
