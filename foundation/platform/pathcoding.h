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

// The link form of a path, for messages and indexes that carry text: valid
// UTF-8 however the name is made. A byte b that is not part of valid UTF-8,
// and each byte of a character U+EF80..U+EFFF (which the form uses), become
// the character U+EF00 + b; everything else stays as it is. LinkTextToPath
// turns those characters back into their bytes, so the round trip gives the
// real name again.
std::string PathToLinkText(const std::string& bytes);
std::string LinkTextToPath(const std::string& text);
// A name for display: each byte escape of a decoded path (see above) shown
// as U+FFFD.
ustring DisplayableName(const ustring& name);
