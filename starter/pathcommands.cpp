#include "starter/pathcommands.h"

#include "foundation/core/exceptions.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/filespeciterator.h"
#include "foundation/platform/folder.h"
#include "foundation/platform/pathcoding.h"
#include "starter/starterprotocol.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// A path as the command gives it, in link form: the real bytes.
std::string PathOf(mxml_node_t* command, const char* name)
{
    std::string path;
    XMLHelper::GetString(command, name, path, true);
    return LinkTextToPath(path);
}

// A name to show: bytes that are not UTF-8 shown as U+FFFD.
std::string DisplayNameOf(const CFileSpec& spec)
{
    ustring name;
    spec.GetDisplayFileName(&name);
    return EncodePathUTF8(DisplayableName(name));
}

// Whether the item is a link; false for a missing item.
bool IsLink(const CFileSpec& spec)
{
    try {
        return spec.IsAlias();
    } catch (...) {
        return false;
    }
}

mxml_node_t* Bool(const char* name, bool value) { return XMLHelper::AddBool(nullptr, name, value); }

mxml_node_t* Text(const char* name, const std::string& value) { return XMLHelper::AddString(nullptr, name, value, true); }

void CheckPath(mxml_node_t* command, std::vector<mxml_node_t*>& outputs)
{
    bool exists = false, folder = false, file = false, alias = false, image = false, visible = true;
    std::string displayName;
    try {
        const CFileSpec spec(PathOf(command, StarterProtocol::path), false);
        exists = spec.Exist();
        folder = spec.IsFolder(true);
        file = spec.IsRealFile(true);
        alias = spec.IsAlias();
        image = spec.IsDiskImage();
        visible = spec.IsVisible();
        displayName = DisplayNameOf(spec);
    } catch (...) {
        // The values reached so far stand.
    }
    outputs.push_back(Bool(StarterProtocol::resultPathExists, exists));
    outputs.push_back(Bool(StarterProtocol::resultPathIsFolder, folder));
    outputs.push_back(Bool(StarterProtocol::resultPathIsRealFile, file));
    outputs.push_back(Bool(StarterProtocol::resultPathIsAlias, alias));
    outputs.push_back(Bool(StarterProtocol::resultPathIsDiskImage, image));
    outputs.push_back(Bool(StarterProtocol::resultPathIsVisible, visible));
    outputs.push_back(Text(StarterProtocol::resultPathDisplayName, displayName));
}

// Paths longer, or deeper, than a file system takes are refused before any
// folder is made.
constexpr std::size_t kMaxPathLength = 4096;
constexpr std::size_t kMaxFolderDepth = 1024;

// Creates the folder after its missing parents; an item in the way that is
// not a folder is a failure.
bool CreateFoldersWithParents(const CFileSpec& spec)
{
    std::vector<CFileSpec> chain{spec};  // the folder, then its parents upwards
    CFileSpec parent;
    while (chain.back().GetContainer(&parent)) {
        if (chain.size() >= kMaxFolderDepth)
            return false;
        chain.push_back(parent);
    }
    for (auto folder = chain.rbegin(); folder != chain.rend(); ++folder) {
        if (!folder->Exist())
            CFolder(*folder).Create();
        else if (!folder->IsFolder(true))
            throw ContextualException(kClassFile, 1, 1, 0);
    }
    return true;
}

bool CreateFolders(mxml_node_t* command)
{
    const std::string path = PathOf(command, StarterProtocol::path);
    if (path.empty() || path.size() > kMaxPathLength)
        return false;
    return CreateFoldersWithParents(CFileSpec(path, false));
}

// The path with repeated "/" collapsed and "." components and a trailing "/"
// dropped, so a link is judged by its own name; empty for a path that holds a
// ".." component or names no item below a root ("", "/", "//", "/.").
std::string NormalisedPath(const std::string& path)
{
    std::string normalised = !path.empty() && path[0] == '/' ? "/" : "";
    std::string::size_type at = 0;
    bool any = false;
    while (at < path.size()) {
        std::string::size_type end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(at, end - at);
        at = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return std::string();
        if (any)
            normalised += '/';
        normalised += component;
        any = true;
    }
    return any ? normalised : std::string();
}

// Whether the path is the mount point of a mounted volume (any file
// system, not only those the volumes list shows).
bool IsMountPoint(const std::string& path)
{
    return CFileSpec(path, false).IsVolume();
}

bool DeletePath(mxml_node_t* command)
{
    const std::string path = NormalisedPath(PathOf(command, StarterProtocol::path));
    if (path.empty())
        return false;
    CFileSpec spec(path, false);
    if (IsLink(spec)) {
        CFile(spec).Delete();  // the link itself
        return true;
    }
    if (!spec.Exist())
        return true;
    CFileSpec parent;
    if (!spec.GetContainer(&parent) || spec.IsVolume() || IsMountPoint(path))
        return false;
    if (spec.IsFolder(false))
        CFolder(spec).Delete(true, true);
    else
        spec.Delete();
    return true;
}

