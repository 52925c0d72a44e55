#include "crawler/textdecoding.h"

#include "crawler/charsettables.h"

namespace {

constexpr unsigned short kReplacement = 0xFFFD;

// The length of the well-formed UTF-8 sequence at s[0..n) and its code point;
// 0 when it is malformed (malformedLength: the bytes the bad sequence spans),
// -1 when it is cut short by the end of the bytes.
int ReadUTF8(const unsigned char* s, size_t n, unsigned long& cp, size_t* malformedLength = nullptr)
{
    if (malformedLength)
        *malformedLength = 1;
    unsigned char c = s[0];
    int extra;
    unsigned long min;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF)
        extra = 1, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        extra = 2, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        extra = 3, cp = c & 0x07, min = 0x10000;
    else
        return 0;
    for (int j = 1; j <= extra; ++j) {
        if (static_cast<size_t>(j) >= n)
            return -1;
        if ((s[j] & 0xC0) != 0x80) {
            if (malformedLength)
                *malformedLength = static_cast<size_t>(j);
            return 0;
        }
        cp = (cp << 6) | (s[j] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        if (malformedLength)
            *malformedLength = static_cast<size_t>(extra + 1);
        return 0;
    }
    return extra + 1;
}

void PutCodePoint(unsigned long cp, ustring& out)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<unsigned short>(cp));
    }
}

unsigned short SingleByte(unsigned char c, const unsigned short* highHalf)
{
    return c < 0x80 ? c : highHalf[c - 0x80];
}

// Counts the well-formed multi-byte characters and the stray bytes.
void SurveyUTF8(const unsigned char* s, size_t n, bool cutBySizeLimit, size_t& multiByte, size_t& stray)
{
    multiByte = stray = 0;
    for (size_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        unsigned long cp;
        int length = ReadUTF8(s + i, n - i, cp);
        if (length == -1 && cutBySizeLimit)
            return;
        if (length > 0) {
            ++multiByte;
            i += static_cast<size_t>(length);
        } else {
            ++stray;
            ++i;
        }
    }
}

// UTF-8 with each stray byte as Windows-1252, or (replace) each malformed
// sequence as U+FFFD. An incomplete character at the end is dropped when
// dropIncompleteTail is set.
void DecodeUTF8(const unsigned char* s, size_t n, bool dropIncompleteTail, bool replace, ustring& out)
{
    out.clear();
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        unsigned long cp;
        size_t malformed = 1;
        int length = ReadUTF8(s + i, n - i, cp, &malformed);
        if (length > 0) {
            PutCodePoint(cp, out);
            i += static_cast<size_t>(length);
            continue;
        }
        if (length == -1 && dropIncompleteTail)
            return;
        if (replace) {
            out.push_back(kReplacement);
            i += length == -1 ? n - i : malformed;
        } else {
            out.push_back(SingleByte(s[i], cWindows1252ToUTF16));
            ++i;
        }
    }
}

void DecodeUTF16(const unsigned char* s, size_t n, bool bigEndian, ustring& out)
{
    size_t units = n / 2;
    out.resize(units);
    for (size_t k = 0; k < units; ++k)
        out[k] = bigEndian ? static_cast<unsigned short>((s[2 * k] << 8) | s[2 * k + 1])
                           : static_cast<unsigned short>((s[2 * k + 1] << 8) | s[2 * k]);
}

void DecodeSingleByte(const unsigned char* s, size_t n, const unsigned short* highHalf, ustring& out)
{
    out.resize(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = SingleByte(s[i], highHalf);
}

}  // namespace

void DecodePlainText(const unsigned char* bytes, size_t n, bool cutBySizeLimit, ustring& text, bool macText)
{
    text.clear();
    if (n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        DecodeUTF8(bytes + 3, n - 3, cutBySizeLimit, true, text);
    } else if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        DecodeUTF16(bytes + 2, n - 2, false, text);
    } else if (n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        DecodeUTF16(bytes + 2, n - 2, true, text);
    } else if (n >= 2 && bytes[0] != 0 && bytes[1] == 0) {
        DecodeUTF16(bytes, n, false, text);
    } else if (n >= 2 && bytes[0] == 0 && bytes[1] != 0) {
        DecodeUTF16(bytes, n, true, text);
    } else {
        size_t multiByte = 0, stray = 0;
        SurveyUTF8(bytes, n, cutBySizeLimit, multiByte, stray);
        const unsigned short* highHalf = macText ? cMacRomanToUTF16 : cWindows1252ToUTF16;
        if (stray == 0 || (!macText && multiByte >= stray))
            DecodeUTF8(bytes, n, cutBySizeLimit, false, text);
        else
            DecodeSingleByte(bytes, n, highHalf, text);
    }
}
