/*
 * Starts, watches and ends processes, sets their priority, registers programs to start with the
 * system or the user's session, and measures processor load. A registration is a systemd unit file
 * plus a link in its target's ".wants" folder, and checking one reads both back and compares them
 * with what would be written; login items are desktop entries in the autostart folder. Launched
 * children are kept in mChildren under mChildrenMutex, and the running, killing and exit checks
 * consult that map before anything else. Load is the difference between two samples, so the last
 * one is kept under mCPUMutex.
 */
#include "foundation/platform/posix/processservicesimp.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "foundation/platform/filespec.h"

extern char** environ;

namespace {

constexpr const char* kSystemUnitFolder = "/etc/systemd/system";
constexpr const char* kSystemTarget = "multi-user.target";
constexpr const char* kUserTarget = "default.target";
constexpr const char* kUnitExtension = ".service";
constexpr const char* kLoginItemExtension = ".desktop";
constexpr const char* kBundleExtension = ".app";
// The time a process gets to end after SIGTERM before SIGKILL is sent. Together with kKillGrace,
// TerminateAndWait can block its caller for about five seconds.
constexpr auto kTermGrace = std::chrono::seconds(3);
constexpr auto kKillGrace = std::chrono::seconds(2);
constexpr auto kKillPollStep = std::chrono::milliseconds(25);
constexpr size_t kMaxLabelLength = 200;
constexpr int kFirstInheritableFd = 3;  // children get stdin, stdout and stderr only

// Nice values of the priorities; 19 is the lowest Linux allows.
constexpr int kNiceOfPriority[] = {19, 10, 0, -10, -20};

// ---------------------------------------------------------------------------
// Small file helpers

bool ReadWholeFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // An empty file is a success with empty text; a caller that needs content tests for that
    // itself, as GetProcessName does.
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return true;
}

// Creates the missing levels from the top down: "/a/b" makes "/a", then "/a/b". The search starts
// at index 1 so that the leading slash gives no empty part. A level that is already there keeps
// its mode; the given mode, less the umask, goes to new ones only.
bool MakeFolders(const std::string& path, mode_t mode)
{
    if (path.empty())
        return false;
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// Writes under a temporary name in the same folder, then renames into place.
// With replace false, an item at path when the new file is put in place
// is left as it is, and nothing is written.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode, bool replace = true)
{
    // The same folder means the same file system, which both rename and link require.
    std::string temporary = path + ".tmp-XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // mkostemp creates the file for its owner only, so the wanted mode is set explicitly, and
    // fchmod is not reduced by the umask.
    bool ok = fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        // write may take only part of the text, so the loop goes on from done. An interrupted call
        // is repeated, and any other result below 1 ends the loop as a failure.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data goes to disk before the file gets its final name, so a crash should not leave that
    // name on an incomplete file. Both calls stand left of the && so that they run, and the
    // descriptor is closed, even after a failed write.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && replace && rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    // A link fails where an item is already there.
    ok = ok && !replace && link(temporary.c_str(), path.c_str()) == 0;
    // Needed after a successful link too: the file then has two names, and only the final one is
    // to stay.
    unlink(temporary.c_str());
    return ok;
}

std::string FileNameOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A line break inside a value would start a new key in a unit file or desktop entry, so the
// installers refuse such text. The cast matters where char is signed: UTF-8 bytes would be
// negative there and count as control characters.
bool HasControlCharacters(const std::string& text)
{
    return std::any_of(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Unit names allow letters, digits and ":_.-@".
bool ValidLabel(const std::string& label)
{
    // The label becomes a file name. 200 bytes plus 8 for ".service" and 11 for the temporary
    // suffix stay under the 255 a Linux file name may have, and '/' is not among the allowed
    // characters, so the label stays a single path component.
    if (label.empty() || label.size() > kMaxLabelLength || label[0] == '.' || label[0] == '-')
        return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
               c == '.' || c == '-' || c == '@';
    });
}

// Bytes that are not UTF-8 become '?'.
std::string SanitizeUTF8(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of the sequence; 0 marks a byte that cannot start one.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        // C0 and C1 could only encode characters below 0x80 in two bytes, which UTF-8 forbids.
        if (valid && length == 2)
            valid = c >= 0xc2;
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            out += '?';
            // Moves on by one byte only, so good text after a bad byte survives: "a", FF, "b"
            // becomes "a?b".
            ++i;
        }
    }
    return out;
}

