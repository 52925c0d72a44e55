// Date and time, random numbers and the password store on Windows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "windows/platform/win32.h"

#include <wincred.h>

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

// The Credential Manager: items round-trip, are replaced, found by protocol
// or by any, and removed. Names are made unique per run: the wine prefix and
// its store are shared by every test run of this user.
TEST(WindowsPasswordStore, TheCredentialManagerKeepsReplacesAndForgetsPasswords)
{
    CPwdDBServices* store = CPwdDBServices::GetPwdDBServices();
    ASSERT_TRUE(store->HasPwdDB()) << store->NoStoreReason();
    EXPECT_TRUE(store->IsUnlocked());
    const std::string service = "Wimbrel test " + std::to_string(GetCurrentProcessId()) + ":" +
                                std::to_string(GetTickCount64());
    const std::string other = service + ":x";  // a name holding ':' is not mixed up with another
    std::string password = "untouched";
    EXPECT_FALSE(store->GetPassword(service, "alice", &password));
    EXPECT_EQ(password, "untouched");

    ASSERT_TRUE(store->AddPassword(service, "alice", "s\xc3\xa9" "cret"));
    ASSERT_TRUE(store->AddPassword(service, "bob", "bob-pw"));
    ASSERT_TRUE(store->GetPassword(service, "alice", &password));
    EXPECT_EQ(password, "s\xc3\xa9" "cret");
    ASSERT_TRUE(store->AddPassword(service, "alice", "new"));  // replaced
    ASSERT_TRUE(store->GetPassword(service, "alice", &password));
    EXPECT_EQ(password, "new");
    EXPECT_FALSE(store->GetPassword(other, "alice", &password));
    EXPECT_FALSE(store->GetPassword(service, "x:alice", &password));

    EXPECT_TRUE(store->RemovePassword(service, "alice"));
    EXPECT_FALSE(store->GetPassword(service, "alice", &password));
    EXPECT_FALSE(store->RemovePassword(service, "alice"));
    ASSERT_TRUE(store->GetPassword(service, "bob", &password));
    EXPECT_EQ(password, "bob-pw");
    EXPECT_TRUE(store->RemovePassword(service, "bob"));

    // Internet passwords: the protocol and port tell items apart; "any" finds
    // an item of any protocol.
    const std::string server = service + ".example";
    ASSERT_TRUE(store->AddPassword(CBasicPwdDBServices::kIMAPProtocol, server, "carol", 993, "imap-pw"));
    EXPECT_FALSE(store->GetPassword(CBasicPwdDBServices::kSMTPProtocol, server, "carol", 993, &password));
    EXPECT_FALSE(store->GetPassword(CBasicPwdDBServices::kIMAPProtocol, server, "carol", 143, &password));
    ASSERT_TRUE(store->GetPassword(CBasicPwdDBServices::kAnyProtocol, server, "carol", 993, &password));
    EXPECT_EQ(password, "imap-pw");
    ASSERT_TRUE(store->GetPassword(CBasicPwdDBServices::kIMAPProtocol, server, "carol", 993, &password));
    EXPECT_EQ(password, "imap-pw");
    // The interface has no removal of internet passwords: clean up directly.
    const std::string target = "Wimbrel:internet:imap:993:" + std::to_string(server.size()) + ":" + server + ":carol";
    EXPECT_TRUE(CredDeleteA(target.c_str(), CRED_TYPE_GENERIC, 0));
}
