/*
 * Gives UTF-16 units and plain bytes the usual memory and string primitives, plus upper-casing and
 * hex digits. The public searches wrap two templates, and the hex appenders wrap a third, so unit
 * and byte versions follow the same rules. Lengths and offsets count array elements, not
 * characters: a surrogate pair is two. Upper-casing differs by type, since ustring goes through
 * upper88591, which also strips accents, while std::string changes ASCII letters only.
 */
#include "foundation/text/utf16string.h"

#include <algorithm>

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

constexpr unsigned short kNonASCIIPlaceholder = '?';

// Both searches treat an empty or oversized pattern as not found.
template <typename T>
long SearchFirst(const T* text, long textLength, const T* pattern, long patternLength)
{
    if (patternLength <= 0 || patternLength > textLength)
        return -1;
    const T* end = text + textLength;
    const T* found = std::search(text, end, pattern, pattern + patternLength);
    // A non-empty pattern cannot match at end, so end can only mean not found.
    return found == end ? -1 : static_cast<long>(found - text);
}

template <typename T>
long SearchLast(const T* text, long textLength, const T* pattern, long patternLength)
{
    if (patternLength <= 0 || patternLength > textLength)
        return -1;
    const T* end = text + textLength;
    // Finds the start of the last match, overlaps included: "aa" in "aaa" gives 1, where
    // SearchFirst gives 0.
    const T* found = std::find_end(text, end, pattern, pattern + patternLength);
    return found == end ? -1 : static_cast<long>(found - text);
}

// Writes the high half first, so 0xA7 with upper-case digits appends "A7". The cast to value_type
// lets one body serve both string types.
template <typename S>
void AppendDigits(unsigned char b, S& s, const char* digits)
{
    s.push_back(static_cast<typename S::value_type>(digits[b >> 4]));
    s.push_back(static_cast<typename S::value_type>(digits[b & 0x0F]));
}

} // namespace

// clang-format off
const unsigned short upper88591[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 'A',  'B',  'C',  'D',  'E',  'F',  'G',  'H',  'I',  'J',  'K',  'L',  'M',  'N',  'O',
    'P',  'Q',  'R',  'S',  'T',  'U',  'V',  'W',  'X',  'Y',  'Z',  0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    'A',  'A',  'A',  'A',  'A',  'A',  0xC6, 'C',  'E',  'E',  'E',  'E',  'I',  'I',  'I',  'I',
    'D',  'N',  'O',  'O',  'O',  'O',  'O',  0xD7, 'O',  'U',  'U',  'U',  'U',  'Y',  0xDE, 0xDF,
    'A',  'A',  'A',  'A',  'A',  'A',  0xE6, 'C',  'E',  'E',  'E',  'E',  'I',  'I',  'I',  'I',
    'D',  'N',  'O',  'O',  'O',  'O',  'O',  0xF7, 'O',  'U',  'U',  'U',  'U',  'Y',  0xFE, 0xFF,
};
// clang-format on

int utf16memcmp(const unsigned short* a, const unsigned short* b, unsigned long n)
{
    // Orders by unit value, not by code point: a surrogate such as 0xD800 sorts before 0xFF21,
    // although the character it encodes lies above it. An n of zero compares equal.
    for (unsigned long i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    return 0;
}

int utf16scmp(const unsigned short* a, const unsigned short* b)
{
    for (;; ++a, ++b) {
        // Tested before the terminator, so a string that is a prefix of the other stops here, its
        // 0 against a non-zero unit, and sorts first. Neither pointer may be null.
        if (*a != *b)
            return static_cast<int>(*a) - static_cast<int>(*b);
        if (*a == 0)
            return 0;
    }
}

unsigned long utf16slen(const unsigned short* s)
{
    // Needs a terminating zero unit; the result leaves it out.
    const unsigned short* p = s;
    while (*p)
        ++p;
    return static_cast<unsigned long>(p - s);
}

// Looks at all n units and does not stop at a zero, so c may itself be 0.
const unsigned short* utf16memchr(const unsigned short* s, unsigned short c, unsigned long n)
{
    for (unsigned long i = 0; i < n; ++i)
        if (s[i] == c)
            return s + i;
    return nullptr;
}

unsigned short* utf16memset(unsigned short* s, unsigned short c, unsigned long n)
{
    std::fill(s, s + n, c);
    return s;
}

// Returns the offset of the first match in units, or -1.
long searchutf16(const unsigned short* text, long textLength, const unsigned short* pattern, long patternLength)
{
    return SearchFirst(text, textLength, pattern, patternLength);
}

long rsearchutf16(const unsigned short* text, long textLength, const unsigned short* pattern, long patternLength)
{
    return SearchLast(text, textLength, pattern, patternLength);
}

// Lengths are explicit, so data and pattern may contain zero bytes.
long searchmem(const char* data, long dataLength, const char* pattern, long patternLength)
{
    return SearchFirst(data, dataLength, pattern, patternLength);
}

long rsearchmem(const char* data, long dataLength, const char* pattern, long patternLength)
{
    return SearchLast(data, dataLength, pattern, patternLength);
}

void appendstring(ustring& s, const std::string& text)
{
    s.reserve(s.size() + text.size());
    // Works byte by byte without decoding: a character of two UTF-8 bytes becomes two question
    // marks.
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test below
        // without this cast.
        const unsigned char b = static_cast<unsigned char>(ch);
        s.push_back(b < 0x80 ? b : kNonASCIIPlaceholder);
    }
}

// More than a case change: both 0xE9 and 0xC9 become 'E'. Units such as 0xDF, 0xE6 and 0xFF map to
// themselves, as does everything above 0xFF.
unsigned short UnicodetoUpper(unsigned short c) { return c <= 0xFF ? upper88591[c] : c; }

void ConvToUpper(ustring& s)
{
    for (unsigned short& c : s)
        c = UnicodetoUpper(c);
}

void ConvToUpper(std::string& s)
{
    // Bytes from 0x80 up are left alone, so UTF-8 sequences stay intact and the length does not
    // change.
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
}

// Fills exactly two chars and adds no terminator; out must have room for both.
void ToHexChar(unsigned char b, char* out)
{
    out[0] = kUpperDigits[b >> 4];
    out[1] = kUpperDigits[b & 0x0F];
}

void ToLowHexChar(unsigned char b, char* out)
{
    out[0] = kLowerDigits[b >> 4];
    out[1] = kLowerDigits[b & 0x0F];
}

void AppendHexCharToStr(unsigned char b, std::string& s) { AppendDigits(b, s, kUpperDigits); }
void AppendHexCharToStr(unsigned char b, ustring& s) { AppendDigits(b, s, kUpperDigits); }
void AppendLowHexCharToStr(unsigned char b, std::string& s) { AppendDigits(b, s, kLowerDigits); }
void AppendLowHexCharToStr(unsigned char b, ustring& s) { AppendDigits(b, s, kLowerDigits); }

// Accepts either case, so 'b' and 'B' both give 11. On false, *value keeps its old content.
bool HexDigitCharToVal(char c, unsigned char* value)
{
    if (c >= '0' && c <= '9')
        *value = static_cast<unsigned char>(c - '0');
    else if (c >= 'A' && c <= 'F')
        *value = static_cast<unsigned char>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
        *value = static_cast<unsigned char>(c - 'a' + 10);
    else
        return false;
    return true;
}
