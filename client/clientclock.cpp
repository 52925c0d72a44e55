/*
 * Supplies the client's time from a test override held in one atomic, where 0 means the real
 * clock, and finds local midnights through the date service.
 */
#include "client/clientclock.h"

#include <atomic>
#include <ctime>

#include "foundation/platform/datetimeservices.h"

namespace {
std::atomic<int64_t> sTestNow{0};
}

int64_t WBClientNow()
{
    const int64_t now = sTestNow.load();
    return now != 0 ? now : GetDateTimeServices()->GetCurrentTime();
}

void WBSetClientClockForTesting(int64_t now)
{
    sTestNow.store(now);
}

int64_t WBLocalMidnight(int64_t t, int days)
{
    CDateTimeServices* services = GetDateTimeServices();
    tm fields{};
    services->ConvertToTMLocal(t, fields);
    fields.tm_hour = fields.tm_min = fields.tm_sec = 0;
    fields.tm_mday += days;
    // The flag copied from t may be wrong for a midnight across a clock change.
    fields.tm_isdst = -1;
    return services->ConvertFromTMLocal(&fields);
}
