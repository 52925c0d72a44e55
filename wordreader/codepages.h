#pragma once
// 8-bit text of a document to UTF-8, by code page number (Windows numbers;
// 10000 is Mac Roman). Bytes below 0x80 are ASCII in every page known here;
// an unknown page is read as 1252.

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int kCodePageWestern = 1252;
inline constexpr int kCodePageMacRoman = 10000;
inline constexpr int kCodePageUTF8 = 65001;
inline constexpr int kCodePageUTF16 = 1200;  // property sets only

// True when the page is one of the tables known here (or UTF-8).
bool IsKnownCodePage(int codePage);

// The character of one byte in the page.
char16_t CodePageCharacter(int codePage, uint8_t byte);

// Converts the text; UTF-8 text (65001) is kept when valid, else read as 1252.
std::string CodePageToUTF8(std::string_view text, int codePage);

// Appends one UTF-16 unit as UTF-8 (surrogate halves each on their own).
void AppendUTF8(std::string& out, char32_t c);
