// Copies and moves with the real cp, mv and rm, in a scratch folder: the
// result on disk, refusals that run nothing, and failures that leave the
// destination as it was.

#include "serverconfig/fileoperation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/tests/support/file_test_support.h"

namespace {

// Runs CopyOrMoveItem on real files in scratch folders and compares the disk before and after.
// Make builds an item of a given Kind, Describe turns whatever lies at a path into one comparable
// string, and Leftovers looks for temporary names that should be gone. A table drives the
// successes and the refusals to replace; separate tests cover option-like relative names, requests
// refused before a tool starts, a cp that fails while reading and an mv that fails at the final
// swap.
enum class Kind { kNone, kFile, kFolder };

// A file holds "<content>"; a folder one file "<name>.txt" holding content.
void Make(const std::string& path, Kind kind, const std::string& content)
{
    // kNone matches neither branch and creates nothing, which is how a case asks for a free
    // destination name.
    if (kind == Kind::kFile)
        WriteBytes(path, content);
    else if (kind == Kind::kFolder) {
        std::filesystem::create_directory(path);
        WriteBytes(path + "/" + content + ".txt", content);
    }
}

// What is at path: "file:<content>", "folder:<name>=<content>,...", "none".
std::string Describe(const std::string& path)
{
    struct stat info {};
    // lstat does not follow links, so even a dangling link left at the path would count as an item
    // and not as "none".
    if (lstat(path.c_str(), &info) != 0)
        return "none";
    if (!S_ISDIR(info.st_mode))
        return "file:" + ReadBytes(path);
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        entries.push_back(entry.path().filename().string() + "=" + ReadBytes(entry.path().string()));
    // directory_iterator gives entries in no fixed order, so they are sorted to make the text
    // comparable. Each entry ends in a comma, the last one too: a folder holding new.txt reads
    // "folder:new.txt=new,".
    std::sort(entries.begin(), entries.end());
    std::string text = "folder:";
    for (const std::string& entry : entries)
        text += entry + ",";
    return text;
}

// Names the operation left behind in the folder besides the given ones.
std::vector<std::string> Leftovers(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().find(".wimbrel-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

struct Case {
    const char* name;
    bool copy;
    Kind source;
    Kind destination;
    bool replace;
    bool done;
    // For a refused case this is the old item's text, which shows that the refusal left it in
    // place.
    const char* after;  // Describe(destination) afterwards
};

TEST(FileOperation, CopiesAndMovesFilesAndFolders)
{
    const std::vector<Case> cases = {
        {"copy a file to a free name", true, Kind::kFile, Kind::kNone, false, true, "file:new"},
        {"copy a file over a file", true, Kind::kFile, Kind::kFile, true, true, "file:new"},
        {"copy a file onto a file, replacing off", true, Kind::kFile, Kind::kFile, false, false, "file:old"},
        {"copy a folder to a free name", true, Kind::kFolder, Kind::kNone, false, true, "folder:new.txt=new,"},
        {"copy a folder over a folder", true, Kind::kFolder, Kind::kFolder, true, true, "folder:new.txt=new,"},
        {"copy a file over a folder", true, Kind::kFile, Kind::kFolder, true, true, "file:new"},
        {"move a file to a free name", false, Kind::kFile, Kind::kNone, false, true, "file:new"},
        {"move a file over a folder", false, Kind::kFile, Kind::kFolder, true, true, "file:new"},
        {"move a folder over a folder", false, Kind::kFolder, Kind::kFolder, true, true, "folder:new.txt=new,"},
        {"move a folder onto a file, replacing off", false, Kind::kFolder, Kind::kFile, false, false, "file:old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        // Names that cp and mv would take for options were they not after "--".
        const std::string source = scratch / "-R";
        std::filesystem::create_directory(scratch / "to");
        const std::string destination = scratch / "to/--help";
        Make(source, c.source, "new");
        Make(destination, c.destination, "old");
        // Taken before the call, because a successful move leaves nothing at the source to
        // describe afterwards.
        const std::string sourceBefore = Describe(source);

        const FileOperationResult result = CopyOrMoveItem(c.copy, source, destination, c.replace);
        EXPECT_EQ(result.done, c.done) << result.error;
        // Both can be compared with done here because the failing rows are all refusals. A tool
        // that starts and then fails is covered by AFailedCopyLeavesTheItemItWouldReplace.
        EXPECT_EQ(result.toolStarted, c.done) << "a refused request runs no tool";
        EXPECT_EQ(result.error.empty(), c.done) << result.error;
        EXPECT_EQ(Describe(destination), c.after);
        // The condition groups as (copy or not done): the source is unchanged after any copy and
        // after a refused move, and gone only after a move that succeeded.
        EXPECT_EQ(Describe(source), c.copy || !c.done ? sourceBefore : "none");
        EXPECT_TRUE(Leftovers(scratch / "to").empty());
    }
}

TEST(FileOperation, RelativePathsThatLookLikeOptionsAreTakenAsPaths)
{
    ScratchFolder scratch;
    WriteBytes(scratch / "-f", "new");
    // The working folder belongs to the whole process. It is saved here and restored before the
    // result is checked, so a failed expectation cannot leave later tests running in the scratch
    // folder.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(scratch.Path().c_str()), 0);
    const FileOperationResult result = CopyOrMoveItem(true, "-f", "--version", false);
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(result.done) << result.error;
    EXPECT_EQ(Describe(scratch / "--version"), "file:new");
}

TEST(FileOperation, RefusesWithoutRunningAnything)
{
    ScratchFolder scratch;
    WriteBytes(scratch / "source", "new");
    WriteBytes(scratch / "file", "old");
    struct Refusal {
        const char* name;
        std::string source;
        std::string destination;
        const char* says;
    };
    // In the last row the destination's parent is the regular file "file", and it is expected to
    // get the same words as a missing folder.
    const std::vector<Refusal> refusals = {
        {"no source", scratch / "missing", scratch / "copy", "there is no item at"},
        {"the destination's folder is missing", scratch / "source", scratch / "nowhere/copy", "does not exist"},
        {"the destination's folder is a file", scratch / "source", scratch / "file/copy", "does not exist"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Replacing is allowed here, so none of these refusals can come from the replace setting.
        const FileOperationResult result = CopyOrMoveItem(true, r.source, r.destination, true);
        EXPECT_FALSE(result.done);
        EXPECT_FALSE(result.toolStarted);
        EXPECT_NE(result.error.find(r.says), std::string::npos) << result.error;
    }
    EXPECT_FALSE(PathExists(scratch / "copy"));
    EXPECT_EQ(ReadBytes(scratch / "file"), "old");
}

TEST(FileOperation, AFailedCopyLeavesTheItemItWouldReplace)
{
    // Reading /proc/self/mem from its start fails: cp stops with an error
    // after it has created its target.
    ScratchFolder scratch;
    const std::string destination = scratch / "kept";
    WriteBytes(destination, "old");
    const FileOperationResult result = CopyOrMoveItem(true, "/proc/self/mem", destination, true);
    EXPECT_FALSE(result.done);
    // A started tool tells this failure from a refusal: cp ran, and the old item still has to be
    // intact.
    EXPECT_TRUE(result.toolStarted);
    EXPECT_NE(result.error.find("/proc/self/mem"), std::string::npos) << "cp's own words: " << result.error;
    EXPECT_EQ(Describe(destination), "file:old");
    EXPECT_TRUE(Leftovers(scratch.Path()).empty());
}

TEST(FileOperation, AFailedSwapPutsEverythingBack)
{
    // An mv that refuses only to put the new item in place: the old item
    // returns, and a moved source goes back where it was.
    ScratchFolder scratch;
    const std::string mv = scratch / "mv";
    // The script looks at the fourth and fifth arguments, the item and its target. Only a
    // ".wimbrel-new-" item going to ".../to/item" is refused; any other call goes on to /bin/mv
    // with its arguments unchanged, so setting the old item aside and bringing it back still work.
    WriteBytes(mv, "#!/bin/sh\ncase \"$4:$5\" in *.wimbrel-new-*:*/to/item) echo 'mv: refused' >&2; exit 1;; esac\n"
                   "exec /bin/mv \"$@\"\n");
    chmod(mv.c_str(), 0755);
    FileTools tools;
    // Only mv is swapped; the other tools keep the defaults of FileTools.
    tools.mv = mv;
    std::filesystem::create_directory(scratch / "to");
    for (const bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "copy" : "move");
        const std::string source = scratch / "source";
        const std::string destination = scratch / "to/item";
        Make(source, Kind::kFolder, "new");
        Make(destination, Kind::kFolder, "old");
        const FileOperationResult result = CopyOrMoveItem(copy, source, destination, true, tools);
        EXPECT_FALSE(result.done);
        EXPECT_NE(result.error.find("mv: refused"), std::string::npos) << result.error;
        EXPECT_EQ(Describe(destination), "folder:old.txt=old,");
        // For the copy the source never left. For the move this shows that it was brought back
        // from its temporary name.
        EXPECT_EQ(Describe(source), "folder:new.txt=new,");
        EXPECT_TRUE(Leftovers(scratch / "to").empty());
        // Both items survive a failed swap, so they are removed to let the second pass build its
        // own.
        std::filesystem::remove_all(source);
        std::filesystem::remove_all(destination);
    }
}

}  // namespace
