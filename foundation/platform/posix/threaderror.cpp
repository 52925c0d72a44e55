/*
 * Turns a system error number into a thrown thread exception that carries the number along.
 */
#include "foundation/platform/posix/threaderror.h"

#include <cerrno>

#include "foundation/core/exceptions.h"
#include "foundation/platform/threaderrors.h"

void ThrowOSThreadException(int err, int when)
{
    int what = err == ENOMEM ? ThreadError::kWhatNoMemory : ThreadError::kWhatSystem;
    throw ContextualException(kClassThread, what, when, err);
}
