#pragma once
// PreferencePaneFiles: the local index's indexed locations and blacklist,
// edited with an indexed-locations editor the pane owns. Applying stores the
// edits in the index's settings and sends them, once the settings were read.

#include "app/admin/preferences.h"
#include "client/wimbrelsearch.h"

class IndexedLocationController;

class PreferencePaneFiles : public PreferencePane {
    Q_OBJECT
public:
    explicit PreferencePaneFiles(Preferences* preferences);
    void Load() override;
    void ApplyChanges() override;
    void BlackListOpen();

    IndexedLocationController* mIndexedLocationController;

private:
    WBCollectionRef mCollection = nullptr;
    // Its index: the collection of its next login after a restart.
    WBSourceRef mIndex = nullptr;
    // An alert of an apply makes the window resign, which applies again.
    bool mApplying = false;
};
