/*
 * Extracts a PDF's text and information strings through poppler. ExtractContent opens the
 * document, renders one page at a time into a TextOutputDev whose callback appends to the string
 * mSink points at, then reads the information dictionary. AbortCheck is polled during rendering
 * and ends a page at the deadline. Poppler's settings are shared and counted by living extractors,
 * so a document may be open just while some PDFExtractor exists; the count is a plain int, so
 * extractors belong on one thread.
 */
#include "crawler/pdfextractor.h"

#include <algorithm>

#include <poppler/PDFDoc.h>
#include <poppler/PDFDocEncoding.h>
#include <poppler/TextOutputDev.h>
#include <poppler/goo/GooString.h>
#include <poppler/goo/gfile.h>
#include <sys/stat.h>

#include "crawler/builtinextractors.h"
#include "crawler/crawlerplatform.h"
#include "crawler/pdflanguagesupport.h"
#include "foundation/core/exceptions.h"
#include "foundation/platform/filespec.h"
#include "foundation/text/utfconverter.h"

namespace {

// At 72 dots per inch one device unit is one PDF point.
constexpr double kResolution = 72;
// Longest text kept from one document (as for plain-text files); the rest is dropped.
constexpr size_t kMaxContentUnits = 104857600;

// Poppler's settings, shared by every PDFExtractor of the process.
int sInstances = 0;
GlobalParamsCustom* sParams = nullptr;

}  // namespace

// Sets a flag that stays set until ExtractContent clears it before the next page; that flag is how
// ExtractContent tells a cut page from a finished one.
bool PDFExtractor::AbortCheck(void* data)
{
    auto* extractor = static_cast<PDFExtractor*>(data);
    if (extractor->DeadlinePassed())
        extractor->mRenderingStopped = true;
    return extractor->mRenderingStopped;
}

PDFExtractor::PDFExtractor() : BasicExtractor("PDF")
{
    if (sInstances++ == 0)
        sParams = new GlobalParamsCustom;
}

PDFExtractor::~PDFExtractor()
{
    // Deleting the settings also drops the language folders registered so far; a later first
    // extractor starts from the installed data again.
    if (--sInstances == 0) {
        delete sParams;
        sParams = nullptr;
    }
}

void PDFExtractor::RegisterLanguageSupport(const ustring& folder)
{
    std::string path;
    CUTFConverter::ConvertUTF16toUTF8(folder, path);
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    // Goes into the shared settings, so it affects every living extractor, not just this one.
    sParams->RegisterFolder(path);
}

bool PDFExtractor::CanExtractContent(const CFileSpec& file, WBItemType& type)
{
    if (!IsPDFDocument(file))
        return false;
    type = kWBItemPDF;
    return true;
}

void PDFExtractor::TextOutputStaticCallback(void* extractor, const char* text, int length)
{
    static_cast<PDFExtractor*>(extractor)->TextOutputCallback(text, length);
}

// Joins byte pairs, high byte first: 00 41 becomes 0x0041, and an odd last byte is dropped. The
// limit is tested for each unit, so the sink stops exactly at kMaxContentUnits.
void PDFExtractor::TextOutputCallback(const char* text, int length)
{
    if (mSink == nullptr || text == nullptr || length <= 0)
        return;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    for (int i = 0; i + 1 < length && mSink->size() < kMaxContentUnits; i += 2)
        mSink->push_back(static_cast<unsigned short>((bytes[i] << 8) | bytes[i + 1]));
}

// Without the FE FF mark each byte is one character. With it, an odd last byte becomes the high
// half of a unit: FE FF 41 gives 0x4100.
ustring PDFExtractor::DecodeInfoString(const std::string& bytes)
{
    ustring text;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    if (n >= 2 && s[0] == 0xFE && s[1] == 0xFF) {
        for (size_t i = 2; i < n; i += 2)
            text.push_back(static_cast<unsigned short>((s[i] << 8) | (i + 1 < n ? s[i + 1] : 0)));
    } else {
        for (size_t i = 0; i < n; ++i) {
            Unicode u = pdfDocEncoding[s[i]];
            // Bytes PDFDocEncoding leaves undefined keep their value.
            text.push_back(static_cast<unsigned short>(u != 0 || s[i] == 0 ? u : s[i]));
        }
    }
    return text;
}

