#pragma once
// BasicExtractor: the interface of every content extractor of the crawler's
// chain (see extractorregistry.h), with the item-type codes and the separator
// that joins several values gathered into one text field.
//
// Header-only, so that extractors built in other libraries (the Word reader,
// the importer helper) derive from it without linking the crawler library.
//
// Rules for an extractor:
// - CanExtractContent answers whether it can extract the file; it may set the
//   item type also when it answers false.
// - ExtractContent first empties the content and sets the date to 0, then
//   appends to the other fields, and returns true on success; false lets the
//   next accepting extractor of the chain try. The registry hands each
//   extractor fresh fields and keeps them only when it returns true, so a
//   failing extractor leaves nothing behind.
// - An extractor that may run long checks DeadlinePassed() now and then and
//   gives up (returns false) once it is true.
// Used on the crawler thread only, except ProcessAbortHandler (termination path).

#include <chrono>
#include <string>

#include "foundation/core/ustring.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/platform/filespec.h"
#include "foundation/text/utfconverter.h"

// Item type of an indexed file, as sent in FileReference results.
enum WBItemType : int {
    kWBItemPDF = 0,
    kWBItemWebPage = 1,
    kWBItemWordProcessing = 2,
    kWBItemSpreadsheet = 3,
    kWBItemPresentation = 4,
    kWBItemPlainText = 5,
    kWBItemSourceCode = 6,
    kWBItemMailMessage = 7,
    kWBItemChat = 8,
    kWBItemContact = 9,
    kWBItemCalendarEvent = 10,
    kWBItemImage = 11,
    kWBItemMovie = 12,
    kWBItemAudio = 13,
    kWBItemFolder = 14,
    kWBItemOtherFile = 15,
    kWBItemOtherDocument = 16,
};

// Written between two non-empty values gathered into one field: the crawler
// link's metadata separator.
inline const ustring sSeparatorString(CrawlerCommand::metadataSeparator, CrawlerCommand::metadataSeparatorLength);

class BasicExtractor {
public:
    using Clock = std::chrono::steady_clock;

    explicit BasicExtractor(std::string name) : mName(std::move(name)) {}
    virtual ~BasicExtractor() = default;
    BasicExtractor(const BasicExtractor&) = delete;
    BasicExtractor& operator=(const BasicExtractor&) = delete;

    // Called on the termination path: stop helper processes and the like.
    virtual void ProcessAbortHandler() {}
    // Set-up calls the registry passes to every extractor once, before any
    // file: the crawler's installation path (for helper tools) and the PDF
    // language-support folder. Extractors that need neither ignore them.
    virtual void SetCrawlerPath(const std::string& /*bundlePath*/) {}
    virtual void RegisterLanguageSupport(const ustring& /*folder*/) {}
    virtual bool CanExtractContent(const CFileSpec& file, WBItemType& type) = 0;
    virtual bool ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                                ustring& keywords, ustring& otherMetadata, long& date, ustring& displayName) = 0;

    const std::string& Name() const { return mName; }

    // The time by which the current extraction must end (set by the registry
    // before each ExtractContent call; Clock::time_point::max() for none).
    void SetDeadline(Clock::time_point deadline) { mDeadline = deadline; }
    Clock::time_point Deadline() const { return mDeadline; }
    bool DeadlinePassed() const { return mDeadline != Clock::time_point::max() && Clock::now() >= mDeadline; }

    // Appends a non-empty value, after the separator when the field is not empty.
    static void Append(const ustring& value, ustring& field)
    {
        if (value.empty())
            return;
        if (!field.empty())
            field += sSeparatorString;
        field += value;
    }
    // Zero-terminated UTF-16 units.
    static void Append(const unsigned short* value, ustring& field)
    {
        if (value != nullptr)
            Append(ustring(value), field);
    }
    // Zero-terminated UTF-8; a value that is not UTF-8 adds nothing.
    static void Append(const char* utf8Value, ustring& field)
    {
        if (utf8Value == nullptr)
            return;
        ustring value;
        CUTFConverter::ConvertUTF8toUTF16(std::string(utf8Value), value);
        Append(value, field);
    }

private:
    std::string mName;
    Clock::time_point mDeadline = Clock::time_point::max();
};
