/*
 * Runs external programs and copies or moves files, directly or through pkexec and a helper
 * program. ExecuteSubprocess chooses between the plain and the privileged run; CopyOrMoveFSItem
 * checks the request first and then either does the work in this process or passes it to the
 * helper. Results come back as the program's output, or nullopt with a status and a text for the
 * user. Privileged copies and moves share one reference, which is filled on first use and dropped
 * when a run fails.
 */
#include "app/shell/subprocess.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "serverconfig/fileoperation.h"
#include "serverconfig/startercontrol.h"

namespace {

constexpr const char* kDefaultPkexec = "/usr/bin/pkexec";
constexpr const char* kHelperName = "steward-helper";

// Set only through SetPrivilegedToolPaths; while empty, the default paths apply.
std::optional<PrivilegedTools> sToolPaths;
// Privileged copies and moves share one reference (main thread only).
AuthorizationReference sAuthRef;

bool ItemExists(const std::string& path)
{
    // lstat does not follow links, so a symbolic link counts as present even when its target is
    // gone.
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

std::string ProgramFolder()
{
    // Resolves the running program's own link, so the folder does not depend on the working
    // directory or on how it was started: /opt/w/bin/seeker gives /opt/w/bin. Empty when the link
    // cannot be read.
    char self[PATH_MAX];
    if (!realpath("/proc/self/exe", self))
        return std::string();
    const std::string path = self;
    return path.substr(0, path.rfind('/'));
}

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    // For "  ab\n" first is 2 and the last kept character is at 3, so the length is 3 - 2 + 1 = 2.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void Store(int* status, int value)
{
    // Callers may pass null when they do not want the status; Say treats the error text alike.
    if (status)
        *status = value;
}

void Say(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

std::string PrivilegedFailureText(bool started, int exitStatus, const std::string& said)
{
    const PrivilegedFailure failure = DescribePkexecFailure(started, exitStatus, said);
    std::string text = failure.reason + " " + failure.remedy;
    if (!Trimmed(said).empty())
        text += "\n\n" + Trimmed(said);
    return text;
}

std::optional<std::string> RunPrivileged(const std::string& tool, const std::vector<std::string>& arguments,
                                         AuthorizationReference& authorization,
                                         const std::vector<std::string>& rights, int* status, std::string* error)
{
    // Only an empty reference looks for the tools. A filled one keeps the paths found earlier, so
    // later calls skip both checks.
    if (!authorization) {
        const PrivilegedTools tools = PrivilegedToolPaths();
        if (access(tools.pkexec.c_str(), X_OK) != 0) {
            Store(status, kSubprocessNoAuthorization);
            Say(error, PrivilegedFailureText(false, -1, std::string()));
            return std::nullopt;
        }
        if (!ItemExists(tools.helper)) {
            Store(status, kSubprocessNoAuthorization);
            Say(error, "The privileged helper " + tools.helper +
                           " is missing. Reinstall Wimbrel, or ask an administrator to make this change.");
            return std::nullopt;
        }
        authorization = tools;
    }
    // The tool must be the very helper path in the reference and also be listed in rights. A
    // refusal here leaves the reference filled.
    if (tool != authorization->helper || std::find(rights.begin(), rights.end(), tool) == rights.end()) {
        Store(status, kSubprocessNotPrivilegedTool);
        Say(error, "Only the privileged helper runs with administrator rights, not " + tool + ".");
        return std::nullopt;
    }
    std::vector<std::string> all{authorization->helper};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const ToolResult run = RunTool(authorization->pkexec, all);
    if (run.started && run.exitStatus == 0) {
        Store(status, kSubprocessDone);
        return run.output;
    }
    // A run that never started and one with a negative exit status get their own codes; otherwise
    // the program's exit status is handed on, so an exit with 3 stores 3.
    Store(status, !run.started ? kSubprocessNotStarted : run.exitStatus < 0 ? kSubprocessAbnormalEnd : run.exitStatus);
    Say(error, PrivilegedFailureText(run.started, run.exitStatus, run.errors));
    // The next privileged call then looks for pkexec and the helper again instead of relying on
    // the kept paths.
    authorization.reset();
    return std::nullopt;
}

}  // namespace

PrivilegedTools PrivilegedToolPaths()
{
    if (sToolPaths)
        return *sToolPaths;
    return {kDefaultPkexec, ProgramFolder() + "/" + kHelperName};
}

void SetPrivilegedToolPaths(const PrivilegedTools& tools)
{
    sToolPaths = tools;
    // The shared reference may still hold the old paths, and RunPrivileged would go on using them.
    sAuthRef.reset();
}

std::optional<std::string> ExecuteSubprocess(const std::string& tool, const std::vector<std::string>& arguments,
                                             AuthorizationReference* authorization,
                                             const std::vector<std::string>& rights, int* status, std::string* error)
{
    if (!ItemExists(tool)) {
        Store(status, kSubprocessToolMissing);
        Say(error, "There is no program at " + tool + ".");
        return std::nullopt;
    }
    // Both a reference and a non-empty rights list are needed for the privileged way; with either
    // missing the tool runs with the caller's own rights.
    if (authorization && !rights.empty())
        return RunPrivileged(tool, arguments, *authorization, rights, status, error);

    const ToolResult run = RunTool(tool, arguments);
    if (!run.started) {
        Store(status, kSubprocessNotStarted);
        Say(error, "The program " + tool + " could not be started.");
        return std::nullopt;
    }
    if (run.exitStatus != 0) {
        Store(status, run.exitStatus < 0 ? kSubprocessAbnormalEnd : run.exitStatus);
        // The program's own error output is preferred; a general sentence stands in when it is
        // blank.
        Say(error, Trimmed(run.errors).empty() ? tool + " failed." : Trimmed(run.errors));
        return std::nullopt;
    }
    Store(status, kSubprocessDone);
    return run.output;
}

bool CopyOrMoveFSItem(bool copy, const std::string& source, const std::string& destination, bool replace,
                      bool administrator, std::string* error)
{
    std::string refused;
    // Checked before the two ways part, so a refused request never starts the helper or asks for a
    // password.
    if (!CheckCopyOrMove(source, destination, replace, refused)) {
        Say(error, "Cannot " + std::string(copy ? "copy" : "move") + ": " + refused + ".");
        return false;
    }
    if (!administrator) {
        const FileOperationResult result = CopyOrMoveItem(copy, source, destination, replace);
        Say(error, result.error);
        return result.done;
    }
    // The helper takes full paths only.
    std::error_code ignored;
    // Builds the helper's command line: the verb, then --replace if wanted, then source and
    // destination, as in "move --replace /a/x /b/x".
    std::vector<std::string> arguments{copy ? "copy" : "move"};
    if (replace)
        arguments.push_back("--replace");
    arguments.push_back(std::filesystem::absolute(source, ignored).string());
    arguments.push_back(std::filesystem::absolute(destination, ignored).string());
    // A filled reference is compared with the tool by its own helper path, so that path is taken
    // when there is one.
    const std::string helper = sAuthRef ? sAuthRef->helper : PrivilegedToolPaths().helper;
    int status = kSubprocessDone;
    const std::optional<std::string> output = ExecuteSubprocess(helper, arguments, &sAuthRef, {helper}, &status, error);
    if (output && !output->empty())
        Say(error, "The privileged helper said: " + Trimmed(*output));
    // Success needs silence as well as exit status 0: any output, even a lone line break, counts
    // as failure and is reported through error.
    return output && status == kSubprocessDone && output->empty();
}

bool CopyFSItem(const std::string& source, const std::string& destination, bool replace, bool administrator,
                std::string* error)
{
    return CopyOrMoveFSItem(true, source, destination, replace, administrator, error);
}

bool MoveFSItem(const std::string& source, const std::string& destination, bool replace, bool administrator,
                std::string* error)
{
    return CopyOrMoveFSItem(false, source, destination, replace, administrator, error);
}
