// Family detection and version words, over headers made by the tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "wordreader/worddocument.h"

namespace {

// The bytes are copied because fmemopen takes a writable buffer, and the copy has to outlive the
// stream. The result is kept in a variable so the stream can be closed before returning.
int Guess(const std::string& bytes)
{
    std::string copy = bytes;
    std::FILE* f = fmemopen(copy.data(), copy.size(), "rb");
    const int guess = GuessVersionNumber(DocumentFile(f, static_cast<int64_t>(copy.size())));
    std::fclose(f);
    return guess;
}

// Pads the magic with zero bytes up to the wanted size. The size must be at least the magic's own
// length: the subtraction is unsigned and would wrap.
std::string WithMagic(const std::string& magic, size_t size) { return magic + std::string(size - magic.size(), '\0'); }

const std::string kOLE("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

}  // namespace

// Sizes come in pairs around each family's smallest accepted length: 128 and 127, 384 and 383, 6
// and 5, 1536 and 1535.
TEST(FormatDetection, FamiliesAndSizes)
{
    // Magics with zero bytes in them give their length explicitly, as the string would otherwise
    // end at the first zero. Sizes 1537 and 2049 both leave 1 over whole 512-byte blocks, yet only
    // the larger is taken.
    const struct {
        std::string bytes;
        int guess;
    } cases[] = {
        {WithMagic(std::string("\x31\xBE\x00\x00\x00\xAB", 6), 128), kFamilyDOS},
        {WithMagic(std::string("\x31\xBE\x00\x00\x00\xAB", 6), 127), -1},
        {WithMagic(std::string("\x9B\xA5\x21\x00", 4), 384), kFamilyWin},
        {WithMagic(std::string("\xDB\xA5\x2D\x00", 4), 384), kFamilyWin},
        {WithMagic(std::string("\xDB\xA5\x2D\x00", 4), 383), -1},
        {WithMagic(std::string("\xFE\x37\x00\x1C\x00\x00", 6), 10), kFamilyMac},
        {std::string("\xFE\x37\x00\x23\x00\x00", 6), kFamilyMac},
        {std::string("\xFE\x37\x00\x23\x00", 5), -1},
        {WithMagic(kOLE, 1536), kFamilyOLE},
        {WithMagic(kOLE, 1535), -1},
        {WithMagic(kOLE, 1537), -1},  // 1537 % 3 == 1
        {WithMagic(kOLE, 1538), -1},  // 1538 % 3 == 2
        {WithMagic(kOLE, 1539), -1},  // remainder 3
        {WithMagic(kOLE, 2049), kFamilyOLE},
        {WithMagic(kOLE, 2050), kFamilyOLE},  // 2050 % 3 == 1, remainder 2
        {WithMagic(kOLE, 4096), kFamilyOLE},
        {WithMagic(std::string("PK\x03\x04", 4), 4096), -1},
        {std::string(), -1},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Guess(cases[i].bytes), cases[i].guess);
    }
}

TEST(FormatDetection, VersionWords)
{
    // Builds a 32-byte header with the version word at bytes 2 and 3. Word 28 gives 0, 28 in
    // big-endian order and 28, 0 in little-endian; the charset is little-endian in both.
    const auto header = [](uint16_t word, bool bigEndian, uint16_t charset = 0, uint8_t byte5 = 0) {
        std::vector<uint8_t> h(32, 0);
        h[2] = static_cast<uint8_t>(bigEndian ? word >> 8 : word);
        h[3] = static_cast<uint8_t>(bigEndian ? word : word >> 8);
        h[5] = byte5;
        h[20] = static_cast<uint8_t>(charset);
        h[21] = static_cast<uint8_t>(charset >> 8);
        return h;
    };
    // Words 103 and 104 need more than the word itself: 104 gives 7 with charset 0 but 6 and old
    // Mac with 256, and 103 depends on byte 5.
    const struct {
        std::vector<uint8_t> header;
        int version;
        bool oldMac;
    } cases[] = {
        {header(0, false), 0, false},      {header(28, true), 4, true},     {header(35, true), 5, true},
        {header(33, false), 1, false},     {header(45, false), 2, false},   {header(101, false), 6, false},
        {header(102, false), 6, false},    {header(104, false), 7, false},  {header(104, false, 256), 6, true},
        {header(103, false, 1, 0xE0), 7, false}, {header(103, false, 1), 6, true},
        {header(100, false), -1, false},   {header(191, false), -1, false}, {header(192, false), 8, false},
        {header(193, false), 8, false},    {header(0x0101, false), 8, false},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        // Starts at the opposite of the expected value, so a call that left the flag unwritten
        // would fail the check.
        bool oldMac = !cases[i].oldMac;
        EXPECT_EQ(GetVersionNumber(cases[i].header, &oldMac), cases[i].version);
        EXPECT_EQ(oldMac, cases[i].oldMac);
    }
}
