#pragma once
// Running command-line tools, and copying or moving files and folders with
// them, as the user or with administrator rights. Administrator rights come
// from pkexec, which runs only the privileged helper (steward-helper) and
// its named operations, never another tool. Every call is synchronous; the
// privileged form is for the main thread only.

#include <optional>
#include <string>
#include <vector>

// Statuses besides the tool's own exit status.
inline constexpr int kSubprocessDone = 0;
inline constexpr int kSubprocessToolMissing = -43;        // nothing at the tool path
inline constexpr int kSubprocessNotStarted = -1;          // the tool (or pkexec) could not be started
inline constexpr int kSubprocessAbnormalEnd = -2;         // it ended by a signal
inline constexpr int kSubprocessNoAuthorization = -3;     // pkexec or the helper is missing
inline constexpr int kSubprocessNotPrivilegedTool = -4;   // a privileged run of anything but the helper

// What a privileged run goes through: pkexec and the helper it runs.
struct PrivilegedTools {
    std::string pkexec;
    std::string helper;
};

// The authorization reference: empty until a privileged run finds pkexec
// and the helper, then kept for the later runs; emptied after a privileged
// run that failed, so the next one checks again.
using AuthorizationReference = std::optional<PrivilegedTools>;

// Where privileged runs look for pkexec and the helper: /usr/bin/pkexec and
// the helper beside this program unless set (tests); setting them empties
// the reference kept for copies and moves.
PrivilegedTools PrivilegedToolPaths();
void SetPrivilegedToolPaths(const PrivilegedTools& tools);

// Runs tool with arguments and returns its standard output, or none. With an
// authorization reference and a non-empty rights list (the tool paths the
// rights are for) the run is privileged: tool must be the helper and in the
// rights list, and pkexec runs it. status (when given) receives 0, the
// tool's (or pkexec's) non-zero exit status or one of the statuses above;
// error (when given) says in words what failed and, for a privileged run,
// what the user can do.
std::optional<std::string> ExecuteSubprocess(const std::string& tool, const std::vector<std::string>& arguments,
                                             AuthorizationReference* authorization,
                                             const std::vector<std::string>& rights, int* status,
                                             std::string* error = nullptr);

// Copies (copy true) or moves the item at source to destination, the full
// path it will have; true on success. Refused without running anything when
// no item is at source, when an item is at destination and replace is off,
// or when destination's folder does not exist. With administrator on, the
// helper does it as root (one pkexec run). A failure leaves source and
// destination as they were and says why in error.
bool CopyOrMoveFSItem(bool copy, const std::string& source, const std::string& destination, bool replace,
                      bool administrator, std::string* error = nullptr);
bool CopyFSItem(const std::string& source, const std::string& destination, bool replace, bool administrator,
                std::string* error = nullptr);
bool MoveFSItem(const std::string& source, const std::string& destination, bool replace, bool administrator,
                std::string* error = nullptr);
