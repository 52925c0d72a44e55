#include "foundation/platform/processstart.h"

// Not said here: the launch record, which reads its other facts from /proc,
// records nothing on Windows.
unsigned long long ProcessStartTicks(int)
{
    return 0;
}

bool ProcessStartedBy(int, double)
{
    return true;
}
