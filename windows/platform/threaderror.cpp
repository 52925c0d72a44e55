/*
 * Sorts a Win32 error into one of four kinds and throws it as a thread-class exception, which
 * carries the caller's `when` and the unchanged code too.
 */
#include "windows/platform/threaderror.h"

#include "foundation/core/exceptions.h"
#include "foundation/platform/threaderrors.h"

void ThrowOSThreadException(unsigned long err, int when)
{
    int what = ThreadError::kWhatSystem;
    switch (err) {
    case 1054:
    case 1233:
        what = 1;
        break;
    case 162:
    case 210:
        what = 2;
        break;
    case 8:   // ERROR_NOT_ENOUGH_MEMORY
    case 14:  // ERROR_OUTOFMEMORY
        what = ThreadError::kWhatNoMemory;
        break;
    default:
        break;
    }
    throw ContextualException(kClassThread, what, when, static_cast<int>(err));
}
