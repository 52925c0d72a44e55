// The indexer's state in the index's "Config" file (format: indexconfig.h).
// The indexer keeps the whole IndexConfig it read and writes it back with its
// own fields brought up to date, so nothing it does not handle is lost.

#include "foundation/log/logfile.h"
#include "foundation/platform/filespec.h"
#include "indexer/indexer.h"

void Indexer::ReadConfigFile()
{
    IndexConfigFile file{CFileSpec(mIndexPath, false)};
    mResumeList.clear();
    if (file.Read(mConfig, mResumeList) == IndexConfigFile::ReadResult::kDamaged && mLog)
        mLog->TimedLog("The index configuration file could not be read; it was kept as \"Config.damaged\"\n");
    mSchedule.enabled = mConfig.mSettings.mUpdateEnabled;
    mSchedule.day = mConfig.mSettings.mUpdateDay;
    mSchedule.hour = mConfig.mSettings.mUpdateHour;
    mSchedule.minute = mConfig.mSettings.mUpdateMinute;
    mLastUpdateStartDate = mConfig.mLastUpdateStartDate;
    mLastUpdateStopDate = mConfig.mLastUpdateStopDate;
    mLogQuery = mConfig.mLogQuery;
    mFixedCrawlerPort = mConfig.mFixedCrawlerPort && mConfig.mCrawlerPort != 0;
    if (mFixedCrawlerPort)
        mCrawlerPort = mConfig.mCrawlerPort;
    mCrawlerMinTimeout = mConfig.mCrawlerMinTimeout;
    mCrawlerMaxTimeout = mConfig.mCrawlerMaxTimeout;
    mCrawlerTimeoutByMegabyte = mConfig.mCrawlerTimeoutByMegabyte;
    mOrphanFilesNotPruned = mConfig.mOrphanFilesNotPruned;
}

void Indexer::WriteConfigFile(bool running)
{
    // Writing it would make the deleted index's folder again. A folder gone
    // since the last look is not made again either: the loop's looks tell
    // whether it was deleted, and the write waits for them.
    if (mIndexDeleted)
        return;
    if (IndexFolderGone()) {
        if (running)
            mConfigWritePending = true;
        return;
    }
    // Another folder in the place of the one whose index this indexer
    // holds keeps its own Config.
    if (IndexFolderReplaced()) {
        if (!mIndexFolderReplacedSaid && mLog)
            mLog->TimedLog("### the index folder was replaced by another one: its Config is left as it is ###\n");
        mIndexFolderReplacedSaid = true;
        return;
    }
    mConfig.mLastUpdateStartDate = mLastUpdateStartDate;
    mConfig.mLastUpdateStopDate = mLastUpdateStopDate;
    mConfig.mLogQuery = mLogQuery;
    mConfig.mFixedCrawlerPort = mFixedCrawlerPort;
    mConfig.mCrawlerPort = mFixedCrawlerPort ? mCrawlerPort : 0;
    mConfig.mCrawlerMinTimeout = mCrawlerMinTimeout;
    mConfig.mCrawlerMaxTimeout = mCrawlerMaxTimeout;
    mConfig.mCrawlerTimeoutByMegabyte = mCrawlerTimeoutByMegabyte;
    mConfig.mOrphanFilesNotPruned = mOrphanFilesNotPruned;
    // The queued sessions (the running one with its resume point), then those
    // still waiting to be queued again.
    std::vector<ResumeItem> sessions = mCrawlQueue.SavedSessions(mResumePath, mResumeProgress);
    sessions.insert(sessions.end(), mResumeList.begin(), mResumeList.end());
    HierarchicalException failure;
    std::string unlocked;
    if (CatchHierarchical(
            [&] { IndexConfigFile{CFileSpec(mIndexPath, false)}.Write(mConfig, sessions, running, nullptr, &unlocked); },
            failure)) {
        mConfigWritePending = false;
        // Said once until it changes: the Config is written often.
        if (!unlocked.empty() && unlocked != mConfigUnlockedSaid && mLog)
            mLog->TimedLog("### the Config file was written without its lock: %s; a program changing it at the "
                           "same time (wimbrelquery index) may undo this write or have its own undone ###\n",
                           unlocked.c_str());
        mConfigUnlockedSaid = unlocked;
        return;
    }
    if (!running || !IsWriteShortage(failure))
        throw failure;
    // The file keeps its last state; the loop writes it again when it can.
    if (!mConfigWritePending && mLog)
        mLog->TimedLog(IsDiskFullFailure(failure)
                           ? "### the Config file could not be written for lack of disk space; it is written again "
                             "when there is room ###\n"
                           : "### the Config file could not be written: no file descriptor was left; it is written "
                             "again when it can be ###\n");
    mConfigWritePending = true;
}
