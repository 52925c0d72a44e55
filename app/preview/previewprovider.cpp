/*
 * Turns a file, or a mail message in memory, into a QuickLookPreview: a kind and the bytes to
 * show, with a mail's parts as attachments. PreviewOfFile tries the kinds from the most specific
 * to plain text and stops at the first that fits; where reading or extraction fails it returns the
 * preview with neither kind nor data set. Mail goes through PreviewOfMessage, which has
 * CollectParts walk the MIME tree, decode the leaves and fill a MessageParts, then builds one
 * UTF-8 web page from it. Nothing is kept between calls except compiled regular expressions.
 */
#include "app/preview/previewprovider.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cctype>
#include <vector>

#include "app/preview/rtfdocument.h"
#include "crawler/importerextractor.h"
#include "crawler/rtfreader.h"
#include "crawler/textdecoding.h"
#include "foundation/platform/filespec.h"
#include "foundation/text/utfconverter.h"
#include "wordreader/wordextractor.h"

namespace {

// Files larger than this are not previewed here (the server's text is).
constexpr qint64 kMaxPreviewBytes = 256 * 1024 * 1024;
// Nested multipart levels followed in a message.
constexpr int kMaxMessageDepth = 16;

// Returns an empty array for a file that can't be opened, one over the limit and one that is
// really empty; callers can't tell these apart.
QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPreviewBytes)
        return QByteArray();
    return file.readAll();
}

// The cast relies on ustring holding 16-bit units. The size is passed along, so a null character
// inside the text does not cut it short.
QByteArray Utf8(const ustring& text)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text.data()), static_cast<qsizetype>(text.size()))
        .toUtf8();
}

// The declared charset counts only if Qt knows it and the bytes decode without an error.
// Otherwise, as for a missing, unknown or wrong charset, DecodePlainText decodes the same bytes
// again from the start, so no half-decoded text is returned.
QString DecodeCharset(const QByteArray& bytes, const QString& charset)
{
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.toLatin1().constData());
        if (decoder.isValid()) {
            QString text = decoder.decode(bytes);
            if (!decoder.hasError())
                return text;
        }
    }
    ustring text;
    DecodePlainText(reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<size_t>(bytes.size()),
                    false, text);
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text.data()), static_cast<qsizetype>(text.size()));
}

// One MIME part: its headers (names in lower case) and its raw body.
struct Part {
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // Gives the first header of that name, or an empty array. The comparison is exact and
    // SplitPart stores names in lower case, so name must be in lower case too.
    QByteArray Header(const char* name) const
    {
        for (const auto& [key, value] : headers)
            if (key == name)
                return value;
        return QByteArray();
    }
};

// Cuts at the first blank line, with CRLF or bare LF line ends. Without a blank line everything is
// read as headers and the body is empty.
Part SplitPart(const QByteArray& bytes)
{
    Part part;
    qsizetype end = bytes.indexOf("\r\n\r\n");
    qsizetype bodyStart = end + 4;
    const qsizetype lf = bytes.indexOf("\n\n");
    // The earlier blank line wins: in "A: b\n\nx\r\n\r\ny" the LF pair at 4 comes before the CRLF
    // pair, so the body starts at "x" and not at "y".
    if (lf >= 0 && (end < 0 || lf < end)) {
        end = lf;
        bodyStart = lf + 2;
    }
    if (end < 0) {
        end = bytes.size();
        bodyStart = bytes.size();
    }
    QByteArray current;
    for (QByteArray line : bytes.left(end).split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        // A line that starts with a blank continues the header above it, so a header is stored
        // only once the next one begins: "Subject: a" followed by "  b" becomes "Subject: a b".
        if (!line.isEmpty() && (line[0] == ' ' || line[0] == '\t')) {
            current += ' ' + line.trimmed();
            continue;
        }
        if (!current.isEmpty()) {
            const qsizetype colon = current.indexOf(':');
            if (colon > 0)
                part.headers.emplace_back(current.left(colon).trimmed().toLower(), current.mid(colon + 1).trimmed());
        }
        current = line;
    }
    // The loop stores a header when it meets its successor, so the last one is still pending here.
    if (!current.isEmpty()) {
        const qsizetype colon = current.indexOf(':');
        if (colon > 0)
            part.headers.emplace_back(current.left(colon).trimmed().toLower(), current.mid(colon + 1).trimmed());
    }
    part.body = bytes.mid(bodyStart);
    return part;
}

