/*
 * Tells a folder fit for an index from one holding something else, by the names of its direct
 * entries. The search stops at the first foreign name.
 */
#include "foundation/platform/indexfolder.h"

#include "foundation/platform/filespec.h"
#include "foundation/platform/filespeciterator.h"

bool IsIndexFolderEntry(const std::string& name)
{
    // Prefixes admit variants such as "Index.1" or "Config.tmp"; the package folder must match
    // whole, so "Contents2" is foreign.
    return name.starts_with("wimbrelquery.") || name.starts_with("Wimbrel") || name.starts_with(kIndexFileBaseName) ||
           name.starts_with(kIndexConfigFileName) || name == kIndexPackageFolderName;
}

std::string DocumentInIndexFolder(const std::string& folder)
{
    try {
        const CFileSpec spec(folder, false);
        // A settings file ends the search before any entry is listed.
        if (!spec.Exist() || !spec.IsFolder(true) ||
            CFileSpec(spec, std::string(kIndexConfigFileName), false).Exist())
            return std::string();
        CFileSpecIterator entries(spec);
        for (CFileSpec entry; entries.Next(&entry);) {
            const std::string name = entry.FileName8bit();
            if (!IsIndexFolderEntry(name))
                return name;
        }
    } catch (...) {
        // A folder that cannot be looked into is left to the indexer, which
        // says why it cannot use it.
    }
    return std::string();
}
