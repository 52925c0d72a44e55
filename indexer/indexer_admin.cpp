// Administration commands on the index's settings and its compaction, and the
// background purge of deleted documents.
//
// Culler opens its index without the engine's compaction thread, so it runs
// the compaction itself, one short step at a time, from its action loop when
// no action waits and no crawler session writes to the index.

#include "foundation/log/logfile.h"
#include "foundation/platform/datetimeservices.h"
#include "indexer/filetypedefinitions.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelprotocol.h"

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
        success = ::HandleSetSettings(element, mConfig.mSettings, *this);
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
        mCompactPending = mEngine->PartialCompact();
    } catch (...) {
        EndUpdateAfterCompaction();
        throw;
    }
    if (!mCompactPending)
        EndUpdateAfterCompaction();
    return mCompactPending;
}

bool Indexer::CompactBeforeUpdateEnds()
{
    if (!mCompactPending || mSessionRunning || mBatchDepth > 0 || !mEngine->IsOpen())
        return false;
    // The first step starts a compaction only when one is due.
    mCompactPending = false;
    mCompactPending = mEngine->PartialCompact();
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
