#pragma once
// PreviewProvider: previews of files that the preview's own readers do not
// take (the stand-in for the system's quick-look generators): images, PDF,
// plain text and HTML, RTF and Word documents through the project's own
// readers, OpenDocument and Office Open XML text through the importer
// plug-in that reads them for the index, and mail messages (RFC 822) as HTML whose inline parts are
// referred to by "cid:" URLs and handed over as attachments. Plain
// functions of the file; no state.

#include <QByteArray>
#include <QImage>
#include <QMimeType>
#include <QString>

#include <map>

struct QuickLookAttachment {
    QString name;  // the part's file name, when it has one
    QByteArray data;
};

struct QuickLookPreview {
    enum Kind { kNone, kWeb, kPDF, kImage, kText, kRichText, kMovie };
    Kind kind = kNone;
    QByteArray data;           // the page (UTF-8 HTML), the PDF, the image or the text (UTF-8)
    QString textEncoding;      // of a web page's data
    std::map<QString, QuickLookAttachment> attachments;  // content identifier -> part
};

class PreviewProvider {
public:
    // The preview of the file; kind kNone when there is none.
    static QuickLookPreview PreviewOfFile(const QString& path);
    // Whether the type is a word-processing document in a zip container
    // (OpenDocument text, Office Open XML), read through its importer.
    static bool ReadsOfficeDocument(const QMimeType& mime);
    // A mail message as a page; public for the tests.
    static QuickLookPreview PreviewOfMessage(const QByteArray& message);
};
