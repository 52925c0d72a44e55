#pragma once
// The clock of the client library's dated records (history folders, date
// categories): the date service's current time, or a time a test set.

#include <cstdint>

// Seconds since 1970 UTC.
int64_t WBClientNow();
// Makes WBClientNow return now; 0 goes back to the real clock.
void WBSetClientClockForTesting(int64_t now);
// Local midnight of the day of t, moved by days (the local-time conversion
// handles days of 23 or 25 hours).
int64_t WBLocalMidnight(int64_t t, int days);