// Names the effective user. The result is empty when the lookup fails, and UnitText then writes no
// User line.
std::string LoginName()
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return std::string();
}

std::string FullPathOf(const CFileSpec& spec)
{
    std::string path;
    spec.GetFullPath8bit(&path);
    return path;
}

// The program a registration or launch runs: the file itself, or for an
// application bundle its executable "Contents/MacOS/<name>".
std::string ExecutablePath(const CFileSpec& program)
{
    // "/opt/Foo.app" becomes "/opt/Foo.app/Contents/MacOS/Foo". An empty path stays empty, and the
    // callers test for that.
    std::string path = FullPathOf(program);
    if (EndsWith(path, kBundleExtension)) {
        std::string name = FileNameOf(path);
        path += "/Contents/MacOS/" + name.substr(0, name.size() - strlen(kBundleExtension));
    }
    return path;
}

// ---------------------------------------------------------------------------
// systemd unit files

// One word of an ExecStart line: quoted, with the characters systemd treats
// specially escaped ('\' and '"' by a backslash, '%' and '$' doubled).
std::string QuoteExecWord(const std::string& word)
{
    // The quotes keep spaces inside a word and let an empty argument survive. For example a"b%c is
    // written as "a\"b%%c".
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        else if (c == '%' || c == '$')
            quoted += c;
        quoted += c;
    }
    return quoted + "\"";
}

// Splits an ExecStart value into words (the reverse of QuoteExecWord, and
// plain unquoted words).
std::vector<std::string> SplitExecLine(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        std::string word;
        // A quote counts only at the start of a word; further on in an unquoted word it is an
        // ordinary character. A missing closing quote lets the word run to the end of the line.
        bool quoted = line[i] == '"';
        if (quoted)
            ++i;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (quoted && c == '"') {
                ++i;
                break;
            }
            if (!quoted && (c == ' ' || c == '\t'))
                break;
            // A backslash gives the next character as it is, and a doubled '%' or '$' gives one. A
            // single '%' or '$' is kept.
            if (c == '\\' && i + 1 < line.size())
                c = line[++i];
            else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c)
                ++i;
            word += c;
        }
        words.push_back(word);
    }
    return words;
}

// Holds the parts of a unit that UnitMatches compares. hasUser tells a missing User line from an
// empty one.
struct UnitFile {
    std::string description;
    std::vector<std::string> command;
    std::string user;
    bool hasUser = false;
};

// Understands the plain form UnitText writes: sections are ignored, keys must match exactly
// without spaces, and the last of several equal keys wins. Fields without a line keep their
// values, so callers pass a fresh UnitFile.
bool ReadUnit(const std::string& path, UnitFile& unit)
{
    std::string text;
    if (!ReadWholeFile(path, text))
        return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splitting at the first '=' leaves later ones in the value, as in an argument
        // "--mode=fast".
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (key == "Description")
            unit.description = value;
        else if (key == "ExecStart")
            unit.command = SplitExecLine(value);
        else if (key == "User") {
            unit.user = value;
            unit.hasUser = true;
        }
    }
    return true;
}

