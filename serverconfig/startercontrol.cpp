/*
 * Finds processes through /proc, runs programs and collects their output, turns pkexec failures
 * into advice and builds the starter's command line. The functions share no state, and failures
 * come back as empty strings, false or a ToolResult that was not started. A password travels in
 * two steps: OneShotSecretFile::Create writes it to a fresh file, and StarterApplyArguments names
 * that file among the arguments. The OneShotSecretFile object must therefore outlive the starter's
 * run, since its destructor removes the file.
 */
#include "serverconfig/startercontrol.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/platform/filespec.h"

extern char** environ;

namespace {

constexpr const char* kSecretFilePrefix = "steward-pass-";

// Reads to the end of the stream instead of asking for the size first, because files under /proc
// report a size of 0. A file that cannot be opened gives an empty string, which callers take as a
// process that has gone.
std::string ReadSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The real user of a process and whether it is a zombie, from
// /proc/<pid>/status; false when the process is gone.
bool ReadProcessStatus(const std::string& pidText, uid_t& uid, bool& zombie)
{
    std::istringstream lines(ReadSmallFile("/proc/" + pidText + "/status"));
    std::string line;
    bool haveUid = false;
    zombie = false;
    while (std::getline(lines, line)) {
        if (line.compare(0, 6, "State:") == 0)
            zombie = line.find('Z', 6) != std::string::npos;
        else if (line.compare(0, 4, "Uid:") == 0) {
            // The Uid line lists the real, effective, saved and file system IDs in that order, so
            // the first number is the real user.
            std::istringstream fields(line.substr(4));
            unsigned long value = 0;
            haveUid = static_cast<bool>(fields >> value);
            uid = static_cast<uid_t>(value);
        }
    }
    return haveUid;
}

}  // namespace

StewardPaths StewardPaths::BesideProgram(const std::string& folder)
{
    StewardPaths paths;
    paths.starter = folder + "/warden";
    paths.helper = folder + "/steward-helper";
    // The fallback is taken only when it can itself be executed; otherwise the default path stays,
    // and running it later reports the failure.
    if (access(paths.systemctl.c_str(), X_OK) != 0 && access("/bin/systemctl", X_OK) == 0)
        paths.systemctl = "/bin/systemctl";
    return paths;
}

