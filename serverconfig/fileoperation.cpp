/*
 * Copies or moves one item by running cp, mv and rm as separate programs, and undoes its earlier
 * steps when a later one fails. CopyOrMoveItem() first lets CheckCopyOrMove() refuse, then runs
 * its steps through RunStep(), which gathers their errors in one shared FileOperationResult. A
 * free destination takes a single step. Replacing takes four: transfer to a staging name, old item
 * aside, staging item into place, old item removed.
 */
#include "serverconfig/fileoperation.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "serverconfig/startercontrol.h"

namespace {

// lstat does not follow links, so a link whose target is gone still counts as an item and its name
// as taken.
bool ItemExists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

bool IsFolder(const std::string& path)
{
    struct stat info {};
    // stat follows links: a link to a folder counts as a folder, both as the destination's parent
    // and for the choice of -R.
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string WithoutTrailingSlashes(std::string path)
{
    // Stopping at one character keeps the root: "//" becomes "/", while "/a/b//" becomes "/a/b".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The path without its last component ("." for a bare name).
std::string FolderOf(const std::string& path)
{
    const std::string trimmed = WithoutTrailingSlashes(path);
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// A name beside path that nothing holds yet.
std::string FreshNameBeside(const std::string& path, const char* role)
{
    const std::string trimmed = WithoutTrailingSlashes(path);
    const size_t slash = trimmed.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : trimmed.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    for (unsigned attempt = 0;; ++attempt) {
        // For "/srv/data/" and the role "new" the first candidate is "/srv/.data.wimbrel-new-0".
        // It lies in the destination's own folder, so the later swap is a rename within that
        // folder.
        const std::string candidate = folder + "." + name + ".wimbrel-" + role + "-" + std::to_string(attempt);
        if (!ItemExists(candidate))
            return candidate;
    }
}

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Blank text ends here, so the line below can count on a last non-blank: "  a b\n" gives 4 - 2
    // + 1 = 3 characters.
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Runs one tool; false with the reason added to the result's error.
bool RunStep(const std::string& tool, const std::vector<std::string>& arguments, FileOperationResult& result)
{
    const ToolResult run = RunTool(tool, arguments);
    result.toolStarted = result.toolStarted || run.started;
    std::string failure;
    // Output on standard output counts as a failure even when the exit status is 0.
    if (!run.started)
        failure = "cannot run " + tool;
    else if (run.exitStatus != 0)
        failure = Trimmed(run.errors).empty() ? tool + " failed (exit status " + std::to_string(run.exitStatus) + ")"
                                              : Trimmed(run.errors);
    else if (!run.output.empty())
        failure = tool + " said: " + Trimmed(run.output);
    if (failure.empty())
        return true;
    result.error += (result.error.empty() ? "" : "\n") + failure;
    return false;
}

}  // namespace

bool CheckCopyOrMove(const std::string& source, const std::string& destination, bool replace, std::string& error)
{
    if (source.empty() || !ItemExists(source))
        error = "there is no item at " + source;
    else if (destination.empty())
        error = "no destination was given";
    else if (ItemExists(destination) && !replace)
        error = "an item is already at " + destination;
    else if (!IsFolder(FolderOf(destination)))
        error = "the folder " + FolderOf(destination) + " does not exist";
    else
        return true;
    return false;
}

FileOperationResult CopyOrMoveItem(bool copy, const std::string& source, const std::string& destination, bool replace,
                                   const FileTools& tools)
{
    FileOperationResult result;
    if (!CheckCopyOrMove(source, destination, replace, result.error))
        return result;
    const std::string& tool = copy ? tools.cp : tools.mv;
    const bool recursive = copy && IsFolder(source);
    const auto transfer = [&](const std::string& target, bool noClobber) {
        std::vector<std::string> arguments;
        if (noClobber)
            arguments.push_back("-n");
        if (recursive)
            arguments.push_back("-R");
        arguments.insert(arguments.end(), {"-T", "--", source, target});
        return arguments;
    };
    if (!ItemExists(destination)) {
        result.done = RunStep(tool, transfer(destination, !replace), result);
        return result;
    }

    // Replacing: the new item goes beside the old one first.
    const std::string staging = FreshNameBeside(destination, "new");
    const auto undoStaging = [&] {
        if (!ItemExists(staging))
            return;
        // A copy is deleted, since its source is still there; a moved item goes back to source.
        const bool undone = copy ? RunStep(tools.rm, {"-R", "-f", "--", staging}, result)
                                 : RunStep(tools.mv, {"-n", "-T", "--", staging, source}, result);
        if (!undone)
            result.error += "\n" + std::string(copy ? "The unfinished copy is left at " : "The item moved is at ") +
                            staging;
    };
    if (!RunStep(tool, transfer(staging, true), result)) {
        undoStaging();
        return result;
    }
    const std::string aside = FreshNameBeside(destination, "old");
    if (!RunStep(tools.mv, {"-n", "-T", "--", destination, aside}, result)) {
        undoStaging();
        return result;
    }
    if (!RunStep(tools.mv, {"-n", "-T", "--", staging, destination}, result)) {
        // The old item returns to its place first; only then is the staging item undone.
        if (!RunStep(tools.mv, {"-n", "-T", "--", aside, destination}, result))
            result.error += "\nThe item replaced is at " + aside;
        undoStaging();
        return result;
    }
    // Set before the clean-up: the new item is in place, so a failed removal still reports done,
    // with the error telling where the old item is.
    result.done = true;
    if (!RunStep(tools.rm, {"-R", "-f", "--", aside}, result))
        result.error += "\nThe item replaced is left at " + aside;
    return result;
}
