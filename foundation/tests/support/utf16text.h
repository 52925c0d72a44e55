#pragma once
// UTF-8 and UTF-16 literals as the UTF-16 text the code takes, and back.

#include <string>
#include <string_view>

#include "foundation/text/utfconverter.h"

inline ustring U(const std::string& utf8)
{
    ustring out;
    CUTFConverter::ConvertUTF8toUTF16(utf8, out);
    return out;
}

inline ustring U(std::u16string_view text) { return ustring(text.begin(), text.end()); }

inline std::string Utf8(const ustring& text)
{
    std::string out;
    CUTFConverter::ConvertUTF16toUTF8(text, out);
    return out;
}
