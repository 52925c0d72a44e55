/*
 * Keeps two tables in step with lists of shared items: one of files and folders, one of titled
 * check boxes. The items are the data and row n shows mItems[n]; the cells are copies that Reload
 * makes afresh. Paths come in through the open panel, a drop or typing into a cell, are stored in
 * mItems, and are then shown by Reload. Code that changes mItems therefore has to call Reload
 * before row numbers are used again. While mReloading is set, the change handlers ignore the
 * signals that the rebuilding itself raises.
 */
#include "app/admin/filestable.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QImageReader>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#include "app/shell/modalscope.h"
#include "app/shell/systemutils.h"

namespace {

QString Tr(const char* table, const char* text)
{
    return QCoreApplication::translate(table, text);
}

// The three keys that remove the selected rows in keyPressEvent; kDeleteKey is Backspace,
// kForwardDeleteKey is Delete.
constexpr int kForwardDeleteKey = Qt::Key_Delete;
constexpr int kClearKey = Qt::Key_Clear;
constexpr int kDeleteKey = Qt::Key_Backspace;

// Goes by the text after the last dot, without regard to case, and does not look into the file:
// "Disk.ISO" counts, "disk.img.gz" has the suffix "gz" and does not.
bool IsDiskImage(const QString& path)
{
    static const QStringList kSuffixes{"iso", "img", "dmg"};
    return kSuffixes.contains(QFileInfo(path).suffix().toLower());
}

// No folder is a package on this system.
bool IsPackage(const QString&)
{
    return false;
}

}  // namespace

// The separator keeps label and path apart, so label "a" with path "bc" differs from label "ab"
// with path "c". The same path under two labels makes two different rows.
QString FilesTableItem::Signature() const
{
    return mLabel + QChar(0x2016) + mPath;
}

