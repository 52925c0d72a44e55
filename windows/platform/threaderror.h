#pragma once
// Throws the 'thre' error of a failed Win32 call.

// what 1 (1054, 1233), 2 (162, 210), 3 (8, 14: no memory), else 100;
// `err` is the Win32 error (GetLastError).
[[noreturn]] void ThrowOSThreadException(unsigned long err, int when);
