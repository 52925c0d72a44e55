/*
 * Turns a schedule into its next due time: interval schedules add to the last update's end, while
 * daily and weekly ones are worked out on local calendar fields.
 */
#include "indexer/updateschedule.h"

#include <ctime>

#include "foundation/platform/datetimeservices.h"

namespace {

constexpr int kDaysPerWeek = 7;
constexpr int64_t kSecondsPerMinute = 60;

}  // namespace

int64_t NextUpdateTime(const UpdateSchedule& schedule, int64_t now, int64_t lastUpdateStart,
                       int64_t lastUpdateStop)
{
    if (!schedule.enabled)
        return 0;
    if (schedule.day < -1) {
        if (lastUpdateStart != 0 && lastUpdateStart > lastUpdateStop)
            return 0;
        const int64_t interval = -static_cast<int64_t>(schedule.day) * kSecondsPerMinute;
        return lastUpdateStop + interval;
    }
    CDateTimeServices* services = GetDateTimeServices();
    tm fields{};
    services->ConvertToTMLocal(now, fields);
    if (fields.tm_hour * 60 + fields.tm_min >= schedule.hour * 60 + schedule.minute) {
        fields.tm_mday += 1;
        fields.tm_wday = (fields.tm_wday + 1) % kDaysPerWeek;
    }
    fields.tm_hour = schedule.hour;
    fields.tm_min = schedule.minute;
    fields.tm_sec = 0;
    // Days to the wanted weekday, kept within 0 to 6. From Wednesday (3) to Monday (1), -2 becomes
    // 5. A slot already passed today counts from tomorrow, giving 1 + 6 days.
    if (schedule.day >= 0)
        fields.tm_mday += ((schedule.day - fields.tm_wday) % kDaysPerWeek + kDaysPerWeek) % kDaysPerWeek;
    return services->ConvertFromTMLocal(&fields);
}
