#pragma once
// Reading back what a test's processes wrote and waiting for them, and
// launchers that end on cue, for the process-level tests.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/processstart.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/scoped_env.h"

extern char** environ;

// The whole file; empty when it cannot be read.
inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file under folder (by its path in it) with its contents.
inline std::map<std::string, std::string> FolderFiles(const std::string& folder)
{
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            contents[std::filesystem::relative(entry.path(), folder).string()] = ReadText(entry.path().string());
    return contents;
}

// Whether the process waits for a lock of a file (flock), as the system's
// table of locks shows.
inline bool WaitsOnAFlock(pid_t pid)
{
    std::istringstream table(ReadText("/proc/locks"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, access, holder;
        if (fields >> number >> arrow >> kind >> advisory >> access >> holder && arrow == "->" && kind == "FLOCK" &&
            holder == std::to_string(pid))
            return true;
    }
    return false;
}

// How often what stands in text (a log's lines, a program's output).
inline int CountOf(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// A process as /proc lists it.
struct ListedProcess {
    int pid = 0;
    int parent = 0;
    std::string name;  // as the system keeps it: its first 15 bytes
};

// The processes that run now, zombies left out; one that ends while they
// are listed is skipped.
inline std::vector<ListedProcess> RunningProcesses()
{
    std::vector<ListedProcess> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string pid = entry->path().filename();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = ReadText(entry->path() / "stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open || close + 4 >= stat.size())
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        ListedProcess process;
        if (!(rest >> state >> process.parent) || state == 'Z')
            continue;
        process.pid = std::atoi(pid.c_str());
        process.name = stat.substr(open + 1, close - open - 1);
        found.push_back(process);
    }
    return found;
}

// Whether process pid runs program (a name without folder): its program
// file, its first argument or its name as the system keeps it (the first
// 15 bytes) says so.
inline bool ProcessRunsProgram(int pid, const std::string& program)
{
    if (pid <= 0 || program.empty())
        return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    std::string exe = std::filesystem::read_symlink(proc + "/exe", error).filename().string();
    if (const size_t deleted = exe.rfind(" (deleted)"); deleted != std::string::npos && deleted + 10 == exe.size())
        exe.resize(deleted);
    if (!error && exe == program)
        return true;
    const std::string commandLine = ReadText(proc + "/cmdline");
    const std::string first = commandLine.substr(0, commandLine.find('\0'));
    if (!first.empty() && std::filesystem::path(first).filename() == program)
        return true;
    std::string name = ReadText(proc + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return !name.empty() && name == program.substr(0, 15);
}

// Seconds since 1970 of the file's last change; -1 when it is not there.
inline double FileWrittenAt(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return -1;
    return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

// Kills (SIGKILL) the process a record names only while it is still the
// recorded one: it runs program and, with startTicks, started at those
// ticks, else, with recordWritten (seconds since 1970 of the record's last
// write; -1 when unknown), started by then. A process number is used again
// soon once its process has ended, by any program of any test. True when
// it was killed.
inline bool KillRecordedProcess(int pid, const std::string& program, double recordWritten,
                                unsigned long long startTicks = 0)
{
    if (pid <= 0 || pid == getpid() || !ProcessRunsProgram(pid, program))
        return false;
    if (startTicks != 0 ? ProcessStartTicks(pid) != startTicks
                        : recordWritten >= 0 && !ProcessStartedBy(pid, recordWritten + 1))
        return false;
    return kill(pid, SIGKILL) == 0;
}

// Kills the processes of program whose numbers a file lists (one each
// start appends), those that still run as recorded.
inline void KillProcessesListedIn(const std::string& path, const std::string& program)
{
    std::istringstream listed(ReadText(path));
    std::vector<int> pids;
    for (int pid = 0; listed >> pid;)
        pids.push_back(pid);
    const double written = FileWrittenAt(path);
    for (int pid : pids)
        KillRecordedProcess(pid, program, written);
}

// The indexer process an index's Config names; 0 when none is.
inline int RecordedIndexerPID(const std::string& indexPath)
{
    const std::string config = ReadText(indexPath + "/Config");
    const size_t at = config.find("<IndexerPID>");
    return at == std::string::npos ? 0 : std::atoi(config.c_str() + at + 12);
}

// Kills the indexer (culler) an index's Config names, if it still runs: one
// left by a test's starter or launch. True when it was killed.
inline bool KillIndexerOf(const std::string& indexPath)
{
    // Its time once read: a culler that wrote it meanwhile started before it.
    const int pid = RecordedIndexerPID(indexPath);
    return KillRecordedProcess(pid, "culler", FileWrittenAt(indexPath + "/Config"));
}

// Polls condition every 20 ms for at most seconds.
template <class Condition>
bool WaitFor(Condition condition, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Stops pid with SIGSTOP and waits until every thread of it has stopped:
// kill() returns before the threads do, and a thread that runs on may still
// answer a request sent after it.
inline bool StopProcess(pid_t pid, double seconds = 30)
{
    if (kill(pid, SIGSTOP) != 0)
        return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    return WaitFor(
        [&] {
            std::error_code error;
            for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
                const std::string stat = ReadText(task.path() / "stat");
                const size_t name = stat.rfind(')');
                if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'T')
                    return false;
            }
            return !error;
        },
        seconds);
}

// A started child process: reaped once it has ended, killed when asked.
class ChildProcess {
public:
    // Follows pid, just started.
    void Adopt(pid_t pid)
    {
        mPid = pid;
        mExited = false;
    }
    // True once the process has ended (and was reaped).
    bool Reap()
    {
        if (mExited || mPid <= 0)
            return true;
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mExited = true;
            mStatus = status;
        }
        return mExited;
    }
    bool WaitForExit(double seconds) { return WaitFor([&] { return Reap(); }, seconds); }
    void Signal(int signal)
    {
        if (mPid > 0 && !mExited)
            kill(mPid, signal);
    }
    void Kill()
    {
        if (mPid > 0 && !Reap()) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
            mExited = true;
        }
    }
    int Pid() const { return mPid; }
    // The wait status; 0 until the process has been reaped.
    int ExitStatus() const { return mStatus; }

private:
    int mPid = -1;
    bool mExited = false;
    int mStatus = 0;
};

// For its lifetime the test process takes in the orphans of its descendants,
// as a service manager or a container's first process does: a process whose
// parent ends is handed to it, not to init, and it can reap it.
class ScopedSubreaper {
public:
    ScopedSubreaper() : mSet(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    ~ScopedSubreaper()
    {
        if (mSet)
            prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    ScopedSubreaper(const ScopedSubreaper&) = delete;
    ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
    bool Set() const { return mSet; }

private:
    bool mSet;
};

// Writes at path a script that runs program (with the script's arguments)
// only once the script has been handed to this process (a ScopedSubreaper),
// its launcher gone: the program finds another parent than its launcher from
// its very first look. Handed to init (the test gone), it ends.
inline void WriteOrphanStarter(const std::string& path, const std::string& program)
{
    WriteBytes(path, "#!/bin/sh\n"
                     "while read -r pid name state parent rest < /proc/$$/stat && [ \"$parent\" != " +
                         std::to_string(getpid()) + " ]; do\n"
                         "  [ \"$parent\" = 1 ] && exit 1\n"
                         "  sleep 0.01\n"
                         "done\n"
                         "exec '" + program + "' \"$@\"\n");
    chmod(path.c_str(), 0700);
}

// The names of the files renamed into a folder (as launch files are put in
// place) from its making on.
class RenamedIntoFolder {
public:
    explicit RenamedIntoFolder(const std::string& folder) : mFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (mFd >= 0 && inotify_add_watch(mFd, folder.c_str(), IN_MOVED_TO) < 0) {
            close(mFd);
            mFd = -1;
        }
    }
    ~RenamedIntoFolder()
    {
        if (mFd >= 0)
            close(mFd);
    }
    RenamedIntoFolder(const RenamedIntoFolder&) = delete;
    RenamedIntoFolder& operator=(const RenamedIntoFolder&) = delete;

    bool Watching() const { return mFd >= 0; }
    // Whether a file of that name has been renamed into the folder.
    bool Seen(const std::string& name)
    {
        alignas(inotify_event) char buffer[4096];
        ssize_t length = 0;
        while (mFd >= 0 && (length = read(mFd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    mSeen.push_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return std::find(mSeen.begin(), mSeen.end(), name) != mSeen.end();
    }

private:
    int mFd;
    std::vector<std::string> mSeen;
};

// A program held before it starts: a script that runs it (with the script's
// arguments) once the gate file exists, in its own process, so that its
// parent stays the script's launcher. One still held when this ends is
// killed.
class HeldProgram {
public:
    HeldProgram(const std::string& path, const std::string& program)
        : mScript(path), mGate(path + ".go"), mPidFile(path + ".pid")
    {
        WriteBytes(mScript, "#!/bin/sh\n"
                            "echo $$ > '" + mPidFile + "'\n"
                            "while [ ! -e '" + mGate + "' ]; do sleep 0.01; done\n"
                            "exec '" + program + "' \"$@\"\n");
        chmod(mScript.c_str(), 0700);
    }
    ~HeldProgram()
    {
        if (mOpened)
            return;
        const int pid = std::atoi(ReadText(mPidFile).c_str());
        KillRecordedProcess(pid, Name(), FileWrittenAt(mPidFile));
    }
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    const std::string& Script() const { return mScript; }
    // Its name as the system lists it while it waits.
    std::string Name() const { return std::filesystem::path(mScript).filename().string().substr(0, 15); }
    void Open()
    {
        WriteBytes(mGate, "");
        mOpened = true;
    }

private:
    std::string mScript;
    std::string mGate;
    std::string mPidFile;
    bool mOpened = false;
};

// A launcher that ends on cue: a shell that, once told to go, starts program
// with the arguments in the background, reports its process ID, then ends at
// once or stays until it is killed.
class ShellLauncher {
public:
    ShellLauncher(const std::string& program, bool stays, const std::vector<std::string>& arguments = {})
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]), close(in[1]);
            return;
        }
        const std::string script = std::string("read go; \"$0\" \"$@\" </dev/null >/dev/null 2>&1 & echo $!; ") +
                                   (stays ? "exec sleep 600" : "exit 0");
        std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                                const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawn(&mPid, "/bin/sh", &actions, nullptr, argv.data(), environ) != 0)
            mPid = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        mGo = in[1];
        mReport = out[0];
    }
    ~ShellLauncher()
    {
        Kill();
        if (mGo >= 0)
            close(mGo);
        if (mReport >= 0)
            close(mReport);
    }
    ShellLauncher(const ShellLauncher&) = delete;
    ShellLauncher& operator=(const ShellLauncher&) = delete;

    pid_t Pid() const { return mPid; }
    // Lets it start the program; the program's process ID, 0 on failure.
    pid_t Go()
    {
        if (mPid <= 0 || write(mGo, "\n", 1) != 1)
            return 0;
        std::string line;
        char byte = 0;
        while (read(mReport, &byte, 1) == 1 && byte != '\n')
            line += byte;
        return static_cast<pid_t>(std::atoi(line.c_str()));
    }
    // Waits for its end.
    void Wait()
    {
        if (mPid > 0)
            waitpid(mPid, nullptr, 0);
        mPid = 0;
    }
    void Kill()
    {
        if (mPid > 0)
            kill(mPid, SIGKILL);
        Wait();
    }

private:
    pid_t mPid = 0;
    int mGo = -1;
    int mReport = -1;
};

// A scratch home for the processes of one test: HOME, XDG_* and
// XDG_RUNTIME_DIR point into it until it goes.
class ScratchHome {
public:
    ScratchHome()
        : mRuntime("XDG_RUNTIME_DIR", (mRoot / "run").c_str()),
          mHome("HOME", (mRoot / "home").c_str()),
          mData("XDG_DATA_HOME", (mRoot / "home/data").c_str()),
          mConfig("XDG_CONFIG_HOME", (mRoot / "home/config").c_str()),
          mState("XDG_STATE_HOME", (mRoot / "home/state").c_str())
    {
        mkdir((mRoot / "run").c_str(), 0700);
        mkdir((mRoot / "home").c_str(), 0700);
    }
    const ScratchFolder& Root() const { return mRoot; }

protected:
    ScratchFolder mRoot;

private:
    ScopedEnv mRuntime;
    ScopedEnv mHome;
    ScopedEnv mData;
    ScopedEnv mConfig;
    ScopedEnv mState;
};
