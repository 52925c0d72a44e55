#include "crawler/resultframe.h"

#include <algorithm>
#include <cstring>

#include "foundation/net/crawlerlink.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/settings/settingsfile.h"
#include "foundation/text/utfconverter.h"

namespace {

// Share of the content kept on each cut, in percent.
constexpr size_t kCutPercent = 75;

std::string UTF8Of(const ustring& text)
{
    std::string out;
    if (!CUTFConverter::ConvertUTF16toUTF8(text, out))
        out = ValidUTF8(EncodePathUTF8(text));  // an unpaired unit becomes '?', the rest stays
    return out;
}

// Appends text with the three characters XML text may not hold as they are.
void AppendEscaped(std::string& out, const std::string& text)
{
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        default: continue;
        }
        out.append(text, start, i - start);
        out += entity;
        start = i + 1;
    }
    out.append(text, start, std::string::npos);
}

void AppendElement(std::string& out, const char* name, const std::string& value, bool escapeLowAscii)
{
    out += "\t\t<";
    out += name;
    if (value.empty()) {
        out += " />\n";
        return;
    }
    out += '>';
    if (escapeLowAscii && XMLHelper::HasLowAscii(value.c_str())) {
        std::string escaped;
        XMLHelper::EscapeLowAscii(value.c_str(), escaped);
        AppendEscaped(out, escaped);
    } else {
        AppendEscaped(out, value);
    }
    out += "</";
    out += name;
    out += ">\n";
}

// Units of content converted at a time: the UTF-8 copy of a large content
// is never made whole, only its escaped text in the frame.
constexpr size_t kConvertUnits = 64 * 1024;

bool IsHighSurrogate(unsigned short unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// The content element of units [from, from + length) of content, converted
// and escaped piece by piece (a piece never ends between the halves of a
// surrogate pair, so the text is the same as the whole converted at once).
void AppendContentElement(std::string& out, const char* name, const ustring& content, size_t from, size_t length)
{
    if (length == 0) {
        AppendElement(out, name, std::string(), false);
        return;
    }
    out += "\t\t<";
    out += name;
    out += '>';
    ustring piece;
    const size_t end = from + length;
    for (size_t at = from; at < end;) {
        size_t units = std::min(kConvertUnits, end - at);
        if (at + units < end && units > 1 && IsHighSurrogate(content[at + units - 1]))
            --units;
        piece.assign(content, at, units);
        AppendEscaped(out, UTF8Of(piece));
        at += units;
    }
    out += "</";
    out += name;
    out += ">\n";
}

void AppendDocumentStart(std::string& out, const char* element)
{
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<";
    out += CrawlerCommand::extractorResult;
    out += ">\n\t<";
    out += element;
    out += ">\n";
}

void AppendDocumentEnd(std::string& out, const char* element)
{
    out += "\t</";
    out += element;
    out += ">\n</";
    out += CrawlerCommand::extractorResult;
    out += ">\n";
}

// Cuts content to about `keep` units, never between the halves of a
// surrogate pair.
void CutContent(ustring& content, size_t keep)
{
    if (keep >= content.size())
        return;
    if (keep > 0 && IsHighSurrogate(content[keep - 1]))
        --keep;
    content.resize(keep);
}

}  // namespace

std::string FileContentText(const std::string& requestedPath, ExtractedFields& fields)
{
    for (ustring* text : {&fields.content, &fields.title, &fields.people, &fields.keywords, &fields.otherMetadata,
                          &fields.tags, &fields.displayName})
        Extractor::ReplaceControlChars(*text);
    std::string out;
    // Room for the frame's header line too (put in front in place).
    out.reserve(fields.content.size() + 1024 + kXMLHeaderBufferSize);
    AppendDocumentStart(out, CrawlerCommand::fileContent);
    AppendElement(out, CrawlerCommand::fileContentPath, requestedPath, true);
    AppendContentElement(out, CrawlerCommand::fileContentContent, fields.content, 0, fields.content.size());
    AppendElement(out, CrawlerCommand::fileContentTitle, UTF8Of(fields.title), true);
    AppendElement(out, CrawlerCommand::fileContentPeople, UTF8Of(fields.people), true);
    AppendElement(out, CrawlerCommand::fileContentKeywords, UTF8Of(fields.keywords), true);
    AppendElement(out, CrawlerCommand::fileContentOtherMetadata, UTF8Of(fields.otherMetadata), true);
    AppendElement(out, CrawlerCommand::fileContentTags, UTF8Of(fields.tags), true);
    if (fields.date != 0)
        AppendElement(out, CrawlerCommand::fileContentDate, XMLHelper::DateTimeText(fields.date), false);
    AppendElement(out, CrawlerCommand::fileContentLanguage, fields.language, true);
    AppendElement(out, CrawlerCommand::fileContentDisplayName, UTF8Of(fields.displayName), true);
    AppendDocumentEnd(out, CrawlerCommand::fileContent);
    return out;
}

LinkResultFrame FitFileContent(const std::string& requestedPath, ExtractedFields& fields,
                               const XMLReceiveLimits& limits)
{
    LinkResultFrame result;
    const size_t originalUnits = fields.content.size();
    for (;;) {
        std::string text = FileContentText(requestedPath, fields);
        char header[kXMLHeaderBufferSize];
        if (text.size() <= limits.maxBodySize) {
            XMLHelper::Compress(XMLHelper::kNoCompression, text.data(), static_cast<unsigned int>(text.size()),
                                result.frame, header);
            // In place: the text has room for the header (no second copy).
            text.insert(0, header);
            result.frame = std::move(text);
            break;
        }
        if (text.size() <= limits.maxTextSize) {
            std::string body;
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

void SendFileContent(const std::string& requestedPath, ExtractedFields& fields, const XMLReceiveLimits& limits,
                     const std::function<void(const std::string&)>& send)
{
    Extractor::ReplaceControlChars(fields.content);
    const ustring& content = fields.content;
    size_t from = 0;
    while (content.size() - from > kContentPieceUnits) {
        size_t units = kContentPieceUnits;
        if (IsHighSurrogate(content[from + units - 1]))
            --units;
        std::string frame(kXMLHeaderBufferSize, '\0');
        const size_t headerRoom = frame.size();
        AppendDocumentStart(frame, CrawlerCommand::fileContentPiece);
        AppendElement(frame, CrawlerCommand::fileContentPath, requestedPath, true);
        AppendContentElement(frame, CrawlerCommand::fileContentContent, content, from, units);
        AppendDocumentEnd(frame, CrawlerCommand::fileContentPiece);
        char header[kXMLHeaderBufferSize];
        std::string unused;
        XMLHelper::Compress(XMLHelper::kNoCompression, frame.data() + headerRoom,
                            static_cast<unsigned int>(frame.size() - headerRoom), unused, header);
        const size_t headerLength = std::strlen(header);
        frame.replace(0, headerRoom, header, headerLength);
        send(frame);
        from += units;
    }
    if (from > 0)
        fields.content = content.substr(from);  // the large text goes now
    send(FitFileContent(requestedPath, fields, limits).frame);
}
