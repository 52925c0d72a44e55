/*
 * Deletes folder trees by recursion over a listing taken beforehand. Delete lets the first
 * exception end the work, while DeleteOrTrashWithoutError catches failures to list or to tell an
 * entry's kind and goes on. Subfolders recurse with both flags set; everything else, links to
 * folders included, goes through CFile.
 */
#include "foundation/platform/folder.h"

#include <vector>

#include "foundation/platform/file.h"
#include "foundation/platform/filespeciterator.h"

namespace {

std::vector<CFileSpec> Entries(const CFileSpec& folder)
{
    // The listing is complete before the caller deletes anything, so no enumeration runs over a
    // folder that is changing.
    std::vector<CFileSpec> entries;
    CFileSpecIterator it(folder);
    CFileSpec entry;
    while (it.Next(&entry))
        entries.push_back(entry);
    return entries;
}

// A real folder, not a link to one.
bool IsTreeFolder(const CFileSpec& entry) { return entry.IsFolder(false); }

}  // namespace

CFolder::CFolder(const CFileSpec& spec) : mSpec(spec), mImp(NewFolderImp(spec)) {}

CFolder::CFolder(const CFolder& other) : mSpec(other.mSpec), mImp(NewFolderImp(other.mSpec)) {}

CFolder& CFolder::operator=(const CFolder& other)
{
    if (this != &other) {
        // Created before the old one is deleted: if this throws, the object still holds a usable
        // mImp.
        CBasicFolderImp* imp = NewFolderImp(other.mSpec);
        delete mImp;
        mImp = imp;
        mSpec = other.mSpec;
    }
    return *this;
}

CFolder::~CFolder() { delete mImp; }

void CFolder::Delete(bool deleteFolder, bool deleteContents)
{
    if (deleteContents) {
        const std::vector<CFileSpec> entries = Entries(mSpec);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (IsTreeFolder(*it))
                CFolder(*it).Delete(true, true);
            else
                CFile(*it).Delete();
        }
    }
    if (deleteFolder)
        CFile(mSpec).Delete();
}

void CFolder::DeleteOrTrashWithoutError(bool deleteFolder, bool deleteContents)
{
    if (deleteContents) {
        std::vector<CFileSpec> entries;
        // A failed listing leaves entries empty, and the folder itself is still tried below.
        try {
            entries = Entries(mSpec);
        } catch (...) {
        }
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            bool isFolder = false;
            // An entry whose kind cannot be told is treated as a file.
            try {
                isFolder = IsTreeFolder(*it);
            } catch (...) {
            }
            if (isFolder)
                CFolder(*it).DeleteOrTrashWithoutError(true, true);
            else
                CFile(*it).DeleteOrTrashWithoutError();
        }
    }
    if (deleteFolder)
        CFile(mSpec).DeleteOrTrashWithoutError();
}
