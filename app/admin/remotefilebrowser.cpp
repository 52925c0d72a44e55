/*
 * Shows a server's folders as side-by-side lists and returns the one path picked. mColumns is the
 * model, each entry holding a folder's items and the selected row, and mViews holds the matching
 * list widgets. A click goes through SelectRow to BrowserSelectionChanged, which has UpdateColumns
 * cut or list columns until they follow the selection, ShowColumns redraw the widgets, and then
 * sets the OK button. SelectPath drives the same steps from a path instead of clicks.
 * RemoteFilesTable opens this browser when it has a server and otherwise uses the plain files
 * table.
 */
#include "app/admin/remotefilebrowser.h"

#include <QApplication>
#include <QCollator>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileIconProvider>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app/searchwindow/windowlayout.h"
#include "app/shell/modalscope.h"
#include "app/shell/searchcentercontroller.h"

namespace {

QString Tr(const char* table, const char* text)
{
    return QCoreApplication::translate(table, text);
}

// The setting can only shorten the wait. With a default of 60, a stored 5 gives 5, while 0, -1 or
// 90 give 60. The range is checked on the wide integer before the cast, so a huge value cannot
// wrap into a valid one.
int32_t WaitSetting(const char* key, int32_t defaultSeconds)
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    if (!app || !app->Defaults().HasUserValue(key))
        return defaultSeconds;
    const long long seconds = app->Defaults().GetInteger(key);
    return seconds > 0 && seconds <= defaultSeconds ? static_cast<int32_t>(seconds) : defaultSeconds;
}

constexpr int kColumnWidth = 180;

}  // namespace

int32_t FolderListingWaitSeconds()
{
    return WaitSetting("FolderListingWaitSeconds", kFolderListingWaitSeconds);
}

int32_t ServerCheckWaitSeconds()
{
    return WaitSetting("ServerCheckWaitSeconds", kServerCheckWaitSeconds);
}

QString RemoteFileBrowser::Choose(bool canChooseFile, bool canChooseFolder, bool canChooseAlias,
                                  bool canChooseDiskImage, bool allowNewFolder, bool showInvisible,
                                  WBServerRef server, const QString& selecting, QWidget* parent)
{
    RemoteFileBrowser browser(canChooseFile, canChooseFolder, canChooseAlias, canChooseDiskImage, allowNewFolder,
                              showInvisible, server, parent);
    // Lists the volumes first: SelectPath searches the columns that exist and would find nothing
    // in an empty browser.
    browser.BrowserSelectionChanged();
    AutoSaveFrame(&browser, "RemoteBrowser");
    browser.SelectPath(selecting);
    ModalScope modal;
    if (browser.exec() != QDialog::Accepted)
        return QString();
    // The item lives inside the browser, which is destroyed on return, so its path is handed back
    // as a string of its own.
    const Item* item = browser.FindSelectedItem();
    return item ? item->path : QString();
}

