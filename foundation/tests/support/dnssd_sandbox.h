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

#include <string>
#include <sys/types.h>

class DNSSDSandbox {
public:
    DNSSDSandbox() = default;
    ~DNSSDSandbox();
    DNSSDSandbox(const DNSSDSandbox&) = delete;
    DNSSDSandbox& operator=(const DNSSDSandbox&) = delete;

    bool Start();
    void Stop();
    // Stops and starts the mDNS daemon only (the bus stays).
    bool RestartDaemon();

    bool Running() const { return mDaemonPid > 0; }
    const std::string& Reason() const { return mReason; }
    std::string DaemonLog() const;

private:
    bool StartBus();
    bool StartDaemon();
    void StopDaemon();
    bool Fail(const std::string& reason);

    std::string mFolder;
    std::string mReason;
    pid_t mBusPid = 0;
    pid_t mDaemonPid = 0;
};
