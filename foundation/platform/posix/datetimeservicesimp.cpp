// The POSIX side of CDateTimeServicesImp: clock_gettime and the C library's
// calendar conversions (mktime, timegm, localtime_r, gmtime_r).

#include "foundation/platform/datetimeservicesimp.h"

#include <mutex>

namespace {

constexpr long long kMicrosecondsPerSecond = 1'000'000;
constexpr long kNanosecondsPerMicrosecond = 1'000;

} // namespace

CBasicDateTimeServicesImp* NewDateTimeServicesImp()
{
    return new CDateTimeServicesImp();
}

// Not time(): glibc reads a coarser clock there, which can be a second behind
// the microsecond clock.
long long CDateTimeServicesImp::NowMicroseconds() const
{
    timespec clock;
    clock_gettime(CLOCK_REALTIME, &clock);
    return static_cast<long long>(clock.tv_sec) * kMicrosecondsPerSecond + clock.tv_nsec / kNanosecondsPerMicrosecond;
}

std::int64_t CDateTimeServicesImp::ConvertFromTMLocal(tm* fields) const
{
    return static_cast<std::int64_t>(mktime(fields));
}

std::int64_t CDateTimeServicesImp::ConvertFromTMUTC(tm* fields) const
{
    return static_cast<std::int64_t>(timegm(fields));
}

void CDateTimeServicesImp::ConvertToTMLocal(std::int64_t t, tm& fields) const
{
    time_t value = static_cast<time_t>(t);
    if (localtime_r(&value, &fields) == nullptr)
        fields = tm{};
}

void CDateTimeServicesImp::ConvertToTMUTC(std::int64_t t, tm& fields) const
{
    time_t value = static_cast<time_t>(t);
    if (gmtime_r(&value, &fields) == nullptr)
        fields = tm{};
}

void CDateTimeServicesImp::GetTimeZone(long* zone) const
{
    if (zone == nullptr)
        return;
    {
        // glibc serialises tzset with a lock of its own, which thread checkers
        // cannot see; ours makes the ordering visible.
        static std::mutex tzsetMutex;
        std::lock_guard<std::mutex> lock(tzsetMutex);
        tzset();
    }
    time_t now = time(nullptr);
    tm fields{};
    localtime_r(&now, &fields);
    *zone = fields.tm_gmtoff;
}
