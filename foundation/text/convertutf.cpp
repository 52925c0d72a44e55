/*
 * Converts text between UTF-8, UTF-16 and UTF-32, working through caller-owned buffers given as a
 * start cursor and an end pointer. The converters share one pattern: take local copies of both
 * cursors, read or check one character, write it whole, then store the cursors back whatever the
 * result. After a stop, the source cursor marks the character that could not be converted and the
 * target cursor the end of the finished output, so a caller can make room or supply more input and
 * call again. The helpers in the unnamed namespace do the per-character work, and the lookup
 * tables drive the UTF-8 side.
 */
#include "foundation/text/convertutf.h"

namespace {

constexpr unsigned int kHighSurrogateFirst = 0xD800;
constexpr unsigned int kHighSurrogateLast = 0xDBFF;
constexpr unsigned int kLowSurrogateFirst = 0xDC00;
constexpr unsigned int kLowSurrogateLast = 0xDFFF;
constexpr unsigned int kMaxBMP = 0xFFFF;
constexpr unsigned int kMaxUTF32 = 0x7FFFFFFF;
// A supplementary code point minus this base fits in 20 bits, which split into two 10-bit halves,
// one for each surrogate of a pair.
constexpr unsigned int kHalfBase = 0x10000;
constexpr int kHalfShift = 10;
constexpr unsigned int kHalfMask = 0x3FF;

// The high and low ranges are adjacent, so one span from the first high to the last low surrogate
// covers both.
bool IsSurrogate(unsigned int ch) { return ch >= kHighSurrogateFirst && ch <= kLowSurrogateLast; }
bool IsHighSurrogate(unsigned int ch) { return ch >= kHighSurrogateFirst && ch <= kHighSurrogateLast; }
bool IsLowSurrogate(unsigned int ch) { return ch >= kLowSurrogateFirst && ch <= kLowSurrogateLast; }

// Callers use the length to check for room before WriteUTF8 runs. Surrogate values fall in the
// three-byte range. The result is 4 for anything from 0x10000 up, so callers must bound ch first.
int UTF8Length(unsigned int ch)
{
    if (ch < 0x80)
        return 1;
    if (ch < 0x800)
        return 2;
    if (ch < 0x10000)
        return 3;
    return 4;
}

// Writes ch (at most 0x1FFFFF) as length bytes.
void WriteUTF8(unsigned int ch, int length, unsigned char*& target)
{
    constexpr unsigned int kByteMask = 0xBF;
    constexpr unsigned int kByteMark = 0x80;
    // Bytes are produced last to first, because the low six bits of ch belong in the final byte.
    // Moving target first leaves it just past the character, while p walks back to the lead byte.
    // The caller must already have checked that length bytes fit.
    target += length;
    unsigned char* p = target;
    switch (length) {
    // OR sets the top bit and the mask clears the next one, giving 10xxxxxx; the cast drops the
    // higher bits. For 0x20AC with length 3 this yields AC, then 82, and the remaining 2 is
    // combined with E0 into E2, so the output is E2 82 AC.
    case 4: *--p = static_cast<unsigned char>((ch | kByteMark) & kByteMask); ch >>= 6; [[fallthrough]];
    case 3: *--p = static_cast<unsigned char>((ch | kByteMark) & kByteMask); ch >>= 6; [[fallthrough]];
    case 2: *--p = static_cast<unsigned char>((ch | kByteMark) & kByteMask); ch >>= 6; [[fallthrough]];
    case 1: *--p = static_cast<unsigned char>(ch | firstByteMark[length]);
    }
}

// Writes ch as one unit or a surrogate pair. Beyond the Unicode range it
// writes U+FFFD, or nothing in strict mode (sourceIllegal); a surrogate value
// is sourceIllegal in strict mode.
ConversionResult WriteUTF16(unsigned int ch, ConversionFlags flags, unsigned short*& target,
                            unsigned short* targetEnd)
{
    // Room is tested before the value, so a full target reports targetExhausted even for a value
    // that would be refused. No failure path moves target.
    if (target >= targetEnd)
        return targetExhausted;
    if (ch <= kMaxBMP) {
        if (IsSurrogate(ch) && flags == strictConversion)
            return sourceIllegal;
        *target++ = static_cast<unsigned short>(ch);
    } else if (ch > kMaxLegalUTF32) {
        if (flags == strictConversion)
            return sourceIllegal;
        *target++ = static_cast<unsigned short>(kReplacementCharacter);
    } else {
        // A pair needs two units; checking before the first write keeps half a pair from being
        // left in the output.
        if (targetEnd - target < 2)
            return targetExhausted;
        // For 0x1F600, v is 0xF600; its upper half 0x3D gives D83D and its lower half 0x200 gives
        // DE00.
        const unsigned int v = ch - kHalfBase;
        *target++ = static_cast<unsigned short>((v >> kHalfShift) + kHighSurrogateFirst);
        *target++ = static_cast<unsigned short>((v & kHalfMask) + kLowSurrogateFirst);
    }
    return conversionOK;
}

// Decodes the legal sequence of extraBytes + 1 bytes at source.
unsigned int DecodeUTF8(const unsigned char* source, int extraBytes)
{
    unsigned int ch = 0;
    for (int i = 0; i <= extraBytes; ++i) {
        if (i)
            ch <<= 6;
        ch += source[i];
    }
    return ch - offsetsFromUTF8[extraBytes];
}

// Checks the next sequence of a UTF-8 source; on success sets its trailing
// byte count.
ConversionResult CheckUTF8(const unsigned char* source, const unsigned char* sourceEnd, int& extraBytes)
{
    // The caller must guarantee at least one byte at source.
    extraBytes = trailingBytesForUTF8[*source];
    // The lead byte alone decides how many bytes are needed, and this test keeps isLegalUTF8 from
    // reading past sourceEnd. With only E2 82 left, extraBytes is 2 and so is the remaining count,
    // hence sourceExhausted.
    if (extraBytes >= sourceEnd - source)
        return sourceExhausted;
    if (!isLegalUTF8(source, extraBytes + 1))
        return sourceIllegal;
    return conversionOK;
}

// Reads one code point from a UTF-16 source, combining a pair. Returns
// sourceIllegal for an unpaired surrogate in strict mode.
ConversionResult ReadUTF16(const unsigned short*& source, const unsigned short* sourceEnd,
                           ConversionFlags flags, unsigned int& ch)
{
    // The cursor moves before the unit is judged, so callers keep the old position and restore it
    // when they cannot finish the character.
    ch = *source++;
    if (IsHighSurrogate(ch)) {
        if (source < sourceEnd) {
            const unsigned int ch2 = *source;
            if (IsLowSurrogate(ch2)) {
                // Reverses the split in WriteUTF16: D83D DE00 gives 0xF400 + 0x200 + 0x10000 =
                // 0x1F600. When the next unit is not a low surrogate it is left unread and becomes
                // the start of the next character.
                ch = ((ch - kHighSurrogateFirst) << kHalfShift) + (ch2 - kLowSurrogateFirst) + kHalfBase;
                ++source;
            } else if (flags == strictConversion) {
                return sourceIllegal;
            }
        }
    } else if (IsLowSurrogate(ch) && flags == strictConversion) {
        return sourceIllegal;
    }
    return conversionOK;
}

} // namespace

