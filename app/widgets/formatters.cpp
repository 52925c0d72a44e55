/*
 * Turns byte counts, integers and remaining time into short texts for the user, with the wording
 * looked up as translations. Sizes and integers are written in the default locale's style. For
 * durations, progress and the seconds since the last Restart go through EstimateSeconds into
 * StringForDuration. Between these two, -1 stands for no estimate yet and 0 for nearly done, so
 * both functions must agree on them.
 */
#include "app/widgets/formatters.h"

#include <QCoreApplication>
#include <QLocale>

#include <cmath>
#include <ctime>
#include <limits>

namespace {

// Longest estimate written: about 68 years, so minutes, hours and days all
// fit the 32-bit numbers of the texts.
constexpr int64_t kMaxEstimateSeconds = std::numeric_limits<int32_t>::max();

QString WholeNumber(double value)
{
    return QLocale().toString(std::llround(value));
}

// At most one fraction digit, no trailing zero.
QString OneDecimal(double value)
{
    // Rounding comes before the test for a whole number, so 9.96 becomes 10 and is written without
    // a fraction.
    double rounded = std::round(value * 10.0) / 10.0;
    if (rounded == std::floor(rounded))
        return QLocale().toString(static_cast<qlonglong>(rounded));
    return QLocale().toString(rounded, 'f', 1);
}

QString SizeText(const char* unit, const QString& number)
{
    return QCoreApplication::translate("FileSizes", unit).replace(QLatin1String("%@"), number);
}

// Puts the numbers in place of the "%d" of the text, in order.
QString DurationText(const char* key, int first = 0, int second = 0)
{
    QString text = QCoreApplication::translate("Durations", key);
    int numbers[] = {first, second};
    int from = 0;
    for (int number : numbers) {
        int at = text.indexOf(QLatin1String("%d"), from);
        if (at < 0)
            break;
        QString digits = QString::number(number);
        text.replace(at, 2, digits);
        // Continues behind the inserted digits. A text with fewer placeholders ignores the
        // remaining numbers.
        from = at + digits.size();
    }
    return text;
}

// Callers add 0.5 first, which makes this rounding to the nearest for the non-negative values used
// here.
int Trunc(double value)
{
    return static_cast<int>(std::trunc(value));
}

} // namespace

QString FillFormat(QString format, const QStringList& values)
{
    qsizetype from = 0;
    for (const QString& value : values) {
        const qsizetype at = format.indexOf(QLatin1String("%@"), from);
        if (at < 0)
            break;
        format.replace(at, 2, value);
        // Skips the inserted value, so a "%@" inside it is not filled by the next one. Surplus
        // values are dropped and surplus placeholders stay.
        from = at + value.size();
    }
    return format;
}

FileSizeFormatter::FileSizeFormatter()
    : mBase(1000) // every supported system writes decimal units
{
}

FileSizeFormatter& FileSizeFormatter::Shared()
{
    static FileSizeFormatter shared;
    return shared;
}

QString FileSizeFormatter::StringForFileSize(uint64_t size) const
{
    static const char* const kUnits1000[] = {"%@ B", "%@ kB", "%@ MB", "%@ GB", "%@ TB"};
    static const char* const kUnits1024[] = {"%@ B", "%@ KiB", "%@ MiB", "%@ GiB", "%@ TiB"};
    const char* const* units = mBase == 1000 ? kUnits1000 : kUnits1024;

    if (size < mBase)
        return SizeText(units[0], WholeNumber(static_cast<double>(size)));
    uint64_t unit = mBase;
    int step = 1;
    // Stops at the last unit, so larger sizes just get larger numbers. With base 1000, a size of
    // 1500000 raises unit to 1000000 and step to 2, and the quotient 1.5 is written as megabytes.
    while (step < 4 && size >= unit * mBase) {
        unit *= mBase;
        ++step;
    }
    double quotient = static_cast<double>(size);
    for (int i = 0; i < step; ++i)
        quotient /= static_cast<double>(mBase);
    // Decided on the exact integers, not on the rounded quotient.
    bool belowTen = size < 10 * unit;
    return SizeText(units[step], belowTen ? OneDecimal(quotient) : WholeNumber(quotient));
}