// Puts the texts in unchecked apart from the quoting of the command, so callers must have refused
// control characters before. An empty userName leaves out the User line.
std::string UnitText(const std::string& label, const std::vector<std::string>& command, const std::string& userName,
                     const char* target)
{
    std::string exec;
    for (const auto& word : command) {
        if (!exec.empty())
            exec += ' ';
        exec += QuoteExecWord(word);
    }
    std::string text = "[Unit]\nDescription=" + label + "\n\n[Service]\nType=simple\nExecStart=" + exec + "\n";
    if (!userName.empty())
        text += "User=" + userName + "\n";
    text += std::string("\n[Install]\nWantedBy=") + target + "\n";
    return text;
}

// "/etc/systemd/system/foo.service" gives
// "/etc/systemd/system/multi-user.target.wants/foo.service", the link that stands for the unit's
// WantedBy entry. unitFile must contain a slash.
std::string EnableLinkPath(const std::string& unitFile, bool systemWide)
{
    size_t slash = unitFile.rfind('/');
    return unitFile.substr(0, slash) + "/" + (systemWide ? kSystemTarget : kUserTarget) + ".wants" +
           unitFile.substr(slash);
}

// The link must hold exactly the text of unitFile; another spelling of the same path counts as not
// enabled. readlink adds no final zero, so the string is built from the returned length.
bool IsEnabled(const std::string& unitFile, bool systemWide)
{
    char target[4096];
    ssize_t n = readlink(EnableLinkPath(unitFile, systemWide).c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == unitFile;
}

bool Enable(const std::string& unitFile, bool systemWide, mode_t folderMode)
{
    std::string link = EnableLinkPath(unitFile, systemWide);
    if (!MakeFolders(link.substr(0, link.rfind('/')), folderMode))
        return false;
    // symlink fails on a name already in use, so an old link goes first. Its absence is normal,
    // and a link that could not be removed shows up as a failure of the next call.
    unlink(link.c_str());
    return symlink(unitFile.c_str(), link.c_str()) == 0;
}

// Arguments must be equal in number and order. An empty userName matches only a unit without any
// User line.
bool UnitMatches(const UnitFile& unit, const std::string& label, const std::vector<std::string>& command,
                 const std::string& userName)
{
    return unit.description == label && unit.command == command &&
           (userName.empty() ? !unit.hasUser : unit.user == userName);
}

// ---------------------------------------------------------------------------
// XDG autostart entries (login items)

// Desktop-entry Exec quoting of one word, then the escaping of the value.
std::string QuoteDesktopExec(const std::string& word)
{
    std::string quoted = "\"";
    for (char c : word) {
        // The value is decoded twice when read, so a '$' needs two backslashes in the file: a$b is
        // written as "a\\$b", the first decoding leaves "a\$b" and the second gives a$b.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += "\\\\";
        // A single '%' would start a field code, such as %f for a file.
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

// The program (first word) of a desktop entry's Exec value.
std::string DesktopExecProgram(const std::string& value)
{
    std::string unescaped;  // value level: "\\" is one backslash
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char next = value[++i];
            unescaped += next == 's' ? ' ' : next == 't' ? '\t' : next;
        } else {
            unescaped += value[i];
        }
    }
    // The value's own escapes are already undone here; the quoting must come second, the reverse
    // of the order in which they were written.
    std::vector<std::string> words = SplitExecLine(unescaped);
    return words.empty() ? std::string() : words[0];
}

struct LoginItem {
    std::string file;
    std::string program;
};

// A missing folder is a success with no items; any other failure to open it returns false with the
// errno value in error. Entries that cannot be read or have no Exec line are left out.
bool ReadLoginItems(const std::string& folder, std::vector<LoginItem>& items, int& error)
{
    items.clear();
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        error = errno;
        return errno == ENOENT;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (EndsWith(name, kLoginItemExtension))
            names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order. Sorting makes the choice the same each time when several entries
    // start a program of the same name.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string text;
        if (!ReadWholeFile(folder + "/" + name, text))
            continue;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.compare(0, 5, "Exec=") == 0) {
                items.push_back({folder + "/" + name, DesktopExecProgram(line.substr(5))});
                break;
            }
        }
    }
    return true;
}

