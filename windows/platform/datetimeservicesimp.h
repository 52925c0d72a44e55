#pragma once
// Win32 date and time service: the C runtime's 64-bit time functions.
// Internal, C library and platform times are all seconds since 1970, so the
// time conversions are the identity. UTC fields convert with _mkgmtime,
// which does not depend on the local zone or its daylight saving.

#include "foundation/platform/datetimeservices.h"

class CDateTimeServicesImp : public CBasicDateTimeServicesImp {
public:
    CDateTimeServicesImp();

    void GetCurrentTime(std::int64_t* now, long* zone) const override;
    void GetCurrentMicroSeconds(long long* now, long* zone) const override;
    std::int64_t ConvertInternalTimeToStd(std::int64_t t) const override { return t; }
    std::int64_t ConvertStdTimeToInternal(std::int64_t t) const override { return t; }
    std::int64_t ConvertFromTMLocal(tm* fields) const override;
    std::int64_t ConvertFromTMUTC(tm* fields) const override;
    void ConvertToTMLocal(std::int64_t t, tm& fields) const override;
    void ConvertToTMUTC(std::int64_t t, tm& fields) const override;
    void GetTimeZone(long* zone) const override;
    int MakeUniqueRand() const override;
    std::int64_t ConvertTimeToPlatform(std::int64_t t) const override { return t; }
    std::int64_t ConvertTimeFromPlatform(unsigned long t) const override { return static_cast<std::int64_t>(t); }
    void GetLongDateString(std::int64_t t, ustring* out) const override;
    void GetShortDateString(std::int64_t t, ustring* out) const override;
    void GetAbreviateDateString(std::int64_t t, ustring* out) const override;
    void GetTimeString(std::int64_t t, ustring* out) const override;

private:
    // strftime of the local time of t (at most 255 bytes), as UTF-16.
    void FormatLocal(std::int64_t t, const char* format, ustring* out) const;
};
