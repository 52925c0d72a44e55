/*
 * Decides whether a file is a Word document and turns one into UTF-16 text plus summary fields.
 * Extraction makes one temporary stream on first use and keeps it for later documents; ProcessFile
 * empties it and has the decoder write UTF-8 into it, then ExtractContent reads that back and
 * converts it. Because the stream and its position are shared state, each step relies on the one
 * before having succeeded.
 */
#include "wordreader/wordextractor.h"

#include <stdlib.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <cerrno>

#include "foundation/text/utfconverter.h"
#include "wordreader/documentfile.h"
#include "wordreader/textdecoder.h"
#include "wordreader/worddocument.h"

namespace {

constexpr const char* kTemporaryPattern = "Thresher.XXXXXX";
// One character plus the four of the suffix, so a bare ".doc" is refused. The check also keeps
// size() - 4 from wrapping below zero.
constexpr size_t kMinimumDocName = 5;

bool EndsWithDoc(const ustring& name)
{
    if (name.size() < kMinimumDocName)
        return false;
    static const char kSuffix[] = ".doc";
    for (size_t i = 0; i < 4; i++) {
        // For "a.DOC" (size 5) this reads indexes 1 to 4, and 'D' is folded to 'd' before
        // comparing.
        unsigned short c = name[name.size() - 4 + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned short>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(kSuffix[i]))
            return false;
    }
    return true;
}

constexpr unsigned long FourCC(const char (&code)[5]) { return MakeClassCode(code); }

}  // namespace

bool ProcessFile(const std::string& path, std::FILE* output, const ReaderOptions& options,
                 ReaderMessages& messages, WordSummary& summary, std::chrono::steady_clock::time_point deadline)
{
    const int64_t size = GetFileSize(path.c_str(), messages);
    if (size < 0)
        return false;
    std::FILE* input = OpenDocumentFile(path.c_str(), "rb");
    if (!input)
        return false;
    // Declared before the reader objects, so it is destroyed after them: the file stays open while
    // they exist and is closed on every return or throw.
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{input};

    DocumentFile file(input, size);
    file.SetDeadline(deadline);
    if (GuessVersionNumber(file) < 0)
        return false;
    WordDocument document(file, options, messages);
    if (document.Init() < 0)
        return false;
#ifdef _WIN32
    // Flushing first keeps buffered bytes of the previous document from landing after the cut.
    // Truncating does not move the stream position, hence the rewind below; without it, new text
    // would start after a gap of zero bytes. A document refused earlier leaves the old text in
    // place, so output is meaningful only when this function returns true.
    if (std::fflush(output) != 0 || _chsize_s(_fileno(output), 0) != 0)
#else
    if (std::fflush(output) != 0 || ftruncate(fileno(output), 0) != 0)
#endif
        return false;
    std::rewind(output);
    if (!DecodeDocument(document, options, messages, output))
        return false;

    const SummaryInfo& s = document.Summary();
    summary.title = s.title;
    summary.subject = s.subject;
    summary.author = s.author;
    summary.company = s.company;
    summary.lastSaveDate = s.LastSaveDtm();
    summary.modifiedDate = s.ModDate();
    summary.creationDate = s.CreationDate();
    summary.language = s.Language();
    return true;
}

WordExtractor::WordExtractor(std::vector<std::string> arguments) : mArguments(std::move(arguments)) {}

WordExtractor::~WordExtractor()
{
    if (mOutput)
        std::fclose(mOutput);
}

bool WordExtractor::CanExtractContent(const CFileSpec& spec, int* itemType)
{
    if (spec.IsFolder())
        return false;
    ustring name;
    spec.GetFileName(&name);
    if (EndsWithDoc(name)) {
        *itemType = kItemTypeWordDocument;
        return true;
    }
    // Reached only when the name did not match; the type code alone then decides, and itemType is
    // left untouched on refusal.
    unsigned long type = 0;
    unsigned long creator = 0;
    spec.GetFileTypeCreator(&type, &creator);
    for (unsigned long code : {FourCC("WDBN"), FourCC("W6BN"), FourCC("W8BN"), FourCC("W8T8"), FourCC("PDBN"),
                               FourCC("s6BN"), FourCC("s8BN"), FourCC("sDBN")}) {
        if (type == code) {
            *itemType = kItemTypeWordDocument;
            return true;
        }
    }
    return false;
}

void WordExtractor::Prepare()
{
    // Set before anything can fail, so a failed attempt is not repeated: later extractions find
    // mOutput null and report it.
    mPrepared = true;
    ReaderMessages ignored;
    mOptions = ReadOptions(mArguments, ignored).options;
    // Set after the arguments are read, so they cannot turn it off.
    mOptions.bReadShortTextStream = true;
    std::string path = CFileSpec(CBasicFileSpec::kStdSharedTemporary).FullPath8bit();
    if (path.empty() || path.back() != '/')
        path += '/';
    path += kTemporaryPattern;
#ifdef _WIN32
    // Deleted by the system once closed, however the process ends: nothing
    // of a document's text is left behind.
    ustring units;
    CUTFConverter::ConvertUTF8toUTF16(path, units);
    std::wstring wide(units.begin(), units.end());
    if (_wmktemp_s(wide.data(), wide.size() + 1) != 0)
        return;
    int fd = -1;
    if (_wsopen_s(&fd, wide.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY, _SH_DENYRW,
                  _S_IREAD | _S_IWRITE) != 0)
        return;
    mOutput = _fdopen(fd, "w+b");
    if (!mOutput)
        _close(fd);
#else
    // Replaces the X's inside path itself, which gives unlink the real name.
    const int fd = mkstemp(path.data());
    if (fd < 0)
        return;
    // The name goes at once: the open file serves, and nothing of a
    // document's text is left behind, however the process ends.
    unlink(path.c_str());
    // On success the stream owns the descriptor; on failure it must be closed here.
    mOutput = fdopen(fd, "w+");
    if (!mOutput)
        close(fd);
#endif
}

bool WordExtractor::ExtractContent(const CFileSpec& spec, WordExtraction& out,
                                   std::chrono::steady_clock::time_point deadline)
{
    if (!mPrepared)
        Prepare();
    out = WordExtraction();
    ReaderMessages messages;
    // Copies the messages out on every exit, including a throw. It is declared after messages, so
    // it runs while they still exist.
    struct Keep {
        ReaderMessages& from;
        std::vector<std::string>& to;
        ~Keep() { to = from.All(); }
    } keep{messages, out.messages};
    if (!mOutput) {
        messages.Warn("The temporary text file could not be created");
        return false;
    }
    WordSummary summary;
    if (!ProcessFile(spec.FullPath8bit(), mOutput, mOptions, messages, summary, deadline))
        return false;
    // Writing began at offset zero, so the position after decoding serves as the byte count. The
    // rewind is also required between writing and reading one stream. An empty text reads zero
    // bytes and passes.
    const off_t written = ftello(mOutput);
    if (written < 0)
        return false;
    std::string text(static_cast<size_t>(written), '\0');
    std::rewind(mOutput);
    if (std::fread(text.data(), 1, text.size(), mOutput) != text.size())
        return false;
    if (!CUTFConverter::ConvertUTF8toUTF16(text, out.content))
        return false;
    out.summary = std::move(summary);
    return true;
}
