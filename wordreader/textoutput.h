#pragma once
// Writes a document's text as UTF-8: the characters of its main text, with
// paragraph, line and page ends as line ends and tabs and cell ends as tabs.
// 8-bit text is read in the document's code page; every UTF-16 unit is
// written on its own (a surrogate pair as two three-byte sequences).

#include <cstdio>

class WordDocument;

// False when the text could not be written whole.
bool WriteDocumentText(WordDocument& document, std::FILE* output);
