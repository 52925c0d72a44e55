#pragma once
// When a process started, to tell it from a later one that took its ID once
// it had ended.

// The start of process pid in clock ticks since boot; 0 when it is not
// running (gone, or ended and not yet reaped) or the system does not say.
unsigned long long ProcessStartTicks(int pid);

// Whether process pid started by `seconds` (since 1970), to a fraction of a
// second; true where that is not known (it is gone, or the system does not
// say).
bool ProcessStartedBy(int pid, double seconds);
