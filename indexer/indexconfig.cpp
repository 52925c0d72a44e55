/*
 * Turns a Config text into an IndexConfig plus a list of ResumeItem, and back. Reading runs from
 * IndexConfigFile::Read through ReadConfigText and ReadConfigTree to one reader per section;
 * sections absent from the tree leave the caller's values alone. Writing goes the other way:
 * ConfigText builds a whole new tree from the config and the queue, and Write swaps the result in
 * for the old file. IndexConfigLock puts an advisory lock on the index folder around that swap,
 * and a caller that reads, changes and writes back takes it first and passes it to Write.
 */
#include "indexer/indexconfig.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "foundation/core/exceptions.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/file.h"
#include "foundation/platform/folder.h"
#include "foundation/platform/processservices.h"
#include "foundation/settings/settingsfile.h"

namespace C = IndexConfigXML;

namespace {

constexpr char kDamagedSuffix[] = ".damaged";
// Phases a saved session can be in: update, names, contents.
constexpr int kLowestPhase = 0;
constexpr int kHighestPhase = 2;

// Children of an XML element include text nodes, such as the whitespace between tags, so the type
// is checked before the name is compared. A null node gives false.
bool IsNamedElement(mxml_node_t* node, const char* name)
{
    if (!node || mxmlGetType(node) != MXML_ELEMENT)
        return false;
    const char* element = mxmlGetElement(node);
    return element && std::strcmp(element, name) == 0;
}

// Builds one saved session from its element, replacing values out of range rather than rejecting
// the item.
ResumeItem ReadQueueItem(mxml_node_t* item)
{
    ResumeItem resume;
    // An item without its Location reads as an empty one (every field at its
    // default, every file type), so that what is written reads back the same.
    mxml_node_t* location = XMLHelper::GetElement(item, IndexSettingsXML::location);
    mxml_node_t* empty = location ? nullptr : mxmlNewElement(MXML_NO_PARENT, IndexSettingsXML::location);
    ReadLocationFromNode(location ? location : empty, resume.mLocation);
    if (empty)
        mxmlDelete(empty);
    XMLHelper::GetInt(item, C::pathFlags, resume.mPathFlags);
    XMLHelper::GetInt(item, C::phase, resume.mPhase);
    // Phases 0 to 2 are kept; a saved 3 or -1 becomes 0, the phase that walks the whole location.
    if (resume.mPhase < kLowestPhase || resume.mPhase > kHighestPhase)
        resume.mPhase = kDefaultResumePhase;
    if (!XMLHelper::GetString(item, C::resumePath, resume.mResumePath, true))
        resume.mResumePath.clear();
    XMLHelper::GetInt(item, C::resumeProgress, resume.mResumeProgress);
    if (resume.mResumeProgress < 0)
        resume.mResumeProgress = 0;
    return resume;
}

// Once a state element exists, its statistics, flag and dates replace those in config, even where
// the element lacks them. The queue is different: its items are added to what resumeList already
// holds.
void ReadIndexState(mxml_node_t* state, IndexConfig& config, std::vector<ResumeItem>& resumeList)
{
    if (mxml_node_t* queue = XMLHelper::GetElement(state, C::crawlerQueue)) {
        for (mxml_node_t* item = mxmlGetFirstChild(queue); item; item = mxmlGetNextSibling(item))
            if (IsNamedElement(item, C::crawlerQueueItem))
                resumeList.push_back(ReadQueueItem(item));
    }
    // Runs over the whole list, so items the caller passed in are merged with those just read.
    MergeDuplicateResumeItems(resumeList);

    config.mIndexInfos.clear();
    if (mxml_node_t* infos = XMLHelper::GetElement(state, C::indexInfos)) {
        for (mxml_node_t* entry = mxmlGetFirstChild(infos); entry; entry = mxmlGetNextSibling(entry)) {
            if (!IsNamedElement(entry, C::locationSignature))
                continue;
            IndexInfo info;
            XMLHelper::GetString(entry, C::signature, info.mSignature, true);
            XMLHelper::GetInt(entry, C::numberOfItems, info.mNumberOfItems);
            XMLHelper::GetInt(entry, C::numberOfExtractable, info.mNumberOfExtractable);
            config.mIndexInfos.push_back(std::move(info));
        }
    }

    // Reset first because ConfigText leaves the element out when the flag is false: absence has to
    // read as false, not as the value held before.
    config.mOrphanFilesNotPruned = false;
    XMLHelper::GetBool(state, C::orphanFilesNotPruned, config.mOrphanFilesNotPruned);
    if (!XMLHelper::GetDateTime(state, C::lastUpdateStartDate, config.mLastUpdateStartDate))
        config.mLastUpdateStartDate = 0;
    // The old spelling is consulted only when the current one gives no date; with neither, the
    // date becomes 0, which ConfigText leaves out.
    if (!XMLHelper::GetDateTime(state, C::lastUpdateStopDate, config.mLastUpdateStopDate) &&
        !XMLHelper::GetDateTime(state, C::lastUpdateDateOld, config.mLastUpdateStopDate))
        config.mLastUpdateStopDate = 0;
}

void ReadIndexerOptions(mxml_node_t* options, IndexConfig& config)
{
    config.mLogQuery = false;
    XMLHelper::GetBool(options, C::logQuery, config.mLogQuery);
    int port = 0;
    // The range is checked while the port is still an int: cast directly, 65537 would wrap to port
    // 1. Here it becomes 0, as does a negative number, while 65535 is kept.
    if (XMLHelper::GetInt(options, C::crawlerPort, port)) {
        const bool valid = port >= 0 && port <= std::numeric_limits<uint16_t>::max();
        config.mCrawlerPort = valid ? static_cast<uint16_t>(port) : 0;
    }
    // Port 0 stands for no fixed port. Without a CrawlerPort element, the flag follows the port
    // config already had.
    config.mFixedCrawlerPort = config.mCrawlerPort != 0;
    XMLHelper::GetInt(options, C::crawlerMinTimeout, config.mCrawlerMinTimeout);
    XMLHelper::GetInt(options, C::crawlerMaxTimeout, config.mCrawlerMaxTimeout);
    XMLHelper::GetInt(options, C::crawlerTimeoutByMegabyte, config.mCrawlerTimeoutByMegabyte);
    XMLHelper::GetBool(options, C::ignoreAttributesModificationDate, config.mIgnoreAttributesModificationDate);
}

void WriteQueueItem(mxml_node_t* queue, const ResumeItem& item)
{
    mxml_node_t* element = XMLHelper::AddElement(queue, C::crawlerQueueItem);
    WriteLocationToNode(XMLHelper::AddElement(element, IndexSettingsXML::location), item.mLocation);
    XMLHelper::AddInt(element, C::pathFlags, item.mPathFlags);
    XMLHelper::AddInt(element, C::phase, item.mPhase);
    // Progress is written only along with a path, so an item with an empty ResumePath reads back
    // with progress 0.
    if (!item.mResumePath.empty()) {
        XMLHelper::AddString(element, C::resumePath, item.mResumePath, true);
        XMLHelper::AddInt(element, C::resumeProgress, item.mResumeProgress);
    }
}

}  // namespace

