#pragma once
// Where the starter keeps its log: the folder kStarterLogFolder in the
// state folder ($XDG_STATE_HOME, else ~/.local/state) on POSIX systems, in
// the home (documents) folder on Windows. Earlier versions kept it in the
// home folder on POSIX too: a log found there, and none yet in the state
// folder, is moved once, and the old folder removed when that leaves it
// empty.

#include "foundation/platform/filespec.h"

// The log folder, created (mode 0700, with its parents) when missing.
CFileSpec StarterLogFolder();
