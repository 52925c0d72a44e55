// test-labels: tsan
#include "foundation/platform/datetimeservices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/datetimeservicesimp.h"
#include "foundation/platform/randomservices.h"
#include "foundation/text/utfconverter.h"

namespace {

constexpr std::int64_t kSample = 1234567890; // 2009-02-13 23:31:30 UTC

std::string Utf8(const ustring& text)
{
    std::string out;
    CUTFConverter::ConvertUTF16toUTF8(text, out);
    return out;
}

// The platform service with its clock stopped at a given time.
class StoppedClock : public CDateTimeServicesImp {
public:
    explicit StoppedClock(std::int64_t now) : mNow(now) {}
    // Either pointer may be null. Only the time is fixed; the zone still comes from the base class
    // and so follows the TZ set by the test.
    void GetCurrentTime(std::int64_t* now, long* zone) const override
    {
        if (now != nullptr)
            *now = mNow;
        if (zone != nullptr)
            GetTimeZone(zone);
    }

private:
    std::int64_t mNow;
};

// Runs a test under a fixed TZ, and puts the old one back afterwards.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The text is copied because the pointer from getenv may not survive the later setenv. The
        // flag keeps an unset variable apart from an empty one, so that TearDown can restore
        // either state.
        const char* old = std::getenv("TZ");
        mHadZone = old != nullptr;
        if (mHadZone)
            mOldZone = old;
    }
    void TearDown() override
    {
        if (mHadZone)
            setenv("TZ", mOldZone.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps its own copy of the zone rules, which must be refreshed after TZ
        // changes or later tests would run under the old zone.
        tzset();
    }
    static void UseZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }

    CDateTimeServices& services = *GetDateTimeServices();

private:
    bool mHadZone = false;
    std::string mOldZone;
};

// The zone is in seconds east of UTC and the text in hours and minutes: 20700 is 5 * 3600 + 45 *
// 60, hence +0545.
TEST(DateTimeServices, TimeZoneText)
{
    struct Case {
        long zone;
        const char* text;
    } cases[] = {{0, "+0000"}, {3600, "+0100"}, {-3600, "-0100"}, {20700, "+0545"},
                 {-19800, "-0530"}, {50400, "+1400"}, {-43200, "-1200"}};
    for (const Case& c : cases) {
        ustring text;
        GetDateTimeServices()->GetTimeZoneString(c.zone, &text);
        EXPECT_EQ(Utf8(text), c.text) << c.zone;
    }
}

// Texts and zone under fixed zones east and west of UTC (POSIX TZ strings
// count west as positive).
TEST_F(ZoneTest, TextsFollowTheZone)
{
    // The sample is 23:31:30 UTC on a Friday. Adding 5:45 passes midnight, so the eastern row
    // shows 05:16:30 on Saturday the 14th, while taking away 5:30 gives 18:01:30 on the same
    // Friday. The date texts must therefore follow local time, not UTC.
    struct Case {
        const char* tz;
        long zone;
        const char* shortDateTimeZone;
        const char* longDate;
        const char* abbreviatedDate;
    } cases[] = {
        {"NPT-5:45", 20700, "02/14/09, 05:16:30, +0545", "Saturday, February 14, 2009", "Sat, Feb 14, 09"},
        {"XST+5:30", -19800, "02/13/09, 18:01:30, -0530", "Friday, February 13, 2009", "Fri, Feb 13, 09"},
        {"UTC0", 0, "02/13/09, 23:31:30, +0000", "Friday, February 13, 2009", "Fri, Feb 13, 09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        UseZone(c.tz);
        // No row expects 1, so a call that fails to store the zone is noticed.
        long zone = 1;
        services.GetTimeZone(&zone);
        EXPECT_EQ(zone, c.zone);
        std::int64_t now = 0;
        zone = 1;
        services.GetCurrentTime(&now, &zone);
        EXPECT_EQ(zone, c.zone);

        ustring text;
        services.GetShortDateTimeZoneString(kSample, zone, &text);
        EXPECT_EQ(Utf8(text), c.shortDateTimeZone);
        services.GetLongDateString(kSample, &text);
        EXPECT_EQ(Utf8(text), c.longDate);
        services.GetAbreviateDateString(kSample, &text);
        EXPECT_EQ(Utf8(text), c.abbreviatedDate);

        // With the clock stopped at the sample, the text for the current time can be compared with
        // the same fixed string.
        CDateTimeServices stopped(new StoppedClock(kSample));
        ustring current;
        stopped.GetCurrentShortDateTimeZoneString(&current);
        EXPECT_EQ(Utf8(current), c.shortDateTimeZone);

        tm fields{};
        services.ConvertToTMLocal(kSample, fields);
        EXPECT_EQ(fields.tm_gmtoff, c.zone);
        // A negative value leaves it to the conversion to work out whether daylight saving
        // applies, following the C convention for this field.
        fields.tm_isdst = -1;
        EXPECT_EQ(services.ConvertFromTMLocal(&fields), kSample);
    }
}

TEST(DateTimeServices, UniqueTimeStampIsTheUtcTimeAndANumber)
{
    CDateTimeServices stopped(new StoppedClock(kSample));
    std::string stamp;
    stopped.MakeUniqueTimeStamp(&stamp);
    // The first 14 digits are the stopped time in UTC, whatever the local zone. The number after
    // the dot is not predictable, so only its form is checked.
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(20090213233130\.\d+)"))) << stamp;

    GetDateTimeServices()->MakeUniqueTimeStamp(&stamp);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{14}\.\d+)"))) << stamp;
}

