// The indexer's side of the index's "Config" file (indexconfig.h): the
// fields the running indexer keeps in it are handed over on every read and
// write. Until the crawl queue exists, the crawler sessions read are written
// back as they were read.

#include "foundation/log/logfile.h"
#include "foundation/platform/filespec.h"
#include "indexer/indexer.h"

void Indexer::ConfigFromFields()
{
    mConfig.mSettings.mUpdateEnabled = mSchedule.enabled;
    mConfig.mSettings.mUpdateDay = mSchedule.day;
    mConfig.mSettings.mUpdateHour = mSchedule.hour;
    mConfig.mSettings.mUpdateMinute = mSchedule.minute;
    mConfig.mLastUpdateStartDate = mLastUpdateStartDate;
    mConfig.mLastUpdateStopDate = mLastUpdateStopDate;
    mConfig.mLogQuery = mLogQuery;
    mConfig.mCrawlerPort = mCrawlerPort;
    mConfig.mFixedCrawlerPort = mFixedCrawlerPort;
    mConfig.mCrawlerMinTimeout = mCrawlerMinTimeout;
    mConfig.mCrawlerMaxTimeout = mCrawlerMaxTimeout;
    mConfig.mCrawlerTimeoutByMegabyte = mCrawlerTimeoutByMegabyte;
}

void Indexer::FieldsFromConfig()
{
    mSchedule.enabled = mConfig.mSettings.mUpdateEnabled;
    mSchedule.day = mConfig.mSettings.mUpdateDay;
    mSchedule.hour = mConfig.mSettings.mUpdateHour;
    mSchedule.minute = mConfig.mSettings.mUpdateMinute;
    mLastUpdateStartDate = mConfig.mLastUpdateStartDate;
    mLastUpdateStopDate = mConfig.mLastUpdateStopDate;
    mLogQuery = mConfig.mLogQuery;
    mCrawlerPort = mConfig.mCrawlerPort;
    mFixedCrawlerPort = mConfig.mFixedCrawlerPort;
    mCrawlerMinTimeout = mConfig.mCrawlerMinTimeout;
    mCrawlerMaxTimeout = mConfig.mCrawlerMaxTimeout;
    mCrawlerTimeoutByMegabyte = mConfig.mCrawlerTimeoutByMegabyte;
}

void Indexer::ReadConfigFile()
{
    ConfigFromFields();
    const IndexConfigFile file(CFileSpec(mIndexPath, false));
    if (file.Read(mConfig, mResumeList) == IndexConfigFile::ReadResult::kDamaged && mLog)
        mLog->TimedLog("The index configuration file could not be read; it was kept as \"Config.damaged\"\n");
    FieldsFromConfig();
}

void Indexer::WriteConfigFile(bool running)
{
    ConfigFromFields();
    IndexConfigFile(CFileSpec(mIndexPath, false)).Write(mConfig, mResumeList, running);
}
