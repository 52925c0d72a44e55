#pragma once
// IndexedLocationController: the part of the index pane that edits what an
// index indexes: predefined locations (switched on and off; several
// settings entries of one definition make one row), custom folders (path,
// ignored sub-folders, file types, invisible files) and the blacklist with
// its report. It reads the index's collection settings through the client
// library and writes the edits back into them (ApplyChangesForCollection);
// the index pane sends them. Only the edits are written, into the settings
// read again just before: rows added, removed or changed here since they
// were read; what another administrator changed since stays. Main thread
// only.

#include <QObject>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/admin/remotefilebrowser.h"
#include "app/shell/commandlisteners.h"
#include "client/wimbrelsearch.h"

class QCheckBox;
class QDialog;
class QLabel;
class QPushButton;
class QStackedWidget;

// Definition ID of separator rows.
inline constexpr char kSeparatorDefID[] = "com.velmor.wimbrel.separator";
// File-type bit of folders, which has no row and is always set.
inline constexpr int kFolderItemType = 14;

// In its own namespace: the indexer has a settings struct of the same name.
namespace seeker {

class IndexedLocation : public FilesTableItem {
public:
    // A custom folder: no definition, selected.
    static std::shared_ptr<IndexedLocation> WithPath(const QString& path);
    static std::shared_ptr<IndexedLocation> WithDefID(const QString& defID, const QString& comments,
                                                      const QString& path, const QString& label, const QString& icon,
                                                      bool selected);
    QString Signature() const override;

    QString mWBDefID;
    QString mComments;
    QStringList mIgnoredFolders;
    uint32_t mFileTypes = 0xFFFFFFFFu;
    bool mIndexInvisibleFiles = false;
    std::vector<int32_t> mLocationIndexes;
};

} // namespace seeker

// What became of the edits of a pane that could not be sent: the index's
// settings could not be read again first, or the connection was gone.
enum class UnsentEdits {
    kApplyAgain,    // kept: the pane's next apply sends them
    kKeptInPane,    // kept: the index pane sends them once it reads its index again
    kDropped,       // the pane goes with them
};
// Tells the user that the edits of a pane were not sent, and what became
// of them.
void AlertEditsNotSent(UnsentEdits kept);

// The collection of the index that `collection` (read when a pane loaded)
// belongs to, as the index is logged in now: that handle while its login
// lasts, the next login's once its culler restarted; null while the index
// is not logged in.
WBCollectionRef CurrentCollectionOf(WBCollectionRef collection, WBSourceRef index);

class TypeItem : public CheckItem {
public:
    TypeItem(bool checked, int32_t type);
    // English name of an item type (key "!WBCategoryKind!Type!0!<type>!").
    static QString TypeName(int32_t type);
    int32_t mType;
};

class BlacklistTable : public RemoteFilesTable {
    Q_OBJECT
public:
    explicit BlacklistTable(QWidget* parent = nullptr) : RemoteFilesTable(parent) {}
    void SetReportButton(QPushButton* button) { mReportButton = button; }
    // Writes the selected paths, one a line, to a private file in the
    // runtime folder and opens it; the file's path (empty on failure).
    QString Report();
    // Opens a written report; tests replace it.
    static std::function<void(const QString&)> sOpenReport;

protected:
    void UpdateButtons() override;

private:
    QPushButton* mReportButton = nullptr;
};

class IndexedLocationController : public QWidget, public CommandResultListener {
    Q_OBJECT
public:
    explicit IndexedLocationController(QWidget* parent = nullptr);
    ~IndexedLocationController() override;

    // Prepares the tables for the index and asks for its settings.
    void LoadCollection(WBCollectionRef collection, const WBSourceInfos* infos);
    enum class Apply {
        kUnchanged,  // rows and blacklist as read (or as last sent): nothing written
        kWritten,    // the settings read again, the edits written into them
        kNotRead,    // edited, but the settings could not be read again: nothing written
    };
    // Reads the index's settings again when something was edited here, and
    // writes the edits into them.
    Apply ApplyChangesForCollection(WBCollectionRef collection);
    // Whether rows or blacklist differ from what was read (or last sent).
    bool Edited();
    // Writes the rows added, removed or changed here since they were read,
    // and the blacklist paths added or removed, into the settings as the
    // client holds them now.
    void WriteEditsInto(WBCollectionRef collection);
    // The edits written were sent: they are the rows as sent from now on.
    void EditsSent();
    void ListenCollection(WBCollectionRef collection, int32_t tag, bool success) override;
    void CollectionCommandLost(WBCollectionRef collection, int32_t tag) override;
    bool AllowApplyChanges() const { return mAllowApplyChanges; }

    // Outlets.
    QStackedWidget* mTabView;
    RemoteFilesTable* mLocationsTable;
    GenericPathControl* mPathCtrl;
    RemoteFilesTable* mIgnoredFoldersTable;
    CheckTable* mTypesTable;
    QCheckBox* mIndexHiddenButton;
    QLabel* mIconView;
    QLabel* mCommentsField;
    QDialog* mBlackListSheet;
    BlacklistTable* mBlackListTable;

    // The editor tab shown: "empty", "icon" or "folder".
    QString CurrentTab() const;
    void TableViewSelectionDidChange();
    void SetPath();
    void SetPathResult(const QStringList& paths);
    void BlackListOpen();
    void BlackListOK();
    int CurrentLocationIndex() const { return mCurrentLocationIdx; }

signals:
    // The settings asked by LoadCollection will never come (their connection
    // ended first): load the collection of the next connection.
    void settingsLost();

private:
    std::shared_ptr<seeker::IndexedLocation> RowAt(int row) const;
    std::shared_ptr<seeker::IndexedLocation> Separator(const QString& title) const;
    void ShowPath(const QString& path);
    // The rows and the blacklist in one text, to tell an edit.
    QString RowsText() const;
    // The rows and the blacklist as they are now become those as read.
    void KeepRowsAsRead();
    // The tables, their buttons and the folder's details take input or not.
    void SetEditable(bool editable);

    // A row as read (or as last sent); the row itself tells it from others.
    struct RowAsRead {
        std::shared_ptr<seeker::IndexedLocation> row;
        QString path;
        bool selected = false;
        uint32_t fileTypes = 0;
        bool invisible = false;
        QStringList ignoredFolders;
        bool Same(const seeker::IndexedLocation& now) const;
    };

    bool mAllowApplyChanges = false;
    // What edits the rows and the blacklist: disabled while the settings
    // are asked, kept so when the asking is lost.
    std::vector<QWidget*> mEditors;
    bool mSourceIsLocal = true;
    WBServerRef mSourceServer = nullptr;
    WBCollectionRef mCollection = nullptr;
    int32_t mSettingsTag = 0;
    int mCurrentLocationIdx = -1;
    // The shown row's path as its path field showed it.
    QString mShownPath;
    std::vector<std::shared_ptr<TypeItem>> mTypeItems;
    // RowsText as read, or as last sent.
    QString mRowsAsSent;
    std::vector<RowAsRead> mRowsAsRead;
    QStringList mBlacklistAsRead;
};
