#pragma once
// Throws the 'thre' error of a failed system call.

// what 3 for ENOMEM, 100 for any other error; `err` is the system error.
[[noreturn]] void ThrowOSThreadException(int err, int when);
