#pragma once
// The process that started this one, on Windows: the parent, or the launcher
// that named itself to this process by its ID.

#include "windows/platform/win32.h"

// A handle (SYNCHRONIZE) on the parent process, or null when it is gone
// already. The handle keeps its process ID from being given to another
// process; the caller closes it.
HANDLE OpenParentProcess();
// The parent's process ID, or 0 when it is not known.
DWORD ParentProcessID();
// A handle (SYNCHRONIZE) on the launcher of process ID pid, which named itself,
// when that process started no later than this one; null when it is gone, is
// this process, or started after it (a later process took the ID once the
// launcher had ended). The handle keeps the ID from being given to another
// process; the caller closes it.
HANDLE OpenNamedLauncher(DWORD pid);
