#include "foundation/platform/posix/datetimeservicesimp.h"

#include <cstdlib>
#include <mutex>

#include "foundation/text/utfconverter.h"

namespace {

constexpr long long kMicrosecondsPerSecond = 1'000'000;
constexpr long kNanosecondsPerMicrosecond = 1'000;
// Size of the buffer the date and time texts are formatted in.
constexpr std::size_t kTextBufferSize = 255;

} // namespace

CBasicDateTimeServicesImp* NewDateTimeServicesImp()
{
    return new CDateTimeServicesImp();
}

void CDateTimeServicesImp::GetCurrentTime(std::int64_t* now, long* zone) const
{
    if (zone != nullptr)
        GetTimeZone(zone);
    if (now != nullptr) {
        // Not time(): glibc reads a coarser clock there, which can be a second
        // behind the microsecond clock just read.
        timespec clock;
        clock_gettime(CLOCK_REALTIME, &clock);
        *now = static_cast<std::int64_t>(clock.tv_sec);
    }
}

void CDateTimeServicesImp::GetCurrentMicroSeconds(long long* now, long* zone) const
{
    if (now != nullptr) {
        timespec clock;
        clock_gettime(CLOCK_REALTIME, &clock);
        *now = static_cast<long long>(clock.tv_sec) * kMicrosecondsPerSecond + clock.tv_nsec / kNanosecondsPerMicrosecond;
    }
    if (zone != nullptr)
        GetTimeZone(zone);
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

int CDateTimeServicesImp::MakeUniqueRand() const
{
    static std::once_flag seeded;
    std::call_once(seeded, [] { srand(static_cast<unsigned>(time(nullptr))); });
    return rand();
}

void CDateTimeServicesImp::GetLongDateString(std::int64_t t, ustring* out) const
{
    FormatLocal(t, "%A, %B %d, %Y", out);
}

void CDateTimeServicesImp::GetShortDateString(std::int64_t t, ustring* out) const
{
    FormatLocal(t, "%x", out);
}

void CDateTimeServicesImp::GetAbreviateDateString(std::int64_t t, ustring* out) const
{
    FormatLocal(t, "%a, %b %d, %y", out);
}

void CDateTimeServicesImp::GetTimeString(std::int64_t t, ustring* out) const
{
    FormatLocal(t, "%X", out);
}

void CDateTimeServicesImp::FormatLocal(std::int64_t t, const char* format, ustring* out) const
{
    if (out == nullptr)
        return;
    tm fields{};
    ConvertToTMLocal(t, fields);
    char text[kTextBufferSize];
    if (strftime(text, sizeof text, format, &fields) == 0)
        text[0] = '\0';
    StringToUnicode(text, out);
}

void CDateTimeServicesImp::StringToUnicode(const char* text, ustring* out)
{
    CUTFConverter::ConvertUTF8toUTF16(std::string(text), *out);
}
