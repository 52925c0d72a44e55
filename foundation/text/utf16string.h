#pragma once
// Small functions on UTF-16 texts and byte buffers: comparison, length,
// search in both directions, Latin-1 upper-casing with accents removed, and
// hexadecimal digits. None of them throws or allocates beyond its string.
//
// The search functions expect a pattern of at least one element; an empty
// pattern is never found (-1).

#include <string>

#include "foundation/core/ustring.h"

// Upper-case, unaccented form of every unit 0x00-0xFF.
extern const unsigned short upper88591[256];

int utf16memcmp(const unsigned short* a, const unsigned short* b, unsigned long n);
int utf16scmp(const unsigned short* a, const unsigned short* b);
unsigned long utf16slen(const unsigned short* s);
const unsigned short* utf16memchr(const unsigned short* s, unsigned short c, unsigned long n);
unsigned short* utf16memset(unsigned short* s, unsigned short c, unsigned long n);

long searchutf16(const unsigned short* text, long textLength, const unsigned short* pattern, long patternLength);
long rsearchutf16(const unsigned short* text, long textLength, const unsigned short* pattern, long patternLength);
long searchmem(const char* data, long dataLength, const char* pattern, long patternLength);
long rsearchmem(const char* data, long dataLength, const char* pattern, long patternLength);

// Appends each byte as one unit; bytes of 0x80 or more become '?'.
void appendstring(ustring& s, const std::string& text);

unsigned short UnicodetoUpper(unsigned short c);
// Units up to 0xFF through upper88591, in place.
void ConvToUpper(ustring& s);
// a-z to A-Z, in place; other bytes unchanged.
void ConvToUpper(std::string& s);

// Two hexadecimal digits of b into out[0] and out[1] (no terminator).
void ToHexChar(unsigned char b, char* out);
void ToLowHexChar(unsigned char b, char* out);
void AppendHexCharToStr(unsigned char b, std::string& s);
void AppendHexCharToStr(unsigned char b, ustring& s);
void AppendLowHexCharToStr(unsigned char b, std::string& s);
void AppendLowHexCharToStr(unsigned char b, ustring& s);
// True and the digit's value for 0-9, A-F and a-f; false (value untouched)
// for any other character.
bool HexDigitCharToVal(char c, unsigned char* value);
