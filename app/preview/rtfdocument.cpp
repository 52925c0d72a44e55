/*
 * Renders RTF as formatted text in one pass over the reader's style runs, writing plain gaps and
 * styled runs in turn; the HTML form makes the same pass into a temporary document.
 */
#include "app/preview/rtfdocument.h"

#include <QTextCursor>
#include <QTextDocument>

#include <vector>

#include "crawler/rtfreader.h"

void InsertRtfText(const QByteArray& rtf, QTextCursor& cursor)
{
    RtfReader reader;
    ustring text;
    std::vector<RtfStyleRun> runs;
    reader.Read(rtf.constData(), static_cast<size_t>(rtf.size()), text, &runs);
    const auto piece = [&text](size_t start, size_t length) {
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(text.data() + start),
                                  static_cast<qsizetype>(length));
    };
    const QTextCharFormat base = cursor.charFormat();
    // Everything before this offset is already inserted, so the runs must come in ascending order
    // without overlap. Ten units of text with one run at 4 of length 3 go in as 4, 3 and 3 units.
    size_t done = 0;
    for (const RtfStyleRun& run : runs) {
        if (run.start > done)
            cursor.insertText(piece(done, run.start - done), base);
        QTextCharFormat styled = base;
        if (run.bold)
            styled.setFontWeight(QFont::Bold);
        if (run.italic)
            styled.setFontItalic(true);
        cursor.insertText(piece(run.start, run.length), styled);
        done = run.start + run.length;
    }
    if (done < text.size())
        cursor.insertText(piece(done, text.size() - done), base);
}

QString RtfToHtml(const QByteArray& rtf)
{
    QTextDocument document;
    QTextCursor cursor(&document);
    InsertRtfText(rtf, cursor);
    return document.toHtml();
}
