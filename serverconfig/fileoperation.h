#pragma once
// Copying or moving a file or folder with the system's cp, mv and rm, as the
// calling user or, inside the privileged helper, as root. Paths always follow
// "--", so none is read as an option. An item replaced is first copied or
// moved beside the destination under a fresh name, then swapped in; the old
// item is removed only once the new one is in place, so a failed copy or move
// leaves the destination as it was. Success is every tool's exit status 0.

#include <string>

// The tools run (tests point them elsewhere).
struct FileTools {
    std::string cp = "/bin/cp";
    std::string mv = "/bin/mv";
    std::string rm = "/bin/rm";
};

struct FileOperationResult {
    bool done = false;
    bool toolStarted = false;  // false: the checks refused it, no tool ran
    std::string error;         // why it failed, with the tools' own words
};

// Refuses, running nothing, when no item is at source, when an item is at
// destination and replacing is off, or when destination's folder is missing
// or not a folder; the reason goes to error.
bool CheckCopyOrMove(const std::string& source, const std::string& destination, bool replace, std::string& error);

// Copies (copy true) or moves source to destination, the full path the item
// will have, after CheckCopyOrMove.
FileOperationResult CopyOrMoveItem(bool copy, const std::string& source, const std::string& destination, bool replace,
                                   const FileTools& tools = FileTools());
