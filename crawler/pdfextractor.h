#pragma once
// PDFExtractor ("PDF"): text and document-information fields of PDF files
// through poppler.
//
// Fields: the text of every page in content-stream order (pages separated by
// a form feed), Title and Subject -> title, Author and Creator -> people,
// Keywords -> keywords, Producer -> other metadata. Information strings are
// UTF-16 after an FE FF mark, PDFDocEncoding otherwise.
//
// Poppler's settings are process-wide: the first PDFExtractor creates them
// (GlobalParamsCustom, over the installed poppler-data), the last one
// removes them. A file that
// cannot be opened (damaged, or needing a user password) gives false.
// Rendering stops at the extractor's deadline: the text of the pages read
// whole until then is kept (true), or false when no page was read.
// At most 100 Mi units of text are kept.

#include <functional>
#include <memory>
#include <string>

#include "crawler/extractor.h"

class Dict;

class PDFExtractor : public BasicExtractor {
public:
    PDFExtractor();
    ~PDFExtractor() override;

    // Adds a language-support folder (layout in pdflanguagesupport.h); a
    // path that is not a folder is ignored.
    void RegisterLanguageSupport(const ustring& folder) override;
    bool CanExtractContent(const CFileSpec& file, WBItemType& type) override;
    bool ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                        ustring& keywords, ustring& otherMetadata, long& date, ustring& displayName) override;

    // Text sink of poppler's text output (UTF-16 big-endian bytes).
    static void TextOutputStaticCallback(void* extractor, const char* text, int length);
    void TextOutputCallback(const char* text, int length);
    // Appends a string entry of the information dictionary to field.
    static void AppendInfoForKey(const Dict* info, const char* key, ustring& field);
    // An information string's bytes as text.
    static ustring DecodeInfoString(const std::string& bytes);

    // Whether the PDF's permissions let its text be copied (true for a file
    // that cannot be opened: nothing to protect).
    static bool AllowsCopying(const std::string& path);

    // Called after each page rendered, with its number (tests).
    void SetPageHookForTesting(std::function<void(int page)> hook) { mPageHook = std::move(hook); }

private:
    // Poppler's abort check: true once the deadline has passed.
    static bool AbortCheck(void* extractor);

    ustring* mSink = nullptr;
    bool mRenderingStopped = false;
    std::function<void(int)> mPageHook;
};
