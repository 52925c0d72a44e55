#pragma once
// The text decoder: one Word document read part by part (main text,
// footnotes, endnotes, text boxes, header text boxes) and written as laid-out
// UTF-8 plain text.
//
// Fields show their result, not their code. Note references become "[1]",
// "[2]" ... (footnotes) and "[i]", "[ii]" ... (endnotes), numbered again in
// their own parts, which follow the main text after a line of hyphens when a
// reference was numbered. Pictures become "[pic]". Paragraph spacing, list
// numbers, indents, tabs, alignment and table rows follow the paragraph
// properties; lines are broken at spaces and hyphens to the width option (a
// word longer than the line is cut), or never with width 0.

#include <cstdio>

#include "wordreader/chartranslation.h"

class WordDocument;
struct ReaderOptions;
class ReaderMessages;

// How the document's characters are translated for those options: its code
// page, the output encoding, the mapping table and bullet of 8-bit outputs
// (no note lists).
TranslationContext MakeTranslationContext(const WordDocument& document, const ReaderOptions& options);

// The document must be initialised. False when the text could not be written
// whole.
bool DecodeDocument(WordDocument& document, const ReaderOptions& options, ReaderMessages& messages,
                    std::FILE* output);
