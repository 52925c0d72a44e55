#pragma once
// The compiled-in Unicode 3.2 tables in their packed stream form, and the
// categories and the default folding also as their tables hold them,
// generated at build time by foundation/text/unicodetables_gen.py (which
// describes the record layouts). Each stream is held as 64-bit integers whose most significant
// byte is the first byte of each group of eight.

#include <vector>

struct PackedUnicodeStream {
    const unsigned long long* words;
    int length; // in bytes
};

extern const PackedUnicodeStream kLetterNumberStream;
extern const PackedUnicodeStream kLetterNumberNSMStream;
extern const PackedUnicodeStream kDefaultMappingStream;

// The category streams' pages as CUnicodeCategoryTable holds them: the
// units' high byte and one bit per unit.
struct UnicodeCategoryPage {
    int page;
    unsigned char bits[32];
};
extern const UnicodeCategoryPage kLetterNumberPages[];
extern const int kLetterNumberPageCount;
extern const UnicodeCategoryPage kLetterNumberNSMPages[];
extern const int kLetterNumberNSMPageCount;

// The default folding's pages (those that map any unit) as
// CUnicodeMappingTable holds them: a pool of entries and 256 offsets into it.
struct UnicodeMappingPage {
    int page; // the units' high byte
    int poolLength;
    const unsigned short* pool;
    const short* index;
};
extern const UnicodeMappingPage kDefaultMappingPages[];
extern const int kDefaultMappingPageCount;

// The stream's bytes in order, ready for the table loaders.
std::vector<signed char> UnpackUnicodeStream(const PackedUnicodeStream& stream);
