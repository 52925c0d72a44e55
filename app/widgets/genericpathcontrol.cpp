/*
 * Keeps a path in up to three forms, the server path, a URL and the whole display text, and shows
 * the last one cut to the control's width. The setters fill these fields and end in ShowText,
 * which a resize runs again from the whole text. Drops pass through DroppedFolder at enter, move
 * and release, so the answer given while dragging follows the same test as the drop itself.
 */
#include "app/widgets/genericpathcontrol.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>

GenericPathControl::GenericPathControl(QWidget* parent) : QLineEdit(parent)
{
    setReadOnly(true);
    setFrame(false);
    setAcceptDrops(true);
}

void GenericPathControl::mouseReleaseEvent(QMouseEvent* event)
{
    QLineEdit::mouseReleaseEvent(event);
    // A drag that selected text is not a click on a component.
    if (event->button() != Qt::LeftButton || hasSelectedText())
        return;
    // A click left of the ellipsis is at the same character of the whole
    // path, one right of it that many characters further; the ellipsis
    // itself names no component.
    const int shown = cursorPositionAt(event->position().toPoint());
    // With 30 characters cut to 20, position 15 right of the ellipsis is character 25 of the whole
    // path.
    const QString elided = text();
    const int ellipsis = elided == mFullText ? -1 : static_cast<int>(elided.indexOf(QChar(0x2026)));
    if (ellipsis < 0 || shown < ellipsis)
        emit componentClicked(shown);
    else if (shown > ellipsis)
        emit componentClicked(shown + static_cast<int>(mFullText.size() - elided.size()));
}

void GenericPathControl::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    ShowText(mFullText);
}

void GenericPathControl::ShowText(const QString& full)
{
    mFullText = full;
    // Without a usable width the whole text is set; the next resize shortens it.
    const int room = contentsRect().width() - 2 * kTextMargin;
    const QString shown = room > 0 ? fontMetrics().elidedText(full, Qt::ElideMiddle, room) : full;
    if (shown != text())
        setText(shown);
    // Keeps the start of the path in view after setText.
    setCursorPosition(0);
    setToolTip(full);
}

QString GenericPathControl::DroppedFolder(const QMimeData* data) const
{
    // Without a validator every drop is refused.
    if (!mValidateDrop || !data || !data->hasUrls() || data->urls().size() != 1)
        return QString();
    const QUrl url = data->urls().front();
    if (!url.isLocalFile())
        return QString();
    const QString path = url.toLocalFile();
    // The validator is asked for existing directories only, and again for each drag move, so it
    // should answer quickly.
    return QFileInfo(path).isDir() && mValidateDrop(path) ? path : QString();
}

bool GenericPathControl::AcceptDrop(const QMimeData* data)
{
    const QString folder = DroppedFolder(data);
    if (folder.isEmpty())
        return false;
    // The control is updated before the signal, so receivers already read the new URL and a null
    // GenericPath.
    SetURL(QUrl::fromLocalFile(folder));
    emit folderDropped(folder);
    return true;
}

void GenericPathControl::dragEnterEvent(QDragEnterEvent* event)
{
    if (DroppedFolder(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void GenericPathControl::dragMoveEvent(QDragMoveEvent* event)
{
    if (DroppedFolder(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    // accept() keeps the copy action set here; acceptProposedAction() would put the source's
    // proposal back.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void GenericPathControl::dropEvent(QDropEvent* event)
{
    if (!AcceptDrop(event->mimeData())) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

// Encodes UTF-8 bytes, not characters: "C:\My Docs" becomes "/C%3a/My%20Docs". In a path that
// already starts with "/", a backslash is an ordinary character and becomes "%5c".
QString GenericPathControl::ConvertAndEncodePath(const QString& path)
{
    QByteArray bytes = path.toUtf8();
    if (!bytes.isEmpty() && bytes.at(0) != '/') {
        bytes.prepend('/');
        bytes.replace('\\', '/');
    }
    QString encoded;
    for (const char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte == '-' || byte == '.' || byte == '/' || byte == '_' || (byte >= '0' && byte <= '9') ||
            (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z'))
            encoded += QChar(byte);
        else
            encoded += QString::asprintf("%%%02x", byte);
    }
    return encoded;
}

void GenericPathControl::ShowURL(const QUrl& url)
{
    mURL = url;
}

void GenericPathControl::SetGenericPath(const QString& path)
{
    SetGenericPath(path, path);
}

void GenericPathControl::SetGenericPath(const QString& path, const QString& displayPath)
{
    // A null path is stored as empty, because null means that SetURL was used.
    mGenericPath = path.isNull() ? QString("") : path;
    ShowURL(QUrl("file://" + ConvertAndEncodePath(displayPath)));
    ShowText(displayPath);
}

void GenericPathControl::SetURL(const QUrl& url)
{
    mGenericPath = QString();
    ShowURL(url);
    ShowText(url.isLocalFile() ? url.toLocalFile() : url.toString());
}
