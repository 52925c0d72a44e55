/*
 * Reads clocks, calendar fields and local date texts from the platform implementation it owns, and
 * builds the time stamp, beat and zone texts from them. One shared instance, made on first use,
 * serves the process. The text builders here write through their output pointers unchecked, so
 * these must not be null.
 */
#include "foundation/platform/datetimeservices.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSecondsPerHour = 3600;
constexpr std::int64_t kSecondsPerMinute = 60;
constexpr std::int64_t kBeatsPerDay = 1000;
// Beats count from 23:00 UTC of the day before.
constexpr std::int64_t kBeatDayStart = kSecondsPerHour * kBeatsPerDay;

ustring Ascii(const char* text)
{
    // The cast keeps bytes above 127 from being sign-extended.
    ustring out;
    for (const char* p = text; *p != '\0'; ++p)
        out.push_back(static_cast<unsigned char>(*p));
    return out;
}

} // namespace

CDateTimeServices::CDateTimeServices(CBasicDateTimeServicesImp* imp) : mImp(imp) {}

CDateTimeServices::~CDateTimeServices()
{
    delete mImp;
}

CDateTimeServices* CDateTimeServices::GetDateTimeServices()
{
    // Initialised once even when threads race, and never deleted, so it stays usable during static
    // destruction.
    static CDateTimeServices* const services = new CDateTimeServices(NewDateTimeServicesImp());
    return services;
}

std::int64_t CDateTimeServices::GetCurrentTime() const
{
    std::int64_t now = 0;
    mImp->GetCurrentTime(&now, nullptr);
    return now;
}

long long CDateTimeServices::GetCurrentMicroSeconds() const
{
    long long now = 0;
    mImp->GetCurrentMicroSeconds(&now, nullptr);
    return now;
}

void CDateTimeServices::MakeUniqueTimeStamp(std::string* out) const
{
    tm fields{};
    mImp->ConvertToTMUTC(GetCurrentTime(), fields);
    char text[64];
    // Stamps of the same second differ only in the random number.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%d", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, mImp->MakeUniqueRand());
    *out = text;
}

int CDateTimeServices::ConvertToBeatTime(std::int64_t t) const
{
    // % keeps the dividend's sign, so times before 1970 need the second step: -1 gives -1, then
    // 86399.
    std::int64_t secondOfDay = ((t % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay;
    // The hour's shift is added before the one division, so rounding down happens once: 12:00 UTC
    // gives 46800000 / 86400 = 541.
    return static_cast<int>((secondOfDay * kBeatsPerDay + kBeatDayStart) / kSecondsPerDay);
}

void CDateTimeServices::GetBeatTimeString(std::int64_t t, ustring* out) const
{
    char text[16];
    // Pads to three digits, as in "@041", but grows to four from 23:00 UTC.
    std::snprintf(text, sizeof text, "@%03d", ConvertToBeatTime(t));
    *out = Ascii(text);
}

void CDateTimeServices::GetTimeZoneString(long zone, ustring* out) const
{
    // The sign is printed separately, so -19800 splits as 19800: 5 hours, 30 minutes.
    long magnitude = std::labs(zone);
    char text[32];
    std::snprintf(text, sizeof text, "%c%02ld%02ld", zone >= 0 ? '+' : '-',
                  static_cast<long>(magnitude / kSecondsPerHour),
                  static_cast<long>((magnitude % kSecondsPerHour) / kSecondsPerMinute));
    *out = Ascii(text);
}

void CDateTimeServices::GetShortDateTimeZoneString(std::int64_t t, long zone, ustring* out) const
{
    ustring date, time, zoneText;
    mImp->GetShortDateString(t, &date);
    mImp->GetTimeString(t, &time);
    // The zone is only appended as text; it does not shift t.
    GetTimeZoneString(zone, &zoneText);
    const ustring separator = Ascii(", ");
    *out = date + separator + time + separator + zoneText;
}

void CDateTimeServices::GetCurrentShortDateTimeZoneString(ustring* out) const
{
    std::int64_t now = 0;
    long zone = 0;
    mImp->GetCurrentTime(&now, &zone);
    GetShortDateTimeZoneString(now, zone, out);
}