QString IntegerFormatter::StringForIntValue(int32_t value)
{
    return QLocale().toString(value);
}

DurationEstimator::DurationEstimator()
{
    Restart();
}

void DurationEstimator::Restart()
{
    mStartTime = static_cast<int64_t>(std::time(nullptr));
}

QString DurationEstimator::StringForValue(double progress) const
{
    return StringForDuration(EstimateSeconds(progress, static_cast<int64_t>(std::time(nullptr)) - mStartTime));
}

int64_t DurationEstimator::EstimateSeconds(double progress, int64_t elapsed)
{
    // Written as a negation so that NaN also ends here.
    if (!(progress > 0))
        return -1;
    // Under one percent in the first nine seconds says too little to extrapolate from.
    if (elapsed <= 9 && progress < 0.01)
        return -1;
    if (progress >= 1)
        return 0;
    // Assumes a steady pace: 30 seconds for a quarter gives 30 / 0.25 * 0.75 = 90 seconds left.
    // The 0.5 rounds the later cut to an integer.
    double estimate = static_cast<double>(elapsed) / progress * (1 - progress) + 0.5;
    // Clamped before the conversion: a tiny fraction gives a huge double.
    if (!(estimate < static_cast<double>(kMaxEstimateSeconds)))
        return kMaxEstimateSeconds;
    // Elapsed time is negative if the system clock was set back after Restart.
    if (estimate < 0)
        return 0;
    return static_cast<int64_t>(estimate);
}

QString DurationEstimator::StringForDuration(int64_t seconds)
{
    if (seconds < 0)
        return DurationText("Estimating\u2026");
    if (seconds == 0)
        return DurationText("Finishing\u2026");
    // Keeps the conversions to int below in range for callers that pass their own number.
    if (seconds > kMaxEstimateSeconds)
        seconds = kMaxEstimateSeconds;
    if (seconds <= 7)
        return DurationText("About 5 seconds");
    if (seconds <= 15)
        return DurationText("About 10 seconds");
    if (seconds <= 45)
        return DurationText("Less than a minute");
    if (seconds <= 90)
        return DurationText("About a minute");
    double d = static_cast<double>(seconds);
    int minutes = Trunc(d / 60 + 0.5);
    if (minutes <= 15)
        return DurationText("About %d minutes", minutes);
    // Steps of five minutes. The limit is 57 because 58 would round to 60, which the next branch
    // words as an hour.
    if (minutes <= 57)
        return DurationText("About %d minutes", 5 * Trunc(minutes / 5.0 + 0.5));
    if (minutes <= 169) {
        int hours = minutes / 60;
        int tens = 10 * Trunc((minutes % 60) / 10.0 + 0.5);
        // Carries a full hour: 118 minutes are 1 hour and 58, rounded to 60, hence 2 hours. 58
        // minutes start from 0 hours and become "About an hour".
        if (tens == 60) {
            ++hours;
            tens = 0;
        }
        if (hours == 1)
            return tens == 0 ? DurationText("About an hour") : DurationText("About an hour and %d minutes", tens);
        return tens == 0 ? DurationText("About %d hours", hours)
                         : DurationText("About %d hours and %d minutes", hours, tens);
    }
    int hours = Trunc(d / 3600 + 0.5);
    if (hours <= 23)
        return DurationText("About %d hours", hours);
    // Reached from 23.5 hours on, which already rounds to one day, so the count is never 0.
    int days = Trunc(d / 86400 + 0.5);
    if (days == 1)
        return DurationText("About a day");
    return DurationText("About %d days", days);
}

