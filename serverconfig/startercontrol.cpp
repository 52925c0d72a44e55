#include "serverconfig/startercontrol.h"

#include <dirent.h>
#include <fcntl.h>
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
        std::string comm = ReadSmallFile("/proc/" + pidText + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm != name)
            continue;
        uid_t uid = 0;
        bool zombie = false;
        if (ReadProcessStatus(pidText, uid, zombie) && uid == me && !zombie)
            found.push_back(std::atoi(pidText.c_str()));
    }
    closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

ToolResult RunTool(const std::string& program, const std::vector<std::string>& arguments)
{
    ToolResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (error != 0) {
        close(pipeFds[0]);
        return result;
    }
    result.started = true;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string LoginNameOf(unsigned uid)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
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
    mPath = path;
    const std::string text = secret + "\n";
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = close(fd) == 0 && ok;
    if (!ok)
        reason = "cannot write the password file";
    return ok;
}
