/*
 * Prints a text report of documents. RunProbe sorts out the arguments: the text option goes to
 * RunWordText, otherwise ProbeFile runs for each file and prints either the document's structure
 * and text (PrintDocument) or its styles, lists, rows and sections (PrintProperties). Report lines
 * go to out and messages to err. The result line at the end of a file's report says whether it was
 * read, refused or damaged.
 */
#include "wordreader/probereport.h"

#include <cstdio>

#include "wordreader/documentfile.h"
#include "wordreader/plaintextwriter.h"
#include "wordreader/readeroptions.h"
#include "wordreader/worddocument.h"

namespace {

std::string Hex(uint64_t value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

std::string Escaped(const TextChar& c)
{
    char buffer[16];
    switch (c.value) {
    case '\r': return "\\r";
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\\': return "\\\\";
    default: break;
    }
    if (c.value >= 0x20 && c.value < 0x7F)
        return std::string(1, static_cast<char>(c.value));
    if (c.utf16)
        std::snprintf(buffer, sizeof buffer, "\\u%04x", c.value);
    else
        std::snprintf(buffer, sizeof buffer, "\\x%02x", c.value);
    return buffer;
}

const char* YesNo(bool b) { return b ? "yes" : "no"; }

// A missing stream prints nothing. Streams under kSmallStreamLimit are marked, because in a
// compound file their first block number refers to small blocks.
void PrintStream(std::ostream& out, const char* name, const StreamInfo& stream)
{
    if (stream.Present())
        out << "stream " << name << ": " << (stream.size < kSmallStreamLimit ? "small block " : "block ")
            << stream.firstBlock << ", size " << stream.size << "\n";
}

void PrintCompound(std::ostream& out, const CompoundFile& compound)
{
    out << "compound: blocks " << compound.BlockSize() << ", depot " << compound.BigDepot().size()
        << ", small depot " << compound.SmallDepot().size() << ", directory " << compound.Directory().size()
        << ", extra depot blocks " << compound.ExtraDepotBlocksRead() << "\n";
    const StreamTable& s = compound.Streams();
    PrintStream(out, "WordDocument", s.wordDocument);
    PrintStream(out, "Data", s.data);
    PrintStream(out, "0Table", s.table0);
    PrintStream(out, "1Table", s.table1);
    PrintStream(out, "SummaryInformation", s.summary);
    PrintStream(out, "DocumentSummaryInformation", s.documentSummary);
}

void PrintDocument(std::ostream& out, WordDocument& doc)
{
    out << "old-mac: " << YesNo(doc.IsOldMacFile()) << "\n";
    out << "fast-saved: " << YesNo(doc.FastSaved()) << "\n";
    out << "pictures: " << YesNo(doc.HasPictures()) << "\n";
    // These two lines are for compound files; other documents skip them.
    if (doc.Compound()) {
        out << "identifier: " << Hex(wordbytes::U16(doc.Header(), 0)) << "\n";
        out << "table stream: " << doc.TableStreamName() << "\n";
    }
    out << "lengths:";
    for (uint64_t n : doc.Lengths())
        out << " " << n;
    out << "\n";
    out << "modifiers: " << doc.PropertyModifiers().size() << "\n";
    // List numbers run from 1 to kTextListCount inclusive, and empty lists get no heading.
    for (int list = 1; list <= kTextListCount; list++) {
        const auto& blocks = doc.Text().List(list);
        if (blocks.empty())
            continue;
        out << "list " << list << ":\n";
        for (const TextBlock& b : blocks)
            out << "  file " << Hex(b.fileOffset) << " position " << Hex(b.position) << " length " << b.length
                << (b.utf16 ? " utf-16" : " 8-bit") << " modifier " << b.modifier << "\n";
    }
    for (int list : {kListMainText, kListFootnotes, kListHeadersFooters, kListEndnotes, kListTextBoxes,
                     kListHeaderTextBoxes}) {
        if (doc.Text().List(list).empty())
            continue;
        std::string text;
        TextChar c;
        // NextChar hands out one character per call until the list ends. Escaping carriage returns
        // and line feeds keeps a whole list on one line of the report.
        while (doc.Text().NextChar(doc.File(), list, c))
            text += Escaped(c);
        out << "text " << list << ": " << text << "\n";
    }
    if (!doc.Data().Empty()) {
        uint64_t bytes = 0;
        for (const DataBlock& b : doc.Data().Blocks())
            bytes += b.length;
        out << "data blocks: " << doc.Data().Blocks().size() << ", bytes " << bytes << "\n";
    }
    const SummaryInfo& s = doc.Summary();
    // An absent field prints no line, while one that is present but empty prints its name, so the
    // two can be told apart.
    const auto field = [&out](const char* name, const std::optional<std::string>& value) {
        if (value)
            out << name << ": " << *value << "\n";
    };
    field("title", s.title);
    field("subject", s.subject);
    field("author", s.author);
    field("company", s.company);
    field("last-save", s.LastSaveDtm());
    field("modified", s.ModDate());
    field("created", s.CreationDate());
    if (s.language != kNoLanguage)
        out << "language id: " << s.language << "\n";
    field("language", s.Language());
}

std::string FontText(const FontInfo& font)
{
    std::string text = "font " + std::to_string(font.fontNumber) + " size " + std::to_string(font.fontSize);
    // A font with several bits set lists their names in the order of this table.
    const std::pair<uint16_t, const char*> kBits[] = {
        {kFontBold, "bold"},         {kFontItalic, "italic"},   {kFontUnderline, "underline"},
        {kFontCapitals, "capitals"}, {kFontSmallCapitals, "small-capitals"}, {kFontStrike, "strike"},
        {kFontHidden, "hidden"},     {kFontDeleted, "deleted"}, {kFontSuperscript, "superscript"},
        {kFontSubscript, "subscript"}};
    for (const auto& [bit, name] : kBits)
        if (font.fontStyle & bit)
            text += std::string(" ") + name;
    if (font.fontColor)
        text += " colour " + std::to_string(font.fontColor);
    return text;
}

std::string StyleText(const StyleInfo& s)
{
    std::string text = "istd " + std::to_string(s.istd) + " next " + std::to_string(s.istdNext) + ": before " +
                       std::to_string(s.spaceBefore) + " after " + std::to_string(s.spaceAfter) + " left " +
                       std::to_string(s.leftIndent) + " first " + std::to_string(s.firstLineIndent) + " right " +
                       std::to_string(s.rightIndent) + " align " + std::to_string(s.alignment);
    // The list part appears when one of these three is not 0; a list level or start value alone
    // does not bring it out.
    if (s.listIndex != 0 || s.numberLevel != 0 || s.numberFormat != 0)
        text += " list " + std::to_string(s.listIndex) + " level " + std::to_string(s.listLevel) + " number-level " +
                std::to_string(s.numberLevel) + " format " + std::to_string(s.numberFormat) + " start " +
                std::to_string(s.startAt) + (s.noRestart ? " no-restart" : "") + (s.numPause ? " paused" : "");
    return text;
}

// The style sheet and list parts are left out when empty, while style runs, rows and sections
// print their heading even with no entries.
void PrintProperties(std::ostream& out, WordDocument& doc)
{
    const DocumentProperties& p = doc.Properties();
    if (!p.sheet.Empty()) {
        out << "style sheet:\n";
        for (const StyleSheet::Entry& e : p.sheet.Entries())
            out << "  " << StyleText(e.style) << "; " << FontText(e.font) << "\n";
    }
    if (!p.lists.Records().empty()) {
        out << "list overrides:";
        for (uint32_t id : p.lists.Overrides())
            out << " " << id;
        out << "\n";
        // The 8-bit level and format are cast to int, because a stream would print them as
        // characters.
        for (const ListInfo& l : p.lists.Records())
            out << "  list " << l.listId << " level " << static_cast<int>(l.level) << " istd " << l.istd << ": start "
                << l.values.startAt << " format " << static_cast<int>(l.values.numberFormat) << " char "
                << Hex(l.values.listChar) << " left " << l.values.leftIndent
                << (l.values.noRestart ? " no-restart" : "") << "\n";
    }
    out << "style runs:\n";
    for (const StyleInfo& s : p.styles.Entries())
        out << "  offset " << Hex(s.startOffset) << " sequence " << s.sequence << " " << StyleText(s) << " text \""
            << s.listCharText << "\"\n";
    out << "rows:\n";
    for (const RowInfo& r : p.Rows()) {
        out << "  file " << Hex(r.fileOffsetStart) << "-" << Hex(r.fileOffsetEnd) << " position "
            << Hex(r.charPosStart) << "-" << Hex(r.charPosEnd) << " borders " << Hex(r.borderInfo) << " columns";
        for (int i = 0; i < r.columnCount; i++)
            out << " " << r.columnWidth[i];
        out << "\n";
    }
    out << "sections:\n";
    for (const SectionEntry& e : p.Sections()) {
        out << "  start " << Hex(e.start) << " new-page " << YesNo(e.info.newPage) << " header-footer "
            << Hex(e.info.hdrFtrSpec) << " levels";
        for (uint8_t f : e.info.levelFormat)
            out << " " << static_cast<int>(f);
        out << " previous " << Hex(e.info.needPrevLevels) << " hanging " << Hex(e.info.hangingIndent) << "\n";
    }
    out << "default tab width: " << p.DefaultTabWidth() << "\n";
    if (p.info)
        out << "document header-footer: " << Hex(p.info->headerFooterSpec) << "\n";
}

// Returns 0 for a document that was read, kProbeRefused for one refused and the error's own status
// for a damaged one. A WordReaderError from reading is turned into a status, so the caller can go
// on to the next file.
int ProbeFile(const std::string& path, const ReaderOptions& options, bool properties, std::ostream& out,
              std::ostream& err)
{
    const size_t slash = path.find_last_of('/');
    // Dropping the directory keeps this line the same wherever the file lies.
    out << "file: " << (slash == std::string::npos ? path : path.substr(slash + 1)) << "\n";
    ReaderMessages messages;
    messages.SetSink([&err](const std::string& m) { err << m << "\n"; });
    const int64_t size = GetFileSize(path.c_str(), messages);
    // With a negative size the file is not opened, and both failures end in the same refusal.
    std::FILE* input = size < 0 ? nullptr : OpenDocumentFile(path.c_str(), "rb");
    if (!input) {
        err << "Can't read " << path << "\n";
        out << "result: refused\n";
        return kProbeRefused;
    }
    int status = 0;
    // file and doc live inside the try block, so they are gone before fclose closes the stream
    // they read from. WordReaderError is caught here too, so the close and the result line are
    // still reached after damage.
    try {
        DocumentFile file(input, size);
        out << "size: " << size << "\n";
        const int guess = GuessVersionNumber(file);
        out << "guess: " << guess << "\n";
        // A negative guess ends here, before a WordDocument is built.
        if (guess < 0) {
            err << "Not a Word document\n";
            status = kProbeRefused;
        } else {
            WordDocument doc(file, options, messages);
            const int version = doc.Init();
            // Printed before the version is judged, so a refused document still shows its
            // container.
            if (doc.Compound())
                PrintCompound(out, *doc.Compound());
            out << "version: " << version << "\n";
            if (version < 0)
                status = kProbeRefused;
            else if (properties)
                PrintProperties(out, doc);
            else
                PrintDocument(out, doc);
        }
    } catch (const WordReaderError& e) {
        err << e.Message() << "\n";
        status = e.Status();
    }
    std::fclose(input);
    // A status other than 0 and kProbeRefused reads as damaged.
    out << "result: " << (status == 0 ? "read" : status == kProbeRefused ? "refused" : "damaged") << "\n";
    return status;
}

}  // namespace

// The two mode options count only as the first argument after args[0]. They are erased before the
// rest is read, so ReadOptions is given the reader options and file names alone.
int RunProbe(std::vector<std::string> args, std::ostream& out, std::ostream& err)
{
    if (args.size() > 1 && args[1] == kTextOption) {
        args.erase(args.begin() + 1);
        return RunWordText(args, out, err);
    }
    ReaderMessages messages;
    messages.SetSink([&err](const std::string& m) { err << m << "\n"; });
    const bool properties = args.size() > 1 && args[1] == kPropertiesOption;
    if (properties)
        args.erase(args.begin() + 1);
    const OptionsResult options = ReadOptions(args, messages);
    // Arguments that name no document end in the usage text, also when firstArgument is 0, which
    // RunWordText treats as success.
    if (options.firstArgument <= 0 || static_cast<size_t>(options.firstArgument) >= args.size()) {
        err << "usage: wordprobe [--properties | --text] [reader options] document...\n";
        return kProbeRefused;
    }
    // Checked before the loop, so no document is opened for an output kind that is not written.
    if (options.options.eOutputKind == kOutputXML || options.options.eOutputKind == kOutputFormatted) {
        err << "wordprobe: XML (-x) and formatted text (-f) are not written by this reader\n";
        return kProbeRefused;
    }
    int status = 0;
    for (size_t i = static_cast<size_t>(options.firstArgument); i < args.size(); i++) {
        const int one = ProbeFile(args[i], options.options, properties, out, err);
        // The first failure is kept unless a later file gives 1, which wins: results 0, 2, 1, 2
        // end as 1.
        if (one != 0 && (status == 0 || one == 1))
            status = one;
    }
    return status;
}
