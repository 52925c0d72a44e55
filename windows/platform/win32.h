#pragma once
// The Win32 and Winsock headers, without the macros that clash with the
// foundation's names (Yield, GetCurrentTime, ReplaceFile).

#include <winsock2.h>
#include <windows.h>

#undef Yield
#undef GetCurrentTime
#undef ReplaceFile
