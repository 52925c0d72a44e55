#pragma once
// The property readers: a document's style sheet, paragraph runs (style
// list), table rows, sections, document information and (Word 97) list
// definitions, read from the tables its header names.
//
// Header fields (offset / size; sizes 16-bit in Word 1/2, 32-bit from Word 6;
// Word 97 tables lie in the table stream, Word 6/7 tables in WordDocument,
// Word 1/2 and DOS tables in the file):
//                      Word 1/2   Word 6/7   Word 97
//   style sheet        94 / 98    96 / 100   162 / 166
//   section table      124 / 128  136 / 140  202 / 206
//   paragraph bins     166 / 170  192 / 196  258 / 262
//   document props     274 / 278  336 / 340  402 / 406
//   first extra page   320        396        -
//   page count         324        400        -
//   list definitions   -          -          738 / 742
//   list overrides     -          -          746 / 750
// Paragraph pages (512 bytes): byte 511 run count c, c + 1 u32 positions,
// then c entries (1, 7 or 13 bytes) whose first byte is the word offset of
// the run's properties. Character pages (Word 6 and later; bins at 184 / 188
// and pages from 394 with count 398 in Word 6/7, bins at 250 / 254 in Word
// 97): the same with 1-byte entries; the properties are a byte count and
// that many bytes of character sprms. Every count and offset is checked against the page
// or table it came from; a table that cannot be read is skipped.

#include <cstdint>
#include <optional>
#include <vector>

#include "wordreader/blocklists.h"
#include "wordreader/bytes.h"
#include "wordreader/compoundfile.h"
#include "wordreader/documentfile.h"
#include "wordreader/listregistry.h"
#include "wordreader/properties.h"
#include "wordreader/readeroptions.h"
#include "wordreader/stylesheet.h"
#include "wordreader/summaryinfo.h"

// One character run (Word 6 and later): where it starts and its character
// sprms, which apply over the font of the paragraph style they fall in.
struct CharacterRun {
    uint32_t startOffset = 0;    // in the file
    uint32_t startPosition = 0;  // in the WordDocument stream
    std::vector<uint8_t> sprms;
};

struct SectionEntry {
    uint32_t start = 0;
    SectionInfo info;
};

class DocumentProperties {
public:
    StyleSheet sheet;
    StyleList styles;
    ListRegistry lists;
    std::optional<DocumentInfo> info;

    // Ignores a row without start or end, or with start == end; negative
    // widths become 0.
    void AddRow(RowInfo row);
    const std::vector<RowInfo>& Rows() const { return mRows; }
    // The row under the cursor, which moves on; null at the end.
    const RowInfo* NextRow();

    // Runs in text order; a run with the start offset of the last one
    // replaces it.
    void AddCharacterRun(CharacterRun run);
    const std::vector<CharacterRun>& CharacterRuns() const { return mCharacterRuns; }

    void AddSection(const SectionInfo& section, uint32_t start) { mSections.push_back({start, section}); }
    const std::vector<SectionEntry>& Sections() const { return mSections; }
    // The first section for no current one or offset 0 (a default one at 0
    // when there are none); else the section starting at offset or offset
    // + 1; else current.
    const SectionInfo* GetSection(const SectionInfo* current, uint32_t offset);
    uint8_t SectionHdrFtrSpec(size_t index) const;

    // The default tab width in millipoints.
    long DefaultTabWidth() const { return ::DefaultTabWidth(info); }

    void Clear();

private:
    std::vector<RowInfo> mRows;
    size_t mRowCursor = 0;
    std::vector<CharacterRun> mCharacterRuns;
    std::vector<SectionEntry> mSections;
};

// What the readers need of the document.
struct PropertySource {
    const DocumentFile& file;
    const CompoundFile* compound;  // Word 6 and later
    wordbytes::Bytes header;       // the information block, or the family's header
    int version;
    const TextBlockLists& text;
    StreamInfo tableStream;
    const ReaderOptions& options;
    ReaderMessages& messages;
};

// Reads everything for one document (the summary fields are read by the
// caller after it).
void ReadProperties(const PropertySource& source, DocumentProperties& properties);

// The sprm string of a piece's property modifier: an even modifier is one
// sprm (code = bits 1-7, operand = bits 8-15), an odd one names entry m / 2
// of the modifier groups. Empty for 0 or a missing entry.
std::vector<uint8_t> PropertyModifierSprms(uint16_t modifier, const std::vector<std::vector<uint8_t>>& groups);
// The row verdict of a modifier's sprms for that version.
RowVerdict PropertyModifierRowVerdict(uint16_t modifier, int version,
                                      const std::vector<std::vector<uint8_t>>& groups);
