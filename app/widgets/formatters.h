#pragma once
// Texts of numbers shown by the application: file sizes with a unit that
// follows their magnitude, grouped counts, and approximate remaining times.
// Number formats follow the default QLocale; every text is looked up in the
// tables "FileSizes" and "Durations" with the English text as key.
// Main thread only; the shared instances are created on first use.

#include <QString>
#include <QStringList>

#include <cstdint>

// The format with each "%@" replaced by the next value, in order.
QString FillFormat(QString format, const QStringList& values);

class FileSizeFormatter {
public:
    FileSizeFormatter();
    // A base of 1000 (kB, MB) or 1024 (KiB, MiB).
    explicit FileSizeFormatter(uint64_t base) : mBase(base) {}

    static FileSizeFormatter& Shared();
    static QString StringForFileSizeShared(uint64_t size) { return Shared().StringForFileSize(size); }

    QString StringForFileSize(uint64_t size) const;
    uint64_t Base() const { return mBase; }

private:
    uint64_t mBase;
};

class IntegerFormatter {
public:
    // "#,##0" with the locale's grouping.
    static QString StringForIntValue(int32_t value);
};

class DurationEstimator {
public:
    DurationEstimator();

    void Restart();
    // Remaining time for the fraction done (0 to 1), estimated from the
    // time since Restart.
    QString StringForValue(double progress) const;
    // The same at a given elapsed time, open for tests.
    static int64_t EstimateSeconds(double progress, int64_t elapsed);
    // Negative: no estimate yet; zero: finishing.
    static QString StringForDuration(int64_t seconds);

private:
    int64_t mStartTime;
};

