/*
 * Follows the offsets in a document's header to its tables and fills a DocumentProperties with
 * styles, table rows, sections, character runs, list definitions and dates. Reader::Run chooses
 * the steps by version; lists and style sheet come before the paragraphs, whose styles are built
 * from them. Bin tables yield page numbers, pages yield runs, and the bytes of a paragraph run go
 * to the decoder for that version. The steps report no failure to Run, so a table that fails its
 * checks does not stop the later ones. The remaining functions serve the collected rows and
 * sections and decode property modifiers.
 */
#include "wordreader/propertyreader.h"

#include <algorithm>

#include "wordreader/charactermapping.h"

using wordbytes::Bytes;
using wordbytes::Fits;
using wordbytes::U16;
using wordbytes::U32;
using wordbytes::U8;

namespace {

constexpr size_t kPage = 512;
constexpr size_t kDosPage = 128;
constexpr uint32_t kMinDop = 28;
constexpr uint32_t kMinBinTable = 4;
constexpr size_t kMaxSepx = 35;
constexpr unsigned kMaxHeadingLevels = 9;
constexpr uint32_t kLstRecord = 28;
constexpr uint32_t kLvlRecord = 28;

struct TableRef {
    uint32_t offset = 0;
    uint32_t size = 0;
};

class Reader {
public:
    Reader(const PropertySource& source, DocumentProperties& props) : s(source), p(props) {}
    void Run();

private:
    // FIB offset/size pairs per version.
    TableRef Ref(size_t offsetAt) const
    {
        const bool shortSize = s.version <= 2;
        return {U32(s.header, offsetAt), shortSize ? U16(s.header, offsetAt + 4) : U32(s.header, offsetAt + 4)};
    }
    bool ReadTable(TableRef ref, std::vector<uint8_t>& out) const;
    bool ReadPage(uint32_t page, std::vector<uint8_t>& out) const;
    bool ReadDocumentBytes(uint64_t offset, uint64_t size, std::vector<uint8_t>& out) const;
    uint32_t ToFileOffset(uint32_t position) const;
    bool Utf8() const { return s.options.eCharEncoding == kEncodingUTF8; }
    char Bullet() const
    {
        return static_cast<char>(BulletCharacter(s.options.eOutputKind, s.options.eCharEncoding, s.options.mapping.get()));
    }
    uint64_t Sequence(uint32_t fileOffset) const { return s.text.SequenceNumber(fileOffset); }

    void ReadDop(TableRef ref);
    void ReadSections(TableRef ref);
    void ReadSectionProperties(uint32_t offset, SectionInfo& section) const;
    std::vector<uint32_t> BinTablePages(TableRef bins, uint16_t firstExtra, uint16_t pageCount) const;
    void ReadParagraphs(TableRef bins, uint16_t firstExtra, uint16_t pageCount);
    void ReadParagraphPage(const std::vector<uint8_t>& page, RowInfo& row);
    void ReadCharacterRuns(TableRef bins, uint16_t firstExtra, uint16_t pageCount);
    void ReadCharacterPage(const std::vector<uint8_t>& page);
    void ReadLists();
    void ReadDosDop();
    void ReadDosSections();
    void ReadDosParagraphs();

