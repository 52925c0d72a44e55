/*
 * Turns 8-bit text into UTF-8 by looking up the upper half of each code page in a table and
 * encoding the result. CodePageToUTF8 runs each byte through CodePageCharacter and AppendUTF8,
 * except for valid UTF-8 input, which it returns as it is.
 */
#include "wordreader/codepages.h"

#include <array>

#include "foundation/text/utfconverter.h"

namespace {

struct CodePage {
    int number;
    // Indexed by byte - 0x80, so byte 0x80 is element 0 and byte 0xFF is element 127.
    std::array<char16_t, 128> upper;
};

const CodePage kCodePages[] = {
#include "wordreader/codepagetables.inc"
};

const CodePage* FindPage(int codePage)
{
    for (const CodePage& page : kCodePages)
        if (page.number == codePage)
            return &page;
    return nullptr;
}

}  // namespace

bool IsKnownCodePage(int codePage)
{
    return codePage == kCodePageUTF8 || FindPage(codePage) != nullptr;
}

char16_t CodePageCharacter(int codePage, uint8_t byte)
{
    if (byte < 0x80)
        return byte;
    const CodePage* page = FindPage(codePage);
    // The second lookup is not tested for null, so the included tables must keep an entry for
    // 1252.
    if (!page)
        page = FindPage(kCodePageWestern);
    return page->upper[byte - 0x80];
}

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC.
void AppendUTF8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string CodePageToUTF8(std::string_view text, int codePage)
{
    if (codePage == kCodePageUTF8) {
        // The conversion serves only as a validity test; its UTF-16 result is thrown away.
        ustring ignored;
        if (CUTFConverter::ConvertUTF8toUTF16(std::string(text), ignored))
            return std::string(text);
        codePage = kCodePageWestern;
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        AppendUTF8(out, CodePageCharacter(codePage, static_cast<uint8_t>(c)));
    return out;
}