// The monotonic clock does not jump when the time of day is set, so differences between samples
// stay meaningful.
long long MonotonicMicroseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Per-processor [user, system, idle, nice] ticks from /proc/stat.
bool ReadProcessorTicks(std::vector<unsigned long long>& ticks)
{
    std::ifstream in("/proc/stat");
    if (!in)
        return false;
    ticks.clear();
    std::string line;
    while (std::getline(in, line)) {
        // Keeps "cpu0", "cpu1" and so on, and skips the "cpu" line with the sums as well as the
        // other statistics.
        if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9')
            continue;
        std::istringstream fields(line.substr(line.find(' ')));
        unsigned long long user = 0, nice = 0, system = 0, idle = 0;
        if (!(fields >> user >> nice >> system >> idle))
            return false;
        // The file lists user, nice, system, idle, but the stored order is user, system, idle,
        // nice. GetCPUActivity relies on this order and on four values per processor.
        ticks.insert(ticks.end(), {user, system, idle, nice});
    }
    return !ticks.empty();
}

bool IsZombie(int pid)
{
    std::string text;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", text))
        return false;
    // The process name stands in parentheses and may itself contain ')' or spaces, so the last ')'
    // is the one to look for. The state letter follows after one space.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

// ---------------------------------------------------------------------------

CBasicProcessServicesImp* NewProcessServicesImp()
{
    return new CProcessServicesImp();
}

CProcessServicesImp::CProcessServicesImp() : mSystemUnitFolder(kSystemUnitFolder) {}

CProcessServicesImp::CProcessServicesImp(std::string systemUnitFolder)
    : mSystemUnitFolder(std::move(systemUnitFolder))
{
}

bool CProcessServicesImp::SetPriority(Priority priority) const
{
    // A value outside the range counts as normal priority. The enumerators serve as indexes into
    // kNiceOfPriority and must keep its order.
    int index = priority >= kIdlePriority && priority <= kHighPriority ? priority : kNormalPriority;
    int nice = kNiceOfPriority[index];
    // On Linux a nice value belongs to one thread: set it on every thread.
    bool ok = setpriority(PRIO_PROCESS, 0, nice) == 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            // "." and ".." become 0 and are skipped, which matters because ID 0 means the calling
            // thread. ESRCH means a thread ended after it was listed, which is no failure.
            int tid = atoi(entry->d_name);
            if (tid > 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 && errno != ESRCH)
                ok = false;
        }
        closedir(tasks);
    }
    return ok;
}

bool CProcessServicesImp::SetThreadPriority(Priority priority) const
{
    const int index = priority >= kIdlePriority && priority <= kHighPriority ? priority : kNormalPriority;
    // With a thread ID this call changes the calling thread alone, unlike SetPriority, which goes
    // through all threads.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNiceOfPriority[index]) == 0;
}

CBasicProcessServicesImp::Priority CProcessServicesImp::GetPriority() const
{
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    // Values set from elsewhere fall into the bands between the table's entries: 1 to 18 is below
    // normal and -1 to -19 above normal, so a nice value of 5 reads as kBelowNormalPriority.
    if (nice >= 19)
        return kIdlePriority;
    if (nice >= 1)
        return kBelowNormalPriority;
    if (nice == 0)
        return kNormalPriority;
    if (nice >= -19)
        return kAboveNormalPriority;
    return kHighPriority;
}

void CProcessServicesImp::EnableCrashUserAlerts(bool) const {}

