#pragma once
// UTF-16 values of the bytes 0x80 to 0xFF of the single-byte code pages.

// Mac OS Roman; 0xDB is the currency sign (U+00A4).
extern const unsigned short cMacRomanToUTF16[128];
// Windows-1252; the five undefined bytes are a blank.
extern const unsigned short cWindows1252ToUTF16[128];
