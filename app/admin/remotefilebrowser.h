#pragma once
// Choosing paths on a server's file system, which the administration
// windows reach only through the starter protocol:
// - RemoteFileBrowser: a modal column browser over the server's folders
//   that returns one chosen path;
// - RemoteFilesTable: a files table that chooses through that browser when
//   it is bound to a server;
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
#include "app/widgets/genericpathcontrol.h"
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