// A parameter of a header value ("boundary", "charset", "name").
QString Parameter(const QByteArray& value, const char* name)
{
    // The name must follow the start or a semicolon, so asking for "name" does not match inside
    // "filename=". A quoted value may contain semicolons and blanks; a bare one ends at the first
    // of them.
    const QRegularExpression pattern(QStringLiteral("(?:^|;)\\s*%1\\s*=\\s*(\"([^\"]*)\"|[^;\\s]+)")
                                         .arg(QRegularExpression::escape(QLatin1String(name))),
                                     QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(value));
    if (!match.hasMatch())
        return QString();
    // Group 2 takes part only in a quoted match and holds the value without its quotes; when it is
    // null the value was bare and group 1 has it.
    return match.captured(2).isNull() ? match.captured(1) : match.captured(2);
}

QByteArray MediaType(const QByteArray& contentType)
{
    const qsizetype semicolon = contentType.indexOf(';');
    return (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toLower();
}

// Works on bytes, not characters: "caf=C3=A9" yields the two bytes C3 A9, which become one letter
// only when the caller applies the charset. With header set, an underscore stands for a space. An
// equals sign that starts neither a hex pair nor a line break is kept as it is.
QByteArray DecodeQuotedPrintable(const QByteArray& bytes, bool header)
{
    QByteArray out;
    out.reserve(bytes.size());
    for (qsizetype k = 0; k < bytes.size(); ++k) {
        const char c = bytes[k];
        if (header && c == '_') {
            out += ' ';
        } else if (c == '=' && k + 2 < bytes.size() && std::isxdigit(static_cast<unsigned char>(bytes[k + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(bytes[k + 2]))) {
            out += QByteArray::fromHex(bytes.mid(k + 1, 2));
            k += 2;
        } else if (c == '=' && k + 1 < bytes.size() && (bytes[k + 1] == '\n' || bytes[k + 1] == '\r')) {
            // A soft line break vanishes with its line end. For "=\r\n" k moves on by 2 and for
            // "=\n" by 1, and the loop's own increment passes the last character.
            k += bytes[k + 1] == '\r' && k + 2 < bytes.size() && bytes[k + 2] == '\n' ? 2 : 1;
        } else {
            out += c;
        }
    }
    return out;
}

// Other encodings, or none, leave the body as it came.
QByteArray DecodeBody(const Part& part)
{
    const QByteArray encoding = part.Header("content-transfer-encoding").trimmed().toLower();
    if (encoding == "base64")
        return QByteArray::fromBase64(part.body);
    if (encoding == "quoted-printable")
        return DecodeQuotedPrintable(part.body, false);
    return part.body;
}

// Encoded words of a header ("=?charset?B?...?=").
QString DecodeHeader(const QByteArray& value)
{
    static const QRegularExpression word(QStringLiteral("=\\?([^?]+)\\?([bBqQ])\\?([^?]*)\\?="));
    const QString text = QString::fromLatin1(value);
    QString out;
    qsizetype last = 0;
    bool previousWasWord = false;
    for (const QRegularExpressionMatch& match : word.globalMatch(text)) {
        const QString between = text.mid(last, match.capturedStart() - last);
        // Blanks between two neighbouring encoded words only separate them and are dropped, so
        // "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab". Blanks beside ordinary text stay.
        if (!(previousWasWord && between.trimmed().isEmpty()))
            out += between;
        const QByteArray payload = match.captured(3).toLatin1();
        const QByteArray bytes = match.captured(2).toUpper() == QLatin1String("B")
                                     ? QByteArray::fromBase64(payload)
                                     : DecodeQuotedPrintable(payload, true);
        out += DecodeCharset(bytes, match.captured(1));
        last = match.capturedEnd();
        previousWasWord = true;
    }
    out += text.mid(last);
    return out;
}

// What CollectParts gathers over the whole tree: the first non-empty HTML and plain text without a
// content ID, and the parts that have one, keyed by that ID without its angle brackets.
struct MessageParts {
    QString html;
    QString plain;
    std::map<QString, QuickLookAttachment> attachments;
};

// Recurses into multipart bodies in document order, which decides which text comes first. A
// multipart at the depth limit is not split but handled as a leaf, so the recursion ends on deeply
// nested input. A missing content type counts as plain text.
void CollectParts(const QByteArray& bytes, MessageParts& parts, int depth)
{
    const Part part = SplitPart(bytes);
    const QByteArray contentType = part.Header("content-type");
    const QByteArray type = contentType.isEmpty() ? QByteArray("text/plain") : MediaType(contentType);
    if (type.startsWith("multipart/") && depth < kMaxMessageDepth) {
        const QString boundary = Parameter(contentType, "boundary");
        if (boundary.isEmpty())
            return;
        const QByteArray delimiter = "--" + boundary.toLatin1();
        QList<QByteArray> pieces;
        qsizetype at = part.body.indexOf(delimiter);
        while (at >= 0) {
            qsizetype start = at + delimiter.size();
            // Two dashes right after the delimiter mark the end of the multipart; text behind them
            // is ignored.
            if (part.body.mid(start, 2) == "--")
                break;
            const qsizetype lineEnd = part.body.indexOf('\n', start);
            if (lineEnd < 0)
                break;
            start = lineEnd + 1;
            const qsizetype next = part.body.indexOf(delimiter, start);
            // Without a further delimiter, as in a message cut short, the piece runs to the end of
            // the body and the loop then stops, since next is -1.
            QByteArray piece = part.body.mid(start, next < 0 ? -1 : next - start);
            // The line break before a delimiter belongs to the delimiter, not to the piece. Only
            // one is removed, so blank lines at the end of the content survive.
            if (piece.endsWith("\r\n"))
                piece.chop(2);
            else if (piece.endsWith('\n'))
                piece.chop(1);
            pieces.push_back(piece);
            at = next;
        }
        for (const QByteArray& piece : pieces)
            CollectParts(piece, parts, depth + 1);
        return;
    }
    const QByteArray data = DecodeBody(part);
    QByteArray contentID = part.Header("content-id").trimmed();
    if (contentID.startsWith('<') && contentID.endsWith('>'))
        contentID = contentID.mid(1, contentID.size() - 2);
    const QString charset = Parameter(contentType, "charset");
    // A part with a content ID is kept as an attachment even if it is text. A part without one
    // that is neither the first HTML nor the first plain text is dropped. If a content ID occurs
    // twice, the later part replaces the earlier.
    if (contentID.isEmpty() && type == "text/html" && parts.html.isEmpty()) {
        parts.html = DecodeCharset(data, charset);
    } else if (contentID.isEmpty() && type == "text/plain" && parts.plain.isEmpty()) {
        parts.plain = DecodeCharset(data, charset);
    } else if (!contentID.isEmpty()) {
        QString name = Parameter(part.Header("content-disposition"), "filename");
        if (name.isEmpty())
            name = Parameter(contentType, "name");
        parts.attachments[QString::fromLatin1(contentID)] = {DecodeHeader(name.toLatin1()), data};
    }
}

// The match is greedy and runs to the last closing body tag. Leaving out the head also drops a
// charset declared there, which could contradict the UTF-8 page the text is put into. HTML without
// a body element is returned whole.
QString BodyOfPage(const QString& html)
{
    static const QRegularExpression body(QStringLiteral("<body[^>]*>(.*)</body>"),
                                         QRegularExpression::CaseInsensitiveOption |
                                             QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = body.match(html);
    return match.hasMatch() ? match.captured(1) : html;
}

bool IsWordDocument(const QString& path)
{
    int itemType = 0;
    return WordExtractor::CanExtractContent(CFileSpec(path.toUtf8().toStdString(), false), &itemType);
}

// Word-processing documents in a zip container: their text is read by the
// importer plug-in that reads them for the index.
bool IsOfficeDocument(const QMimeType& mime)
{
    // inherits() also accepts aliases of these types and types derived from them.
    for (const char* type : {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                             "application/vnd.openxmlformats-officedocument.wordprocessingml.template",
                             "application/vnd.ms-word.document.macroEnabled.12",
                             "application/vnd.ms-word.template.macroEnabled.12",
                             "application/vnd.oasis.opendocument.text",
                             "application/vnd.oasis.opendocument.text-template"})
        if (mime.inherits(QLatin1String(type)))
            return true;
    return false;
}

} // namespace

// Lets code outside ask the same question that PreviewOfFile asks, so both go by one list.
bool PreviewProvider::ReadsOfficeDocument(const QMimeType& mime)
{
    return IsOfficeDocument(mime);
}

QuickLookPreview PreviewProvider::PreviewOfMessage(const QByteArray& message)
{
    MessageParts parts;
    CollectParts(message, parts, 0);
    // CollectParts hands back only bodies and attachments, so the message is split once more for
    // its top headers.
    const Part top = SplitPart(message);
    QString page = QStringLiteral("<html><head><meta charset=\"utf-8\"></head><body>"
                                  "<table cellspacing=\"0\" cellpadding=\"2\">");
    const std::pair<const char*, const char*> fields[] = {
        {"Subject: ", "subject"}, {"From: ", "from"}, {"To: ", "to"}, {"Date: ", "date"}};
    for (const auto& [label, header] : fields) {
        const QByteArray value = top.Header(header);
        if (value.isEmpty())
            continue;
        // Both values go into a single arg() call, so a "%1" or "%2" inside a subject is not taken
        // for a placeholder. They are escaped because header text may contain markup characters.
        page += QStringLiteral("<tr><td><b>%1</b></td><td>%2</td></tr>")
                    .arg(QString::fromLatin1(label).toHtmlEscaped(), DecodeHeader(value).toHtmlEscaped());
    }
    page += QStringLiteral("</table><hr>");
    // HTML is preferred to plain text. The plain text is escaped and shown preformatted, with long
    // lines wrapped.
    if (!parts.html.isEmpty())
        page += BodyOfPage(parts.html);
    else
        page += QStringLiteral("<pre style=\"white-space: pre-wrap\">%1</pre>").arg(parts.plain.toHtmlEscaped());
    page += QStringLiteral("</body></html>");
    QuickLookPreview preview;
    preview.kind = QuickLookPreview::kWeb;
    preview.data = page.toUtf8();
    preview.textEncoding = QStringLiteral("utf-8");
    preview.attachments = std::move(parts.attachments);
    return preview;
}

QuickLookPreview PreviewProvider::PreviewOfFile(const QString& path)
{
    QuickLookPreview preview;
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kMaxPreviewBytes)
        return preview;
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(path);
    const QString suffix = info.suffix().toLower();
    // This test comes before the plain text one at the end, which a mail would also pass because
    // its MIME type derives from text/plain. The suffix catches mails whose type was not
    // recognised.
    if (mime.inherits(QStringLiteral("message/rfc822")) || suffix == QLatin1String("eml"))
        return PreviewOfMessage(ReadFile(path));
    // Word and office documents are handled before the file is read, because their extractors open
    // it by path.
    if (IsWordDocument(path)) {
        WordExtractor extractor;
        WordExtraction extraction;
        try {
            if (!extractor.ExtractContent(CFileSpec(path.toUtf8().toStdString(), false), extraction))
                return preview;
        } catch (...) {
            return preview;
        }
        preview.kind = QuickLookPreview::kText;
        preview.data = Utf8(extraction.content);
        return preview;
    }
    if (IsOfficeDocument(mime)) {
        // The crawler's importer chain: the plug-in in this process, or in
        // the helper beside this program when it must run apart.
        MDImporterExtractor importers;
        importers.SetCrawlerPath(QCoreApplication::applicationFilePath().toStdString());
        const CFileSpec file(path.toUtf8().toStdString(), false);
        // ExtractContent fills all of these, but only content goes into the preview.
        ustring content, title, people, keywords, otherMetadata, displayName;
        long date = 0;
        try {
            if (!importers.ExtractContent(file, content, title, people, keywords, otherMetadata, date, displayName))
                return preview;
        } catch (...) {
            return preview;
        }
        preview.kind = QuickLookPreview::kText;
        preview.data = Utf8(content);
        return preview;
    }
    const QByteArray bytes = ReadFile(path);
    if (bytes.isEmpty())
        return preview;
    // The leading bytes also identify a PDF whose name suggests another type.
    if (mime.inherits(QStringLiteral("application/pdf")) || bytes.startsWith("%PDF")) {
        preview.kind = QuickLookPreview::kPDF;
        preview.data = bytes;
        return preview;
    }
    if (RtfReader::LooksLikeRtf(bytes.constData(), static_cast<size_t>(bytes.size()))) {
        preview.kind = QuickLookPreview::kRichText;
        // The data is the converted HTML in UTF-8, not the RTF source.
        preview.data = RtfToHtml(bytes).toUtf8();
        return preview;
    }
    // HTML derives from text/plain, so it must be tested first or its source would be shown as
    // text. The bytes are passed on undecoded, with no textEncoding set.
    if (mime.inherits(QStringLiteral("text/html"))) {
        preview.kind = QuickLookPreview::kWeb;
        preview.data = bytes;
        return preview;
    }
    // Asks Qt whether it can read the file as an image. It precedes the text test because some
    // images, such as SVG, are also text by MIME type.
    if (!QImageReader::imageFormat(path).isEmpty()) {
        preview.kind = QuickLookPreview::kImage;
        preview.data = bytes;
        return preview;
    }
    // The last resort; a file of a type that is not text either leaves here without a kind or
    // data.
    if (mime.inherits(QStringLiteral("text/plain"))) {
        ustring text;
        DecodePlainText(reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<size_t>(bytes.size()),
                        false, text);
        preview.kind = QuickLookPreview::kText;
        preview.data = Utf8(text);
    }
    return preview;
}
