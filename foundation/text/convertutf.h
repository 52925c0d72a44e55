#pragma once
// Conversion between UTF-8, UTF-16 and UTF-32, with the result codes and
// flags of the Unicode Consortium's reference conversion routines.
//
// Each routine converts from *sourceStart up to sourceEnd into *targetStart up
// to targetEnd and advances both pointers over what it converted. On a result
// other than conversionOK the source pointer is left at the first unit that
// was not converted, so a call can be repeated with more room.

enum ConversionResult {
    conversionOK = 0,    // the whole source was converted
    sourceExhausted = 1, // the source ends in the middle of a sequence
    targetExhausted = 2, // the target is full
    sourceIllegal = 3    // an illegal sequence or value was met
};

enum ConversionFlags {
    strictConversion = 0,
    lenientConversion = 1
};

inline constexpr unsigned int kReplacementCharacter = 0xFFFD;
inline constexpr unsigned int kMaxLegalUTF32 = 0x10FFFF;

// Trailing byte count by lead byte, accumulation offsets by trailing count and
// lead-byte marks by sequence length.
extern const char trailingBytesForUTF8[256];
extern const unsigned int offsetsFromUTF8[6];
extern const unsigned char firstByteMark[7];

ConversionResult ConvertUTF8toUTF16(const unsigned char** sourceStart, const unsigned char* sourceEnd,
                                    unsigned short** targetStart, unsigned short* targetEnd,
                                    ConversionFlags flags);
ConversionResult ConvertUTF16toUTF8(const unsigned short** sourceStart, const unsigned short* sourceEnd,
                                    unsigned char** targetStart, unsigned char* targetEnd,
                                    ConversionFlags flags);
// Values of 2^31 or more become U+FFFD.
ConversionResult ConvertUTF8toUTF32(const unsigned char** sourceStart, const unsigned char* sourceEnd,
                                    unsigned int** targetStart, unsigned int* targetEnd);
// Values above U+10FFFF are written as U+FFFD.
ConversionResult ConvertUTF32toUTF8(const unsigned int** sourceStart, const unsigned int* sourceEnd,
                                    unsigned char** targetStart, unsigned char* targetEnd,
                                    ConversionFlags flags);
ConversionResult ConvertUTF16toUTF32(const unsigned short** sourceStart, const unsigned short* sourceEnd,
                                     unsigned int** targetStart, unsigned int* targetEnd,
                                     ConversionFlags flags);
// In strict mode a value above U+10FFFF is reported as sourceIllegal but the
// conversion goes on past it without output.
ConversionResult ConvertUTF32toUTF16(const unsigned int** sourceStart, const unsigned int* sourceEnd,
                                     unsigned short** targetStart, unsigned short* targetEnd,
                                     ConversionFlags flags);

// True when the length bytes at s form exactly one legal UTF-8 sequence. The
// three-byte forms of surrogate code points pass.
bool isLegalUTF8(const unsigned char* s, int length);
// True when the sequence starting at s (its length taken from the lead byte)
// lies wholly before end and is legal.
bool isLegalUTF8Sequence(const unsigned char* s, const unsigned char* end);