// Indexed by the lead byte. Continuation bytes map to 0, so a stray one is treated as a one-byte
// sequence, which isLegalUTF8 then refuses. Entries of 4 and 5 lead to lengths that it refuses as
// well.
const char trailingBytesForUTF8[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

// Indexed by trailing byte count: the sum of the marker bits after the shifts in DecodeUTF8. For
// two bytes that is (0xC0 << 6) + 0x80 = 0x3080.
const unsigned int offsetsFromUTF8[6] = {0x00000000, 0x00003080, 0x000E2080,
                                         0x03C82080, 0xFA082080, 0x82082080};

// Indexed by total sequence length, not by trailing count as the other two tables are. The zero at
// index 1 lets ASCII pass through WriteUTF8 unchanged.
const unsigned char firstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// The caller must ensure that length bytes are readable; isLegalUTF8Sequence and CheckUTF8 do so
// before calling.
bool isLegalUTF8(const unsigned char* s, int length)
{
    if (length < 1 || length > 4)
        return false;
    const unsigned char lead = s[0];
    if (length != trailingBytesForUTF8[lead] + 1)
        return false;
    for (int i = 1; i < length; ++i)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return false;
    if (length >= 2) {
        const unsigned char second = s[1];
        // After E0 or F0, a low second byte would encode a value that fits a shorter form; E0 9F
        // BF, for instance, would be 0x7FF, which takes two bytes. After F4, a second byte above
        // 8F would exceed 0x10FFFF.
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
            return false;
    }
    // Rejects continuation bytes used as a lead, C0 and C1, which could only spell values below
    // 0x80, and leads whose values lie past 0x10FFFF.
    if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4)
        return false;
    return true;
}

// Judges just the first sequence in the range. Empty input and a sequence cut off by end both give
// false.
bool isLegalUTF8Sequence(const unsigned char* s, const unsigned char* end)
{
    if (s >= end)
        return false;
    const int length = trailingBytesForUTF8[*s] + 1;
    if (length > end - s)
        return false;
    return isLegalUTF8(s, length);
}