bool StewardPaths::SystemdRuns() const
{
    struct stat info {};
    return lstat(systemdRunning.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<int> FindOwnProcesses(const std::string& name)
{
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    const uid_t me = getuid();
    while (dirent* entry = readdir(proc)) {
        const std::string pidText = entry->d_name;
        const bool isPid = !pidText.empty() && std::all_of(pidText.begin(), pidText.end(),
                                                           [](char c) { return c >= '0' && c <= '9'; });
        if (!isPid)
            continue;
        // The kernel ends comm with a line break and cuts the name to 15 characters, so a longer
        // name passed in would find nothing.
        std::string comm = ReadSmallFile("/proc/" + pidText + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm != name)
            continue;
        // A process can end between the directory listing and this read. Its status then reads as
        // empty, ReadProcessStatus returns false and the entry is skipped.
        uid_t uid = 0;
        bool zombie = false;
        if (ReadProcessStatus(pidText, uid, zombie) && uid == me && !zombie)
            found.push_back(std::atoi(pidText.c_str()));
    }
    closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

// The program is not looked up in PATH, so callers pass a full path. The call blocks until both
// output pipes are closed and the child has ended, with no time limit.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& arguments)
{
    ToolResult result;
    int outFds[2], errFds[2];
    // Close-on-exec keeps these ends out of the child, which gets only the duplicates on 1 and 2.
    // It also keeps them out of a program started from another thread, which would otherwise hold
    // the write end open and delay the end of file here.
    if (pipe2(outFds, O_CLOEXEC) != 0)
        return result;
    if (pipe2(errFds, O_CLOEXEC) != 0) {
        close(outFds[0]);
        close(outFds[1]);
        return result;
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The pointers refer into the strings of all, which must stay unchanged until posix_spawn has
    // returned.
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errFds[1], 2);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write ends, or the reads below would never see the end of the
    // output.
    close(outFds[1]);
    close(errFds[1]);
    if (error != 0) {
        close(outFds[0]);
        close(errFds[0]);
        return result;
    }
    result.started = true;
    // Both pipes are read as they fill, so a child writing much to one never
    // waits on the other.
    pollfd fds[2] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errors};
    char buffer[4096];
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            // A hang-up without data must also lead to a read, since the read returning 0 is what
            // closes the pipe and lowers the count. A finished pipe has fd -1, which poll ignores.
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open;
                continue;
            }
            sinks[k]->append(buffer, static_cast<size_t>(n));
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void ReapEndedChildren(std::vector<int>& children)
{
    // With WNOHANG, waitpid returns 0 for a child still running, which stays in the list. ECHILD
    // means there is no such child left to wait for, so that entry goes too.
    std::erase_if(children, [](int pid) {
        int status = 0;
        const pid_t result = waitpid(pid, &status, WNOHANG);
        return result == pid || (result < 0 && errno == ECHILD);
    });
}

std::string UnitFileUser(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    // Only a line starting exactly with "User=" counts, and the first one wins; the rest of the
    // line is returned untrimmed.
    while (std::getline(in, line))
        if (line.compare(0, 5, "User=") == 0)
            return line.substr(5);
    return std::string();
}

PrivilegedFailure DescribePkexecFailure(bool pkexecStarted, int exitStatus, const std::string& message)
{
    // pkexec uses status 127 for several failures, so only its message tells them apart. Status
    // 127 with an unknown message, like any other status, falls through to the general answer that
    // quotes the number.
    const auto says = [&message](const char* text) { return message.find(text) != std::string::npos; };
    if (!pkexecStarted)
        return {"pkexec, which asks for the administrator's rights, could not be run.",
                "Install the pkexec package (polkit), or ask an administrator to make this change."};
    if (exitStatus == kAuthorizationCancelled)
        return {"The request for an administrator's password was dismissed.",
                "Try again, and give an administrator's name and password when asked."};
    if (exitStatus == 127 && says("No authentication agent"))
        return {"No polkit authentication agent is running to ask for the administrator's password.",
                "Run Steward in a desktop session that has an authentication agent, or start one, then try again."};
    if (exitStatus == 127 && says("Not authorized"))
        return {"You are not authorised to make this change.",
                "Ask an administrator to make it, or to give you this right."};
    if (exitStatus == 127 && (says("authority") || says("Could not connect")))
        return {"The polkit service, which grants administrator rights, does not answer.",
                "Make sure polkitd (the polkit package) runs, or ask an administrator to make this change."};
    return {"The privileged step failed (exit status " + std::to_string(exitStatus) + ").",
            "Check the message below, or ask an administrator to make this change."};
}

std::string LoginNameOf(unsigned uid)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    // An entry too large for the buffer makes the call fail, and the result is then the same empty
    // string as for an unknown user.
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return std::string();
}

std::string CurrentLoginName()
{
    return LoginNameOf(getuid());
}

std::vector<std::string> StarterApplyArguments(int mode, const std::string& fixedPort, const std::string& login,
                                               const std::string& passwordFile)
{
    // Port 0 stands for automatic. Mode 2 with port "5003" and no login gives -autostart 1
    // -firstport 5003 -lastport 5003 -quit; modes 1 and 2 give the same arguments here. The
    // password goes by file name after "@", because a command line can be read in the process
    // list.
    const std::string port = fixedPort.empty() ? "0" : fixedPort;
    std::vector<std::string> arguments{"-autostart", mode == 0 ? "0" : "1", "-firstport", port, "-lastport", port};
    if (!login.empty())
        arguments.insert(arguments.end(), {"-login", login, "-pass", "@" + passwordFile});
    arguments.push_back("-quit");
    return arguments;
}

OneShotSecretFile::~OneShotSecretFile()
{
    if (!mPath.empty())
        unlink(mPath.c_str());
}

// Call it once per object, as mPath remembers a single file for the destructor to remove.
bool OneShotSecretFile::Create(const std::string& secret, std::string& reason)
{
    std::string folder;
    try {
        folder = CFileSpec(CBasicFileSpec::kStdSharedTemporary).FullPath8bit();
    } catch (...) {
        reason = "the private runtime folder cannot be used";
        return false;
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // The secret is written as one line, so a line break inside would split it. The test comes
    // before the file is created, so a refusal leaves nothing behind.
    if (secret.find_first_of("\r\n") != std::string::npos) {
        reason = "a password cannot hold a line break";
        return false;
    }
    // mkostemp creates the file new (O_EXCL, so never through a link), 0600.
    std::string path = folder + "/" + kSecretFilePrefix + "XXXXXX";
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        reason = std::string("cannot create a file in the runtime folder: ") + std::strerror(errno);
        return false;
    }
    // Remembered before the first write, so that the destructor removes the file even when writing
    // fails halfway.
    mPath = path;
    const std::string text = secret + "\n";
    bool ok = fchmod(fd, 0600) == 0;
    // A write may take only part of the text, so done moves on by what was accepted; a return of 0
    // ends the loop as a failure.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // close stands first so that it runs even after a failed write, and its own error counts as a
    // failure too.
    ok = close(fd) == 0 && ok;
    if (!ok)
        reason = "cannot write the password file";
    return ok;
}
