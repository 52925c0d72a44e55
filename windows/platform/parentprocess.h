#pragma once
// The process that started this one, on Windows.

#include "windows/platform/win32.h"

// A handle (SYNCHRONIZE) on the parent process, or null when it is gone
// already. The handle keeps its process ID from being given to another
// process; the caller closes it.
HANDLE OpenParentProcess();
// The parent's process ID, or 0 when it is not known.
DWORD ParentProcessID();
