/*
 * Runs a Word document through the reader and lays its text and summary fields into the crawler's
 * UTF-16 strings; a WordReaderError comes out as a plain false, like a document the reader
 * refuses.
 */
#include "crawler/thresherextractor.h"

#include <optional>

#include "crawler/crawlerplatform.h"
#include "wordreader/documentfile.h"

namespace {

void AppendField(const std::optional<std::string>& value, ustring& field)
{
    // An absent and an empty value both leave field as it was.
    if (!value || value->empty())
        return;
    ustring converted;
    if (CUTFConverter::ConvertUTF8toUTF16(*value, converted))
        BasicExtractor::Append(converted, field);
}

}  // namespace

ThresherExtractor::ThresherExtractor() : BasicExtractor("thresher"), mReader(Arguments())
{
    // The Word reader reads a crawled file as the crawler's own readers do.
    SetDocumentOpener([](const char* path) -> std::FILE* {
        ItemFile file;
        // Open answers 0 on success; any other answer becomes a null stream.
        return file.Open(path) == 0 ? file.Release("rb") : nullptr;
    });
}

std::vector<std::string> ThresherExtractor::Arguments() { return {"thresher", "-m", "UTF-8", "-w", "0", "-"}; }

bool ThresherExtractor::CanExtractContent(const CFileSpec& file, WBItemType& type)
{
    int itemType = 0;
    if (!WordExtractor::CanExtractContent(file, &itemType))
        return false;
    // Set only on acceptance: a refused file leaves type untouched.
    type = static_cast<WBItemType>(itemType);
    return true;
}

bool ThresherExtractor::ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                                       ustring& /*keywords*/, ustring& /*otherMetadata*/, long& date,
                                       ustring& displayName)
{
    // These three start empty even if the read then fails. title and people are not cleared, only
    // appended to, title before subject and author before company.
    content.clear();
    date = 0;
    displayName.clear();
    WordExtraction extraction;
    try {
        if (!mReader.ExtractContent(file, extraction, Deadline()))
            return false;
    } catch (const WordReaderError&) {
        return false;
    }
    content = std::move(extraction.content);
    AppendField(extraction.summary.title, title);
    AppendField(extraction.summary.subject, title);
    AppendField(extraction.summary.author, people);
    AppendField(extraction.summary.company, people);
    return true;
}
