/*
 * Keeps an index's two states, being rebuilt and incomplete, as marker files in its folder, where
 * the file's existence is the whole signal. Setting a mark goes through WriteFileReplacing,
 * testing it through Marked and taking it away through ClearMark. RemoveMarkWritesCutShort clears
 * leftover temporary files, which it knows by their names.
 */
#include "foundation/platform/indexmarks.h"

#include <string_view>
#include <vector>

#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/filespeciterator.h"

namespace {

CFileSpec Marker(const std::string& indexFolder, const char* name = kRebuildMarkerName)
{
    return CFileSpec(CFileSpec(indexFolder, false), std::string(name), false);
}

// An empty folder name or any error while looking counts as unmarked, so the question itself does
// not throw.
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
    // Clearing a mark that is not there succeeds; a failing delete reaches the caller.
    if (marker.Exist())
        CFile(marker).Delete();
}

// A temporary file of a mark's write: "<name>.tmp", or "<name>.N.tmp" when
// an earlier one was in the way.
bool TemporaryOf(const std::string& file, const std::string& name)
{
    constexpr std::string_view kSuffix = ".tmp";
    // The size test keeps name and suffix from overlapping: with the name "a.tmp", the file
    // "a.tmp" would pass both comparisons and the length of middle below would wrap.
    if (file.size() < name.size() + kSuffix.size() || file.compare(0, name.size(), name) != 0 ||
        file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return false;
    // "IndexRebuilding.tmp" leaves "" and "IndexRebuilding.12.tmp" leaves ".12", which both match;
    // "." and ".x" do not, as at least one digit and nothing else must follow the dot.
    const std::string middle = file.substr(name.size(), file.size() - name.size() - kSuffix.size());
    return middle.empty() ||
           (middle.size() > 1 && middle[0] == '.' && middle.find_first_not_of("0123456789", 1) == std::string::npos);
}

}  // namespace

void RemoveMarkWritesCutShort(const std::string& indexFolder, const std::string& otherMark)
{
    // Collected first and deleted after the listing has ended. Each delete fails on its own, so
    // one stubborn file does not keep the others.
    std::vector<CFileSpec> left;
    try {
        CFileSpecIterator entries{CFileSpec(indexFolder, false)};
        for (CFileSpec entry; entries.Next(&entry);) {
            const std::string file = entry.FileName8bit();
            // An empty otherMark must be skipped: as a name it would match files called ".tmp" or
            // ".7.tmp".
            if (TemporaryOf(file, kRebuildMarkerName) || TemporaryOf(file, kIncompleteMarkerName) ||
                (!otherMark.empty() && TemporaryOf(file, otherMark)))
                left.push_back(entry);
        }
    } catch (...) {
        // What the folder listed so far goes; the rest is never read.
    }
    for (const CFileSpec& file : left) {
        try {
            CFile(file).Delete();
        } catch (...) {
        }
    }
}

bool IndexMarkedRebuilding(const std::string& indexFolder)
{
    return Marked(indexFolder, kRebuildMarkerName);
}

void MarkIndexRebuilding(const std::string& indexFolder, const std::function<void()>& beforeMark)
{
    WriteFileReplacing(Marker(indexFolder), "the index was found damaged; it is being rebuilt\n", 0644, ".tmp",
                       beforeMark);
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
