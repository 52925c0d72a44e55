#pragma once
// Faithful conversion of file names between the system's bytes and UTF-16.
//
// Linux names are arbitrary bytes. Valid UTF-8 decodes as usual; every byte
// that is not part of a valid sequence decodes to the lone low surrogate
// U+DC00 + byte (U+DC80..U+DCFF), which valid UTF-8 never yields. Encoding
// turns those units back into their bytes, so every name survives the round
// trip and a name that is not valid UTF-8 can still be listed and opened.

#include <string>

#include "foundation/core/ustring.h"

ustring DecodePathUTF8(const std::string& bytes);
std::string EncodePathUTF8(const ustring& text);

// Length in bytes of the encoded form of text[begin, end).
size_t EncodedPathLength(const ustring& text, size_t begin, size_t end);