RemoteFileBrowser::RemoteFileBrowser(bool canChooseFile, bool canChooseFolder, bool canChooseAlias,
                                     bool canChooseDiskImage, bool allowNewFolder, bool showInvisible,
                                     WBServerRef server, QWidget* parent)
    : QDialog(parent),
      mServer(server),
      mCanChooseFile(canChooseFile),
      mCanChooseFolder(canChooseFolder),
      mCanChooseAlias(canChooseAlias),
      mCanChooseDiskImage(canChooseDiskImage),
      mShowInvisible(showInvisible)
{
    setObjectName("RemoteFileBrowser");
    setWindowTitle(Tr("RemoteFileBrowser", "Choose a Folder on the Server"));
    auto* strip = new QWidget;
    mBrowser = new QHBoxLayout(strip);
    mBrowser->setContentsMargins(0, 0, 0, 0);
    mBrowser->setSpacing(1);
    // The stretch stays behind the columns, which ShowColumns inserts at their own index, and so
    // keeps them packed to the left.
    mBrowser->addStretch();
    auto* scroll = new QScrollArea;
    scroll->setObjectName("mBrowser");
    scroll->setWidget(strip);
    scroll->setWidgetResizable(true);
    scroll->setMinimumSize(3 * kColumnWidth + 8, 260);
    mScroll = scroll;

    mSpinningIndicator = new QProgressBar;
    mSpinningIndicator->setObjectName("mSpinningIndicator");
    // An empty range makes the bar a busy indicator without a percentage.
    mSpinningIndicator->setRange(0, 0);
    mSpinningIndicator->setMaximumWidth(60);
    mSpinningIndicator->setVisible(false);
    mNewFolderButton = new QPushButton(Tr("RemoteFileBrowser", "New Folder"));
    mNewFolderButton->setObjectName("mNewFolderButton");
    mNewFolderButton->setVisible(allowNewFolder);
    connect(mNewFolderButton, &QPushButton::clicked, this, &RemoteFileBrowser::NewFolder);
    auto* cancel = new QPushButton(Tr("Default", "Cancel"));
    cancel->setObjectName("cancel");
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    mOKButton = new QPushButton(Tr("Default", "OK"));
    mOKButton->setObjectName("ok");
    mOKButton->setDefault(true);
    connect(mOKButton, &QPushButton::clicked, this, &RemoteFileBrowser::Ok);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(mNewFolderButton);
    buttons->addWidget(mSpinningIndicator);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(mOKButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(scroll);
    layout->addLayout(buttons);
}

QListWidget* RemoteFileBrowser::ColumnView(int column) const
{
    return column >= 0 && column < static_cast<int>(mViews.size()) ? mViews[column] : nullptr;
}

// The pointer goes into mColumns and is good only until the columns change. Row -1, meaning no
// selection, gives null, so callers can pass a column's selected value unchecked.
const RemoteFileBrowser::Item* RemoteFileBrowser::FindItemAtColumn(int column, int row) const
{
    if (column < 0 || column >= static_cast<int>(mColumns.size()))
        return nullptr;
    const Column& list = mColumns[column];
    return row >= 0 && row < static_cast<int>(list.items.size()) ? &list.items[row] : nullptr;
}

const RemoteFileBrowser::Item* RemoteFileBrowser::FindSelectedItem() const
{
    // The deepest column with a selection.
    for (int column = static_cast<int>(mColumns.size()) - 1; column >= 0; --column)
        if (mColumns[column].selected >= 0)
            return FindItemAtColumn(column, mColumns[column].selected);
    return nullptr;
}

// Folders are enabled even when they may not be chosen, since the user has to go through them.
// Whether the choice is allowed is decided at the OK button.
bool RemoteFileBrowser::RowEnabled(const Item& item) const
{
    return item.isFolder || (item.isFile && mCanChooseFile) || (item.isAlias && mCanChooseAlias) ||
           (item.isDiskImage && mCanChooseDiskImage);
}

// Appends the new column at the end, so the caller must first have cut mColumns to the level being
// listed. A count of zero or less still adds an empty column, which keeps UpdateColumns from
// asking the server again for the same folder.
void RemoteFileBrowser::ListColumn(const QString& path)
{
    mSpinningIndicator->setVisible(true);
    Column column;
    column.path = path;
    if (mServer) {
        const std::string text = path.toStdString();
        const int32_t count = WBServerGetFolderContents(mServer, text.c_str(), FolderListingWaitSeconds());
        for (int32_t i = 0; i < count; ++i) {
            const char* itemPath = nullptr;
            const char* name = nullptr;
            Item item;
            WBServerGetFolderContentsItem(mServer, i, &itemPath, &item.isFolder, &item.isFile, &item.isAlias,
                                          &item.isDiskImage, &item.isVisible, &name);
            // An entry marked only as a disk image is left out; it also needs the folder, file or
            // alias flag.
            if (!(item.isFolder || item.isFile || item.isAlias) || !(item.isVisible || mShowInvisible))
                continue;
            item.path = QString::fromUtf8(itemPath ? itemPath : "");
            item.displayName = QString::fromUtf8(name ? name : "");
            column.items.push_back(item);
        }
    }
    // A folder's entries by name, as a file manager shows them; the
    // volumes keep the server's order ("/", the home, then by name).
    if (!path.isEmpty()) {
        QCollator byName;
        // Numbers inside names compare by value, so "file2" comes before "file10". Names that
        // compare equal keep the server's order because the sort is stable.
        byName.setNumericMode(true);
        byName.setCaseSensitivity(Qt::CaseInsensitive);
        std::stable_sort(column.items.begin(), column.items.end(), [&byName](const Item& a, const Item& b) {
            return byName.compare(a.displayName.isEmpty() ? a.path : a.displayName,
                                  b.displayName.isEmpty() ? b.path : b.displayName) < 0;
        });
    }
    mColumns.push_back(column);
    mSpinningIndicator->setVisible(false);
}

void RemoteFileBrowser::UpdateColumns()
{
    if (mUpdating)
        return;
    // Filling the widgets can signal row changes; while this flag is set they are not taken for
    // clicks and cannot start another update.
    mUpdating = true;
    const size_t before = mColumns.size();
    bool changed = false;
    // Each column must list the folder selected in the column to its left, and the first has an
    // empty path. With "/" selected in column 0 and "/home" in column 1, column 2 lists "/home";
    // nothing is selected there yet, so the loop ends with three columns. Columns that already fit
    // are not asked for again.
    for (size_t i = 0;; ++i) {
        QString path;
        if (i > 0) {
            const Column& previous = mColumns[i - 1];
            const Item* selected = FindItemAtColumn(static_cast<int>(i - 1), previous.selected);
            if (!selected || !selected->isFolder)
                break;
            path = selected->path;
        }
        if (i < mColumns.size() && mColumns[i].path == path)
            continue;
        // Drops this column and those to its right before ListColumn appends. The path was copied
        // above because the resize can destroy the item it came from.
        mColumns.resize(i);
        ListColumn(path);
        changed = true;
    }
    // Columns after the last listable one go.
    size_t keep = 1;
    // Keeps a column only while its left neighbour still selects that folder. If column 1 now
    // selects a file, a column 2 left from "/home" fails the test and keep stops at 2.
    while (keep < mColumns.size()) {
        const Column& previous = mColumns[keep - 1];
        const Item* selected = FindItemAtColumn(static_cast<int>(keep - 1), previous.selected);
        if (!selected || !selected->isFolder || selected->path != mColumns[keep].path)
            break;
        ++keep;
    }
    if (keep < mColumns.size()) {
        mColumns.resize(keep);
        changed = true;
    }
    // SelectRow may have cut mColumns before this call, leaving nothing to list or drop here.
    // Picking a file in the second of three columns gives two columns but three views, and that
    // difference alone triggers the redraw.
    if (changed || before != mColumns.size() || mViews.size() != mColumns.size())
        ShowColumns();
    mUpdating = false;
}

void RemoteFileBrowser::ShowColumns()
{
    QFileIconProvider icons;
    for (size_t i = 0; i < mColumns.size(); ++i) {
        if (i == mViews.size()) {
            auto* view = new QListWidget;
            view->setObjectName(QString("column%1").arg(i));
            view->setFixedWidth(kColumnWidth);
            mBrowser->insertWidget(static_cast<int>(i), view);
            // Views are added and removed only at the right end, so the index captured by the
            // handler stays correct for the life of the view.
            const int column = static_cast<int>(i);
            connect(view, &QListWidget::currentRowChanged, this, [this, column](int row) {
                if (!mUpdating)
                    SelectRow(column, row);
            });
            connect(view, &QListWidget::itemDoubleClicked, this, &RemoteFileBrowser::Ok);
            mViews.push_back(view);
        }
        QListWidget* view = mViews[i];
        // Clearing the list and setting the current row would otherwise be reported as row
        // changes.
        const QSignalBlocker block(view);
        // Rows are rebuilt only when the folder or the number of entries differs; otherwise just
        // the current row is set.
        if (view->property("listedPath").toString() != mColumns[i].path || view->count() == 0 ||
            view->count() != static_cast<int>(mColumns[i].items.size())) {
            view->clear();
            // Disabled entries get a row too, so that row numbers equal positions in items.
            // FindItemAtColumn depends on this, and skipping a row would select the wrong entry.
            for (const Item& item : mColumns[i].items) {
                const QString name = item.displayName.isEmpty() ? item.path : item.displayName;
                auto* row = new QListWidgetItem(icons.icon(item.isFolder ? QFileIconProvider::Folder
                                                                         : QFileIconProvider::File),
                                                name + (item.isFolder ? QString("  ›") : QString()));
                row->setToolTip(item.path);
                if (!RowEnabled(item))
                    row->setFlags(row->flags() & ~Qt::ItemIsEnabled);
                view->addItem(row);
            }
            view->setProperty("listedPath", mColumns[i].path);
        }
        view->setCurrentRow(mColumns[i].selected);
    }
    while (mViews.size() > mColumns.size()) {
        delete mViews.back();
        mViews.pop_back();
    }
    // The deepest column in sight.
    if (!mViews.empty()) {
        // The strip must have its new width before the scroll area can bring the last column into
        // sight.
        mScroll->widget()->adjustSize();
        mScroll->ensureWidgetVisible(mViews.back());
    }
}

// Row -1 clears the column's selection. FindSelectedItem then falls back to the folder chosen in
// the column to the left, so that folder is what OK returns.
void RemoteFileBrowser::SelectRow(int column, int row)
{
    if (column < 0 || column >= static_cast<int>(mColumns.size()))
        return;
    mColumns[column].selected = row;
    // Selections to the right belong to another folder now.
    mColumns.resize(column + 1);
    BrowserSelectionChanged();
}

void RemoteFileBrowser::BrowserSelectionChanged()
{
    // Comes before the selection is read, since it may drop columns and with them the items a
    // pointer would refer to.
    UpdateColumns();
    const Item* item = FindSelectedItem();
    // With files allowed, anything that is not a folder qualifies. An entry that is both folder
    // and alias qualifies through either permission.
    const bool enabled = item && (((mCanChooseFolder && item->isFolder) || (mCanChooseFile && !item->isFolder)) ||
                                  (item->isAlias && mCanChooseAlias) || (item->isDiskImage && mCanChooseDiskImage));
    mOKButton->setEnabled(enabled);
}

void RemoteFileBrowser::Ok()
{
    // A double click on a row also lands here, so the button's state has to be checked again.
    if (mOKButton->isEnabled())
        accept();
}

void RemoteFileBrowser::SelectPath(const QString& path)
{
    // A null path means no preselection and leaves the columns alone. An empty path is let through
    // but matches no row.
    if (path.isNull())
        return;
    const QChar separator = path.isEmpty() || path.startsWith('/') ? QChar('/') : QChar('\\');
    // The size is read again on each pass because UpdateColumns adds a column after a match; this
    // is how the walk goes deeper. For "/home/me/docs" with the volumes "/" and "/home/me", row 1
    // matches first, its folder is listed, and the next pass finds "docs" in it.
    for (size_t i = 0; i < mColumns.size(); ++i) {
        const std::vector<Item>& items = mColumns[i].items;
        // Searched from the bottom because "/" stands first among the volumes and is a prefix of
        // every absolute path; a longer match below it should win.
        for (int row = static_cast<int>(items.size()) - 1; row >= 0; --row) {
            const QString& candidate = items[row].path;
            if (candidate.isEmpty() || !path.startsWith(candidate))
                continue;
            // The prefix must end at a path boundary. For "/database" the candidate "/data" is
            // refused, as the next character is "b", while "/" passes because it ends with the
            // separator itself.
            if (candidate.size() == path.size() || candidate.endsWith(separator) || path.at(candidate.size()) == separator) {
                mColumns[i].selected = row;
                mColumns.resize(i + 1);
                UpdateColumns();
                // The row loop must end here: UpdateColumns may have moved the columns, and items
                // and candidate refer into them.
                break;
            }
        }
    }
    BrowserSelectionChanged();
}

void RemoteFileBrowser::NewFolder()
{
    QDialog window(this);
    window.setObjectName("mNewFolderWindow");
    window.setWindowTitle(Tr("RemoteFileBrowser", "New Folder"));
    auto* name = new QLineEdit(&window);
    name->setObjectName("mNewFolderName");
    auto* form = new QFormLayout(&window);
    form->addRow(Tr("RemoteFileBrowser", "Name:"), name);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &window);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("newFolderOK");
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("newFolderCancel");
    connect(buttons, &QDialogButtonBox::accepted, &window, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &window, &QDialog::reject);
    form->addRow(buttons);
    AutoSaveFrame(&window, "NewRemoteFolder");
    ModalScope modal;
    // The name field belongs to the dialog on the stack, so its text is read before this method
    // returns.
    if (window.exec() == QDialog::Accepted)
        CreateFolder(name->text());
}

