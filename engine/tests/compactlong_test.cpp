/*
 * Checks the variable-length integer coding of CQIE for 32-bit and 64-bit values against fixed
 * bytes, against the size functions and by reading back. A number is cut into groups of seven
 * bits, highest group first, and each byte but the last has its high bit set. The two helpers turn
 * the encoders' buffer and length into a vector, so that the tests can compare whole encodings.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/qie.h"

namespace {

struct Encoding {
    unsigned long long value;
    std::vector<unsigned char> bytes;
};

std::vector<unsigned char> EncodeLong(unsigned int value)
{
    // 32 bits fill at most five groups of seven, so five bytes hold the longest encoding.
    unsigned char out[5];
    unsigned char length = 0;
    CQIE::CompactLong(value, out, length);
    return std::vector<unsigned char>(out, out + length);
}

std::vector<unsigned char> EncodeLongLong(unsigned long long value)
{
    // Nine groups cover only 63 bits, so a 64-bit value can need a tenth byte.
    unsigned char out[10];
    unsigned char length = 0;
    CQIE::CompactLongLong(value, out, length);
    return std::vector<unsigned char>(out, out + length);
}

TEST(CompactLong, EncodesTheDocumentedVectors)
{
    // Most cases sit on both sides of a length change. 300 is 2 * 128 + 44, which gives 0x82 (2
    // with the high bit) and then 0x2C (44).
    const Encoding cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {300, {0x82, 0x2C}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x81, 0x80, 0x00}},
        {(1u << 21) - 1, {0xFF, 0xFF, 0x7F}},
        {1u << 21, {0x81, 0x80, 0x80, 0x00}},
        {(1u << 28) - 1, {0xFF, 0xFF, 0xFF, 0x7F}},
        {1u << 28, {0x81, 0x80, 0x80, 0x80, 0x00}},
        {0xFFFFFFFFu, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Encoding& c : cases) {
        const unsigned int value = static_cast<unsigned int>(c.value);
        EXPECT_EQ(EncodeLong(value), c.bytes) << c.value;
        EXPECT_EQ(CQIE::GetCompactLongSize(value), c.bytes.size()) << c.value;
        unsigned int back = 0;
        unsigned char length = 0;
        // The reader is given no size: it must find the end from the bytes, so the length it
        // reports is checked too.
        CQIE::UncompactLong(c.bytes.data(), back, length);
        EXPECT_EQ(back, value);
        EXPECT_EQ(length, c.bytes.size());
    }
}

TEST(CompactLong, LongLongLengthsFollowTheLimits)
{
    // Each limit 2^(7k) is the first value needing k + 1 bytes.
    for (int k = 1; k <= 9; ++k) {
        const unsigned long long limit = 1ULL << (7 * k);
        EXPECT_EQ(CQIE::GetCompactLongLongSize(limit - 1), k) << k;
        EXPECT_EQ(CQIE::GetCompactLongLongSize(limit), k == 9 ? 10 : k + 1) << k;
    }
    // Bit 63 is alone in the tenth group, so the first byte is 1 with the high bit set, whatever
    // the lower bits are.
    EXPECT_EQ(EncodeLongLong(1ULL << 63).front(), 0x81);
    EXPECT_EQ(EncodeLongLong(1ULL << 63).size(), 10u);
    EXPECT_EQ(EncodeLongLong(0xFFFFFFFFFFFFFFFFULL).front(), 0x81);
    EXPECT_EQ(EncodeLongLong(300), (std::vector<unsigned char>{0x82, 0x2C}));

    for (unsigned long long value : {0ULL, 1ULL, 127ULL, 128ULL, 0xFFFFFFFFULL, 1ULL << 35, (1ULL << 63) - 1,
                                     1ULL << 63, 0xFFFFFFFFFFFFFFFFULL}) {
        const auto bytes = EncodeLongLong(value);
        EXPECT_EQ(bytes.size(), CQIE::GetCompactLongLongSize(value));
        unsigned long long back = 0;
        unsigned char length = 0;
        CQIE::UncompactLongLong(bytes.data(), back, length);
        EXPECT_EQ(back, value);
        EXPECT_EQ(length, bytes.size());
    }
}

TEST(CompactLong, ReadsStopAtTheirMaximumLength)
{
    // A run of continuation bytes never makes a reader go past 5 or 10 bytes.
    const unsigned char endless[12] = {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81};
    unsigned int value = 0;
    unsigned long long wide = 0;
    unsigned char length = 0;
    // No byte here ends a number, so only the count of bytes read can stop the reader.
    CQIE::UncompactLong(endless, value, length);
    EXPECT_EQ(length, 5);
    CQIE::UncompactLongLong(endless, wide, length);
    EXPECT_EQ(length, 10);
}

} // namespace