    const PropertySource& s;
    DocumentProperties& p;
};

bool Reader::ReadDocumentBytes(uint64_t offset, uint64_t size, std::vector<uint8_t>& out) const
{
    out.assign(size, 0);
    if (size == 0)
        return true;
    // Up to version 2, or without a compound file, offsets count from the start of the file
    // itself; otherwise they count inside the WordDocument stream.
    if (s.version <= 2 || !s.compound)
        return size <= static_cast<uint64_t>(s.file.Size()) && s.file.ReadBytes(out.data(), size, static_cast<int64_t>(offset));
    const StreamInfo& stream = s.compound->Streams().wordDocument;
    // Tested by subtraction because offset + size could wrap around; the first test keeps
    // stream.size - offset from going below zero.
    if (offset > stream.size || size > stream.size - offset)
        return false;
    return s.compound->ReadStream(stream, offset, out.data(), size, s.messages);
}

bool Reader::ReadTable(TableRef ref, std::vector<uint8_t>& out) const
{
    out.clear();
    // The size comes from the header, so it is held against the file's size before a buffer of
    // that length is made.
    if (ref.size == 0 || ref.size > static_cast<uint64_t>(s.file.Size()))
        return false;
    if (s.version == 8) {
        const StreamInfo& table = s.tableStream;
        if (!table.Present() || ref.offset > table.size || ref.size > table.size - ref.offset)
            return false;
        out.resize(ref.size);
        return s.compound->ReadStream(table, ref.offset, out.data(), ref.size, s.messages);
    }
    return ReadDocumentBytes(ref.offset, ref.size, out);
}

bool Reader::ReadPage(uint32_t page, std::vector<uint8_t>& out) const
{
    return ReadDocumentBytes(static_cast<uint64_t>(page) * kPage, kPage, out);
}

// Up to version 2 a position is already a file offset; for later versions the text block list has
// to map it.
uint32_t Reader::ToFileOffset(uint32_t position) const
{
    if (s.version <= 2)
        return position;
    return static_cast<uint32_t>(s.text.CharPosToFileOffset(position));
}

void Reader::ReadDop(TableRef ref)
{
    std::vector<uint8_t> dop;
    if (ref.size < kMinDop || !ReadTable(ref, dop))
        return;
    DocumentInfo info;
    info.headerFooterSpec = dop[1];
    info.defaultTabWidth = U16(dop, 10);
    info.creationTime = ConvertDTTM(U32(dop, 20));
    info.revisionTime = ConvertDTTM(U32(dop, 24));
    p.info = info;
}

void Reader::ReadSectionProperties(uint32_t offset, SectionInfo& section) const
{
    if (offset == kNoStart)
        return;
    std::vector<uint8_t> head;
    const bool word2 = s.version <= 2;
    if (!ReadDocumentBytes(offset, word2 ? 1 : 2, head))
        return;
    const uint32_t length = word2 ? head[0] : U16(head, 0);
    std::vector<uint8_t> sprms;
    if (!ReadDocumentBytes(offset + (word2 ? 1 : 2), length, sprms))
        return;
    const Bytes b = sprms;
    const bool word8 = s.version >= 8;
    // Version 8 codes take two bytes and earlier ones take one, so the operand starts at i +
    // codeBytes; the InfoLength call for the version gives the step to the next code.
    const size_t codeBytes = word8 ? 2 : 1;
    for (size_t i = 0; i + codeBytes <= b.size();) {
        const unsigned code = word8 ? U16(b, i) : b[i];
        const size_t op = i + codeBytes;
        const unsigned hdrFtr = word2 ? 128 : word8 ? 0x3014 : 153;
        const unsigned breakKind = word2 ? 117 : word8 ? 0x3009 : 142;
        const unsigned headings = word2 ? 0x10000 : word8 ? 0xD202 : 133;
        if (code == hdrFtr) {
            section.hdrFtrSpec = U8(b, op);
        } else if (code == breakKind) {
            section.newPage = U8(b, op) > 1;
        } else if (code == headings) {
            const unsigned length = U8(b, op);
            const size_t data = op + 1;
            // A level takes 16 bytes and counts only when they all lie within the stated length:
            // with length 40, levels 0 and 1 are read (15 and 31 are below 40) and level 2 is not
            // (47).
            for (unsigned j = 0; j < kMaxHeadingLevels && 16 * j + 15 < length; j++) {
                section.levelFormat[j] = U8(b, data + 16 * j);
                const uint8_t flags = U8(b, data + 16 * j + 3);
                if (flags & 0x04)
                    section.needPrevLevels |= static_cast<uint16_t>(1u << j);
                if (flags & 0x08)
                    section.hangingIndent |= static_cast<uint16_t>(1u << j);
            }
        }
        i += word2 ? InfoLength2(b, i) : word8 ? InfoLength8(b, i) : InfoLength6(b, i);
    }
}

void Reader::ReadSections(TableRef ref)
{
    std::vector<uint8_t> table;
    const bool word2 = s.version <= 2;
    const size_t descriptor = word2 ? 6 : 12;
    const size_t minimum = word2 ? 14 : 4;
    if (ref.size < minimum || !ReadTable(ref, table))
        return;
    // A table of n sections holds n + 1 positions and n descriptors. With 12-byte descriptors, 36
    // bytes give (36 - 4) / 16 = 2, and the descriptors start at byte 12. The minimum size above
    // keeps the subtraction from wrapping.
    const size_t n = (table.size() - 4) / (4 + descriptor);
    const uint32_t textStart = U32(s.header, 24);
    for (size_t i = 0; i < n; i++) {
        const uint32_t position = U32(table, 4 * i);
        const uint32_t offset = U32(table, 4 * (n + 1) + descriptor * i + 2);
        SectionInfo section;
        ReadSectionProperties(offset, section);
        // Positions are relative to the text start in the header. GetSection compares offsets with
        // this sum, so its callers must use the same base.
        p.AddSection(section, textStart + position);
    }
}

// Turns the runs of one paragraph page into styles and rows. The caller owns row and passes the
// same one for each page, because a row can begin on one page and end on a later one.
void Reader::ReadParagraphPage(const std::vector<uint8_t>& page, RowInfo& row)
{
    const Bytes b = page;
    const size_t entrySize = s.version <= 2 ? 1 : s.version <= 7 ? 7 : 13;
    // Positions and entries must lie before the count byte.
    const size_t fitting = (kPage - 1 - 4) / (4 + entrySize);
    // For entries of 1, 7 and 13 bytes this allows at most 101, 46 and 29 runs, whatever the count
    // byte claims, so the direct index into b below stays inside the page.
    const size_t count = std::min<size_t>(page[kPage - 1], fitting);
    for (size_t i = 0; i < count; i++) {
        const uint32_t position = U32(b, 4 * i);
        const size_t word = b[4 * (count + 1) + entrySize * i];
        // A zero offset means that no properties are stored for the run; it adds no style and can
        // neither begin nor end a row.
        if (word == 0)
            continue;
        const size_t at = 2 * word;
        size_t k = U8(b, at);
        StyleInfo style;
        Bytes sprms;
        // Cuts the property bytes to the page. The length is signed because a small word count
        // makes it negative: a count of 1 gives 2 * 1 - 3 = -1, and the span is empty.
        const auto span = [&b](size_t from, long length) {
            if (length <= 0 || from >= b.size())
                return Bytes();
            return b.subspan(from, std::min<size_t>(static_cast<size_t>(length), b.size() - from));
        };
        if (s.version <= 2) {
            p.sheet.FillStyle(Stc2Istd(U8(b, at + 1)), style);
            sprms = span(at + 8, 2 * static_cast<long>(k) - 8);
        } else if (s.version <= 7) {
            p.sheet.FillStyle(U8(b, at + 1), style);
            sprms = span(at + 3, 2 * static_cast<long>(k) - 3);
        } else {
            size_t from = at + 1;
            // A zero first byte means the word count is in the next byte, which moves the style
            // index and the sprms on by one.
            if (k == 0) {
                k = U8(b, at + 1);
                from++;
            }
            p.sheet.FillStyle(U16(b, from), style);
            sprms = span(from + 2, 2 * static_cast<long>(k) - 3);
        }
        if (s.version <= 2)
            Get2StyleInfo(sprms, style);
        else if (s.version <= 7)
            Get6StyleInfo(sprms, style);
        else {
            Get8StyleInfo(sprms, style);
            ApplyListDefinition(style, p.lists);
        }
        style.startOffset = ToFileOffset(position);
        p.styles.Add(style, Sequence(style.startOffset), Utf8(), Bullet());

        const RowVerdict verdict = s.version <= 2   ? Get2RowInfo(sprms, row)
                                   : s.version <= 7 ? Get6RowInfo(sprms, row)
                                                    : Get8RowInfo(sprms, row);
        // A row-end paragraph closes the row and leaves a fresh RowInfo. The first in-cell
        // paragraph after it sets the start; later ones leave it alone, because charPosStart is
        // then no longer kNoStart.
        if (verdict == kRowEnd) {
            row.charPosEnd = position;
            row.fileOffsetEnd = s.version <= 2 ? position + 1 : static_cast<uint32_t>(s.text.CharPosToFileOffset(position));
            p.AddRow(row);
            row = RowInfo();
        } else if (verdict == kRowInCell && row.charPosStart == kNoStart) {
            row.charPosStart = position;
            row.fileOffsetStart = ToFileOffset(position);
        }
    }
}

// The pages a bin table names, each once: a table naming pages again, or
// more pages than the document holds, adds no work. When the table has fewer
// entries than the header's page count (Word 1/2 and 6/7), the missing pages
// follow the first extra page.
std::vector<uint32_t> Reader::BinTablePages(TableRef bins, uint16_t firstExtra, uint16_t pageCount) const
{
    std::vector<uint8_t> table;
    if (bins.size < kMinBinTable || !ReadTable(bins, table))
        return {};
    std::vector<uint32_t> named;
    if (s.version >= 8) {
        // Here n + 1 positions and n page numbers all take four bytes: 20 bytes are 5 values, so n
        // = (5 - 1) / 2 = 2 and the pages are at bytes 12 and 16. The minimum size keeps the
        // subtraction from wrapping.
        const size_t n = (table.size() / 4 - 1) / 2;
        for (size_t i = 0; i < n; i++)
            named.push_back(U32(table, 4 * (n + 1) + 4 * i));
    } else {
        // Page numbers take two bytes here, so the table has 6 * n + 4 bytes: 16 bytes give n = 2,
        // with the pages at bytes 12 and 14.
        const size_t n = (table.size() - 4) / 6;
        for (size_t i = 0; i < n; i++)
            named.push_back(U16(table, 4 * (n + 1) + 2 * i));
        if (n < pageCount)
            for (uint32_t i = 1; i < pageCount; i++)
                named.push_back(firstExtra + i);
    }
    const uint64_t documentBytes = s.version <= 2 || !s.compound ? static_cast<uint64_t>(s.file.Size())
                                                                 : s.compound->Streams().wordDocument.size;
    // One flag for each page that can start in the document: 10000 bytes give 10000 / 512 + 1 = 20
    // flags, for pages 0 to 19. The document sets the size, so a huge page number cannot make it
    // grow.
    std::vector<bool> seen(documentBytes / kPage + 1, false);
    std::vector<uint32_t> pages;
    for (uint32_t number : named) {
        // The first number beyond the document ends the list: the numbers after it are dropped
        // too, not just this one.
        if (number >= seen.size())
            break;
        if (seen[number])
            continue;
        seen[number] = true;
        pages.push_back(number);
    }
    return pages;
}

void Reader::ReadParagraphs(TableRef bins, uint16_t firstExtra, uint16_t pageCount)
{
    RowInfo row;
    std::vector<uint8_t> page;
    for (uint32_t number : BinTablePages(bins, firstExtra, pageCount)) {
        if (!ReadPage(number, page))
            break;
        ReadParagraphPage(page, row);
    }
}

// Character runs are read for the text outputs too: they say which text is
// hidden or marked deleted.
void Reader::ReadCharacterRuns(TableRef bins, uint16_t firstExtra, uint16_t pageCount)
{
    std::vector<uint8_t> page;
    for (uint32_t number : BinTablePages(bins, firstExtra, pageCount)) {
        if (!ReadPage(number, page))
            break;
        ReadCharacterPage(page);
    }
}

void Reader::ReadCharacterPage(const std::vector<uint8_t>& page)
{
    const Bytes b = page;
    constexpr size_t kEntrySize = 1;
    const size_t fitting = (kPage - 1 - 4) / (4 + kEntrySize);
    const size_t count = std::min<size_t>(page[kPage - 1], fitting);
    for (size_t i = 0; i < count; i++) {
        CharacterRun run;
        run.startPosition = U32(b, 4 * i);
        run.startOffset = ToFileOffset(run.startPosition);
        const size_t word = b[4 * (count + 1) + kEntrySize * i];
        // Unlike a paragraph run, a run without properties is still added, with empty sprms: a run
        // stores only its start, so the next start shows where it ends.
        if (word != 0) {
            const size_t at = 2 * word;
            // The stated length is cut to what is left of the page: at = 500 leaves 512 - 1 - 500
            // = 11 bytes, 501 to 511.
            const size_t length = std::min<size_t>(U8(b, at), at + 1 < kPage ? kPage - 1 - at : 0);
            run.sprms.assign(page.begin() + static_cast<long>(std::min(at + 1, kPage)),
                             page.begin() + static_cast<long>(std::min(at + 1, kPage) + length));
        }
        p.AddCharacterRun(std::move(run));
    }
}

// Reads the overrides first and gives up when there are none. Then it steps through the fixed-size
// list records while a second cursor, at, moves over the level records, whose length varies. A
// return in the middle keeps the levels added so far.
void Reader::ReadLists()
{
    std::vector<uint8_t> overrides;
    if (!ReadTable(Ref(746), overrides))
        return;
    p.lists.BuildOverrides(overrides);
    if (p.lists.Overrides().empty())
        return;
    const TableRef lst = Ref(738);
    const StreamInfo& table = s.tableStream;
    if (lst.size < 2 || !table.Present() || lst.offset >= table.size)
        return;
    // The definitions, then their level records, to the end of the stream.
    std::vector<uint8_t> all;
    if (!ReadTable({lst.offset, table.size - lst.offset}, all))
        return;
    const Bytes b = all;
    const uint32_t count = U16(b, 0);
    if (kLstRecord * count + 2 < lst.size)
        return;
    size_t at = 2 + static_cast<size_t>(kLstRecord) * count;
    for (uint32_t l = 0; l < count; l++) {
        const size_t record = 2 + static_cast<size_t>(kLstRecord) * l;
        if (!Fits(b, record, kLstRecord))
            return;
        const uint32_t id = U32(b, record);
        // Bit 0 of byte 26 marks a list with one level. Otherwise nine level records follow, and
        // all must be stepped over to reach those of the next list.
        const unsigned levels = (b[record + 26] & 1) ? 1 : 9;
        for (unsigned level = 0; level < levels; level++) {
            if (!Fits(b, at, kLvlRecord))
                return;
            const Bytes lvl = b.subspan(at, kLvlRecord);
            ListInfo info;
            info.listId = id;
            info.level = static_cast<uint8_t>(level);
            info.istd = U16(b, record + 8 + 2 * level);
            if (std::any_of(lvl.begin(), lvl.end(), [](uint8_t c) { return c != 0; })) {
                info.values.startAt = U32(lvl, 0);
                info.values.numberFormat = lvl[4];
                info.values.noRestart = (lvl[5] & 0x08) != 0;
            }
            // Byte 25 gives the length of the paragraph sprms, which come first, and byte 24 that
            // of the character sprms, which are only stepped over.
            const size_t papx = lvl[25];
            const size_t chpx = lvl[24];
            size_t sprm = at + kLvlRecord;
            if (!Fits(b, sprm, papx + chpx))
                return;
            const Bytes paragraph = b.subspan(sprm, papx);
            for (size_t i = 0; i + 2 <= paragraph.size(); i += InfoLength8(paragraph, i)) {
                if (U16(paragraph, i) == 0x840F && static_cast<int16_t>(U16(paragraph, i + 2)) >= 0) {
                    info.values.leftIndent = static_cast<int16_t>(U16(paragraph, i + 2));
                    break;
                }
            }
            sprm += papx + chpx;
            if (!Fits(b, sprm, 2))
                return;
            const size_t units = U16(b, sprm);
            const size_t text = sprm + 2;
            if (!Fits(b, text, 2 * units))
                return;
            if (units == 0) {
                info.values.listChar = '.';
            } else {
                unsigned last = 0;
                // Bytes 6 to 14 hold, up to the first zero, the one-based places of the level
                // numbers in the text. The unit after the last of them becomes the list character:
                // in a text of three units with the number in place 2, bytePos is 4 and the third
                // unit is taken.
                for (size_t i = 6; i <= 14 && lvl[i] != 0; i++)
                    last = lvl[i];
                const size_t bytePos = 2 * static_cast<size_t>(last);
                const uint8_t format = info.values.numberFormat;
                if (format == 23 || format == 25 || format == 255)
                    info.values.listChar = U16(b, text);
                else if (bytePos > 0 && bytePos < 2 * units)
                    info.values.listChar = U16(b, text + bytePos);
                else
                    info.values.listChar = '.';
            }
            p.lists.Add(info);
            at = text + 2 * units;
        }
    }
}

// Sets p.info even when the date block is missing, so the tab width from the header is kept and
// the dates stay at their defaults.
void Reader::ReadDosDop()
{
    DocumentInfo info;
    info.defaultTabWidth = U16(s.header, 112);
    const uint64_t begin = kDosPage * U16(s.header, 28);
    const uint64_t end = kDosPage * U16(s.header, 106);
    std::vector<uint8_t> block;
    if (end != 0 && end > begin && ReadDocumentBytes(begin, end - begin, block)) {
        // A slot holds the offset, within the block, of a date text that ends at a zero byte or at
        // the end of the block; an empty text gives -1.
        const auto date = [&block](size_t slot) {
            std::string text;
            for (size_t i = U16(block, slot); i < block.size() && block[i] != 0; i++)
                text += static_cast<char>(block[i]);
            return text.empty() ? -1 : ConvertDosDate(text);
        };
        info.revisionTime = date(12);
        info.creationTime = date(14);
    }
    p.info = info;
}

void Reader::ReadDosSections()
{
    const uint64_t begin = kDosPage * U16(s.header, 24);
    const uint64_t end = kDosPage * U16(s.header, 26);
    if (begin == end)
        return;
    std::vector<uint8_t> head;
    if (!ReadDocumentBytes(begin, 2, head))
        return;
    const size_t count = U16(head, 0);
    std::vector<uint8_t> table;
    // The section count is known only after the first two bytes, so the table is now read again in
    // full: 4 bytes and 10 for each section, 34 bytes for three.
    if (!ReadDocumentBytes(begin, 4 + 10 * count, table))
        return;
    for (size_t i = 0; i < count; i++) {
        const size_t entry = 4 + 10 * i;
        const uint32_t position = U32(table, entry);
        const uint32_t offset = U32(table, entry + 6);
        SectionInfo section;
        // Section properties are looked for only between the 128-byte header and the section
        // table; any other offset leaves the defaults.
        if (offset >= kDosPage && offset != kNoStart && offset < begin) {
            std::vector<uint8_t> length;
            if (ReadDocumentBytes(offset, 1, length)) {
                const size_t wanted = std::min<size_t>(length[0] + 1u, kMaxSepx);
                const size_t available = std::min<uint64_t>(wanted, static_cast<uint64_t>(s.file.Size()) - offset);
                std::vector<uint8_t> sepx;
                if (ReadDocumentBytes(offset, available, sepx) && sepx.size() > 2)
                    section.newPage = (sepx[2] & 0x07) > 1;
            }
        }
        p.AddSection(section, static_cast<uint32_t>(kDosPage + position));
    }
}

void Reader::ReadDosParagraphs()
{
    constexpr size_t kMaxRuns = (kDosPage - 1 - 4) / 6;
    // Offsets count from byte 4, so 121 is the last one whose length byte and first property byte,
    // at 125 and 126, lie before the count byte at 127.
    constexpr size_t kMaxPropertyOffset = 121;
    uint64_t at = kDosPage * U16(s.header, 18);
    std::vector<uint8_t> page;
    const uint64_t pages = static_cast<uint64_t>(s.file.Size()) / kDosPage;
    for (uint64_t read = 0; read <= pages && at != 0 && ReadDocumentBytes(at, kDosPage, page); read++) {
        const Bytes b = page;
        uint32_t start = U32(b, 0);
        uint32_t lastEnd = start;
        const size_t count = std::min<size_t>(b[kDosPage - 1], kMaxRuns);
        for (size_t i = 0; i < count; i++) {
            const size_t entry = 4 + 6 * i;
            const uint32_t end = U32(b, entry);
            const size_t offset = U16(b, entry + 4);
            if (offset == 0 || offset > kMaxPropertyOffset)
                continue;
            const Bytes props = b.subspan(4 + offset);
            const unsigned length = U8(props, 0);
            StyleInfo style = DefaultStyle();
            style.istd = 0;
            style.istdNext = 0;
            const uint8_t first = U8(props, 1);
            // An odd first byte carries a style number in its upper seven bits, and 88 to 94
            // become istd 1 to 7. For example, 179 is odd, 179 / 2 is 89, and istd is 2.
            if ((first & 1) && first / 2 >= 88 && first / 2 <= 94) {
                style.istd = static_cast<uint16_t>(first / 2 - 87);
                style.numberLevel = 1;
            }
            if (length >= 2)
                style.alignment = U8(props, 2) & 0x02;
            if (length >= 3) {
                const uint8_t value = U8(props, 3) & 0x7F;
                if (value >= 88 && value <= 94) {
                    style.istd = static_cast<uint16_t>(value - 87);
                    style.numberLevel = 1;
                }
            }
            const auto s16 = [&props](size_t o) { return static_cast<int16_t>(U16(props, o)); };
            // The length does not count its own byte, so a field at bytes 5 and 6 needs a length
            // of 6; a shorter record leaves the default.
            if (length >= 6)
                style.rightIndent = s16(5);
            if (length >= 8)
                style.leftIndent = s16(7);
            if (length >= 10)
                style.firstLineIndent = s16(9);
            if (length >= 14)
                style.spaceBefore = U16(props, 13);
            if (length >= 16)
                style.spaceAfter = U16(props, 15);
            style.startOffset = start;
            p.styles.Add(style, Sequence(start), Utf8(), Bullet());
            start = end;
            lastEnd = end;
        }
        const uint64_t next = at + kDosPage;
        std::vector<uint8_t> nextHead;
        // The next page belongs to the chain only if its first offset equals the end of this
        // page's last run. A page that made no progress ends the walk as well.
        if (!ReadDocumentBytes(next, 4, nextHead) || U32(nextHead, 0) != lastEnd || lastEnd == U32(b, 0))
            break;
        at = next;
    }
}

void Reader::Run()
{
    switch (s.version) {
    case 0:
        ReadDosDop();
        ReadDosSections();
        ReadDosParagraphs();
        break;
    case 1:
    case 2: {
        std::vector<uint8_t> sheet;
        if (ReadTable(Ref(94), sheet))
            p.sheet.Read2(sheet, s.version);
        ReadDop(Ref(274));
        ReadSections(Ref(124));
        ReadParagraphs(Ref(166), U16(s.header, 320), U16(s.header, 324));
        break;
    }
    case 6:
    case 7: {
        std::vector<uint8_t> sheet;
        if (ReadTable(Ref(96), sheet))
            p.sheet.Read6(sheet);
        ReadDop(Ref(336));
        ReadSections(Ref(136));
        ReadParagraphs(Ref(192), U16(s.header, 396), U16(s.header, 400));
        ReadCharacterRuns(Ref(184), U16(s.header, 394), U16(s.header, 398));
        break;
    }
    case 8: {
        // The lists come first because both the style sheet and the paragraph pass take p.lists as
        // input.
        ReadLists();
        std::vector<uint8_t> sheet;
        if (ReadTable(Ref(162), sheet))
            p.sheet.Read8(sheet, &p.lists);
        ReadDop(Ref(402));
        ReadSections(Ref(202));
        ReadParagraphs(Ref(258), 0, 0);
        ReadCharacterRuns(Ref(250), 0, 0);
        break;
    }
    // These versions get no properties and, unlike unknown ones, no warning.
    case 4:
    case 5: break;
    default: s.messages.Warn("Sorry, no property information"); break;
    }
}

}  // namespace