// Compares each item with all later ones, by location path alone. The survivor keeps its place,
// its location and its path flags. For example, A in phase 2, B in phase 1, A in phase 0 becomes A
// in phase 0, B in phase 1, with A's resume path and progress taken from the later item. On equal
// phases the earlier resume point stays.
void MergeDuplicateResumeItems(std::vector<ResumeItem>& items)
{
    for (size_t i = 0; i < items.size(); ++i) {
        for (size_t j = i + 1; j < items.size();) {
            if (items[j].mLocation.mPath == items[i].mLocation.mPath) {
                // A smaller phase walks the whole location, not from where
                // the other walk stopped (a names pass cut short, then the
                // update queued behind it).
                if (items[j].mPhase < items[i].mPhase) {
                    items[i].mPhase = items[j].mPhase;
                    items[i].mResumePath = items[j].mResumePath;
                    items[i].mResumeProgress = items[j].mResumeProgress;
                }
                // The erase moves the next item into position j, so j advances only in the other
                // branch; stepping here too would skip an item.
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(j));
            } else {
                ++j;
            }
        }
    }
}

void ReadConfigTree(mxml_node_t* root, IndexConfig& config, std::vector<ResumeItem>& resumeList)
{
    ImportSettings(root, config.mSettings);

    // The current spelling wins over the two older ones, and only the first element found is read.
    // With none of them, the state fields and resumeList stay as they were.
    mxml_node_t* state = XMLHelper::GetElement(root, C::indexState);
    if (!state)
        state = XMLHelper::GetElement(root, C::indexStateOldLower);
    if (!state)
        state = XMLHelper::GetElement(root, C::indexStateOldMixed);
    if (state)
        ReadIndexState(state, config, resumeList);

    if (mxml_node_t* options = XMLHelper::GetElement(root, C::indexerOptions))
        ReadIndexerOptions(options, config);
}