// The values fit (second of the day + 3600) / 86.4, rounded down. Zero gives 41.67, hence 41. The
// hour is added after the day is reduced, so results pass 1000: 86399 gives 89999 / 86.4, hence
// 1041, and 86400 starts again at 41. The text has at least three digits. A time of -3600 counts
// as 23:00 of the day before and gives 1000.
TEST(DateTimeServices, BeatTime)
{
    struct Case {
        std::int64_t t;
        int beats;
        const char* text;
    } cases[] = {{0, 41, "@041"},          {82800, 1000, "@1000"},      {86399, 1041, "@1041"},
                 {86400, 41, "@041"},      {3600, 83, "@083"},          {kSample, 1021, "@1021"},
                 {-3600, 1000, "@1000"}};
    for (const Case& c : cases) {
        EXPECT_EQ(GetDateTimeServices()->ConvertToBeatTime(c.t), c.beats) << c.t;
        ustring text;
        GetDateTimeServices()->GetBeatTimeString(c.t, &text);
        EXPECT_EQ(Utf8(text), c.text) << c.t;
    }
}

TEST(DateTimeServices, UtcCalendarConversions)
{
    // The rows include the leap day of 2000, a date past the range of 32-bit signed seconds, and a
    // time before 1970. Each is converted to fields and back.
    struct Case {
        std::int64_t t;
        int year, month, day, hour, minute, second;
    } cases[] = {{0, 1970, 1, 1, 0, 0, 0},
                 {kSample, 2009, 2, 13, 23, 31, 30},
                 {951782400, 2000, 2, 29, 0, 0, 0},
                 {4102444800LL, 2100, 1, 1, 0, 0, 0},
                 {-86400, 1969, 12, 31, 0, 0, 0}};
    CDateTimeServices& services = *GetDateTimeServices();
    for (const Case& c : cases) {
        tm fields{};
        services.ConvertToTMUTC(c.t, fields);
        EXPECT_EQ(fields.tm_year + 1900, c.year) << c.t;
        EXPECT_EQ(fields.tm_mon + 1, c.month) << c.t;
        EXPECT_EQ(fields.tm_mday, c.day) << c.t;
        EXPECT_EQ(fields.tm_hour, c.hour) << c.t;
        EXPECT_EQ(fields.tm_min, c.minute) << c.t;
        EXPECT_EQ(fields.tm_sec, c.second) << c.t;
        EXPECT_EQ(services.ConvertFromTMUTC(&fields), c.t);
    }
    // Out-of-range fields are normalised: 31 February 2009 is 3 March.
    tm fields{};
    // tm_year counts from 1900 and tm_mon from zero, so these fields mean February 2009, a month
    // of 28 days; day 31 runs three days into March.
    fields.tm_year = 109;
    fields.tm_mon = 1;
    fields.tm_mday = 31;
    EXPECT_EQ(services.ConvertFromTMUTC(&fields), 1236038400);
    EXPECT_EQ(services.ConvertTimeFromPlatform(static_cast<unsigned long>(kSample)), kSample);
    EXPECT_EQ(services.ConvertInternalTimeToStd(kSample), kSample);
}

TEST(DateTimeServices, ClockReadings)
{
    CDateTimeServices& services = *GetDateTimeServices();
    // The reading in seconds is taken between two in microseconds, so it must lie between them
    // once they are cut to whole seconds. Equality is allowed because all three usually fall
    // within one second.
    long long first = services.GetCurrentMicroSeconds();
    std::int64_t seconds = services.GetCurrentTime();
    long long second = services.GetCurrentMicroSeconds();
    EXPECT_LE(first, second);
    EXPECT_LE(first / 1000000, seconds);
    EXPECT_LE(seconds, second / 1000000);
    // Null outputs must be tolerated; these calls have no result to check beyond returning
    // normally.
    services.GetCurrentTime(nullptr, nullptr);
    services.GetCurrentMicroSeconds(nullptr, nullptr);
    services.GetLongDateString(seconds, nullptr);
}

// First use from several threads at once gives every thread the same
// services.
TEST(DateTimeServices, ServicesAreCreatedOnceUnderConcurrentFirstUse)
{
    constexpr int kThreads = 8;
    // The vectors have their full size before the threads start, so each thread writes only its
    // own element and no lock is needed.
    std::vector<CDateTimeServices*> dateTime(kThreads);
    std::vector<CRandomServices*> random(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            dateTime[i] = GetDateTimeServices();
            random[i] = GetRandomServices();
            // The services are also used, not just fetched, so the thread sanitizer can see races
            // in their shared state.
            dateTime[i]->MakeUniqueRand();
            random[i]->Random();
        });
    // All threads must have ended before the elements are read below.
    for (auto& thread : threads)
        thread.join();
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(dateTime[i], dateTime[0]);
        EXPECT_EQ(random[i], random[0]);
    }
}

TEST(RandomServices, NumbersAreInRangeAndVary)
{
    std::set<long> seen;
    for (int i = 0; i < 100; ++i) {
        long value = GetRandomServices()->Random();
        EXPECT_GE(value, 0);
        EXPECT_LE(value, 2147483647L);
        seen.insert(value);
    }
    // A few repeats among 100 draws are tolerated, but a constant or a short cycle is not.
    EXPECT_GT(seen.size(), 90u);
}

} // namespace
