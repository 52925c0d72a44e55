#pragma once
// The index's update schedule: when the next scheduled update is due.
//   day < -1: every -day minutes, counted from the end of the last update;
//   day == -1: daily at hour:minute local time;
//   day 0..6: weekly on that weekday (0 Sunday) at hour:minute local time.
// Computed in 64 bits: any day value gives a time, never an overflow.

#include <cstdint>

struct UpdateSchedule {
    bool enabled = false;
    int day = -1;
    int hour = 3;
    int minute = 0;
};

// The next update time in seconds since 1970 UTC; 0 when none is due: the
// schedule is off, or an interval schedule's update is running (it began
// after the last one ended). An index that never finished an update is due
// at once on an interval schedule.
int64_t NextUpdateTime(const UpdateSchedule& schedule, int64_t now, int64_t lastUpdateStart,
                       int64_t lastUpdateStop);
