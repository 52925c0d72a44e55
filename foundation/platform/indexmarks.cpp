#include "foundation/platform/indexmarks.h"

#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"

namespace {

CFileSpec Marker(const std::string& indexFolder, const char* name = kRebuildMarkerName)
{
    return CFileSpec(CFileSpec(indexFolder, false), std::string(name), false);
}

bool Marked(const std::string& indexFolder, const char* name)
{
    if (indexFolder.empty())
        return false;
    try {
        return Marker(indexFolder, name).Exist();
    } catch (...) {
        return false;
    }
}

void ClearMark(const std::string& indexFolder, const char* name)
{
    const CFileSpec marker = Marker(indexFolder, name);
    if (marker.Exist())
        CFile(marker).Delete();
}

}  // namespace

bool IndexMarkedRebuilding(const std::string& indexFolder)
{
    return Marked(indexFolder, kRebuildMarkerName);
}

void MarkIndexRebuilding(const std::string& indexFolder)
{
    WriteFileReplacing(Marker(indexFolder), "the index was found damaged; it is being rebuilt\n", 0644);
}

void ClearIndexRebuildingMark(const std::string& indexFolder)
{
    ClearMark(indexFolder, kRebuildMarkerName);
}

bool IndexMarkedIncomplete(const std::string& indexFolder)
{
    return Marked(indexFolder, kIncompleteMarkerName);
}

void MarkIndexIncomplete(const std::string& indexFolder)
{
    WriteFileReplacing(Marker(indexFolder, kIncompleteMarkerName), "", 0644);
}

void ClearIndexIncompleteMark(const std::string& indexFolder)
{
    ClearMark(indexFolder, kIncompleteMarkerName);
}
