#pragma once
// Whole-string conversion between UTF-8 (std::string) and UTF-16 (ustring),
// in lenient mode: lone surrogates pass through in both directions.
//
// Each function replaces `out`. On invalid or truncated UTF-8 it empties
// `out` and returns false; converting UTF-16 to UTF-8 always succeeds. A
// negative length or a null input with a positive length is refused likewise.

#include <string>

#include "foundation/core/ustring.h"

class CUTFConverter {
public:
    static bool ConvertUTF8toUTF16(const std::string& in, ustring& out);
    static bool ConvertUTF8toUTF16(const char* in, int length, ustring& out);
    static bool ConvertUTF16toUTF8(const ustring& in, std::string& out);
    static bool ConvertUTF16toUTF8(const unsigned short* in, int length, std::string& out);
};
