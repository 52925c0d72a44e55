#pragma once
// StarterSettingsWatcher: the thread that watches the starter settings file and
// posts an ActionSettingsChanged (priority 1) into the indexer's action pipe
// each time the file is written or replaced. A file that does not exist yet
// (or was deleted and not replaced) is waited for, and its creation counts as
// a change. Failures go, with an ('SSWa', 100, 1) level, into the indexer's
// exception pipe; the watcher goes on. It runs for the life of the process.

#include "foundation/platform/thread.h"

class Indexer;

class StarterSettingsWatcher : public CThread {
public:
    StarterSettingsWatcher(StarterSettingsWatcher** externalRef, CMutex* ownerMutex, Indexer* indexer);
    void Run() override;

private:
    void PostChanged();
    void ReportCurrentException();

    Indexer* mIndexer;
    bool mStopRequested = false;
};