void DocumentProperties::AddRow(RowInfo row)
{
    if (row.fileOffsetStart == kNoStart || row.fileOffsetEnd == kNoStart || row.fileOffsetStart == row.fileOffsetEnd)
        return;
    for (int16_t& width : row.columnWidth)
        if (width < 0)
            width = 0;
    mRows.push_back(row);
}

// Only the last run is compared, and by stream position rather than file offset, so an equal start
// further back would stay as a second entry.
void DocumentProperties::AddCharacterRun(CharacterRun run)
{
    // A run whose start no piece holds is kept: a later piece can begin inside it.
    if (!mCharacterRuns.empty() && mCharacterRuns.back().startPosition == run.startPosition)
        mCharacterRuns.back() = std::move(run);
    else
        mCharacterRuns.push_back(std::move(run));
}

// The pointer leads into mRows, so a later AddRow can make it invalid.
const RowInfo* DocumentProperties::NextRow()
{
    return mRowCursor < mRows.size() ? &mRows[mRowCursor++] : nullptr;
}

// With no sections stored, this adds a default one, so Sections() is no longer empty afterwards. A
// section starting at 1025 is found for offset 1024 as well as 1025. The pointer is good only
// until the next AddSection.
const SectionInfo* DocumentProperties::GetSection(const SectionInfo* current, uint32_t offset)
{
    if (!current || offset == 0) {
        if (mSections.empty())
            AddSection(SectionInfo(), 0);
        return &mSections.front().info;
    }
    for (const SectionEntry& entry : mSections)
        if (entry.start == offset || entry.start == offset + 1)
            return &entry.info;
    return current;
}

