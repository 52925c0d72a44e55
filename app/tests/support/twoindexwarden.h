#pragma once
// The warden settings of the administration tests: its users, the running
// index "Docs" (run in the background) and the stopped index "Notes".

#include "starter/tests/support/wardenprocess.h"

inline void WriteTwoIndexSettings(const WardenHome& home)
{
    StarterSettings settings;
    settings.mName = "Test Starter";
    StarterSettings::Source docs;
    docs.mID = 1;
    docs.mName = "Docs";
    docs.mPath = home.Root() / "Docs.wbindex";
    docs.mRunInBackground = true;
    StarterSettings::Source notes = docs;
    notes.mID = 2;
    notes.mName = "Notes";
    notes.mPath = home.Root() / "Notes.wbindex";
    notes.mRunInBackground = false;
    settings.mSources = {docs, notes};
    settings.mHighestSrcID = 2;
    WriteUsers(home, settings);
}
