// The folder walk of one crawl session: depth first, a folder's entries
// collected before any is walked, a folder reported after its contents.

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winerror.h>
#endif

#include "crawler/crawler.h"
#include "crawler/crawlerplatform.h"
#include "foundation/core/exceptions.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/fileexception.h"
#include "foundation/platform/filespeciterator.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/settings/settingsfile.h"

namespace {

// Whether c separates folders in the paths the walk writes.
bool IsSeparator(unsigned short c)
{
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

// The error number of memory run out, as the file errors give theirs.
#ifdef _WIN32
constexpr long long kOutOfMemory = ERROR_NOT_ENOUGH_MEMORY;
#else
constexpr long long kOutOfMemory = ENOMEM;
#endif

ustring Ascii(const char* text)
{
    ustring out;
    for (; *text; ++text)
        out += static_cast<unsigned short>(static_cast<unsigned char>(*text));
    return out;
}

// Entries with exactly these paths are never visited: the system's virtual
// file systems and device nodes (a walk from "/" must never read /proc/kcore)
// and the mount folders of other volumes.
const std::array<ustring, 7>& SkipPaths()
{
    static const std::array<ustring, 7> paths = {Ascii("/dev"),   Ascii("/Volumes"), Ascii("/proc"), Ascii("/sys"),
                                                  Ascii("/run"),   Ascii("/media"),   Ascii("/mnt")};
    return paths;
}

const ustring& DotNoIndexPattern()
{
    static const ustring pattern = Ascii("*.noindex");
    return pattern;
}

const ustring& DotNoIndexName()
{
    static const ustring name = Ascii(".noindex");
    return name;
}

bool MatchesAny(const ustring& name, const std::vector<ustring>* patterns)
{
    for (const ustring& pattern : *patterns) {
        if (Crawler::MatchFilename(name, pattern))
            return true;
    }
    return false;
}

bool IsListed(const ustring& path, const std::vector<ustring>* paths)
{
    if (!paths)
        return false;
    for (const ustring& listed : *paths) {
        if (listed == path)
            return true;
    }
    return false;
}

// Whether folder is a proper ancestor of path, by whole components.
bool IsAncestorPath(const ustring& folder, const ustring& path)
{
    if (folder.empty() || path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0)
        return false;
    return IsSeparator(folder.back()) || IsSeparator(path[folder.size()]);
}

// Called in a handler: whether the failure handled may pass (no descriptor
// or memory left, an I/O error), its words in why. Any other failure, one
// not known among them, stays so.
bool FailureMayPass(std::string& why)
{
    auto fileError = [&](long long err) {
        why = FileErrorText(err);
        return ErrorMayPass(err);
    };
    why = "an unexpected failure";
    bool outOfMemory = false;
    try {
        throw;
    } catch (const ContextualException& e) {
        if (e.mClassCode == kClassFile)
            return fileError(e.mErr);
    } catch (const HierarchicalException& e) {
        for (const HierarchicalException::Level& level : e.Levels()) {
            if (level.classCode == kClassFile)
                return fileError(level.err);
            if (level.classCode == kClassStd && level.what == 1)
                outOfMemory = true;  // bad_alloc
        }
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    } catch (...) {
    }
    if (outOfMemory)
        why = FileErrorText(kOutOfMemory);
    return outOfMemory;
}

}  // namespace

bool ErrorMayPass(long long err)
{
    switch (err) {
#ifdef _WIN32
    // Win32 codes (GetLastError), which is what the file calls give there.
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_SEM_TIMEOUT:
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    // A failing disk or device, a drive not ready, a share gone for now.
    case ERROR_IO_DEVICE:
    case ERROR_CRC:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_NETPATH:
#else
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EIO:
    case EAGAIN:
    case EINTR:
    case EBUSY:
    case ETIMEDOUT:
#endif
        return true;
    default:
        return false;
    }
}

bool Crawler::MatchFilename(const ustring& name, const ustring& pattern)
{
    constexpr unsigned short kStar = '*';
    if (pattern.empty())
        return name.empty();
    if (pattern.size() == 1 && pattern[0] == kStar)
        return true;
    const bool leading = pattern.front() == kStar;
    const bool trailing = pattern.back() == kStar;
    if (leading && trailing && pattern.size() >= 3)
        return name.find(pattern.substr(1, pattern.size() - 2)) != ustring::npos;
    if (leading) {
        const ustring tail = pattern.substr(1);
        return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    }
    if (trailing) {
        const ustring head = pattern.substr(0, pattern.size() - 1);
        return name.compare(0, head.size(), head) == 0;
    }
    return name == pattern;
}

bool Crawler::ClassifyItem(const CFileSpec& item, int& itemType)
{
    WBItemType type = kWBItemOtherFile;
    const bool accepted = mExtractor.GetExtractor(item, type) != nullptr;
    itemType = type;
    return accepted;
}

void Crawler::Crawl(const CFileSpec& itemIn, CrawlerCommand::PathFlags flags, const std::vector<ustring>* ignoreFolders,
                    const std::vector<ustring>* insideFolderPatterns, const std::vector<ustring>* filePatterns,
                    bool parentVisible)
{
    ProcessPendingCommands();

    CFileSpec item(itemIn);
    bool unresolved = false;
    if ((flags & CrawlerCommand::kResolveTopAlias) && item.Exist()) {
        try {
            if (item.IsAlias() || item.IsDiskImage()) {
                item.ResolveAlias();
                item.MountDiskImage();
                item = CFileSpec(item.FullPath(), false);  // fresh status
                unresolved = item.IsAlias() || item.IsDiskImage();
            }
        } catch (...) {
            unresolved = true;
        }
        if (!unresolved)
            NoteWalkTop(item);
    }
    ustring name;
    item.GetFileName(&name);
    if (Stopping() || unresolved || !Present(item) || MatchFilename(name, DotNoIndexPattern()))
        return;

    const bool isFolder = item.IsFolder(false);
    const bool hasInsidePatterns = insideFolderPatterns && !insideFolderPatterns->empty();
    const bool insideOK = !hasInsidePatterns || (isFolder && MatchesAny(name, insideFolderPatterns));
    const bool fileMismatch = filePatterns && !filePatterns->empty() && !MatchesAny(name, filePatterns);
    int itemType = kWBItemOtherFile;
    const bool extractable = ClassifyItem(item, itemType);
    const bool visible = parentVisible && item.IsVisible();

    bool abandoned = false;
    if (isFolder) {
        const bool enterAsVisible = visible && !(extractable && item.IsOpaqueFolder());
        std::vector<CFileSpec> entries;
        if (enterAsVisible || mIndexInvisible)
            abandoned = ListFolder(item, ignoreFolders, entries);
        const std::vector<ustring>* childPatterns = insideOK ? nullptr : insideFolderPatterns;
        if (!abandoned)
            WalkEntries(entries, ignoreFolders, childPatterns, filePatterns, enterAsVisible);
    }

    // An abort or quit met below stops the reports of the folders above too.
    if (!Stopping() && (visible || mIndexInvisible) && !abandoned && insideOK && !fileMismatch && (extractable || !mOnlyExtractable))
        ReportItem(item, itemType, extractable, visible);
}

bool Crawler::ListFolder(const CFileSpec& folder, const std::vector<ustring>* ignoreFolders,
                         std::vector<CFileSpec>& entries)
{
    // A folder reached through a link that came after its parent's listing
    // is somewhere else: looked at before and after its listing.
    const std::string path = folder.FullPath8bit();
    auto linked = [&] {
        if (!LinkBelowWalkTop(path))
            return false;
        mLog.TimedLog("%s%s\n", kLinkedFolderLogPrefix, ValidUTF8(path).c_str());
        entries.clear();
        return true;
    };
    if (linked())
        return true;
    try {
        CFileSpecIterator listing(folder);
        CFileSpec entry;
        while (!Stopping() && listing.Next(&entry)) {
            bool kept = false;
            try {
                WithHierarchicalExceptions([&] { kept = entry.IsRealFile(false) || entry.IsFolder(false); });
            } catch (const HierarchicalException& e) {
                kept = false;  // gone since it was listed, or out of reach
                std::string why;
                if (FailureMayPass(why))
                    ReportNotRead(entry, why);
                else if (e.FindLevel(kClassFile, kFileWhatNameTooLong, 0, 0, nullptr))
                    mLog.TimedLog("Crawler::Crawl: passed over %s: its path is longer than the system allows\n",
                                  ValidUTF8(entry.FullPath8bit()).c_str());
            }
            if (kept) {
                const ustring path = entry.FullPath();
                ustring entryName;
                entry.GetFileName(&entryName);
                if (entryName == DotNoIndexName())
                    return true;
                bool skipped = IsListed(path, ignoreFolders);
                for (const ustring& skip : SkipPaths())
                    skipped = skipped || path == skip;
                if (!skipped)
                    entries.push_back(entry);
            }
            ProcessPendingCommands();
        }
    } catch (...) {
        // A listing that fails keeps what it gave so far; the folder is
        // named as one that could not be read. When the failure may pass,
        // what the index holds inside it stays as it was.
        std::string why;
        if (FailureMayPass(why))
            ReportNotRead(folder, why);
        else
            mLog.TimedLog("%s%s\n", kUnreadableFolderLogPrefix, ValidUTF8(folder.FullPath8bit()).c_str());
    }
    return linked();
}

void Crawler::WalkEntries(const std::vector<CFileSpec>& entries, const std::vector<ustring>* ignoreFolders,
                          const std::vector<ustring>* insideFolderPatterns, const std::vector<ustring>* filePatterns,
                          bool parentVisible)
{
    auto walk = [&](const CFileSpec& entry) {
        try {
            Crawl(entry, 0, ignoreFolders, insideFolderPatterns, filePatterns, parentVisible);
        } catch (...) {
            // One entry's failure does not stop its folder; one that may
            // pass leaves what the index holds of the entry as it was.
            std::string why;
            if (FailureMayPass(why))
                ReportNotRead(entry, why);
        }
        ProcessPendingCommands();
    };

    bool walkedAny = false;
    for (const CFileSpec& entry : entries) {
        if (Stopping())
            return;
        if (mResumePath.empty()) {
            if (Present(entry)) {
                walk(entry);
                walkedAny = true;
            }
            continue;
        }
        const ustring path = entry.FullPath();
        if (path == mResumePath) {
            mResumePath.clear();
            walk(entry);
            walkedAny = true;
        } else if (IsAncestorPath(path, mResumePath)) {
            walk(entry);
            walkedAny = true;
        }
    }
    if (mResumePath.empty())
        return;
    // The resume path is nowhere at this level: from here on, walk everything.
    mResumePath.clear();
    if (walkedAny)
        return;
    for (const CFileSpec& entry : entries) {
        if (Stopping())
            return;
        if (Present(entry))
            walk(entry);
    }
}

void Crawler::NoteWalkTop(const CFileSpec& top)
{
    WalkTop noted{top.FullPath8bit(), std::string()};
    noted.realPath = RealPath(noted.path);
    // The tops it holds (itself included) were walked before: what they
    // lead to now is this walk's, so they go.
    const std::string& folder = noted.path;
    std::erase_if(mWalkTops, [&](const WalkTop& walked) {
        const std::string& path = walked.path;
        return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
               (path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/');
    });
    mWalkTops.push_back(std::move(noted));
}

Crawler::WalkTop Crawler::WalkTopOf(const std::string& path) const
{
    WalkTop longest;
    for (const WalkTop& top : mWalkTops) {
        const std::string& folder = top.path;
        const bool holds = path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                           (path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/');
        if (holds && folder.size() > longest.path.size())
            longest = top;
    }
    return longest;
}

bool Crawler::LinkBelowWalkTop(const std::string& path) const
{
    const WalkTop top = WalkTopOf(path);
    return LinkBelow(top.path, top.realPath, path);
}

bool Crawler::Present(const CFileSpec& item)
{
    if (item.Exist())
        return true;
    // Looked for again, for why: what the index holds of an entry not
    // found now for a reason that may pass stays as it was.
    const int err = PresenceError(item.FullPath8bit());
    if (err == 0)
        return true;  // there at the second look: the first failure passed
    if (ErrorMayPass(err))
        ReportNotRead(item, FileErrorText(err));
    return false;
}

void Crawler::ReportNotReadIfMayPass(const CFileSpec& item)
{
    std::string why;
    if (FailureMayPass(why))
        ReportNotRead(item, why);
}

void Crawler::ReportNotRead(const CFileSpec& item, const std::string& why, const char* logPrefix)
{
    const std::string path = item.FullPath8bit();
    mLog.TimedLog("%s%s (%s)\n", logPrefix, ValidUTF8(path).c_str(), why.c_str());
    mxml_node_t* document = XMLHelper::NewXML(nullptr);
    mxml_node_t* root = mxmlNewElement(document, CrawlerCommand::crawlerResult);
    mxml_node_t* notRead = mxmlNewElement(root, CrawlerCommand::notRead);
    XMLHelper::AddString(notRead, CrawlerCommand::notReadPath, PathToLinkText(path), true);
    PutResult(document);
}

void Crawler::ReportItem(const CFileSpec& item, int itemType, bool extractable, bool visible)
{
    // Read before the document is made: an item gone meanwhile throws here
    // and leaves nothing behind.
    const std::string path = PathToLinkText(item.FullPath8bit());
    const long modified = item.GetFileModifDateUTC();
    const long attributesModified = item.GetFileAttributesModifDateUTC();
    const long long size = item.GetFileSize();
    const unsigned int label = item.GetFileLabel();

    mxml_node_t* document = XMLHelper::NewXML(nullptr);
    mxml_node_t* root = mxmlNewElement(document, CrawlerCommand::crawlerResult);
    mxml_node_t* reference = mxmlNewElement(root, CrawlerCommand::fileRef);
    // Names that are not UTF-8 travel in the link form (pathcoding.h).
    XMLHelper::AddString(reference, CrawlerCommand::fileRefPath, path, true);
    XMLHelper::AddDateTime(reference, CrawlerCommand::fileRefModifDate, modified);
    XMLHelper::AddDateTime(reference, CrawlerCommand::fileRefAttribDate, attributesModified);
    XMLHelper::AddInt64(reference, CrawlerCommand::fileRefSize, size);
    XMLHelper::AddInt(reference, CrawlerCommand::fileRefItemType, itemType);
    if (!extractable)
        XMLHelper::AddBool(reference, CrawlerCommand::fileRefExtractable, false);
    if (!visible)
        XMLHelper::AddBool(reference, CrawlerCommand::fileRefVisible, false);
    if (label)
        XMLHelper::AddInt(reference, CrawlerCommand::fileRefLabel, static_cast<int>(label));
    PutResult(document);

    ++mItemCount;
    if (mPauseLimit > 0 && mItemCount == mPauseLimit) {
        if (mLog.mDetailMask & kLogPauseResumeLines)
            mLog.TimedLog("Pausing crawler\n");
        mxml_node_t* paused = XMLHelper::NewXML(nullptr);
        mxmlNewElement(mxmlNewElement(paused, CrawlerCommand::crawlerResult), CrawlerCommand::crawlingPaused);
        PutResult(paused);
    }
}
