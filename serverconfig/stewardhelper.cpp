/*
 * Carries out a fixed set of root operations: copying or moving an item, and installing, removing,
 * starting or stopping the starter's system unit. StewardHelperMain hands copy and move to
 * CopyOrMoveRequest; a unit request must first pass tests of rights, operation, label, program,
 * user and the existing unit's owner. These tests have to stay ahead of the calls that change the
 * unit. The exit code tells a refusal from a failed attempt, and error carries the words for it.
 */
#include "serverconfig/stewardhelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>

#include "foundation/platform/filespec.h"
#include "foundation/platform/posix/processservicesimp.h"
#include "serverconfig/fileoperation.h"
#include "serverconfig/startercontrol.h"

namespace {

struct Request {
    std::string operation;
    std::string label;
    std::string program;
    std::string user;
    std::string unitFolder;
};

std::string RealPath(const std::string& path)
{
    // Resolves links and dots; a path that does not exist gives an empty string, which callers
    // must treat as no match.
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The user who asked: pkexec's caller, else the real user.
bool InvokingUser(std::string& name, std::string& error)
{
    // Under pkexec the real user is already root, so the caller's ID has to come from this
    // variable.
    const char* pkexecUid = getenv("PKEXEC_UID");
    uid_t uid = getuid();
    if (pkexecUid) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(pkexecUid, &end, 10);
        // An empty value, trailing characters and numbers beyond the range are refused. Without
        // the range test, 4294967296 would be cut to 0 where unsigned long has 64 bits, and that
        // is root.
        if (!*pkexecUid || *end || value > UINT_MAX) {
            error = "PKEXEC_UID is not a user ID";
            return false;
        }
        uid = static_cast<uid_t>(value);
    }
    name = LoginNameOf(uid);
    if (name.empty())
        error = "the user " + std::to_string(uid) + " has no login name";
    return !name.empty();
}

// The starter beside this helper.
std::string OwnStarter()
{
    const std::string self = RealPath("/proc/self/exe");
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : RealPath(self.substr(0, slash) + "/warden");
}

bool Exists(const std::string& path)
{
    // lstat does not follow links, so a dangling link at the path also counts as existing.
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

int Refuse(std::string& error, const std::string& why)
{
    error = why;
    return kHelperRefused;
}

// A full path without empty, "." or ".." components (a trailing slash
// aside), other than "/" itself.
bool IsPlainFullPath(const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.find("//") != std::string::npos)
        return false;
    // "/a/b/" yields "a" and "b" and passes; "/" yields no component, so named stays false and it
    // is refused.
    std::istringstream components(path.substr(1));
    std::string component;
    bool named = false;
    while (std::getline(components, component, '/')) {
        if (component == "." || component == "..")
            return false;
        named = named || !component.empty();
    }
    return named;
}

int CopyOrMoveRequest(const std::vector<std::string>& arguments, std::string& error)
{
    const bool copy = arguments[0] == "copy";
    size_t next = 1;
    bool replace = false;
    if (next < arguments.size() && arguments[next] == "--replace") {
        replace = true;
        ++next;
    }
    // The subtraction cannot wrap, as next moves only past arguments that are there. For copy
    // --replace A B it is 4 - 2 = 2.
    if (arguments.size() - next != 2)
        return Refuse(error, "usage: steward-helper copy|move [--replace] SOURCE DESTINATION");
    const std::string& source = arguments[next];
    const std::string& destination = arguments[next + 1];
    if (!IsPlainFullPath(source) || !IsPlainFullPath(destination))
        return Refuse(error, "the paths must be full paths without \".\" or \"..\"");
    if (geteuid() != 0)
        return Refuse(error, "the helper must run as root (through pkexec)");
    if (!CheckCopyOrMove(source, destination, replace, error))
        return kHelperRefused;
    const FileOperationResult result = CopyOrMoveItem(copy, source, destination, replace);
    error = result.error;
    return result.done ? kHelperDone : kHelperFailed;
}

}  // namespace

