#include "windows/platform/datetimeservicesimp.h"

#include "windows/platform/win32.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "foundation/text/utfconverter.h"

namespace {

constexpr long long kMicrosecondsPerSecond = 1'000'000;
// 100-nanosecond ticks from 1601-01-01 to 1970-01-01.
constexpr long long kFileTimeUnixEpoch = 116'444'736'000'000'000LL;
constexpr long long kTicksPerMicrosecond = 10;
constexpr std::size_t kTextBufferSize = 256;

// The C runtime's zone settings are process-wide; _tzset rereads them.
std::mutex sZoneMutex;

long long NowMicroseconds()
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    return (static_cast<long long>(ticks.QuadPart) - kFileTimeUnixEpoch) / kTicksPerMicrosecond;
}

} // namespace

CBasicDateTimeServicesImp* NewDateTimeServicesImp()
{
    return new CDateTimeServicesImp();
}

CDateTimeServicesImp::CDateTimeServicesImp()
{
    // The date texts follow the C locale unless the program sets another
    // (the same as the POSIX side, which keeps the C library's default).
}

void CDateTimeServicesImp::GetCurrentTime(std::int64_t* now, long* zone) const
{
    if (zone != nullptr)
        GetTimeZone(zone);
    if (now != nullptr)
        *now = static_cast<std::int64_t>(NowMicroseconds() / kMicrosecondsPerSecond);
}

void CDateTimeServicesImp::GetCurrentMicroSeconds(long long* now, long* zone) const
{
    if (now != nullptr)
        *now = NowMicroseconds();
    if (zone != nullptr)
        GetTimeZone(zone);
}

std::int64_t CDateTimeServicesImp::ConvertFromTMLocal(tm* fields) const
{
    std::lock_guard<std::mutex> lock(sZoneMutex);
    return static_cast<std::int64_t>(_mktime64(fields));
}

std::int64_t CDateTimeServicesImp::ConvertFromTMUTC(tm* fields) const
{
    return static_cast<std::int64_t>(_mkgmtime64(fields));
}

void CDateTimeServicesImp::ConvertToTMLocal(std::int64_t t, tm& fields) const
{
    __time64_t value = static_cast<__time64_t>(t);
    std::lock_guard<std::mutex> lock(sZoneMutex);
    if (_localtime64_s(&fields, &value) != 0)
        fields = tm{};
}

void CDateTimeServicesImp::ConvertToTMUTC(std::int64_t t, tm& fields) const
{
    __time64_t value = static_cast<__time64_t>(t);
    if (_gmtime64_s(&fields, &value) != 0)
        fields = tm{};
}

void CDateTimeServicesImp::GetTimeZone(long* zone) const
{
    if (zone == nullptr)
        return;
    __time64_t now = _time64(nullptr);
    tm local{};
    {
        std::lock_guard<std::mutex> lock(sZoneMutex);
        _tzset();
        if (_localtime64_s(&local, &now) != 0) {
            *zone = 0;
            return;
        }
    }
    // The local fields read as UTC, less the time itself: east is positive,
    // daylight saving included.
    *zone = static_cast<long>(_mkgmtime64(&local) - now);
}

int CDateTimeServicesImp::MakeUniqueRand() const
{
    static std::once_flag seeded;
    std::call_once(seeded, [] { srand(static_cast<unsigned>(_time64(nullptr))); });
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
    if (strftime(text, sizeof text - 1, format, &fields) == 0)
        text[0] = '\0';
    CUTFConverter::ConvertUTF8toUTF16(std::string(text), *out);
}
