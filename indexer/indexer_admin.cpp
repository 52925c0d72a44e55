// Administration commands on the index's settings and its compaction, and the
// background purge of deleted documents.
//
// Culler opens its index without the engine's compaction thread, so it runs
// the compaction itself, one short step at a time, from its action loop when
// no action waits and no crawler session writes to the index.

#include <algorithm>
#include <cctype>

#include "foundation/log/logfile.h"
#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/filespec.h"
#include "foundation/text/utfconverter.h"
#include "indexer/filetypedefinitions.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelprotocol.h"

namespace {

// Whether path names a folder of this machine by its full path.
bool IsFolderOfThisMachine(const ustring& path)
{
    std::string text;
    CUTFConverter::ConvertUTF16toUTF8(path, text);
#ifdef _WIN32
    const bool full = (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
                       (text[2] == '\\' || text[2] == '/')) ||
                      text.rfind("\\\\", 0) == 0;
#else
    const bool full = !text.empty() && text[0] == '/';
#endif
    if (!full)
        return false;
    try {
        const CFileSpec folder(text, false);
        return folder.Exist() && folder.IsFolder(true);
    } catch (...) {
        return false;
    }
}

}  // namespace

bool Indexer::NewLocationsAreFolders(mxml_node_t* element)
{
    IndexSettings wanted = mConfig.mSettings;
    if (!ImportSettings(element, wanted))
        return true;  // refused as it stands
    for (const IndexedLocation& location : wanted.mLocations) {
        if (!location.mEnabled || !location.mWBDefID.empty())
            continue;
        const auto& known = mConfig.mSettings.mLocations;
        if (std::any_of(known.begin(), known.end(),
                        [&](const IndexedLocation& other) { return other.mPath == location.mPath; }))
            continue;
        if (!IsFolderOfThisMachine(location.mPath)) {
            std::string text;
            CUTFConverter::ConvertUTF16toUTF8(location.mPath, text);
            mLog->TimedLog("settings refused: the new location \"%s\" is not the full path of a folder of this "
                           "machine\n",
                           text.c_str());
            return false;
        }
    }
    return true;
}

bool Indexer::HandleIndexAdmin(const std::string& command, mxml_node_t* element, bool& success, mxml_node_t*& data)
{
    data = nullptr;
    if (command == WimbrelProtocol::getSettings) {
        const FileTypeDefinitions definitions(FileTypeDefinitions::DefaultFolders(mAppPath),
                                              FileTypeDefinitions::RunningSystemVersion(),
                                              FileTypeDefinitions::HomePath());
        data = definitions.GetSettings(mConfig.mSettings);
        success = true;
    } else if (command == WimbrelProtocol::setSettings) {
        success = NewLocationsAreFolders(element) && ::HandleSetSettings(element, mConfig.mSettings, *this);
        if (success) {
            mSchedule.enabled = mConfig.mSettings.mUpdateEnabled;
            mSchedule.day = mConfig.mSettings.mUpdateDay;
            mSchedule.hour = mConfig.mSettings.mUpdateHour;
            mSchedule.minute = mConfig.mSettings.mUpdateMinute;
            CalculateNextUpdateTime();
        }
    } else if (command == WimbrelProtocol::compactIndex) {
        HandleCompact();
        success = true;
    } else {
        return false;
    }
    return true;
}

void Indexer::HandleCompact()
{
    mEngine->StartCompact();
    mCompactPending = true;
}

bool Indexer::CompactStep()
{
    if (!mEngine)
        return false;
    // A crawler session writes to the index: purge once it has ended.
    if (mSessionRunning || mBatchDepth > 0) {
        mCompactPending = true;
        return false;
    }
    if (!mCompactPending || !mEngine->IsOpen()) {
        EndUpdateAfterCompaction();
        return false;
    }
    // A step that fails (a full disk) is not tried again at once: the
    // compaction starts over after the next crawl or when asked.
    mCompactPending = false;
    try {
        mCompactPending = PartialCompactStep();
    } catch (...) {
        EndUpdateAfterCompaction();
        throw;
    }
    if (!mCompactPending)
        EndUpdateAfterCompaction();
    return mCompactPending;
}

// The engine's step (its switch to the compacted files included) is one
// operation to the queries, which go on beside it.
bool Indexer::PartialCompactStep()
{
    QueryGate::Opening open(mGate);
    bool more = false;
    RunEngineWrite([&] { more = mEngine->PartialCompact(); });
    return more;
}

bool Indexer::CompactBeforeUpdateEnds()
{
    if (!mCompactPending || mSessionRunning || mBatchDepth > 0 || !mEngine->IsOpen())
        return false;
    // The first step starts a compaction only when one is due.
    mCompactPending = false;
    mCompactPending = PartialCompactStep();
    mUpdateEndsWithCompaction = mCompactPending;
    return mUpdateEndsWithCompaction;
}

void Indexer::EndUpdateAfterCompaction()
{
    if (!mUpdateEndsWithCompaction)
        return;
    mUpdateEndsWithCompaction = false;
    mItemsTotal = 0;
    mItemsDone = 0;
    mItemsDoneAtStart = 0;
    if (mIndexState != kIndexStateDiskFull)
        mIndexState = mDiskShort ? kIndexStateDiskFull : kIndexStateIdle;
    mLastUpdateStopDate = GetDateTimeServices()->GetCurrentTime();
    WriteConfigFile(true);
    CheckCrawlerQueue();
    QuitAfterUpdateOnLaunch();
}
