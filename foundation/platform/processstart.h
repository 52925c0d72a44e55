#pragma once
// When a process started, to tell it from a later one that took its ID once
// it had ended.

// The start of process pid in clock ticks since boot; 0 when it is not
// running (gone, or ended and not yet reaped) or the system does not say.
unsigned long long ProcessStartTicks(int pid);