bool ReadConfigText(const std::string& text, IndexConfig& config, std::vector<ResumeItem>& resumeList)
{
    // The tree belongs to this function and is deleted after reading. A text that gives no tree
    // returns before config or resumeList is touched.
    mxml_node_t* root = LoadSettingsTree(text, C::config);
    if (!root)
        return false;
    ReadConfigTree(root, config, resumeList);
    mxmlDelete(root);
    return true;
}

std::string ConfigText(const IndexConfig& config, const std::vector<ResumeItem>& queue, bool running, int pid)
{
    mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, C::config);
    if (running)
        XMLHelper::AddInt(root, C::indexerPID, pid);
    // Added after the optional IndexerPID, which keeps that element first. The exported settings
    // now belong to root and are freed with it.
    mxmlAdd(root, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, ExportSettings(config.mSettings));

    mxml_node_t* state = XMLHelper::AddElement(root, C::indexState);
    mxml_node_t* queueElement = XMLHelper::AddElement(state, C::crawlerQueue);
    for (const ResumeItem& item : queue)
        WriteQueueItem(queueElement, item);
    mxml_node_t* infos = XMLHelper::AddElement(state, C::indexInfos);
    for (const IndexInfo& info : config.mIndexInfos) {
        mxml_node_t* entry = XMLHelper::AddElement(infos, C::locationSignature);
        XMLHelper::AddString(entry, C::signature, info.mSignature, true);
        XMLHelper::AddInt(entry, C::numberOfItems, info.mNumberOfItems);
        XMLHelper::AddInt(entry, C::numberOfExtractable, info.mNumberOfExtractable);
    }
    // This flag and the two dates are left out at their default values, which ReadIndexState
    // restores when it finds no element.
    if (config.mOrphanFilesNotPruned)
        XMLHelper::AddBool(state, C::orphanFilesNotPruned, true);
    if (config.mLastUpdateStartDate != 0)
        XMLHelper::AddDateTime(state, C::lastUpdateStartDate, config.mLastUpdateStartDate);
    if (config.mLastUpdateStopDate != 0)
        XMLHelper::AddDateTime(state, C::lastUpdateStopDate, config.mLastUpdateStopDate);

    mxml_node_t* options = XMLHelper::AddElement(root, C::indexerOptions);
    XMLHelper::AddBool(options, C::logQuery, config.mLogQuery);
    // A port held without the fixed flag is written as 0; otherwise the next read would take it
    // for a fixed one.
    XMLHelper::AddInt(options, C::crawlerPort, config.mFixedCrawlerPort ? config.mCrawlerPort : 0);
    XMLHelper::AddInt(options, C::crawlerMinTimeout, config.mCrawlerMinTimeout);
    XMLHelper::AddInt(options, C::crawlerMaxTimeout, config.mCrawlerMaxTimeout);
    XMLHelper::AddInt(options, C::crawlerTimeoutByMegabyte, config.mCrawlerTimeoutByMegabyte);
    XMLHelper::AddBool(options, C::ignoreAttributesModificationDate, config.mIgnoreAttributesModificationDate);

    mxml_node_t* document = XMLHelper::NewXML(root);
    std::string text;
    // The document is deleted before the result is tested, so the tree is freed on the throwing
    // path too.
    const bool saved = XMLHelper::SaveToString(document, text);
    mxmlDelete(document);
    if (!saved)
        throw ContextualException(kClassStd, kWhatOther, kWhenStandard, 0);
    // Bytes that are not UTF-8 (from paths) would make the file unreadable.
    return ValidUTF8(text);
}