FilesTable::FilesTable(QWidget* parent) : QTableWidget(parent)
{
    setColumnCount(1);
    auto* header = new QTableWidgetItem;
    // The column is known by this data, not by its position, which moves from 0 to 1 when the
    // check boxes are shown.
    header->setData(Qt::UserRole, QString(kFileColumn));
    setHorizontalHeaderItem(0, header);
    horizontalHeader()->setVisible(false);
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->setVisible(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setShowGrid(false);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    connect(this, &QTableWidget::itemSelectionChanged, this, &FilesTable::UpdateButtons);
    connect(this, &QTableWidget::itemChanged, this, &FilesTable::CellChanged);
    connect(this, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { DoubleClick(row); });
    // Sets the edit triggers and does the first Reload. In a constructor the virtual UpdateButtons
    // it reaches is the one of this class, not an override.
    SetLocalFilesystem(true);
}

void FilesTable::SetRemoveButton(QAbstractButton* button)
{
    // Held by a QPointer, which turns null when the button is destroyed, so the table may outlive
    // its button.
    mRemoveButton = button;
    UpdateButtons();
}

// Local rows show a name or label and are not edited in place; server rows are typed, so they get
// edit triggers and refuse drops. The Reload is needed because text, icon and the editable flag of
// each cell depend on the mode.
void FilesTable::SetLocalFilesystem(bool local)
{
    mLocalFilesystem = local;
    setAcceptDrops(local);
    setEditTriggers(local ? QAbstractItemView::NoEditTriggers
                          : QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    Reload();
}

void FilesTable::SetShowCheckboxes(bool show)
{
    // Without this test a second call with true would insert another check box column, and one
    // with false would remove the file column.
    if (show == mShowCheckboxes)
        return;
    mShowCheckboxes = show;
    if (show) {
        // Inserting at 0 pushes the file column and its header to 1, which is what FileColumn()
        // answers now that mShowCheckboxes is set.
        insertColumn(0);
        auto* header = new QTableWidgetItem;
        header->setData(Qt::UserRole, QString(kCheckboxColumn));
        setHorizontalHeaderItem(0, header);
        horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
        setColumnWidth(0, kCheckboxWidth);
    } else {
        removeColumn(0);
    }
    Reload();
}

// The factory may decline a path by returning null; the path then gets a plain item, so the result
// is not null either way.
FilesTableItemPtr FilesTable::ItemWithPath(const QString& path) const
{
    if (mItemFactory)
        if (FilesTableItemPtr item = mItemFactory(path))
            return item;
    return std::make_shared<FilesTableItem>(path);
}

void FilesTable::SetFiles(const QStringList& paths)
{
    std::vector<FilesTableItemPtr> items;
    for (const QString& path : paths)
        items.push_back(ItemWithPath(path));
    SetItems(std::move(items));
}

void FilesTable::SetItems(std::vector<FilesTableItemPtr> items)
{
    mItems = std::move(items);
    // Dropping a duplicate marks the list as changed, so the flag is cleared last: a list set by
    // the program does not count as an edit.
    RemoveDuplicates(nullptr);
    Reload();
    mFileListChanged = false;
}

QStringList FilesTable::GetFiles() const
{
    QStringList paths;
    for (const FilesTableItemPtr& item : mItems)
        paths << item->mPath;
    return paths;
}

// Takes the item out of mItems but leaves the table's row in place, so the caller must Reload once
// it has finished. A row out of range is ignored.
void FilesTable::UnselectAndRemoveRow(int row, QSet<int>* selection)
{
    if (row < 0 || row >= static_cast<int>(mItems.size()))
        return;
    // Reload selects again by row number. If the only selected row goes, its number would
    // otherwise select the item that moves up into its place.
    const QList<int> selected = SelectedRowsInOrder();
    if (selected.size() == 1 && selected.first() == row)
        clearSelection();
    if (selection) {
        QSet<int> moved;
        // Numbers above the removed row move down by one: removing row 3 from {1, 3, 4} leaves {1,
        // 3}, where 3 is the former row 4.
        for (int index : *selection)
            if (index != row)
                moved.insert(index > row ? index - 1 : index);
        *selection = moved;
    }
    mItems.erase(mItems.begin() + row);
}

void FilesTable::RemoveDuplicates(QSet<int>* selection)
{
    // Works from the last row up, so a removal does not shift the rows still to be looked at, and
    // the first of equal rows is the one that stays: A, B, A, A becomes A, B. Row 0 has nothing
    // before it to repeat.
    for (int row = static_cast<int>(mItems.size()) - 1; row >= 1; --row) {
        const QString signature = mItems[row]->Signature();
        for (int earlier = 0; earlier < row; ++earlier)
            if (mItems[earlier]->Signature() == signature) {
                UnselectAndRemoveRow(row, selection);
                MarkChanged();
                // The row is gone from mItems; going on would compare and remove the one that took
                // its number.
                break;
            }
    }
}

QString FilesTable::ServerPathDisplayName(const QString& path)
{
    // "/srv/docs/a.txt" gives "a.txt".
    if (path.isEmpty() || path.startsWith('/'))
        return path.section('/', -1);
    // "C:\docs\a.txt" gives "a.txt". "C:\" has nothing after its last backslash and is shown
    // whole, as is a relative "docs/a.txt", which has none.
    const int backslash = path.lastIndexOf('\\');
    if (backslash >= 0 && backslash < path.size() - 1)
        return path.mid(backslash + 1);
    return path;
}

QString FilesTable::FileText(int row) const
{
    const FilesTableItem& item = *mItems[row];
    // CellChanged stores the cell's text as the path, so the row being edited has to show the full
    // path; a label or short name would be stored in its place.
    if (row == mEditedRow)
        return item.mPath;
    if (!item.mLabel.isEmpty())
        return item.mLabel;
    if (mLocalFilesystem) {
        const QString name = QFileInfo(item.mPath).fileName();
        // A path such as "/" has no file name, and the cell would be blank.
        return name.isEmpty() ? item.mPath : name;
    }
    return ServerPathDisplayName(item.mPath);
}

QIcon FilesTable::ImageForPath(const QString& path) const
{
    if (path.isEmpty())
        return QIcon();
    if (mUsePreviewForIcons) {
        // size() can usually be told from the image's header, so a file that is no image is passed
        // over without decoding it. If the size or the decoding fails, the file's ordinary icon is
        // used.
        QImageReader reader(path);
        if (reader.size().width() > 0 && reader.size().height() > 0) {
            const QImage image = reader.read();
            if (!image.isNull())
                return QIcon(QPixmap::fromImage(image));
        }
    }
    return QFileIconProvider().icon(QFileInfo(path));
}

// Replaces the cells of the table by new ones made from mItems. setItem deletes the cell that was
// there, so a QTableWidgetItem pointer got earlier must not be used afterwards.
void FilesTable::Reload()
{
    mReloading = true;
    // Noted before setRowCount, which drops the selection of rows it cuts off. It is restored by
    // number, not by item, so callers that move or remove items adjust the selection themselves.
    const QList<int> selected = SelectedRowsInOrder();
    setRowCount(static_cast<int>(mItems.size()));
    QFont bold = font();
    bold.setBold(true);
    const int fileColumn = FileColumn();
    for (int row = 0; row < rowCount(); ++row) {
        const FilesTableItem& item = *mItems[row];
        // A separator is enabled, which keeps it from looking greyed out, but the user cannot
        // select it.
        Qt::ItemFlags rowFlags = item.mIsSeparator ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (mShowCheckboxes) {
            auto* box = new QTableWidgetItem;
            if (item.mIsSeparator) {
                box->setFlags(Qt::ItemIsEnabled);
            } else {
                box->setFlags(rowFlags | Qt::ItemIsUserCheckable);
                box->setCheckState(item.mSelected ? Qt::Checked : Qt::Unchecked);
            }
            setItem(row, 0, box);
        }
        auto* cell = new QTableWidgetItem(FileText(row));
        cell->setToolTip(item.mPath);
        Qt::ItemFlags flags = rowFlags;
        if (!mLocalFilesystem && !item.mIsSeparator)
            flags |= Qt::ItemIsEditable;
        cell->setFlags(flags);
        // Separators and rows with neither a path nor an icon path get no icon.
        if (item.mIsSeparator || (item.mPath.isEmpty() && item.mIconPath.isEmpty())) {
            if (item.mIsSeparator)
                cell->setFont(bold);
        } else if (mLocalFilesystem) {
            cell->setIcon(item.mIconPath.isEmpty() ? ImageForPath(item.mPath) : ImageForPath(item.mIconPath));
            // exists() follows links, so a link whose target is gone is greyed like a missing
            // file.
            if (!QFileInfo::exists(item.mPath))
                cell->setForeground(Qt::gray);
        } else {
            // A server's path cannot be looked up on this computer, so the icon is a general one:
            // a file if the table takes files, else a folder. An icon path set on the item goes
            // first.
            QFileIconProvider icons;
            cell->setIcon(!item.mIconPath.isEmpty() ? ImageForPath(item.mIconPath)
                          : mAcceptFiles            ? icons.icon(QFileIconProvider::File)
                                                    : icons.icon(QFileIconProvider::Folder));
        }
        setItem(row, fileColumn, cell);
    }
    SelectRows(selected);
    mReloading = false;
    // The calls made by selection changes during the rebuild returned at once because of
    // mReloading, so the button is brought up to date here.
    UpdateButtons();
}

QList<int> FilesTable::SelectedRowsInOrder() const
{
    QList<int> rows;
    if (!selectionModel())
        return rows;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        rows << index.row();
    // The selection model gives rows in no promised order. Callers count on ascending numbers, to
    // take the first row or to remove from the end.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Numbers out of range are skipped, so Reload can pass a selection noted before the list became
// shorter. The Rows flag extends each selection over the check box column.
void FilesTable::SelectRows(const QList<int>& rows)
{
    clearSelection();
    for (int row : rows)
        if (row >= 0 && row < rowCount())
            selectionModel()->select(model()->index(row, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// The button is enabled when something is selected and no selected row is marked as not removable:
// one fixed row among five disables it. The same pass notes whether a selected path exists, which
// contextMenuEvent uses for its commands.
void FilesTable::UpdateButtons()
{
    if (mReloading)
        return;
    const QList<int> selected = SelectedRowsInOrder();
    bool removable = !selected.isEmpty();
    mSomeSelectedFileExists = false;
    for (int row : selected) {
        // After items are taken from mItems the table keeps its old rows until the next Reload, so
        // a selected number can lie past the end.
        if (row >= static_cast<int>(mItems.size()))
            continue;
        removable &= mItems[row]->mRemovable;
        if (!mItems[row]->mPath.isEmpty() && QFileInfo::exists(mItems[row]->mPath))
            mSomeSelectedFileExists = true;
    }
    if (mRemoveButton)
        mRemoveButton->setEnabled(removable);
}

void FilesTable::CellChanged(QTableWidgetItem* cell)
{
    if (mReloading || !cell)
        return;
    const int row = cell->row();
    if (row < 0 || row >= static_cast<int>(mItems.size()))
        return;
    FilesTableItem& item = *mItems[row];
    if (mShowCheckboxes && cell->column() == 0) {
        const bool checked = cell->checkState() == Qt::Checked;
        // itemChanged comes for other changes of a cell too; only a new check state marks the list
        // as changed.
        if (checked != item.mSelected) {
            item.mSelected = checked;
            MarkChanged();
        }
        return;
    }
    // Local cells show a name or a label, which must not be stored as a path.
    if (cell->column() != FileColumn() || mLocalFilesystem)
        return;
    const QString path = cell->text();
    mEditedRow = -1;
    // The path is what it was, so the list is not marked as changed; the Reload only brings back
    // the label or short name.
    if (path == item.mPath) {
        QTimer::singleShot(0, this, &FilesTable::Reload);
        return;
    }
    // Clearing the text removes the row. The erase may destroy the object that item refers to, so
    // item must not be used after it.
    if (path.isEmpty())
        mItems.erase(mItems.begin() + row);
    else
        item.mPath = path;
    MarkChanged();
    // Not from inside the item's own change.
    QTimer::singleShot(0, this, &FilesTable::Reload);
}

bool FilesTable::PanelShouldShow(const QString& path) const
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    // Applies to a folder table that also takes links or disk images. With disk images accepted,
    // "a.iso" passes and "a.txt" does not, while folders pass. In other tables an existing path
    // passes here.
    if (!mAcceptFiles && (mAcceptAliases || mAcceptDiskImages)) {
        if (!info.isDir())
            return (mAcceptAliases && info.isSymLink()) || (mAcceptDiskImages && IsDiskImage(path));
        return mAcceptPackages || !IsPackage(path);
    }
    return true;
}

// Runs the panel to its end and calls result before returning, with an empty list after Cancel.
// Since it is virtual and an override may answer later, callers do their work in result and not
// after the call.
bool FilesTable::ChooseFiles(bool multiple, ChooseResult result)
{
    // It opens in the home folder, not where the program was started.
    auto* panel = new QFileDialog(this, QString(), QDir::homePath());
    panel->setObjectName("FilesTableOpenPanel");
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setLabelText(QFileDialog::Accept, Tr("FilesTable", "Select"));
    // The panel chooses either files or folders: a table that takes folders
    // but no plain files (disk images and links aside, which can be
    // dropped) asks for a folder, which a files panel would only open.
    const bool files = mAcceptFiles;
    if (files)
        panel->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    else
        panel->setFileMode(QFileDialog::Directory);
    // Where links are accepted the link itself is to be listed; otherwise the panel hands back the
    // target.
    panel->setOption(QFileDialog::DontResolveSymlinks, mAcceptAliases);
    // Sheets are window-modal.
    panel->setWindowModality(Qt::WindowModal);
    ModalScope modal;
    const bool accepted = panel->exec() == QDialog::Accepted;
    QStringList paths;
    if (accepted)
        for (const QString& path : panel->selectedFiles())
            if (PanelShouldShow(path))
                paths << path;
    delete panel;
    if (!multiple && paths.size() > 1)
        paths = paths.mid(0, 1);
    result(paths);
    return true;
}

void FilesTable::AddOrSetFilesDidEnd(const QStringList& paths, bool removeAllBeforeAdding)
{
    // An empty list means Cancel. It must return before the clear below, or cancelling SetFile
    // would empty the table.
    if (paths.isEmpty())
        return;
    MarkChanged();
    if (removeAllBeforeAdding)
        mItems.clear();
    // The new rows start here: with three rows and two new paths, rows 3 and 4 are selected
    // afterwards. After a clear it is 0.
    const int first = static_cast<int>(mItems.size());
    for (const QString& path : paths)
        mItems.push_back(ItemWithPath(path));
    Reload();
    QList<int> added;
    for (int row = first; row < static_cast<int>(mItems.size()); ++row)
        added << row;
    SelectRows(added);
    emit FilesChanged();
    setFocus();
}

void FilesTable::AddFiles()
{
    if (!mLocalFilesystem) {
        AddAndEditFile(QString());
        return;
    }
    // The function holds a bare this, so an override of ChooseFiles that answers later must do so
    // while the table still exists.
    ChooseFiles(true, [this](const QStringList& paths) { AddOrSetFilesDidEnd(paths, false); });
}

void FilesTable::SetFile()
{
    if (!mLocalFilesystem) {
        mItems.clear();
        AddAndEditFile(QString());
        return;
    }
    ChooseFiles(false, [this](const QStringList& paths) { AddOrSetFilesDidEnd(paths, true); });
}

void FilesTable::AddAndEditFile(const QString& path)
{
    mItems.push_back(ItemWithPath(path));
    // Reload makes the cell that editItem needs. editItem opens it whatever the edit triggers are,
    // but the cell must have the editable flag, which Reload gives only to server rows.
    Reload();
    MarkChanged();
    const int row = static_cast<int>(mItems.size()) - 1;
    mEditedRow = row;
    SelectRows({row});
    if (QTableWidgetItem* cell = item(row, FileColumn()))
        editItem(cell);
}

void FilesTable::RemoveSelection()
{
    // An editor that loses the focus commits its text. That has to happen while the row numbers
    // still fit the items.
    if (QWidget* editor = indexWidget(currentIndex()))
        editor->clearFocus();
    const QList<int> selected = SelectedRowsInOrder();
    QSet<int> selection(selected.begin(), selected.end());
    // From the highest row down, so the numbers still to come stay right. Rows marked as not
    // removable are passed over and stay.
    for (int i = selected.size() - 1; i >= 0; --i) {
        const int row = selected[i];
        if (row < static_cast<int>(mItems.size()) && mItems[row]->mRemovable) {
            UnselectAndRemoveRow(row, &selection);
            MarkChanged();
        }
    }
    // The table still has the old row numbers selected, and Reload would carry them over to other
    // items.
    clearSelection();
    Reload();
    emit FilesChanged();
}

void FilesTable::DoubleClick(int row)
{
    if (row < 0 || row >= static_cast<int>(mItems.size()))
        return;
    if (mLocalFilesystem) {
        if (QFileInfo::exists(mItems[row]->mPath))
            RevealInFinder(mItems[row]->mPath);
        return;
    }
    mEditedRow = row;
    if (QTableWidgetItem* cell = item(row, FileColumn())) {
        // The full path is put into the cell for editing; mReloading keeps CellChanged from taking
        // this as the user's input.
        mReloading = true;
        cell->setText(mItems[row]->mPath);
        mReloading = false;
        editItem(cell);
    }
}

void FilesTable::ContextualOpen()
{
    for (int row : SelectedRowsInOrder())
        QDesktopServices::openUrl(QUrl::fromLocalFile(mItems[row]->mPath));
}

void FilesTable::ContextualReveal()
{
    for (int row : SelectedRowsInOrder())
        RevealInFinder(mItems[row]->mPath);
}

void FilesTable::keyPressEvent(QKeyEvent* event)
{
    const bool someSelected = !SelectedRowsInOrder().isEmpty();
    const int key = event->key();
    // While a cell is being edited these keys belong to its text and must not remove rows.
    if ((key == kForwardDeleteKey || key == kClearKey || key == kDeleteKey) && someSelected &&
        state() != QAbstractItemView::EditingState) {
        RemoveSelection();
        return;
    }
    if (key == Qt::Key_Space && mShowCheckboxes && someSelected) {
        const QList<int> selected = SelectedRowsInOrder();
        // The selected rows all take the opposite of the first one's state: checked, unchecked,
        // unchecked becomes three unchecked rows.
        const bool value = !mItems[selected.first()]->mSelected;
        for (int row : selected)
            mItems[row]->mSelected = value;
        MarkChanged();
        Reload();
        return;
    }
    QTableWidget::keyPressEvent(event);
}

void FilesTable::contextMenuEvent(QContextMenuEvent* event)
{
    if (!mLocalFilesystem)
        return;
    const int row = rowAt(event->pos().y());
    // A click outside the selection selects the row under it; a click inside keeps the whole
    // selection for the menu.
    if (row >= 0 && !SelectedRowsInOrder().contains(row))
        SelectRows({row});
    // Files may have come or gone since the selection last changed, so their existence is looked
    // up again.
    UpdateButtons();
    QMenu menu(this);
    QAction* open = menu.addAction(Tr("FilesTable", "Open"), this, &FilesTable::ContextualOpen);
    QAction* reveal = menu.addAction(Tr("FilesTable", "Show in File Manager"), this, &FilesTable::ContextualReveal);
    open->setEnabled(mSomeSelectedFileExists);
    reveal->setEnabled(mSomeSelectedFileExists);
    menu.exec(event->globalPos());
}

void FilesTable::dragEnterEvent(QDragEnterEvent* event)
{
    if (mLocalFilesystem && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

// Qt asks again on each move, so the answer has to be the same as on entry.
void FilesTable::dragMoveEvent(QDragMoveEvent* event)
{
    if (mLocalFilesystem && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void FilesTable::dropEvent(QDropEvent* event)
{
    if (!mLocalFilesystem || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    AcceptDrop(paths);
    event->acceptProposedAction();
}

void FilesTable::AcceptDrop(const QStringList& paths)
{
    if (!mLocalFilesystem)
        return;
    std::vector<FilesTableItemPtr> added;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        // A link whose target is missing does not "exist", yet it can be listed as a link.
        if (!info.exists() && !info.isSymLink())
            continue;
        bool accepted;
        // Links are tested first because isDir() follows them, and a link to a folder would pass
        // as a folder. Disk images come before plain files, so "a.iso" needs mAcceptDiskImages
        // even in a table that takes files.
        if (info.isSymLink())
            accepted = mAcceptAliases;
        else if (info.isDir())
            accepted = IsPackage(path) ? mAcceptPackages : mAcceptFolders;
        else if (IsDiskImage(path))
            accepted = mAcceptDiskImages;
        else
            accepted = mAcceptFiles;
        if (!accepted)
            continue;
        FilesTableItemPtr item = ItemWithPath(path);
        mItems.push_back(item);
        added.push_back(item);
    }
    if (added.empty())
        return;
    MarkChanged();
    RemoveDuplicates(nullptr);
    Reload();
    // Found by item and not by number, as RemoveDuplicates may have dropped some of the new rows.
    // With A and B listed, dropping B and C leaves A, B, C and selects only C.
    QList<int> rows;
    for (int row = 0; row < static_cast<int>(mItems.size()); ++row)
        if (std::find(added.begin(), added.end(), mItems[row]) != added.end())
            rows << row;
    SelectRows(rows);
    setFocus();
    emit FilesChanged();
}

CheckTable::CheckTable(QWidget* parent) : QTableWidget(parent)
{
    setColumnCount(1);
    horizontalHeader()->setVisible(false);
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->setVisible(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setShowGrid(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(this, &QTableWidget::itemChanged, this, &CheckTable::CellChanged);
}

void CheckTable::SetItems(std::vector<CheckItemPtr> items)
{
    mItems = std::move(items);
    Reload();
}

void CheckTable::Reload()
{
    mReloading = true;
    setRowCount(static_cast<int>(mItems.size()));
    for (int row = 0; row < rowCount(); ++row) {
        auto* cell = new QTableWidgetItem(mItems[row]->mTitle);
        cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        cell->setCheckState(mItems[row]->mChecked ? Qt::Checked : Qt::Unchecked);
        cell->setToolTip(mItems[row]->mTooltip);
        setItem(row, 0, cell);
    }
    mReloading = false;
}

// Changes the cell rather than the item, so CellChanged and mAllowValue have their say as with a
// real click. A row without a cell is ignored.
void CheckTable::ClickRow(int row)
{
    if (QTableWidgetItem* cell = item(row, 0))
        cell->setCheckState(cell->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void CheckTable::CellChanged(QTableWidgetItem* cell)
{
    if (mReloading || !cell || cell->row() >= static_cast<int>(mItems.size()))
        return;
    CheckItem& checkItem = *mItems[cell->row()];
    const bool value = cell->checkState() == Qt::Checked;
    if (value == checkItem.mChecked)
        return;
    // The item still holds its old value while mAllowValue is asked, and takes the new one only on
    // consent. Without a function set, every change is allowed.
    if (mAllowValue && !mAllowValue(value, checkItem)) {
        // Refused: the box shows the item's state again.
        QTimer::singleShot(0, this, &CheckTable::Reload);
        return;
    }
    checkItem.mChecked = value;
}

void CheckTable::keyPressEvent(QKeyEvent* event)
{
    QList<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        rows << index.row();
    std::sort(rows.begin(), rows.end());
    if (event->key() == Qt::Key_Space && !rows.isEmpty()) {
        // The selected rows all take the opposite of the first one's state. The items are written
        // directly, so mAllowValue is not asked here.
        const bool value = !mItems[rows.first()]->mChecked;
        for (int row : rows)
            mItems[row]->mChecked = value;
        Reload();
        for (int row : rows)
            selectionModel()->select(model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        return;
    }
    QTableWidget::keyPressEvent(event);
}
