// The indexer's side of its launch files: the params it is given and the
// result it reports (formats in launchparams.h).

#include "foundation/log/logfile.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/processservices.h"
#include "indexer/endrequests.h"
#include "indexer/indexer.h"
#include "foundation/platform/launchparams.h"

namespace {

// Whether params are another launch's: they name a launcher that runs and
// is not this process's parent. A launcher gone before its indexer looked at
// its params lets the next launch write its own in their place.
bool AnotherLaunchs(const IndexerParams& params)
{
    return params.launcherPID > 0 && !LauncherCheck(params.launcherPID)() &&
           GetProcessServices()->IsProcessRunning(params.launcherPID);
}

}  // namespace

bool Indexer::ReadParams()
{
    mUpdateAtLaunch = false;
    std::string text;
    try {
        if (LaunchFiles::Read(kIndexerParamsFileName, &text) && AnotherLaunchs(ParseIndexerParams(text)))
            return false;
    } catch (...) {
        // Refused: taken away below.
    }
    // A refused params file (a link, another user's) is taken away and the
    // refusal ends the start.
    const bool found = LaunchFiles::Take(kIndexerParamsFileName, &text);
    IndexerParams params;
    if (found)
        params = ParseIndexerParams(text);
    if (AnotherLaunchs(params))
        return false;
    mCrawlerPath = params.crawlerPath;
    mIndexPath = params.indexPath;
    mUpdateAtLaunch = params.updateAtLaunch;
    mSourceID = params.sourceID;
    mSourceKind = params.sourceKind;
    mLocalLoginKey = params.localLoginKey;
    mLauncherPID.store(params.launcherPID > 0 ? params.launcherPID : 0);
    if (params.deleteIndex) {
        if (mIndexPath.empty())
            mLog->TimedLog("delete flag ignored: the params name no index folder\n");
        else
            Wimbrel::Delete(mIndexPath.c_str(), kIndexBaseName, false, false);
    }
    if (mIndexPath.empty()) {
        CFileSpec folder(CBasicFileSpec::kStdLibrary, std::string(StarterSettings::kServerFolderName), false);
        mIndexPath = CFileSpec(folder, std::string(StarterSettings::kDefaultIndexName), false).FullPath8bit();
    }
    while (mIndexPath.size() > 1 && mIndexPath.back() == '/')
        mIndexPath.pop_back();

    mIndexOnBootVolume = false;
    try {
        CFileSpec volume;
        CFileSpec(mIndexPath, false).GetVolume(&volume);
        mIndexOnBootVolume = volume.FullPath() == CFileSpec(CBasicFileSpec::kStdBootVolume).FullPath();
    } catch (...) {
        // A folder still to be made: counted as another volume.
    }
    return true;
}

void Indexer::WriteResultFile(const HierarchicalException* failure)
{
    // Nobody reads it once the launcher is gone; a later launch would take it
    // for its own indexer's. The launcher is looked at once more here, as it
    // may have ended since the last look.
    if (mLauncherGone.load())
        return;
    if (const int launcher = mLauncherPID.load(); launcher > 0 && !LauncherCheck(launcher)()) {
        mLog->TimedLog("the client that launched this indexer has ended before the indexer reported its start\n");
        LauncherGone();
        return;
    }
    if (!failure)
        mReportedQueryPort.store(mQueryPort);
    LaunchFiles::Remove(kIndexerResultFileName);
    LaunchFiles::Write(kIndexerResultFileName, kIndexerResultTempFileName,
                       FormatIndexerResult(mCrawlerPort, mQueryPort, failure));
    mResultWritten = true;
}