bool MovePath(mxml_node_t* command)
{
    const CFileSpec source(PathOf(command, StarterProtocol::sourcePath), false);
    const CFileSpec destination(PathOf(command, StarterProtocol::destinationPath), false);
    if ((!source.Exist() && !IsLink(source)) || destination.Exist() || IsLink(destination))
        return false;
    CFileSpec folder;
    if (!destination.GetContainer(&folder))
        return false;
    CFile(source).MoveTo(folder, destination.FileName8bit(), false, false);
    return true;
}

void GetFolderContents(mxml_node_t* command, std::vector<mxml_node_t*>& outputs)
{
    bool success = true;
    mxml_node_t* contents = nullptr;
    try {
        const std::string path = PathOf(command, StarterProtocol::path);
        const CFileSpec folder =
            path.empty() ? CFileSpec(CBasicFileSpec::kStdVolumesList, std::string(), false) : CFileSpec(path, false);
        if (!path.empty() && (!folder.Exist() || !folder.IsFolder(true))) {
            success = false;
        } else {
            contents = XMLHelper::AddElement(nullptr, StarterProtocol::resultFolderContents);
            outputs.push_back(contents);
            std::vector<CFileSpec> listed;
            CFileSpecIterator entries(folder);
            for (CFileSpec entry; entries.Next(&entry);)
                listed.push_back(entry);
            // The volumes: the user's home follows the first (the boot volume).
            if (path.empty()) {
                // Named like the volumes: no separator at the end.
                std::string homePath = CFileSpec(CBasicFileSpec::kStdHome).FullPath8bit();
                while (homePath.size() > 1 && (homePath.back() == '/' || homePath.back() == '\\'))
                    homePath.pop_back();
                const CFileSpec home(homePath, false);
                const bool there = std::any_of(listed.begin(), listed.end(), [&](const CFileSpec& volume) {
                    return volume.FullPath8bit() == home.FullPath8bit();
                });
                if (!there && home.Exist())
                    listed.insert(listed.begin() + (listed.empty() ? 0 : 1), home);
            }
            for (const CFileSpec& entry : listed) {
                mxml_node_t* item = nullptr;
                try {
                    item = XMLHelper::AddElement(nullptr, StarterProtocol::resultFolderContentsItem);
                    const std::string display = DisplayNameOf(entry);
                    XMLHelper::AddString(item, StarterProtocol::resultFolderContentsItemPath,
                                         PathToLinkText(entry.FullPath8bit()), true);
                    XMLHelper::AddBool(item, StarterProtocol::resultFolderContentsItemIsFolder, entry.IsFolder(true));
                    XMLHelper::AddBool(item, StarterProtocol::resultFolderContentsItemIsRealFile, entry.IsRealFile(true));
                    XMLHelper::AddBool(item, StarterProtocol::resultFolderContentsItemIsAlias, entry.IsAlias());
                    XMLHelper::AddBool(item, StarterProtocol::resultFolderContentsItemIsDiskImage, entry.IsDiskImage());
                    XMLHelper::AddBool(item, StarterProtocol::resultFolderContentsItemIsVisible, entry.IsVisible());
                    XMLHelper::AddString(item, StarterProtocol::resultFolderContentsItemDisplayName, display, true);
                    mxmlAdd(contents, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, item);
                } catch (...) {
                    // An entry that cannot be described is left out.
                    if (item)
                        mxmlDelete(item);
                }
            }
        }
    } catch (...) {
        success = false;
    }
    outputs.push_back(Bool(StarterProtocol::resultSuccess, success));
}

// Runs an operation reporting Success; any failure is Success false.
template <class Operation>
void Guarded(Operation operation, std::vector<mxml_node_t*>& outputs)
{
    bool success = false;
    try {
        success = operation();
    } catch (...) {
        success = false;
    }
    outputs.push_back(Bool(StarterProtocol::resultSuccess, success));
}

}  // namespace

bool RunPathCommand(const std::string& name, mxml_node_t* command, std::vector<mxml_node_t*>& outputs)
{
    if (name == StarterProtocol::checkPath)
        CheckPath(command, outputs);
    else if (name == StarterProtocol::createFolders)
        Guarded([&] { return CreateFolders(command); }, outputs);
    else if (name == StarterProtocol::deletePath)
        Guarded([&] { return DeletePath(command); }, outputs);
    else if (name == StarterProtocol::movePath)
        Guarded([&] { return MovePath(command); }, outputs);
    else if (name == StarterProtocol::getFolderContents)
        GetFolderContents(command, outputs);
    else
        return false;
    return true;
}
