#pragma once
// CDateTimeServices: the process-wide date and time service.
//
// Times are seconds since 1970-01-01 00:00:00 UTC (64-bit), microsecond times
// are 64-bit microseconds since then, and time-zone offsets are seconds east
// of UTC, daylight saving included. The date and time texts follow the C
// library's current locale (the C locale unless the program sets another).
//
// The singleton is created on first use (safe from any thread) and lives
// until the process ends; the implementation behind it is the platform's.

#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/core/ustring.h"

// The platform side of the date and time service.
class CBasicDateTimeServicesImp {
public:
    virtual ~CBasicDateTimeServicesImp() = default;

    // Each output only when not null.
    virtual void GetCurrentTime(std::int64_t* now, long* zone) const = 0;
    virtual void GetCurrentMicroSeconds(long long* now, long* zone) const = 0;
    virtual std::int64_t ConvertInternalTimeToStd(std::int64_t t) const = 0;
    virtual std::int64_t ConvertStdTimeToInternal(std::int64_t t) const = 0;
    // Local or UTC calendar fields to a time; out-of-range fields are
    // normalised and a daylight-saving field of -1 means not known.
    virtual std::int64_t ConvertFromTMLocal(tm* fields) const = 0;
    virtual std::int64_t ConvertFromTMUTC(tm* fields) const = 0;
    virtual void ConvertToTMLocal(std::int64_t t, tm& fields) const = 0;
    virtual void ConvertToTMUTC(std::int64_t t, tm& fields) const = 0;
    // Re-reads the zone settings; the current offset east of UTC.
    virtual void GetTimeZone(long* zone) const = 0;
    // A pseudo-random number of the C library's generator, seeded once.
    virtual int MakeUniqueRand() const = 0;
    virtual std::int64_t ConvertTimeToPlatform(std::int64_t t) const = 0;
    virtual std::int64_t ConvertTimeFromPlatform(unsigned long t) const = 0;
    // Local-time texts; a null output skips the text.
    virtual void GetLongDateString(std::int64_t t, ustring* out) const = 0;
    virtual void GetShortDateString(std::int64_t t, ustring* out) const = 0;
    virtual void GetAbreviateDateString(std::int64_t t, ustring* out) const = 0;
    virtual void GetTimeString(std::int64_t t, ustring* out) const = 0;
};

class CDateTimeServices {
public:
    // Takes ownership of the implementation.
    explicit CDateTimeServices(CBasicDateTimeServicesImp* imp);
    ~CDateTimeServices();

    CDateTimeServices(const CDateTimeServices&) = delete;
    CDateTimeServices& operator=(const CDateTimeServices&) = delete;

    static CDateTimeServices* GetDateTimeServices();

    std::int64_t GetCurrentTime() const;
    long long GetCurrentMicroSeconds() const;
    // "YYYYMMDDhhmmss.R": the current UTC time and MakeUniqueRand().
    void MakeUniqueTimeStamp(std::string* out) const;
    // A day of 1000 beats counted from 23:00 UTC of the day before: 41 at
    // 00:00 UTC, 1000 at 23:00 UTC, at most 1041 (not wrapped).
    int ConvertToBeatTime(std::int64_t t) const;
    // "@%03d" of the beat time.
    void GetBeatTimeString(std::int64_t t, ustring* out) const;
    // "+hhmm" or "-hhmm" ("+0545" for 20700, "-0530" for -19800).
    void GetTimeZoneString(long zone, ustring* out) const;
    // Short date, ", ", time, ", ", zone text.
    void GetShortDateTimeZoneString(std::int64_t t, long zone, ustring* out) const;
    void GetCurrentShortDateTimeZoneString(ustring* out) const;

    // The implementation's operations.
    void GetCurrentTime(std::int64_t* now, long* zone) const { mImp->GetCurrentTime(now, zone); }
    void GetCurrentMicroSeconds(long long* now, long* zone) const { mImp->GetCurrentMicroSeconds(now, zone); }
    std::int64_t ConvertInternalTimeToStd(std::int64_t t) const { return mImp->ConvertInternalTimeToStd(t); }
    std::int64_t ConvertStdTimeToInternal(std::int64_t t) const { return mImp->ConvertStdTimeToInternal(t); }
    std::int64_t ConvertFromTMLocal(tm* fields) const { return mImp->ConvertFromTMLocal(fields); }
    std::int64_t ConvertFromTMUTC(tm* fields) const { return mImp->ConvertFromTMUTC(fields); }
    void ConvertToTMLocal(std::int64_t t, tm& fields) const { mImp->ConvertToTMLocal(t, fields); }
    void ConvertToTMUTC(std::int64_t t, tm& fields) const { mImp->ConvertToTMUTC(t, fields); }
    void GetTimeZone(long* zone) const { mImp->GetTimeZone(zone); }
    int MakeUniqueRand() const { return mImp->MakeUniqueRand(); }
    std::int64_t ConvertTimeToPlatform(std::int64_t t) const { return mImp->ConvertTimeToPlatform(t); }
    std::int64_t ConvertTimeFromPlatform(unsigned long t) const { return mImp->ConvertTimeFromPlatform(t); }
    void GetLongDateString(std::int64_t t, ustring* out) const { mImp->GetLongDateString(t, out); }
    void GetShortDateString(std::int64_t t, ustring* out) const { mImp->GetShortDateString(t, out); }
    void GetAbreviateDateString(std::int64_t t, ustring* out) const { mImp->GetAbreviateDateString(t, out); }
    void GetTimeString(std::int64_t t, ustring* out) const { mImp->GetTimeString(t, out); }

    CBasicDateTimeServicesImp* GetImp() const { return mImp; }

private:
    CBasicDateTimeServicesImp* mImp;
};

inline CDateTimeServices* GetDateTimeServices()
{
    return CDateTimeServices::GetDateTimeServices();
}

// Provided by the platform layer.
CBasicDateTimeServicesImp* NewDateTimeServicesImp();