int StewardHelperMain(const std::vector<std::string>& arguments, std::string& error)
{
    if (!arguments.empty() && (arguments[0] == "copy" || arguments[0] == "move"))
        return CopyOrMoveRequest(arguments, error);
    Request request;
    size_t next = 0;
    if (next < arguments.size() && arguments[next] == "--unit-folder") {
        // Another unit folder would let a pkexec caller choose where root writes, so the option is
        // refused whenever PKEXEC_UID is set, and to real users other than root.
        if (getenv("PKEXEC_UID") || getuid() != 0)
            return Refuse(error, "--unit-folder is only for root running the helper directly");
        if (next + 1 >= arguments.size() || arguments[next + 1].empty() || arguments[next + 1][0] != '/')
            return Refuse(error, "--unit-folder needs a full path");
        request.unitFolder = arguments[next + 1];
        next += 2;
    }
    if (arguments.size() - next != 4)
        return Refuse(error, "usage: steward-helper install|remove|start|stop LABEL PROGRAM USER");
    request.operation = arguments[next];
    request.label = arguments[next + 1];
    request.program = arguments[next + 2];
    request.user = arguments[next + 3];

    if (geteuid() != 0)
        return Refuse(error, "the helper must run as root (through pkexec)");
    if (request.operation != "install" && request.operation != "remove" && request.operation != "start" &&
        request.operation != "stop")
        return Refuse(error, "unknown operation: " + request.operation);
    if (request.label != kStarterLabel)
        return Refuse(error, "only the starter's label is handled");
    const std::string starter = OwnStarter();
    // The text itself must equal the resolved path, not merely lead to it, because request.program
    // is what is passed on for the unit. A link to the starter is therefore refused.
    if (starter.empty() || request.program.empty() || request.program[0] != '/' ||
        RealPath(request.program) != starter || request.program != starter)
        return Refuse(error, "only the starter beside the helper is handled: " + starter);
    std::string invoking;
    if (!InvokingUser(invoking, error))
        return kHelperRefused;
    // The name on the command line gives no rights by itself; it has to match the user found by
    // InvokingUser.
    if (request.user != invoking)
        return Refuse(error, "a unit is only handled for the user who asked");

    CProcessServicesImp services(request.unitFolder.empty() ? StewardPaths().systemUnitFolder : request.unitFolder);
    const std::string unitFile = services.UnitFolder(true) + "/" + request.label + ".service";
    // Remembered for install, where it decides whether an existing unit may be replaced. A missing
    // unit passes the owner test, so a first install can go on.
    const bool unitChecked = Exists(unitFile);
    if (unitChecked && UnitFileUser(unitFile) != request.user)
        return Refuse(error, "the unit belongs to another user");
    const CFileSpec program(request.program, false);

    if (request.operation == "install") {
        // Where no unit was, one written meanwhile (another user's request)
        // is not written over.
        if (!services.InstallSystemStartupProcessFor(program, request.label, request.user, unitChecked)) {
            if (!unitChecked && Exists(unitFile))
                return Refuse(error, "another request wrote the unit " + unitFile + " meanwhile: it is left as it is");
            error = "cannot write the unit " + unitFile;
            return kHelperFailed;
        }
        return kHelperDone;
    }
    if (request.operation == "remove") {
        // Success is judged by whether the file is gone afterwards, so removing a unit that was
        // not there also succeeds.
        services.UninstallStartupProcess(program, request.label, true);
        if (Exists(unitFile)) {
            error = "cannot remove the unit " + unitFile;
            return kHelperFailed;
        }
        return kHelperDone;
    }
    // Only systemctl's location and the systemd test are needed from these paths. Install and
    // remove have returned by now, so they work without a running systemd.
    const StewardPaths paths = StewardPaths::BesideProgram(starter.substr(0, starter.rfind('/')));
    if (!paths.SystemdRuns()) {
        error = "systemd is not running";
        return kHelperNoSystemd;
    }
    if (!Exists(unitFile))
        return Refuse(error, "no unit " + unitFile);
    // systemd keeps unit files in memory, so a unit just written or changed is read again before
    // it is started. The outcome reported is that of the start itself.
    if (request.operation == "start")
        RunTool(paths.systemctl, {"daemon-reload"});
    const ToolResult result = RunTool(paths.systemctl, {request.operation, request.label + ".service"});
    if (!result.started || result.exitStatus != 0) {
        error = "systemctl " + request.operation + " failed";
        return kHelperFailed;
    }
    return kHelperDone;
}
