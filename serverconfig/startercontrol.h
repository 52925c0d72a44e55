#pragma once
// What the server configuration program needs of the system besides its
// window: where its programs are, the starter and indexer processes of this
// user, running a program and reading what it printed, the privileged
// helper's command line, and the one-shot file that carries a password to
// the starter.

#include <string>
#include <vector>

// The starter's start-up registration (its systemd unit is "<label>.service").
inline constexpr const char* kStarterLabel = "com.velmor.wimbrel.serverstarter";
// Exact process names (as /proc/<pid>/comm gives them).
inline constexpr const char* kStarterProcessName = "warden";
inline constexpr const char* kIndexerProcessName = "culler";
// pkexec's exit status when the user dismissed the password dialog.
inline constexpr int kAuthorizationCancelled = 126;

// The programs and folders the window uses; tests point them elsewhere.
struct StewardPaths {
    std::string starter;  // the starter program, run as the user
    std::string helper;   // the privileged helper, run through pkexec
    std::string pkexec = "/usr/bin/pkexec";
    std::string systemctl = "/usr/bin/systemctl";
    std::string systemUnitFolder = "/etc/systemd/system";
    std::string systemdRunning = "/run/systemd/system";  // exists while systemd runs

    // The starter and the helper beside the given program folder.
    static StewardPaths BesideProgram(const std::string& folder);
    std::string SystemUnitFile() const { return systemUnitFolder + "/" + kStarterLabel + ".service"; }
    bool SystemdRuns() const;
};

// Process identifiers of this user's processes named exactly name, zombies
// left out, in increasing order.
std::vector<int> FindOwnProcesses(const std::string& name);

struct ToolResult {
    bool started = false;  // false: the program could not be started
    int exitStatus = -1;   // the exit code; -1 when it did not exit normally
    std::string output;    // its standard output
    std::string errors;    // its standard error
};

// Runs program with the arguments, its standard input empty and its
// standard output and error read to the end, and waits for it.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& arguments);

// Waits for those of the children (processes this one started) that have
// ended, so none is left a zombie, and drops them from the list; never
// blocks.
void ReapEndedChildren(std::vector<int>& children);

// The User= of a systemd unit file; empty when it has none or cannot be read.
std::string UnitFileUser(const std::string& file);

// Why a privileged step run through pkexec failed, in words, and what the
// user can do: from pkexec's exit status and its own message.
struct PrivilegedFailure {
    std::string reason;
    std::string remedy;
};
PrivilegedFailure DescribePkexecFailure(bool pkexecStarted, int exitStatus, const std::string& message);

// The login name of a user (of the current user) from the password database;
// empty when there is none.
std::string LoginNameOf(unsigned uid);
std::string CurrentLoginName();

// The arguments of the starter run that applies the settings: start mode
// (0 manual, 1 at login, 2 system service), fixedPort (empty: automatic),
// the administrator (empty login: none) whose password is in passwordFile.
std::vector<std::string> StarterApplyArguments(int mode, const std::string& fixedPort, const std::string& login,
                                               const std::string& passwordFile);

// A file holding one secret for one program run: created new (never over an
// existing file or through a link), mode 0600, in the private runtime folder;
// removed when the object goes.
class OneShotSecretFile {
public:
    OneShotSecretFile() = default;
    ~OneShotSecretFile();
    OneShotSecretFile(const OneShotSecretFile&) = delete;
    OneShotSecretFile& operator=(const OneShotSecretFile&) = delete;

    // False with a reason (never the secret) when the file cannot be made.
    bool Create(const std::string& secret, std::string& reason);
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};
