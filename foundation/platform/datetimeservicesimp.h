#pragma once
// CDateTimeServicesImp: the date and time service of this system. Declared
// once here; datetimeservicesimp.cpp beside this file holds what is the same
// everywhere, each system's file (posix/, the Windows layer) its clock and
// the calendar conversions of its C library.
//
// Internal, C library and platform times are all seconds since 1970, so the
// time conversions are the identity; the date and time texts are strftime
// of the local time, as UTF-16.

#include "foundation/platform/datetimeservices.h"

class CDateTimeServicesImp : public CBasicDateTimeServicesImp {
public:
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
    // The system's clock: microseconds since 1970, UTC.
    long long NowMicroseconds() const;
    // strftime of the local time of t (at most 254 bytes), as UTF-16.
    void FormatLocal(std::int64_t t, const char* format, ustring* out) const;
};
