/*
 * Watches one settings file from a thread of its own and tells the indexer of changes through its
 * action pipe. Run works out the path once, then alternates between polling for the file and
 * blocking on the open file; PostChanged sends the news, and ReportCurrentException passes
 * failures to the indexer's exception pipe.
 */
#include "indexer/startersettingswatcher.h"

#include <memory>

#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/settings/startersettings.h"
#include "indexer/indexer.h"

namespace {

// Pause after a change before it is reported (the writer finishes its work).
constexpr double kSettleSeconds = 0.1;
// Polling step while the file does not exist, and after a failed wait.
constexpr double kAbsentPollSeconds = 1.0;

}  // namespace

StarterSettingsWatcher::StarterSettingsWatcher(StarterSettingsWatcher** externalRef, CMutex* ownerMutex,
                                               Indexer* indexer)
    : CThread(reinterpret_cast<CThread**>(externalRef), ownerMutex, nullptr), mIndexer(indexer)
{
}

void StarterSettingsWatcher::PostChanged()
{
    CThread::Sleep(kSettleSeconds);
    mIndexer->Actions().Put(
        IndexerAction::MakeAction(IndexerAction::ActionSettingsChanged, IndexerAction::kQueryPriority));
}

void StarterSettingsWatcher::ReportCurrentException()
{
    // Rethrows the exception being handled, so this may only be called from a catch block. Nothing
    // thrown while reporting gets out, which lets Run's loop go on.
    try {
        WithHierarchicalExceptions([] { throw; });
    } catch (HierarchicalException& e) {
        e.AddLevel(kClassSettingsWatcher, kWhatOther, 1, 0, static_cast<const std::string*>(nullptr));
        try {
            mIndexer->ThreadExceptions().Put(new HierarchicalException(e));
        } catch (...) {
        }
    } catch (...) {
    }
}

void StarterSettingsWatcher::Run()
{
    mStopRequested = false;
    CFileSpec spec;
    try {
        StarterSettings settings;
        settings.GetSettingsSpec(true, false, spec);
    } catch (...) {
        // Without a path there is nothing to watch: unlike later failures, this one ends the
        // thread.
        ReportCurrentException();
        return;
    }
    // Starts true so that a file already there at the start is not posted as a change; only one
    // seen absent first is.
    bool existed = true;
    while (!mStopRequested) {
        try {
            if (!CFileSpec(spec.FullPath8bit(), false).Exist()) {
                existed = false;
                CThread::Sleep(kAbsentPollSeconds);
                continue;
            }
            if (!existed) {
                existed = true;
                PostChanged();
            }
            std::unique_ptr<CFile> file(new CFile(CFileSpec(spec.FullPath8bit(), false)));
            file->Open(CBasicFile::kReadPrivileges);
            while (!mStopRequested) {
                if (file->WaitForModification()) {
                    PostChanged();
                    continue;
                }
                // The wait failed (the file gone for good): wait for a new one.
                CThread::Sleep(kAbsentPollSeconds);
                // Back to the outer loop, which looks for the file and opens it anew.
                break;
            }
        } catch (...) {
            ReportCurrentException();
            // Keeps a failure that repeats, such as a file that cannot be opened, from flooding
            // the exception pipe.
            CThread::Sleep(kAbsentPollSeconds);
        }
    }
}
