// Size, count and remaining-time texts.

#include <gtest/gtest.h>

#include <QLocale>

#include "app/widgets/formatters.h"

namespace {

// The expected texts hold US English separators, and the default QLocale is shared by the whole
// process, so each test starts from a fixed one. TearDown runs after a failed assertion too and
// sets the C locale, not the one found before, so a test may switch locales in its body without
// restoring anything.
class EnglishLocale : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

using FileSizeTexts = EnglishLocale;
using IntegerTexts = EnglishLocale;

} // namespace

TEST_F(FileSizeTexts, BandsFollowTheMagnitude)
{
    // Below ten units one decimal is kept unless it is zero: 1536 / 1000 gives 1.5 kB, while 9999
    // gives 9.999, which rounds to 10 kB. From ten up there is no decimal, so 12345678 is 12 MB.
    // Terabytes are the last unit, so larger sizes gain digits instead: 1234000000000000 is 1,234
    // TB.
    struct Case {
        uint64_t base;
        uint64_t size;
        const char* text;
    } cases[] = {
        {1000, 0, "0 B"},
        {1000, 999, "999 B"},
        {1000, 1000, "1 kB"},
        {1000, 1536, "1.5 kB"},
        {1000, 9999, "10 kB"},
        {1000, 10000, "10 kB"},
        {1000, 10499, "10 kB"},
        {1000, 999499, "999 kB"},
        {1000, 1234567, "1.2 MB"},
        {1000, 12345678, "12 MB"},
        {1000, 1500000000, "1.5 GB"},
        {1000, 2000000000000, "2 TB"},
        {1000, 1234000000000000, "1,234 TB"},
        {1000, UINT64_MAX, "18,446,744 TB"},
        {1024, 1023, "1,023 B"},
        {1024, 1024, "1 KiB"},
        {1024, 1536, "1.5 KiB"},
        {1024, 10240, "10 KiB"},
        {1024, 1048576, "1 MiB"},
        {1024, 10ull * 1024 * 1024 * 1024 * 1024, "10 TiB"},
        {1024, 2000ull * 1024 * 1024 * 1024 * 1024, "2,000 TiB"},
    };
    for (const Case& c : cases) {
        FileSizeFormatter formatter(c.base);
        EXPECT_EQ(formatter.StringForFileSize(c.size).toStdString(), c.text) << c.base << " " << c.size;
    }
    // The shared formatter counts in thousands, so 1536 bytes are 1.5 kB there and not 1.5 KiB.
    EXPECT_EQ(FileSizeFormatter::Shared().Base(), 1000u);
    EXPECT_EQ(FileSizeFormatter::StringForFileSizeShared(1536).toStdString(), "1.5 kB");
}

TEST_F(FileSizeTexts, SeparatorsFollowTheLocale)
{
    // German swaps the two separators. Both formatters are made after the switch, so the test says
    // nothing about one made before it.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(FileSizeFormatter(1000).StringForFileSize(1536).toStdString(), "1,5 kB");
    EXPECT_EQ(FileSizeFormatter(1024).StringForFileSize(1023).toStdString(), "1.023 B");
}

TEST_F(IntegerTexts, CountsAreGrouped)
{
    EXPECT_EQ(IntegerFormatter::StringForIntValue(1234567).toStdString(), "1,234,567");
    EXPECT_EQ(IntegerFormatter::StringForIntValue(999).toStdString(), "999");
    EXPECT_EQ(IntegerFormatter::StringForIntValue(-1000).toStdString(), "-1,000");
    // The same static call has already run under US English, so a format kept from the first call
    // would fail here.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(IntegerFormatter::StringForIntValue(1234567).toStdString(), "1.234.567");
}