void RemoteFileBrowser::CreateFolder(const QString& name)
{
    const Item* selected = FindSelectedItem();
    if (!selected || name.isEmpty() || !mServer)
        return;
    // Copied now because selected points into mColumns, which is cut further down.
    const std::string folder = selected->path.toStdString();
    const std::string leaf = name.toStdString();
    const char* joined = nullptr;
    WBConcatPathAndFilename(SearchCenterController::SearchCenterRef(), folder.c_str(), leaf.c_str(), &joined);
    const QString path = QString::fromUtf8(joined ? joined : "");
    WBServerCreateFolders(mServer, path.toStdString().c_str(), ServerCheckWaitSeconds());
    // The last column is listed again.
    if (!mColumns.empty()) {
        mColumns.pop_back();
        // Without a selection, UpdateColumns does not list the folder at once. SelectPath walks
        // down from the volumes and lists it anew, now with the new entry. If the server does not
        // list that entry, the selection stops at the parent folder.
        if (!mColumns.empty())
            mColumns.back().selected = -1;
        if (!mViews.empty())
            mViews.back()->setProperty("listedPath", QVariant());
    }
    UpdateColumns();
    SelectPath(path);
}

void RemoteFilesTable::SetRemoteServer(WBServerRef server)
{
    // Only the handle is kept; the table does not release it, so the server must outlive its use
    // here.
    mRemoteServer = server;
    SetLocalFilesystem(server == nullptr);
}

bool RemoteFilesTable::ChooseFiles(bool multiple, ChooseResult result)
{
    if (!mRemoteServer)
        return FilesTable::ChooseFiles(multiple, std::move(result));
    // Holding Alt while the browser is opened shows invisible entries too. The key is read once,
    // before the dialog runs.
    const bool option = QApplication::keyboardModifiers() & Qt::AltModifier;
    const QString path = RemoteFileBrowser::Choose(AcceptFiles(), AcceptFolders(), AcceptAliases(),
                                                   AcceptDiskImages(), false, option, mRemoteServer, QString(), this);
    // The browser yields one path even when multiple is asked for. Cancelling still calls result,
    // with an empty list.
    result(path.isNull() ? QStringList() : QStringList{path});
    return true;
}
