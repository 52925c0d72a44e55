#pragma once
// GenericPathControl: shows a local path (file URL) or a server path of
// either platform and gives the server path back unchanged; a path too long
// for the control is shortened in the middle, whole in its tooltip. A click
// names the character of the whole path it fell on. Main thread only.

#include <QLineEdit>
#include <QString>
#include <QUrl>

#include <functional>

class QMimeData;

class GenericPathControl : public QLineEdit {
    Q_OBJECT
public:
    explicit GenericPathControl(QWidget* parent = nullptr);
    void SetGenericPath(const QString& path);
    // Keeps path, shows displayPath.
    void SetGenericPath(const QString& path, const QString& displayPath);
    // The kept server path; null after SetURL.
    QString GenericPath() const { return mGenericPath; }
    void SetURL(const QUrl& url);
    QUrl URL() const { return mURL; }
    // "/"-separated, percent-encoded URL text of a path of either platform.
    static QString ConvertAndEncodePath(const QString& path);

    // Drops of one local folder: accepted (a copy) when set and it answers
    // true for the folder's path; the control then shows the folder.
    std::function<bool(const QString& folder)> mValidateDrop;
    // The folder of a drop, as AcceptDrop would take it (empty: refused).
    QString DroppedFolder(const QMimeData* data) const;
    bool AcceptDrop(const QMimeData* data);
    // The whole text shown (text() may be shortened).
    QString FullText() const { return mFullText; }

signals:
    // A click on the text, at that character.
    void componentClicked(int characterIndex);
    void folderDropped(const QString& folder);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // QLineEdit's margin on each side of its text.
    static constexpr int kTextMargin = 2;
    void ShowURL(const QUrl& url);
    void ShowText(const QString& full);

    QString mFullText;
    QString mGenericPath;
    QUrl mURL;
};
