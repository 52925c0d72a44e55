#include "crawler/resultframe.h"

#include "crawler/crawler.h"

namespace {

// Bytes a unit of text can take in the saved document, at most ("&amp;").
constexpr size_t kMaxBytesPerUnit = 5;
// Room for the elements around the texts.
constexpr size_t kDocumentOverhead = 64 * 1024;
// Share of the content kept on each cut, in percent.
constexpr size_t kCutPercent = 75;

size_t FieldUnits(const ExtractedFields& fields)
{
    return fields.content.size() + fields.title.size() + fields.people.size() + fields.keywords.size() +
           fields.otherMetadata.size() + fields.tags.size() + fields.displayName.size() + fields.language.size();
}

// Cuts content to about `keep` units, never between the halves of a
// surrogate pair.
void CutContent(ustring& content, size_t keep)
{
    if (keep >= content.size())
        return;
    if (keep > 0 && content[keep - 1] >= 0xD800 && content[keep - 1] <= 0xDBFF)
        --keep;
    content.resize(keep);
}

}  // namespace

LinkResultFrame FitFileContent(const std::string& requestedPath, ExtractedFields& fields,
                               const XMLReceiveLimits& limits)
{
    LinkResultFrame result;
    const size_t originalUnits = fields.content.size();
    for (;;) {
        mxml_node_t* document = Crawler::BuildFileContent(requestedPath, fields);
        if (FieldUnits(fields) * kMaxBytesPerUnit + requestedPath.size() + kDocumentOverhead <= limits.maxBodySize) {
            result.document = document;
            break;
        }
        std::string text;
        const bool saved = XMLHelper::SaveToString(document, text);
        if (saved && text.size() <= limits.maxBodySize) {
            result.document = document;
            break;
        }
        mxmlDelete(document);
        if (saved && text.size() <= limits.maxTextSize) {
            std::string body;
            char header[kXMLHeaderBufferSize];
            if (XMLHelper::Compress(XMLHelper::kBZip2Compression, text.data(), static_cast<unsigned int>(text.size()),
                                    body, header) &&
                body.size() <= limits.maxBodySize) {
                result.frame = std::string(header) + body;
                break;
            }
        }
        if (fields.content.empty()) {
            // The other fields alone are too large: they go empty.
            fields = ExtractedFields();
            continue;
        }
        CutContent(fields.content, fields.content.size() * kCutPercent / 100);
    }
    result.contentCut = originalUnits - fields.content.size();
    return result;
}