int CProcessServicesImp::LaunchProcess(const CFileSpec& program, const std::vector<std::string>& arguments,
                                       bool) const
{
    // Collects children that have ended since the last launch, so they do not stay behind as
    // zombies when nobody asks about them.
    ReapExitedChildren();
    std::string path = ExecutablePath(program);
    if (path.empty())
        return 0;
    // The array points into path and arguments without copying, so both must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The child starts with no signal blocked or ignored and with only the
    // standard descriptors.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    // The handling of SIGKILL and SIGSTOP cannot be changed, so they are kept out of the set.
    sigdelset(&signals, SIGKILL);
    sigdelset(&signals, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // Without these flags the signal mask and the defaults set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, kFirstInheritableFd);

    pid_t pid = 0;
    // The path is used as it is, without a search in PATH, and the child gets this process's
    // environment. The error is the return value and not errno.
    int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return 0;
    std::lock_guard<std::mutex> lock(mChildrenMutex);
    // Assigning a fresh Child matters when the system gives out a process ID again: the entry of
    // the earlier child would still say that it has exited.
    mChildren[pid] = Child{};
    return pid;
}

int CProcessServicesImp::GetCurrentProcess() const
{
    return getpid();
}

// Callers must hold mChildrenMutex and pass an ID already in the map, as the [] below would add an
// unknown one. Once a child is marked exited it is not waited for again, since its ID may by then
// belong to another process.
bool CProcessServicesImp::RefreshChild(int pid) const
{
    Child& child = mChildren[pid];
    if (child.exited)
        return false;
    int status = 0;
    pid_t result = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no status left to collect, for example because other code has waited
    // for the child. It then counts as exited, but endedAsAsked is left alone.
    if (result == pid || (result < 0 && errno == ECHILD))
        child.exited = true;
    // Exit code 0 or death by SIGTERM counts as asked; exit code 1 or death by SIGKILL does not.
    if (result == pid)
        child.endedAsAsked = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                             (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    return !child.exited;
}

void CProcessServicesImp::ReapExitedChildren() const
{
    std::lock_guard<std::mutex> lock(mChildrenMutex);
    for (auto& [pid, child] : mChildren)
        if (!child.exited)
            RefreshChild(pid);
}

// Also true for a child that has ended, as its entry stays in the map.
bool CProcessServicesImp::IsChild(int pid) const
{
    std::lock_guard<std::mutex> lock(mChildrenMutex);
    return mChildren.count(pid) != 0;
}

bool CProcessServicesImp::IsProcessRunning(int pid) const
{
    if (pid <= 0)
        return false;
    {
        // RefreshChild needs this lock. For a child it also collects the exit status, which a mere
        // look at the process table would leave behind.
        std::lock_guard<std::mutex> lock(mChildrenMutex);
        if (mChildren.count(pid))
            return RefreshChild(pid);
    }
    // Tests for the process without sending it a signal. A zombie still has an ID but runs no
    // more, hence the second test.
    if (getpgid(pid) < 0)
        return false;
    return !IsZombie(pid);
}

bool CProcessServicesImp::EndedAsAsked(int pid) const
{
    std::lock_guard<std::mutex> lock(mChildrenMutex);
    const auto child = mChildren.find(pid);
    // RefreshChild has to come before the last operand, because it is what fills in endedAsAsked.
    // An unknown ID or a child still running gives false.
    return child != mChildren.end() && !RefreshChild(pid) && child->second.endedAsAsked;
}

bool CProcessServicesImp::TerminateAndWait(int pid) const
{
    if (!IsProcessRunning(pid))
        return true;
    // The signal can fail because the process ended just now, which is a success, or because this
    // user may not signal it, which is not.
    if (kill(pid, SIGTERM) != 0)
        return !IsProcessRunning(pid);
    auto deadline = std::chrono::steady_clock::now() + kTermGrace;
    // Looks every 25 ms for three seconds, about 120 times. For a child each look also collects
    // its status as soon as it ends.
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kKillPollStep);
        if (!IsProcessRunning(pid))
            return true;
    }
    kill(pid, SIGKILL);
    deadline = std::chrono::steady_clock::now() + kKillGrace;
    // SIGKILL cannot be caught, yet the process may take a while to vanish. If it is still there
    // after two seconds the result is false.
    while (IsProcessRunning(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool CProcessServicesImp::KillProcess(int pid) const
{
    // IDs of 0 and below address whole groups of processes in kill, and 1 is the init process.
    // Without a name to compare, only children launched here may be ended; one that has already
    // ended gives true.
    if (pid <= 1 || pid == getpid() || !IsChild(pid))
        return false;
    return TerminateAndWait(pid);
}

bool CProcessServicesImp::KillProcess(int pid, const std::string& expectedName) const
{
    if (pid <= 1 || pid == getpid())
        return false;
    if (IsChild(pid))
        return TerminateAndWait(pid);
    // A process not launched here must also bear the expected name, as its ID may have passed to
    // another program. "my-long-program-name" is compared as "my-long-program". Both sides are
    // sanitized alike, so a character cut at the 15th byte gives the same '?' in each.
    std::string name;
    if (!GetProcessName(pid, name))
        return !IsProcessRunning(pid);
    // The system keeps the first 15 bytes of a process's name.
    if (expectedName.empty() || name != SanitizeUTF8(expectedName.substr(0, 15)))
        return false;
    return TerminateAndWait(pid);
}

bool CProcessServicesImp::GetProcessName(int pid, std::string& name) const
{
    name.clear();
    if (pid <= 0)
        return false;
    std::string text;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/comm", text) || text.empty())
        return false;
    if (text.back() == '\n')
        text.pop_back();
    name = SanitizeUTF8(text);
    return !name.empty();
}

// ---------------------------------------------------------------------------
// Start-up registration

std::string CProcessServicesImp::UnitFolder(bool systemWide) const
{
    if (systemWide)
        return mSystemUnitFolder;
    std::string config = FullPathOf(CFileSpec(CBasicFileSpec::kStdPreferences));
    // Strips trailing slashes so that the joined path has just one: "/home/u/.config/" gives
    // "/home/u/.config/systemd/user". The size test keeps a lone "/".
    while (config.size() > 1 && config.back() == '/')
        config.pop_back();
    return config + "/systemd/user";
}

std::string CProcessServicesImp::AutostartFolder() const
{
    std::string config = FullPathOf(CFileSpec(CBasicFileSpec::kStdPreferences));
    while (config.size() > 1 && config.back() == '/')
        config.pop_back();
    return config + "/autostart";
}

// Finds the unit's path and reports its state: a readable and writable file exists, a missing one
// can only be writable, and one that is out of reach exists but is not writable. The folder is
// created on the way, even when the caller only checks. file is left untouched if nothing exists
// and the folder is not usable.
void CProcessServicesImp::GetStartupProcessPlistFile(const std::string& label, const std::string& folder,
                                                     std::string& file, bool& exists, bool& writable) const
{
    exists = false;
    writable = false;
    MakeFolders(folder, folder == mSystemUnitFolder ? 0755 : 0700);
    bool usable = access(folder.c_str(), R_OK | W_OK | X_OK) == 0;
    if (!usable && errno == ENOENT)
        return;
    std::string path = folder + "/" + label + kUnitExtension;
    if (access(path.c_str(), R_OK | W_OK) == 0) {
        // Replacing or removing the unit changes the folder, so writable follows the folder's
        // rights and not just the file's.
        exists = true;
        writable = usable;
    } else if (errno == ENOENT) {
        writable = usable;
    } else {
        exists = true;
    }
    if (exists || usable)
        file = path;
}

void CProcessServicesImp::GetStartupProcessPlistFile(const std::string& label, bool systemWide, std::string& file,
                                                     bool& exists, bool& writable, std::string& userName) const
{
    userName.clear();
    GetStartupProcessPlistFile(label, UnitFolder(systemWide), file, exists, writable);
    // A user's own units already run as that user, so the name stays empty there, which UnitText
    // and UnitMatches take as no User line.
    if (systemWide && (exists || writable))
        userName = LoginName();
}

bool CProcessServicesImp::InstallStartupProcess(const CFileSpec& program, const std::string& label,
                                                bool systemWide, const std::vector<std::string>& arguments) const
{
    if (!ValidLabel(label))
        return false;
    std::vector<std::string> command{ExecutablePath(program)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (command[0].empty() || std::any_of(command.begin(), command.end(), HasControlCharacters))
        return false;

    // Comes after the checks, so bad input leaves an existing registration alone. Outside
    // systemWide it also removes the program's login item, which would otherwise start it a second
    // time.
    UninstallStartupProcess(program, label, systemWide);
    std::string file, userName;
    bool exists = false, writable = false;
    GetStartupProcessPlistFile(label, systemWide, file, exists, writable, userName);
    if (exists && !writable) {
        // Left in place: a success only when it already says what we would.
        UnitFile unit;
        return ReadUnit(file, unit) && UnitMatches(unit, label, command, userName) && IsEnabled(file, systemWide);
    }
    if (!writable)
        return false;
    const char* target = systemWide ? kSystemTarget : kUserTarget;
    // The link is made only after the unit has been written, so a failed write does not enable
    // anything.
    return WriteFileAtomically(file, UnitText(label, command, userName, target), 0600) &&
           Enable(file, systemWide, systemWide ? 0755 : 0700);
}

bool CProcessServicesImp::InstallSystemStartupProcessFor(const CFileSpec& program, const std::string& label,
                                                         const std::string& userName, bool replace) const
{
    const std::string path = ExecutablePath(program);
    if (!ValidLabel(label) || path.empty() || userName.empty() || HasControlCharacters(path) ||
        HasControlCharacters(userName))
        return false;
    const std::string folder = UnitFolder(true);
    if (!MakeFolders(folder, 0755))
        return false;
    const std::string file = folder + "/" + label + kUnitExtension;
    // With replace false an existing unit makes the write fail, and its link is then not touched
    // either.
    return WriteFileAtomically(file, UnitText(label, {path}, userName, kSystemTarget), 0644, replace) &&
           Enable(file, true, 0755);
}

void CProcessServicesImp::CheckStartupProcess(const CFileSpec& program, const std::string& label, bool systemWide,
                                              bool& installed, bool& matches, bool& writable) const
{
    installed = false;
    writable = true;
    matches = false;
    if (!ValidLabel(label))
        return;
    std::string file, userName;
    GetStartupProcessPlistFile(label, systemWide, file, installed, writable, userName);
    UnitFile unit;
    // installed can be true for a file that cannot be read; matches then stays false.
    if (installed && ReadUnit(file, unit)) {
        // The program's own path (a bundle's, not its executable's); a
        // registration with arguments does not match a check without them.
        matches = UnitMatches(unit, label, {FullPathOf(program)}, userName) && IsEnabled(file, systemWide);
    }
}

void CProcessServicesImp::UninstallStartupProcess(const CFileSpec& program, const std::string& label,
                                                  bool systemWide) const
{
    if (ValidLabel(label)) {
        std::string file, userName;
        bool exists = false, writable = false;
        GetStartupProcessPlistFile(label, systemWide, file, exists, writable, userName);
        if (exists && writable) {
            // The link goes before the file, so that it does not point to a missing unit in
            // between.
            unlink(EnableLinkPath(file, systemWide).c_str());
            unlink(file.c_str());
        }
    }
    if (!systemWide)
        SSTryAddDeleteUserLoginItem(FullPathOf(program), false, nullptr);
}

// Returns 0 when nothing had to change, 1 on failure, 2 when an item was added, 3 when one was
// removed and 4 when one was replaced. error may be null.
int CProcessServicesImp::SSTryAddDeleteUserLoginItem(const std::string& path, bool add, int* error) const
{
    const std::string folder = AutostartFolder();
    std::vector<LoginItem> items;
    int failure = 0;
    auto fail = [&](int err) {
        if (error)
            *error = err;
        return 1;
    };
    if (!ReadLoginItems(folder, items, failure))
        return fail(failure);

    const std::string name = FileNameOf(path);
    // Compares only the last part of the path, so an entry for "/old/App" is found for "/new/App"
    // and replaced. The last match wins. found points into items, which must not change from here
    // on.
    const LoginItem* found = nullptr;
    for (const auto& item : items)
        if (FileNameOf(item.program) == name)
            found = &item;
    if (add && found && found->program == path)
        return 0;

    int result = 0;
    if (found) {
        if (unlink(found->file.c_str()) != 0)
            return fail(errno);
        result = 3;
    }
    if (add) {
        if (!MakeFolders(folder, 0700))
            return fail(errno);
        std::string file = folder + "/" + name + kLoginItemExtension;
        // Another program's entry may already have the name, so numbers are tried until one is
        // free: "App.desktop", "App.1.desktop", "App.2.desktop".
        for (int n = 1; access(file.c_str(), F_OK) == 0; ++n)
            file = folder + "/" + name + "." + std::to_string(n) + kLoginItemExtension;
        std::string text = "[Desktop Entry]\nType=Application\nName=" + SanitizeUTF8(name) +
                           "\nExec=" + QuoteDesktopExec(path) + "\n";
        if (HasControlCharacters(path) || !WriteFileAtomically(file, text, 0600))
            return fail(errno);
        result = found ? 4 : 2;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Processor load

bool CProcessServicesImp::GetCPUActivity(float& total, std::vector<float>& perProcessor, float& process) const
{
    // The first call has nothing to compare with: it stores its sample and returns false, leaving
    // total and process unset. Later calls report the load since the call before. total is the sum
    // over the processors, so four busy ones give up to 4.0.
    perProcessor.clear();
    CPUSample sample;
    rusage usage;
    if (!ReadProcessorTicks(sample.ticks) || getrusage(RUSAGE_SELF, &usage) != 0)
        return false;
    // Adds user and system time of the whole process: 2.3 s and 1.2 s make 3500000 microseconds.
    sample.processMicroseconds =
        (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec +
        usage.ru_stime.tv_usec;
    sample.wallMicroseconds = MonotonicMicroseconds();
    sample.valid = true;

    // Held across both the comparison and the replacement, so callers on several threads do not
    // see a half-written sample.
    std::lock_guard<std::mutex> lock(mCPUMutex);
    bool result = false;
    const CPUSample& previous = mPreviousSample;
    // If the number of processors listed has changed, the values no longer line up. The call then
    // returns false and its sample becomes the new base.
    if (previous.valid && previous.ticks.size() == sample.ticks.size()) {
        total = 0;
        for (size_t i = 0; i + 3 < sample.ticks.size(); i += 4) {
            unsigned long long user = sample.ticks[i] - previous.ticks[i];
            unsigned long long system = sample.ticks[i + 1] - previous.ticks[i + 1];
            unsigned long long idle = sample.ticks[i + 2] - previous.ticks[i + 2];
            unsigned long long nice = sample.ticks[i + 3] - previous.ticks[i + 3];
            unsigned long long all = user + system + idle + nice;
            // With 30 user, 10 system and 60 idle ticks the load is 40 / 100 = 0.4. Two samples
            // within the same tick give all == 0, which must not be divided by.
            float load = all == 0 ? 0.0f : static_cast<float>(user + system + nice) / static_cast<float>(all);
            perProcessor.push_back(load);
            total += load;
        }
        long long wall = sample.wallMicroseconds - previous.wallMicroseconds;
        // 500000 microseconds of work in one second give 0.5; a process with two busy threads
        // comes near 2.0.
        process = wall > 0 ? static_cast<float>(sample.processMicroseconds - previous.processMicroseconds) /
                                 static_cast<float>(wall)
                           : 0.0f;
        result = true;
    }
    // Must come last, as previous refers to this member and the move overwrites it. It runs even
    // without a comparison, so that the next call has a base.
    mPreviousSample = std::move(sample);
    return result;
}
