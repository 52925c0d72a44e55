/*
 * Records that an index is being rebuilt through a marker file in its folder; only the file's
 * existence is tested, its text is never read back here.
 */
#include "indexer/rebuildmarker.h"

#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"

namespace {

CFileSpec Marker(const std::string& indexFolder)
{
    return CFileSpec(CFileSpec(indexFolder, false), std::string(kRebuildMarkerName), false);
}

}  // namespace

bool IndexMarkedRebuilding(const std::string& indexFolder)
{
    if (indexFolder.empty())
        return false;
    try {
        return Marker(indexFolder).Exist();
    } catch (...) {
        // A failed check counts as not marked.
        return false;
    }
}

void MarkIndexRebuilding(const std::string& indexFolder)
{
    WriteFileReplacing(Marker(indexFolder), "the index was found damaged; it is being rebuilt\n", 0644);
}

void ClearIndexRebuildingMark(const std::string& indexFolder)
{
    const CFileSpec marker = Marker(indexFolder);
    // Clearing an unmarked index does nothing, so it may be repeated.
    if (marker.Exist())
        CFile(marker).Delete();
}
