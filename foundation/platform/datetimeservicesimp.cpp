/*
 * Answers time queries from one microsecond clock and turns times into local date and time text.
 * Both clock calls read NowMicroseconds and skip an output pointer that is null. The four text
 * methods differ only in the strftime pattern they hand to FormatLocal.
 */
#include "foundation/platform/datetimeservicesimp.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "foundation/text/utfconverter.h"

namespace {

constexpr long long kMicrosecondsPerSecond = 1'000'000;
// Size of the buffer the date and time texts are formatted in.
constexpr std::size_t kTextBufferSize = 255;

}  // namespace

void CDateTimeServicesImp::GetCurrentTime(std::int64_t* now, long* zone) const
{
    if (zone != nullptr)
        GetTimeZone(zone);
    // Integer division drops the fraction: 1,999,999 microseconds give second 1.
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

int CDateTimeServicesImp::MakeUniqueRand() const
{
    // Seeded once for the process, even when threads arrive together. Seeding on each call would
    // repeat the same number within a second.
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
    // On 0 the buffer's contents are unspecified, so it is made an empty text before the
    // conversion.
    if (strftime(text, sizeof text, format, &fields) == 0)
        text[0] = '\0';
    CUTFConverter::ConvertUTF8toUTF16(std::string(text), *out);
}
