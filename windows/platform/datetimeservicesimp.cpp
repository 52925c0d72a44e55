// The Win32 side of CDateTimeServicesImp: the precise system file time and
// the C runtime's 64-bit calendar conversions. UTC fields convert with
// _mkgmtime, which does not depend on the local zone or its daylight saving.

#include "foundation/platform/datetimeservicesimp.h"

#include "windows/platform/win32.h"

#include <ctime>
#include <mutex>

namespace {

// 100-nanosecond ticks from 1601-01-01 to 1970-01-01.
constexpr long long kFileTimeUnixEpoch = 116'444'736'000'000'000LL;
constexpr long long kTicksPerMicrosecond = 10;

// The C runtime's zone settings are process-wide; _tzset rereads them.
std::mutex sZoneMutex;

} // namespace

CBasicDateTimeServicesImp* NewDateTimeServicesImp()
{
    return new CDateTimeServicesImp();
}

long long CDateTimeServicesImp::NowMicroseconds() const
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    return (static_cast<long long>(ticks.QuadPart) - kFileTimeUnixEpoch) / kTicksPerMicrosecond;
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
