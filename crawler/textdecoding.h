#pragma once
// Decoding of plain-text files, shared by the file-type extractor and the
// text importer plug-in (which compiles this file and charsettables.cpp).
//
//   EF BB BF      UTF-8 after the mark; invalid bytes become U+FFFD
//   FF FE / FE FF UTF-16 little / big endian after the mark
//   xx 00 / 00 xx UTF-16 little / big endian from the first byte
//   otherwise     valid UTF-8 stays UTF-8; text that is mostly UTF-8 (at
//                 least as many well-formed multi-byte characters as stray
//                 bytes) is UTF-8 with each stray byte read as Windows-1252;
//                 anything else is Windows-1252, or Mac Roman for files
//                 marked as Mac text.
// A character cut by the reader's size limit (cutBySizeLimit) is dropped.

#include <cstddef>
#include <functional>

#include "foundation/core/ustring.h"

void DecodePlainText(const unsigned char* bytes, size_t length, bool cutBySizeLimit, ustring& text,
                     bool macText = false);

// Reads up to count bytes at offset into buffer; how many it read (fewer
// only at the end).
using PlainTextReader = std::function<size_t(size_t offset, unsigned char* buffer, size_t count)>;

// The same over bytes read a piece at a time (a large file is never held
// whole beside its text): length bytes in all.
void DecodePlainText(const PlainTextReader& read, size_t length, bool cutBySizeLimit, ustring& text,
                     bool macText = false);

// Takes a piece of decoded text (it may keep it: the decoder starts the next
// piece empty); false stops the decoding.
using PlainTextTaker = std::function<bool(ustring& piece)>;

// The same handed over a piece at a time, the text of about a chunk of
// bytes each, so that neither the bytes nor the text are ever held whole.
void DecodePlainTextInPieces(const PlainTextReader& read, size_t length, bool cutBySizeLimit,
                             const PlainTextTaker& take, bool macText = false);