ConversionResult ConvertUTF8toUTF16(const unsigned char** sourceStart, const unsigned char* sourceEnd,
                                    unsigned short** targetStart, unsigned short* targetEnd,
                                    ConversionFlags flags)
{
    ConversionResult result = conversionOK;
    const unsigned char* source = *sourceStart;
    unsigned short* target = *targetStart;
    while (source < sourceEnd) {
        if (*source < 0x80) { // ASCII needs no checks
            if (target >= targetEnd) {
                result = targetExhausted;
                break;
            }
            *target++ = *source++;
            continue;
        }
        int extraBytes;
        result = CheckUTF8(source, sourceEnd, extraBytes);
        if (result != conversionOK)
            break;
        result = WriteUTF16(DecodeUTF8(source, extraBytes), flags, target, targetEnd);
        if (result != conversionOK)
            break;
        // Advancing after the write succeeds leaves source on the lead byte when the loop breaks,
        // so a retry sees the whole sequence again.
        source += extraBytes + 1;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF16toUTF8(const unsigned short** sourceStart, const unsigned short* sourceEnd,
                                    unsigned char** targetStart, unsigned char* targetEnd,
                                    ConversionFlags flags)
{
    ConversionResult result = conversionOK;
    const unsigned short* source = *sourceStart;
    unsigned char* target = *targetStart;
    while (source < sourceEnd) {
        if (*source < 0x80) { // ASCII needs no checks
            if (target >= targetEnd) {
                result = targetExhausted;
                break;
            }
            *target++ = static_cast<unsigned char>(*source++);
            continue;
        }
        const unsigned short* old = source;
        unsigned int ch;
        result = ReadUTF16(source, sourceEnd, flags, ch);
        if (result != conversionOK) {
            source = old;
            break;
        }
        const int length = UTF8Length(ch);
        // The whole sequence must fit, so targetExhausted can be returned with up to three bytes
        // of the target still free.
        if (targetEnd - target < length) {
            source = old;
            result = targetExhausted;
            break;
        }
        WriteUTF8(ch, length, target);
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF8toUTF32(const unsigned char** sourceStart, const unsigned char* sourceEnd,
                                    unsigned int** targetStart, unsigned int* targetEnd)
{
    ConversionResult result = conversionOK;
    const unsigned char* source = *sourceStart;
    unsigned int* target = *targetStart;
    while (source < sourceEnd) {
        int extraBytes;
        result = CheckUTF8(source, sourceEnd, extraBytes);
        if (result != conversionOK)
            break;
        // Tested after CheckUTF8, so a malformed or truncated sequence is reported as such even
        // when the target is full.
        if (target >= targetEnd) {
            result = targetExhausted;
            break;
        }
        const unsigned int ch = DecodeUTF8(source, extraBytes);
        *target++ = ch <= kMaxUTF32 ? ch : kReplacementCharacter;
        source += extraBytes + 1;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF32toUTF8(const unsigned int** sourceStart, const unsigned int* sourceEnd,
                                    unsigned char** targetStart, unsigned char* targetEnd,
                                    ConversionFlags flags)
{
    ConversionResult result = conversionOK;
    const unsigned int* source = *sourceStart;
    unsigned char* target = *targetStart;
    while (source < sourceEnd) {
        unsigned int ch = *source;
        if (IsSurrogate(ch) && flags == strictConversion) {
            result = sourceIllegal;
            break;
        }
        // Anything beyond the Unicode range would come out as a sequence that
        // no decoder accepts.
        if (ch > kMaxLegalUTF32)
            ch = kReplacementCharacter;
        // Measured after the replacement above, since the substitute U+FFFD takes three bytes
        // where the original value would have counted as four.
        const int length = UTF8Length(ch);
        if (targetEnd - target < length) {
            result = targetExhausted;
            break;
        }
        WriteUTF8(ch, length, target);
        ++source;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF16toUTF32(const unsigned short** sourceStart, const unsigned short* sourceEnd,
                                     unsigned int** targetStart, unsigned int* targetEnd,
                                     ConversionFlags flags)
{
    ConversionResult result = conversionOK;
    const unsigned short* source = *sourceStart;
    unsigned int* target = *targetStart;
    while (source < sourceEnd) {
        const unsigned short* old = source;
        unsigned int ch;
        result = ReadUTF16(source, sourceEnd, flags, ch);
        if (result != conversionOK) {
            source = old;
            break;
        }
        // ReadUTF16 may have consumed one unit or two, so restoring old is what puts a pair back
        // intact.
        if (target >= targetEnd) {
            source = old;
            result = targetExhausted;
            break;
        }
        *target++ = ch;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF32toUTF16(const unsigned int** sourceStart, const unsigned int* sourceEnd,
                                     unsigned short** targetStart, unsigned short* targetEnd,
                                     ConversionFlags flags)
{
    ConversionResult result = conversionOK;
    const unsigned int* source = *sourceStart;
    unsigned short* target = *targetStart;
    while (source < sourceEnd) {
        // Held apart from result so that a later success does not erase an earlier sourceIllegal.
        // In strict mode, 0x110000 followed by 0x41 writes just 0x41 and returns sourceIllegal
        // with the source fully consumed. A later failure that ends the loop does replace the kept
        // value.
        const ConversionResult written = WriteUTF16(*source, flags, target, targetEnd);
        if (written != conversionOK) {
            result = written;
            // A value beyond the Unicode range is skipped, the failure kept.
            if (!(written == sourceIllegal && *source > kMaxLegalUTF32))
                break;
        }
        ++source;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}
