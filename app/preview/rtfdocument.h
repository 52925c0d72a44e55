#pragma once
// An RTF document as formatted text: its text as the crawler's RTF reader
// gives it (so hits fall where the index found them), with its bold and
// italic runs as character formats.

#include <QByteArray>
#include <QString>

class QTextCursor;

// Inserts the document's text at the cursor, bold and italic runs formatted
// on top of the cursor's character format.
void InsertRtfText(const QByteArray& rtf, QTextCursor& cursor);

// The document as HTML (Qt's rich-text subset).
QString RtfToHtml(const QByteArray& rtf);