// --- IndexConfigLock ---

IndexConfigLock::IndexConfigLock(const CFileSpec& indexFolder)
{
#ifndef _WIN32
    const std::string path = indexFolder.FullPath8bit();
    // A folder can be opened read-only and still be locked with flock. O_CLOEXEC closes the
    // descriptor in a program started by exec, which would otherwise keep the lock alive after
    // this object is gone.
    mFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mFd < 0) {
        mFailure = "the index folder \"" + path + "\" could not be opened to lock its Config (" +
                   std::strerror(errno) + ")";
        return;
    }
    // Waits until the present holder lets go. A signal can interrupt the wait with EINTR, which is
    // no failure, so the call is repeated; other errors end the attempt.
    while (flock(mFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            mFailure = "the index folder \"" + path + "\" could not be locked for its Config (" +
                       std::strerror(errno) + ")";
            // Closed after the message is built, since close may change errno. Resetting mFd to -1
            // keeps the destructor from closing the same number again.
            close(mFd);
            mFd = -1;
            return;
        }
    }
#else
    (void)indexFolder;
#endif
}

// Closing the descriptor also releases the lock, so no separate unlock is needed.
IndexConfigLock::~IndexConfigLock()
{
#ifndef _WIN32
    if (mFd >= 0)
        close(mFd);
#endif
}

// --- IndexConfigFile ---

IndexConfigFile::IndexConfigFile(const CFileSpec& indexFolder) : mIndexFolder(indexFolder) {}

CFileSpec IndexConfigFile::ConfigSpec() const { return CFileSpec(mIndexFolder, std::string(kConfigFileName), false); }

void IndexConfigFile::CreateFolderIfMissing() const
{
    if (!mIndexFolder.Exist())
        CFolder(mIndexFolder).Create();
}

// A missing file returns at once. A file that cannot be read and one that cannot be parsed both
// leave the switch and reach the rename below.
IndexConfigFile::ReadResult IndexConfigFile::Read(IndexConfig& config, std::vector<ResumeItem>& resumeList) const
{
    // A missing folder is never made here: an index deleted since the
    // caller's last look would come back empty.
    const CFileSpec spec = ConfigSpec();
    std::string text;
    switch (ReadSettingsFile(spec, text)) {
        case SettingsFileRead::kMissing:
            return ReadResult::kMissing;
        case SettingsFileRead::kRead:
            if (ReadConfigText(text, config, resumeList))
                return ReadResult::kRead;
            break;
        case SettingsFileRead::kFailed:
            break;
    }
    // Kept under another name, so that the next write cannot lose it.
    CFile(spec).Rename(std::string(kConfigFileName) + kDamagedSuffix, true, false);
    return ReadResult::kDamaged;
}

void IndexConfigFile::Write(const IndexConfig& config, const std::vector<ResumeItem>& queue, bool running,
                            const IndexConfigLock* held, std::string* unlocked) const
{
    // Comes before the lock, which needs an existing folder to open.
    CreateFolderIfMissing();
    // Declared at function scope so that a lock taken here lasts until the new file is in place.
    std::optional<IndexConfigLock> lock;
    // A caller's lock is used as it is. flock ties a lock to the opened descriptor, so opening the
    // folder again and locking it would wait for the caller's own lock without end.
    if (!held)
        held = &lock.emplace(mIndexFolder);
    if (unlocked)
        *unlocked = held->Failure();
    // Clears a temporary file left by an interrupted write. Done after locking, so that it does
    // not remove one that another lock holder is still writing.
    CFileSpec(mIndexFolder, std::string(kConfigFileName) + kConfigTemporarySuffix, false).DeleteOrTrashWithoutError();
    const int pid = running ? CProcessServices::GetProcessServices()->GetCurrentProcess() : 0;
    // The text is complete before WriteFileReplacing starts, so an exception from ConfigText
    // leaves the existing Config in place.
    WriteFileReplacing(ConfigSpec(), ConfigText(config, queue, running, pid), kConfigFileMode, kConfigTemporarySuffix);
}
