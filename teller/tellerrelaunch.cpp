// The indexer teller launched ("-") is launched again when it has ended
// unasked (a crash, a kill): the next command finds its index again.

#include <cstdio>
#include <string>

#include "foundation/platform/filespec.h"
#include "teller/teller.h"

void Teller::RelaunchEndedIndexer()
{
    if (!mSingleIndex || mLaunchedProgram.empty())
        return;
    // Asking reaps an indexer that has ended: none is left a zombie.
    const bool running = WBIsLocalFilesystemIndexerRunning(mSearchCenter);
    if (mIndexerLetEnd)
        return;
    if (mRelaunching) {
        WBErrorCodeValue error = 0;
        WBDisconnectReasonCode reason = 0;
        if (!WBHasLocalFilesystemIndexerFinishedLaunching(mSearchCenter, &error, &reason))
            return;
        mRelaunching = false;
        if (error != 0) {
            // Launched again only once: a failure is said and stays.
            mIndexerLetEnd = true;
            std::printf("Error: %s\n", LaunchFailed(false, error, reason).c_str());
        }
        return;
    }
    if (running)
        return;
    // A deleted index stays deleted.
    const std::string folder = LocalIndexPath();
    if (!CFileSpec(folder, false).Exist()) {
        mIndexerLetEnd = true;
        std::printf("The indexer has ended: its index folder %s is gone, so it is not launched again\n",
                    folder.c_str());
        return;
    }
    std::printf("The indexer has ended: launching it again\n");
    mRelaunching = true;
    // The new indexer counts the files it adds, changes and removes from 0.
    std::fill(std::begin(mFileCounts), std::end(mFileCounts), 0);
    mFileCountsKnown = true;
    WBLaunchLocalFilesystemIndexer(mSearchCenter, mLaunchedProgram.c_str(), mLaunchedCrawler.c_str(),
                                   mIndexPath.c_str(), false, nullptr, nullptr);
}

bool Teller::IndexerLetEnd()
{
    if (!mSingleIndex || !mIndexerLetEnd || WBIsLocalFilesystemIndexerRunning(mSearchCenter))
        return false;
    std::printf("Error: no index connected: its indexer has ended and is not launched again here; start teller "
                "again to search it\n");
    return true;
}

bool Teller::WaitForRelaunch()
{
    RelaunchEndedIndexer();
    return !mRelaunching ||
           WaitUntil(&Teller::RelaunchDone, nullptr, "the indexer that had ended was not launched again");
}
