#pragma once
// FilesTable: a table that edits a list of files and folders, local ones
// (open panel, drops, reveal, open) or paths typed for a server, with an
// optional check box per row. CheckTable: a list of titled check boxes.
// Rows are shared items that subclasses extend; the tables rebuild their
// cells from the items (Reload). Main thread only.

#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTableWidget>

#include <functional>
#include <memory>
#include <vector>

class QAbstractButton;

class FilesTableItem {
public:
    FilesTableItem() = default;
    explicit FilesTableItem(const QString& path) : mPath(path) {}
    virtual ~FilesTableItem() = default;
    // Two rows with equal signatures are duplicates.
    virtual QString Signature() const;

    QString mPath;
    QString mLabel;     // shown in place of the path when not empty
    QString mIconPath;  // file whose icon or image is shown
    bool mSelected = true;
    bool mRemovable = true;
    bool mIsSeparator = false;
};
using FilesTableItemPtr = std::shared_ptr<FilesTableItem>;

class FilesTable : public QTableWidget {
    Q_OBJECT
public:
    // Column identifiers (the header items' data).
    static constexpr char kFileColumn[] = "file";
    static constexpr char kCheckboxColumn[] = "checkbox";
    static constexpr int kCheckboxWidth = 20;
    // Receives the paths chosen (empty after Cancel).
    using ChooseResult = std::function<void(const QStringList&)>;

    explicit FilesTable(QWidget* parent = nullptr);

    void SetAcceptFiles(bool accept) { mAcceptFiles = accept; }
    void SetAcceptFolders(bool accept) { mAcceptFolders = accept; }
    void SetAcceptPackages(bool accept) { mAcceptPackages = accept; }
    void SetAcceptAliases(bool accept) { mAcceptAliases = accept; }
    void SetAcceptDiskImages(bool accept) { mAcceptDiskImages = accept; }
    bool AcceptFiles() const { return mAcceptFiles; }
    bool AcceptFolders() const { return mAcceptFolders; }
    bool AcceptPackages() const { return mAcceptPackages; }
    bool AcceptAliases() const { return mAcceptAliases; }
    bool AcceptDiskImages() const { return mAcceptDiskImages; }
    void SetShowCheckboxes(bool show);
    bool ShowCheckboxes() const { return mShowCheckboxes; }
    void SetUsePreviewForIcons(bool use) { mUsePreviewForIcons = use; }
    // false: paths are typed paths of a server.
    void SetLocalFilesystem(bool local);
    bool GetLocalFilesystem() const { return mLocalFilesystem; }
    // The button the table enables while removable rows are selected.
    void SetRemoveButton(QAbstractButton* button);

    // The row to make for a path the user adds; a checked plain item
    // without it.
    void SetItemFactory(std::function<FilesTableItemPtr(const QString&)> factory) { mItemFactory = std::move(factory); }

    void SetFiles(const QStringList& paths);
    void SetItems(std::vector<FilesTableItemPtr> items);
    QStringList GetFiles() const;
    const std::vector<FilesTableItemPtr>& GetItems() const { return mItems; }
    bool HasFileListChanged() const { return mFileListChanged; }
    FilesTableItemPtr ItemWithPath(const QString& path) const;
    // Drops later rows whose signature repeats an earlier one; selection
    // (may be null) loses the dropped rows.
    void RemoveDuplicates(QSet<int>* selection);
    void UnselectAndRemoveRow(int row, QSet<int>* selection);
    // Rebuilds the cells from the items.
    void Reload();

    // Adds paths (local: a chooser; server: an empty row being edited).
    void AddFiles();
    // Replaces the list by one path.
    void SetFile();
    void RemoveSelection();
    void DoubleClick(int row);
    void ContextualOpen();
    void ContextualReveal();
    // Starts a chooser; false when none could run. The result may come
    // later.
    virtual bool ChooseFiles(bool multiple, ChooseResult result);
    // Appends the dropped paths whose kind is accepted.
    void AcceptDrop(const QStringList& paths);

    // The text of the file column for a row.
    QString FileText(int row) const;
    // Name shown for a server path: the last component of a "/" path, the
    // part after the last "\" when one comes before the end, else all.
    static QString ServerPathDisplayName(const QString& path);
    // Whether the open panel shows that path under the accept rules.
    bool PanelShouldShow(const QString& path) const;
    QIcon ImageForPath(const QString& path) const;
    bool SomeSelectedFileExists() const { return mSomeSelectedFileExists; }
    QList<int> SelectedRowsInOrder() const;

signals:
    void FilesChanged();

protected:
    virtual void UpdateButtons();
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void AddOrSetFilesDidEnd(const QStringList& paths, bool removeAllBeforeAdding);
    void AddAndEditFile(const QString& path);
    void CellChanged(QTableWidgetItem* cell);
    int FileColumn() const { return mShowCheckboxes ? 1 : 0; }
    void SelectRows(const QList<int>& rows);
    void MarkChanged() { mFileListChanged = true; }

    std::vector<FilesTableItemPtr> mItems;
    bool mAcceptFiles = false;
    bool mAcceptFolders = true;
    bool mAcceptPackages = true;
    bool mAcceptAliases = false;
    bool mAcceptDiskImages = false;
    bool mShowCheckboxes = false;
    bool mUsePreviewForIcons = false;
    bool mLocalFilesystem = true;
    bool mFileListChanged = false;
    bool mSomeSelectedFileExists = false;
    bool mReloading = false;
    int mEditedRow = -1;
    QPointer<QAbstractButton> mRemoveButton;
    std::function<FilesTableItemPtr(const QString&)> mItemFactory;
};

class CheckItem {
public:
    CheckItem(const QString& title, const QString& tooltip, bool checked)
        : mTitle(title), mTooltip(tooltip), mChecked(checked)
    {
    }
    virtual ~CheckItem() = default;
    static std::shared_ptr<CheckItem> ItemWithTitle(const QString& title, const QString& tooltip, bool checked)
    {
        return std::make_shared<CheckItem>(title, tooltip, checked);
    }
    bool Checked() const { return mChecked; }
    const QString& Title() const { return mTitle; }
    const QString& Tooltip() const { return mTooltip; }
    // By title, without regard to case.
    int CaseInsensitiveCompare(const CheckItem& other) const
    {
        return mTitle.compare(other.mTitle, Qt::CaseInsensitive);
    }

    QString mTitle;
    QString mTooltip;
    bool mChecked;
};
using CheckItemPtr = std::shared_ptr<CheckItem>;

class CheckTable : public QTableWidget {
    Q_OBJECT
public:
    // May refuse a click's new value for an item.
    using AllowValue = std::function<bool(bool value, CheckItem& item)>;

    explicit CheckTable(QWidget* parent = nullptr);
    void SetItems(std::vector<CheckItemPtr> items);
    const std::vector<CheckItemPtr>& Items() const { return mItems; }
    void SetClient(AllowValue allow) { mAllowValue = std::move(allow); }
    void Reload();
    // A click on a row's box.
    void ClickRow(int row);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CellChanged(QTableWidgetItem* cell);

    std::vector<CheckItemPtr> mItems;
    AllowValue mAllowValue;
    bool mReloading = false;
};
