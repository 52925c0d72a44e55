#pragma once
// Choosing paths on a server's file system, which the administration
// windows reach only through the starter protocol:
// - RemoteFileBrowser: a modal column browser over the server's folders
//   that returns one chosen path;
// - RemoteFilesTable: a files table that chooses through that browser when
//   it is bound to a server;
// - GenericPathControl: shows a local path (file URL) or a server path of
//   either platform and gives the server path back unchanged; a path too
//   long for the control is shortened in the middle, whole in its tooltip.
// The waits on the server are settings of the application (user defaults
// "FolderListingWaitSeconds" and "ServerCheckWaitSeconds"), so tests can
// shorten them. Main thread only.

#include <QDialog>
#include <QLineEdit>

#include <functional>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <vector>

#include "app/admin/filestable.h"
#include "client/wimbrelsearch.h"

class QLabel;
class QListWidget;
class QHBoxLayout;
class QPushButton;
class QProgressBar;

// Seconds a folder listing, and a path check or folder creation, may take.
inline constexpr int32_t kFolderListingWaitSeconds = 60;
inline constexpr int32_t kServerCheckWaitSeconds = 10;
int32_t FolderListingWaitSeconds();
int32_t ServerCheckWaitSeconds();

class RemoteFileBrowser : public QDialog {
    Q_OBJECT
public:
    struct Item {
        QString path;
        bool isFolder = false;
        bool isFile = false;
        bool isAlias = false;
        bool isDiskImage = false;
        bool isVisible = true;
        QString displayName;
    };
    struct Column {
        QString path;  // empty for the first column (volumes)
        std::vector<Item> items;
        int selected = -1;
    };

    // The chosen path, or a null string when cancelled or nothing was
    // selected.
    static QString Choose(bool canChooseFile, bool canChooseFolder, bool canChooseAlias, bool canChooseDiskImage,
                          bool allowNewFolder, bool showInvisible, WBServerRef server, const QString& selecting,
                          QWidget* parent = nullptr);

    RemoteFileBrowser(bool canChooseFile, bool canChooseFolder, bool canChooseAlias, bool canChooseDiskImage,
                      bool allowNewFolder, bool showInvisible, WBServerRef server, QWidget* parent = nullptr);

    const std::vector<Column>& Columns() const { return mColumns; }
    QListWidget* ColumnView(int column) const;
    // Selects a row of a column as a click does (-1: none).
    void SelectRow(int column, int row);
    void SelectPath(const QString& path);
    const Item* FindSelectedItem() const;
    const Item* FindItemAtColumn(int column, int row) const;
    // Whether a row shows enabled.
    bool RowEnabled(const Item& item) const;
    QPushButton* OKButton() const { return mOKButton; }

    void BrowserSelectionChanged();
    void Ok();
    void NewFolder();
    // Creates the named folder inside the selected one and selects it.
    void CreateFolder(const QString& name);
    void UpdateColumns();

private:
    void ListColumn(const QString& path);
    void ShowColumns();

    WBServerRef mServer;
    bool mCanChooseFile;
    bool mCanChooseFolder;
    bool mCanChooseAlias;
    bool mCanChooseDiskImage;
    bool mShowInvisible;
    bool mUpdating = false;
    std::vector<Column> mColumns;
    std::vector<QListWidget*> mViews;
    QHBoxLayout* mBrowser;
    class QScrollArea* mScroll;
    QPushButton* mOKButton;
    QPushButton* mNewFolderButton;
    QProgressBar* mSpinningIndicator;
};

class RemoteFilesTable : public FilesTable {
    Q_OBJECT
public:
    explicit RemoteFilesTable(QWidget* parent = nullptr) : FilesTable(parent) {}
    // Null: paths of this computer.
    void SetRemoteServer(WBServerRef server);
    WBServerRef GetRemoteServer() const { return mRemoteServer; }
    bool ChooseFiles(bool multiple, ChooseResult result) override;

private:
    WBServerRef mRemoteServer = nullptr;
};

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