uint8_t DocumentProperties::SectionHdrFtrSpec(size_t index) const
{
    return index < mSections.size() ? mSections[index].info.hdrFtrSpec : 0;
}

void DocumentProperties::Clear()
{
    *this = DocumentProperties();
}

// Adds to the rows, runs and sections that properties already holds, so an object used again needs
// a Clear first.
void ReadProperties(const PropertySource& source, DocumentProperties& properties)
{
    Reader(source, properties).Run();
}

// An even modifier packs code and operand: 0x0130 gives code 0x18 and operand 0x01. An odd one is
// an index: 5 selects groups[2].
std::vector<uint8_t> PropertyModifierSprms(uint16_t modifier, const std::vector<std::vector<uint8_t>>& groups)
{
    if (modifier == 0)
        return {};
    if (modifier % 2 == 0)
        return {static_cast<uint8_t>((modifier >> 1) & 0x7F), static_cast<uint8_t>(modifier >> 8)};
    const size_t index = modifier / 2;
    return index < groups.size() ? groups[index] : std::vector<uint8_t>();
}

RowVerdict PropertyModifierRowVerdict(uint16_t modifier, int version, const std::vector<std::vector<uint8_t>>& groups)
{
    const std::vector<uint8_t> sprms = PropertyModifierSprms(modifier, groups);
    RowInfo row;
    if (version >= 8)
        return Get8RowInfo(sprms, row);
    if (version >= 6)
        return Get6RowInfo(sprms, row);
    if (version >= 1 && version <= 2)
        return Get2RowInfo(sprms, row);
    return kRowNothing;
}
