// The marks of an index folder: a write of a mark cut short leaves a
// temporary file that the index's writer removes as it opens the index,
// and nothing else of the folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/indexmarks.h"
#include "support/file_test_support.h"

namespace {

TEST(IndexMarks, OnlyTheTemporaryFilesOfMarkWritesAreRemoved)
{
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"IndexRebuilding.tmp", true},
        {"IndexRebuilding.1.tmp", true},
        {"IndexRebuilding.27.tmp", true},
        {"IndexIncomplete.tmp", true},
        {"IndexIncomplete.3.tmp", true},
        {"IndexRebuilding", false},
        {"IndexIncomplete", false},
        {"IndexRebuilding..tmp", false},
        {"IndexRebuilding.x.tmp", false},
        {"IndexRebuildingNotes.tmp", false},
        {"IndexRebuilding.tmp.old", false},
        {"Config.tmp", false},
        {"Index.temp", false},
    };
    ScratchFolder scratch;
    for (const auto& c : cases)
        WriteBytes(scratch / c.name, "x");
    RemoveMarkWritesCutShort(scratch.Path());
    for (const auto& c : cases)
        EXPECT_EQ(std::filesystem::exists(scratch / c.name), !c.removed) << c.name;

    // A mark written afterwards lands in place, under its own name.
    MarkIndexRebuilding(scratch.Path());
    EXPECT_TRUE(IndexMarkedRebuilding(scratch.Path()));
    EXPECT_FALSE(std::filesystem::exists(scratch / "IndexRebuilding.tmp"));

    // A folder that is not there is no failure.
    RemoveMarkWritesCutShort(scratch / "gone");
}

}  // namespace
