// Reads arbitrary bytes as a Word document: family detection, compound file,
// piece tables, text and data block lists, summary fields; then decodes it
// as the crawler does (UTF-8 plain text, no line limit, short text streams)
// and as the probe does (76 columns), or in Latin-2 through a mapping table,
// the text going to /dev/null; and decodes its header and footer part into
// the header and footer list, both ways. Refusals and
// WordReaderError are expected; anything else (a crash, a sanitizer report,
// an escaped exception of another kind) is a fault.

#include <cstdint>
#include <cstdio>

#include "foundation/fuzz/fuzzcheck.h"
#include "wordreader/charactermapping.h"
#include "wordreader/documentfile.h"
#include "wordreader/headersfooters.h"
#include "wordreader/layout.h"
#include "wordreader/readeroptions.h"
#include "wordreader/textdecoder.h"
#include "wordreader/worddocument.h"

namespace {

constexpr size_t kMaxCharsPerList = 1 << 16;
constexpr size_t kMaxDataBytes = 1 << 14;

void ReadEverything(WordDocument& doc)
{
    for (int list = 1; list <= kTextListCount; list++) {
        TextChar c;
        for (size_t n = 0; n < kMaxCharsPerList && doc.Text().NextChar(doc.File(), list, c); n++)
            FUZZ_CHECK(c.fileOffset != kNoOffset);
        for (const TextBlock& block : doc.Text().List(list))
            (void)doc.Text().CharPosToFileOffset(block.position);
    }
    TextChar c;
    doc.Text().ToFootnotePosition(doc.File(), 0, c);
    doc.Text().ToHeaderFooterPosition(doc.File(), 0, c);
    (void)doc.Text().HeaderFooterOffsetToCharPos(3);
    if (!doc.Data().Empty() && doc.Data().SetDataOffset(doc.File(), doc.Data().Blocks().front().fileOffset))
        doc.Data().SkipBytes(doc.File(), kMaxDataBytes);
    const SummaryInfo& s = doc.Summary();
    (void)s.LastSaveDtm();
    (void)s.ModDate();
    (void)s.CreationDate();
    (void)s.Language();
}

constexpr size_t kHeaderFooterPositions = 26;  // two records and a part of a third

// A Latin-2 table: a few letters, the non-breaking space, a bullet.
std::shared_ptr<const CharacterMapping> Latin2Table()
{
    static const std::shared_ptr<const CharacterMapping> table = [] {
        static const char kLines[] = "0xA0 0x00A0\n0xA9 0x0160\n0xB9 0x0161\n0xE8 0x010D\n0x95 0x2022\n";
        auto made = std::make_shared<CharacterMapping>();
        std::FILE* f = fmemopen(const_cast<char*>(kLines), sizeof kLines - 1, "r");
        ReaderMessages ignored;
        made->Read(f, ignored);
        if (f)
            std::fclose(f);
        return made;
    }();
    return table;
}

// The header and footer part cut into equal ranges, as positions of a Word
// 97 list and of a two-section Word 6 list.
void DecodeHeadersFooters(WordDocument& doc, const ReaderOptions& options)
{
    const uint64_t length = doc.Lengths()[kListHeadersFooters - 1];
    const uint64_t step = length / kHeaderFooterPositions + 1;
    std::vector<uint32_t> positions;
    for (size_t k = 0; k < kHeaderFooterPositions; k++)
        positions.push_back(static_cast<uint32_t>(doc.Text().HeaderFooterOffsetToCharPos(k * step)));
    HeaderFooterList list;
    list.Create8(positions);
    list.Prepare(doc, MakeTranslationContext(doc, options), LineWidthFor(options.iLineWidth));
    (void)list.Get(1, true, true, false);
    list.Create6(positions, 0xE0, {0xFC, 0x30});
    list.Prepare(doc, MakeTranslationContext(doc, options), LineWidthFor(options.iLineWidth));
}

void Decode(const DocumentFile& document, int width, bool latin2)
{
    static std::FILE* sink = std::fopen("/dev/null", "w");
    if (!sink)
        return;
    ReaderOptions options;
    options.eCharEncoding = latin2 ? kEncodingLatin2 : kEncodingUTF8;
    options.iLineWidth = width;
    options.bReadShortTextStream = width == 0;  // the crawler's road
    if (latin2)
        options.mapping = Latin2Table();
    ReaderMessages messages;
    try {
        WordDocument doc(document, options, messages);
        if (doc.Init() >= 0) {
            (void)DecodeDocument(doc, options, messages, sink);
            DecodeHeadersFooters(doc, options);
        }
    } catch (const WordReaderError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file)
        return 0;
    DocumentFile document(file, static_cast<int64_t>(size));
    Decode(document, size % 2 ? 0 : 76, size % 3 == 0);
    ReaderMessages messages;
    // PostScript output asks for picture data, so the data lists are read too.
    ReaderOptions options;
    options.eOutputKind = kOutputPostScript;
    try {
        WordDocument doc(document, options, messages);
        if (doc.Init() >= 0)
            ReadEverything(doc);
    } catch (const WordReaderError&) {
    }
    std::fclose(file);
    return 0;
}
