// Reads arbitrary bytes as a Word document: family detection, compound file,
// piece tables, text and data block lists, summary fields; then decodes it
// as the crawler does (UTF-8 plain text, no line limit) and as the probe does
// (76 columns), the text going to /dev/null. Refusals and
// WordReaderError are expected; anything else (a crash, a sanitizer report,
// an escaped exception of another kind) is a fault.

#include <cstdint>
#include <cstdio>

#include "foundation/fuzz/fuzzcheck.h"
#include "wordreader/documentfile.h"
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

void Decode(const DocumentFile& document, int width)
{
    static std::FILE* sink = std::fopen("/dev/null", "w");
    if (!sink)
        return;
    ReaderOptions options;
    options.eCharEncoding = kEncodingUTF8;
    options.iLineWidth = width;
    ReaderMessages messages;
    try {
        WordDocument doc(document, options, messages);
        if (doc.Init() >= 0)
            (void)DecodeDocument(doc, options, messages, sink);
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
    Decode(document, size % 2 ? 0 : 76);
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