TEST(DurationTexts, BoundariesOfEachText)
{
    constexpr int64_t kMinute = 60;
    constexpr int64_t kHour = 3600;
    // Rows sit on both sides of the steps. Towards the hour, minutes go to the nearest five: 57
    // gives 55 and 58 reaches the hour. Past it they go to the nearest ten: 64 minutes are an
    // hour, 65 an hour and 10 minutes. At 170 minutes the text changes to whole hours. INT64_MAX
    // is cut to INT32_MAX seconds, and 2147483647 / 86400 gives 24855 days.
    struct Case {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {-1, "Estimating\u2026"},
        {0, "Finishing\u2026"},
        {1, "About 5 seconds"},
        {7, "About 5 seconds"},
        {8, "About 10 seconds"},
        {15, "About 10 seconds"},
        {16, "Less than a minute"},
        {45, "Less than a minute"},
        {46, "About a minute"},
        {90, "About a minute"},
        {91, "About 2 minutes"},
        {929, "About 15 minutes"},
        {930, "About 15 minutes"},
        {18 * kMinute, "About 20 minutes"},
        {57 * kMinute, "About 55 minutes"},
        {58 * kMinute, "About an hour"},
        {64 * kMinute, "About an hour"},
        {65 * kMinute, "About an hour and 10 minutes"},
        {115 * kMinute, "About 2 hours"},
        {169 * kMinute, "About 2 hours and 50 minutes"},
        {170 * kMinute, "About 3 hours"},
        {23 * kHour + 30 * kMinute - 1, "About 23 hours"},
        {23 * kHour + 30 * kMinute, "About a day"},
        {36 * kHour, "About 2 days"},
        {10 * 24 * kHour, "About 10 days"},
        {INT64_MAX, "About 24855 days"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DurationEstimator::StringForDuration(c.seconds).toStdString(), c.text) << c.seconds;
}

TEST(DurationTexts, EstimatesFromProgress)
{
    // The time left is elapsed * (1 - progress) / progress: 10 * 0.995 / 0.005 = 1990, and 10
    // seconds for a quarter leave 30. No progress, or 0.005 after just 5 seconds, gives -1, which
    // StringForDuration shows as still estimating. Progress of 1 or more gives 0.
    struct Case {
        double progress;
        int64_t elapsed;
        int64_t seconds;
    } cases[] = {
        {0, 0, -1},
        {0, 1000, -1},
        {-0.5, 100, -1},
        {0.005, 5, -1},
        {0.005, 10, 1990},
        {1, 3, 0},
        {1.5, 3, 0},
        {0.5, 20, 20},
        {0.25, 10, 30},
        // A tiny fraction done after a long time: clamped, not undefined.
        {1e-300, 100, INT32_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DurationEstimator::EstimateSeconds(c.progress, c.elapsed), c.seconds)
            << c.progress << " " << c.elapsed;
    EXPECT_EQ(DurationEstimator::StringForDuration(DurationEstimator::EstimateSeconds(0.5, 20)).toStdString(),
              "Less than a minute");
    DurationEstimator estimator;
    EXPECT_EQ(estimator.StringForValue(0).toStdString(), "Estimating\u2026");
    EXPECT_EQ(estimator.StringForValue(1).toStdString(), "Finishing\u2026");
}

TEST(FillFormat, EachPlaceholderTakesTheNextValue)
{
    EXPECT_EQ(FillFormat("%@ of %@", {"4", "12 items found"}).toStdString(), "4 of 12 items found");
    // The first value holds a placeholder itself. Filling goes on behind the inserted value, so 3
    // lands in the format's second placeholder.
    EXPECT_EQ(FillFormat("%@: %@ items", {"%@ odd", "3"}).toStdString(), "%@ odd: 3 items");
    // With too few values the placeholder stays in the text; surplus values, as in the next two
    // calls, are dropped.
    EXPECT_EQ(FillFormat("%@ and %@", {"one"}).toStdString(), "one and %@");
    EXPECT_EQ(FillFormat("none", {"x"}).toStdString(), "none");
    EXPECT_EQ(FillFormat("%@ files", {"7", "unused"}).toStdString(), "7 files");
    EXPECT_EQ(FillFormat("%@", {"%@"}).toStdString(), "%@") << "an argument is not searched again";
}
