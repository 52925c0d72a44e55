/*
 * Checks when the next scheduled index update falls due and how much free disk space a volume must
 * keep. Fixed June 2024 moments are passed in as the current time, so no result depends on the
 * clock. Schedule tests run under a fixture that pins the time zone; the disk table needs none.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ctime>

#include "foundation/tests/support/scoped_env.h"
#include "indexer/indexer.h"
#include "indexer/updateschedule.h"

namespace {

// Local time is UTC for the whole test.
class UpdateScheduleTest : public ::testing::Test {
protected:
    void SetUp() override { tzset(); }
    void TearDown() override
    {
        // The override must end before tzset, or the C library would go on using UTC in later
        // tests.
        mTZ.reset();
        tzset();
    }
    std::unique_ptr<ScopedEnv> mTZ = std::make_unique<ScopedEnv>("TZ", "UTC");
};

// 2024-06-02 is a Sunday.
int64_t At(int day, int hour, int minute, int second = 0)
{
    tm fields{};
    fields.tm_year = 2024 - 1900;
    fields.tm_mon = 5;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm reads the fields as UTC and normalises them, so day 31 of June becomes 1 July.
    return timegm(&fields);
}

TEST_F(UpdateScheduleTest, DailyAndWeekly)
{
    struct Case {
        const char* what;
        int day;
        int64_t now;
        int64_t expected;
    };
    // Only enabled and day are set below, so the expected 03:00 comes from the schedule's
    // defaults.
    const Case cases[] = {
        {"daily, before the minute", -1, At(2, 2, 59, 30), At(2, 3, 0)},
        {"daily, just after it", -1, At(2, 3, 0, 10), At(3, 3, 0)},
        {"Sunday, on Sunday after the minute", 0, At(2, 4, 0), At(9, 3, 0)},
        {"Sunday, on Saturday night", 0, At(1, 23, 0), At(2, 3, 0)},
        {"Wednesday, on Sunday", 3, At(2, 1, 0), At(5, 3, 0)},
        {"daily, last day of the month", -1, At(30, 4, 0), At(31, 3, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateSchedule schedule;
        schedule.enabled = true;
        schedule.day = c.day;
        EXPECT_EQ(NextUpdateTime(schedule, c.now, 0, 0), c.expected);
        schedule.enabled = false;
        EXPECT_EQ(NextUpdateTime(schedule, c.now, 0, 0), 0);
    }
}

TEST_F(UpdateScheduleTest, IntervalCountsFromTheLastStopIn64Bits)
{
    UpdateSchedule schedule;
    schedule.enabled = true;
    // A negative day is an interval in minutes: -120 gives two hours after the stop.
    schedule.day = -120;
    const int64_t stop = At(2, 10, 0);
    EXPECT_EQ(NextUpdateTime(schedule, stop, stop - 600, stop), stop + 2 * 3600);
    // An update running (begun after the last stop): none.
    EXPECT_EQ(NextUpdateTime(schedule, stop + 10, stop + 5, stop), 0);
    // Never finished: due at once.
    EXPECT_LE(NextUpdateTime(schedule, stop, 0, 0), stop);
    // A huge interval stays a time in the future.
    schedule.day = INT_MIN;
    // INT_MIN has no positive int counterpart, so the negation needs 64 bits too.
    EXPECT_EQ(NextUpdateTime(schedule, stop, 0, stop), stop + 2147483648LL * 60);
    // 40000000 minutes are 2400000000 seconds, past the 32-bit signed limit.
    schedule.day = -40000000;
    EXPECT_GT(NextUpdateTime(schedule, stop, 0, stop), stop);
}

TEST(DiskSpace, MinimumFreeSpaceByVolume)
{
    constexpr long long MiB = 1024LL * 1024;
    struct Case {
        long long size;
        bool boot;
        long long need;
    };
    // The boot figures fit ten times the size, capped at 1024 MiB; the last size would overflow 64
    // bits if multiplied so.
    const Case cases[] = {
        {200 * MiB, true, 1024 * MiB},  {200 * MiB, false, 100 * MiB}, {20 * MiB, false, 60 * MiB},
        {20 * MiB, true, 200 * MiB},    {0, true, 0},                  {0, false, 0},
        {1LL << 62, true, 1024 * MiB},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MinimumFreeSpace(c.size, c.boot), c.need) << c.size << " " << c.boot;
}

}  // namespace
