// Date and time, random numbers and the password store on Windows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/pwddbservices.h"
#include "foundation/platform/randomservices.h"
#include "windows/tests/support/scoped_zone.h"

namespace {

std::int64_t UTCFields(int year, int month, int day, int hour)
{
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    return GetDateTimeServices()->ConvertFromTMUTC(&fields);
}

} // namespace

TEST(WindowsDateTime, UTCFieldsRoundTripInWinterAndSummerUnderDaylightSaving)
{
    // Central European time with its summer time rule.
    ScopedZone zone("CET-1CEST");
    CDateTimeServices* services = GetDateTimeServices();
    struct Case {
        int month;
        std::int64_t expected;
    };
    const Case cases[] = {{1, 1736935200}, {7, 1752573600}};  // 2025-01-15 and 2025-07-15 at 10:00 UTC
    for (const Case& c : cases) {
        SCOPED_TRACE(c.month);
        EXPECT_EQ(UTCFields(2025, c.month, 15, 10), c.expected);
        tm fields{};
        services->ConvertToTMUTC(c.expected, fields);
        EXPECT_EQ(fields.tm_hour, 10);
        EXPECT_EQ(fields.tm_mon, c.month - 1);
        EXPECT_EQ(services->ConvertFromTMUTC(&fields), c.expected);
    }
    // The local fields of a summer instant carry the summer offset.
    tm local{};
    services->ConvertToTMLocal(1752573600, local);
    EXPECT_EQ(local.tm_hour, 12);
    EXPECT_EQ(services->ConvertFromTMLocal(&local), 1752573600);
}

TEST(WindowsDateTime, LongDateOfTheEpochInUTC)
{
    ScopedZone zone("UTC0");
    ustring text;
    GetDateTimeServices()->GetLongDateString(0, &text);
    EXPECT_EQ(std::string(text.begin(), text.end()), "Thursday, January 01, 1970");
}

TEST(WindowsDateTime, CurrentTimeAndZoneAgree)
{
    CDateTimeServices* services = GetDateTimeServices();
    const long long micro = services->GetCurrentMicroSeconds();
    const std::int64_t seconds = services->GetCurrentTime();
    EXPECT_LE(micro / 1'000'000, seconds);
    EXPECT_LE(seconds - micro / 1'000'000, 2);
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::time(nullptr)), 2.0);
    ScopedZone zone("CET-1CEST");
    long offset = 0;
    services->GetTimeZone(&offset);
    EXPECT_TRUE(offset == 3600 || offset == 7200) << offset;
}

TEST(WindowsRandom, NumbersStayWithinTheGeneratorsRange)
{
    CRandomServices* random = GetRandomServices();
    bool different = false;
    const long first = random->Random();
    for (int i = 0; i < 10'000; ++i) {
        const long value = random->Random();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 32767);
        different = different || value != first;
    }
    EXPECT_TRUE(different);
    const int unique = GetDateTimeServices()->MakeUniqueRand();
    EXPECT_GE(unique, 0);
    EXPECT_LE(unique, 32767);
}

TEST(WindowsPasswordStore, ThereIsNoStore)
{
    CPwdDBServices* store = CPwdDBServices::GetPwdDBServices();
    EXPECT_FALSE(store->HasPwdDB());
    EXPECT_FALSE(store->AddPassword("Wimbrel", "alice", "secret"));
    std::string password = "untouched";
    EXPECT_FALSE(store->GetPassword("Wimbrel", "alice", &password));
    EXPECT_EQ(password, "untouched");
    EXPECT_FALSE(store->IsUnlocked());
}