void PDFExtractor::AppendInfoForKey(const Dict* info, const char* key, ustring& field)
{
    Object value = info->lookup(key);
    // A missing key or a value of another type leaves the field as it was.
    if (!value.isString())
        return;
    Append(DecodeInfoString(value.getString()->toStr()), field);
}

// Clears content and date, but appends to the other fields, so the caller must pass those empty if
// it wants this file's values alone. No date is read from the document: date stays 0.
bool PDFExtractor::ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                                  ustring& keywords, ustring& otherMetadata, long& date, ustring&)
{
    content.clear();
    date = 0;
    std::string path;
    file.GetFullPath8bit(&path);

#ifdef _WIN32
    PDFDoc document(std::make_unique<GooString>(path));
#else
    // Opened as a crawled file: a pipe in its place is not waited on, and a
    // link or another file there is not read.
    ItemFile item;
    if (item.Open(path) != 0)
        return false;
    const Goffset length = item.Length();
    const std::unique_ptr<GooFile> input = GooFile::open(item.ReleaseDescriptor());
    if (!input)
        return false;
    // The stream holds a bare pointer to input, which is declared first and so outlives the
    // document.
    PDFDoc document(new FileStream(input.get(), 0, false, length, Object(objNull)));
#endif
    if (!document.isOk())
        return false;

    bool extracted = false;
    mSink = &content;
    {
        // The last argument asks for content-stream order instead of a rebuilt page layout.
        TextOutputDev output(TextOutputStaticCallback, this, false, 0, true);
        if (output.isOk()) {
            int pages = document.getNumPages();
            int pagesRead = 0;
            for (int page = 1; page <= pages; ++page) {
                // The length to return to if this page is cut: with 1000 units before and 1300 at
                // the stop, the text goes back to 1000.
                const size_t before = content.size();
                mRenderingStopped = false;
                document.displayPages(&output, page, page, kResolution, kResolution, 0, false, true, false, AbortCheck,
                                      this);
                if (mRenderingStopped) {
                    // A page cut by the time limit is left out; those before it stay.
                    content.resize(std::min(content.size(), before));
                    break;
                }
                ++pagesRead;
                if (mPageHook)
                    mPageHook(page);
                // The deadline may pass after the last abort check of a page; that page is whole
                // and is kept, but no further one is started.
                if (DeadlinePassed())
                    break;
            }
            // A deadline during page 1 gives false, during page 4 true with three pages; a
            // document without pages counts as read.
            extracted = pagesRead > 0 || pages == 0;
        }
    }
    // The sink is the caller's string, so the pointer must not outlive this call;
    // TextOutputCallback ignores text while it is null.
    mSink = nullptr;

    // Read even when the pages gave nothing, so the fields may be filled although the result is
    // false.
    Object info = document.getDocInfo();
    if (info.isDict()) {
        const Dict* dict = info.getDict();
        AppendInfoForKey(dict, "Title", title);
        AppendInfoForKey(dict, "Subject", title);
        AppendInfoForKey(dict, "Author", people);
        AppendInfoForKey(dict, "Creator", people);
        AppendInfoForKey(dict, "Keywords", keywords);
        AppendInfoForKey(dict, "Producer", otherMetadata);
    }
    return extracted;
}

bool PDFExtractor::AllowsCopying(const std::string& path)
{
    // Poppler's settings while the document is open.
    const PDFExtractor settings;
    PDFDoc document(std::make_unique<GooString>(path));
    return !document.isOk() || document.okToCopy();
}

std::unique_ptr<BasicExtractor> MakePDFExtractor()
{
    return std::make_unique<PDFExtractor>();
}

// C linkage keeps the name unmangled, so it can be looked up in a library loaded at run time. The
// caller owns the object.
extern "C" BasicExtractor* WimbrelNewPDFExtractor() { return new PDFExtractor(); }
