/*
 * Writes a bus configuration into the given folder, spawns the daemon on it with its standard
 * output sent to a file there, and waits until the address line has arrived in that file. The
 * environment variable is set after that, so when the daemon gives no address the process keeps
 * the value it had.
 */
#pragma once
// A private session bus for one test: its own dbus-daemon, whose address is
// put into DBUS_SESSION_BUS_ADDRESS before Qt first connects. Stopped (by
// its pid) when the object dies.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/tests/support/process_test_support.h"

extern char** environ;

class PrivateSessionBus {
public:
    explicit PrivateSessionBus(const std::string& folder) : mAddressFile(folder + "/bus-address")
    {
        // No service activation: nothing of the machine (a password store,
        // a file manager) is started on this bus.
        const std::string config = folder + "/bus.conf";
        WriteBytes(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path=" + folder + "/bus</listen>"
                           "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
        const std::string configOption = "--config-file=" + config;
        // With --nofork the daemon stays the direct child, so mPid is the process that the
        // destructor signals and waits for.
        const char* argv[] = {"dbus-daemon", configOption.c_str(), "--nofork", "--print-address=1", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 1 is the one --print-address=1 names, so the address lands in this file.
        posix_spawn_file_actions_addopen(&actions, 1, mAddressFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&mPid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            mPid = 0;
        posix_spawn_file_actions_destroy(&actions);
        // The newline marks a whole line; without waiting for it, a half-written address could be
        // read.
        if (mPid > 0 && WaitFor([&] { return ReadText(mAddressFile).find('\n') != std::string::npos; }, 30)) {
            mAddress = ReadText(mAddressFile);
            mAddress.erase(mAddress.find('\n'));
            setenv("DBUS_SESSION_BUS_ADDRESS", mAddress.c_str(), 1);
        }
    }
    ~PrivateSessionBus()
    {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            // Reaps the child, so the daemon has ended before the destructor returns.
            waitpid(mPid, nullptr, 0);
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // True once an address was read; it does not notice a daemon that ended later.
    bool Running() const { return !mAddress.empty(); }

private:
    std::string mAddressFile;
    std::string mAddress;
    pid_t mPid = 0;
};
