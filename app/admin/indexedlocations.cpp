/*
 * Edits the settings of one index: its predefined locations and custom folders, the file types and
 * ignored folders of a custom folder, and the files left out. LoadCollection asks for the settings
 * and ListenCollection turns the answer into table rows and unlocks the widgets. The custom rows
 * share one set of detail controls, so TableViewSelectionDidChange first stores them into the row
 * shown before and then fills them from the new one. A copy of the rows as read lets Edited detect
 * changes and WriteEditsInto merge them into freshly read settings; EditsSent then makes the
 * current rows the new baseline.
 */
#include "app/admin/indexedlocations.h"

#include <algorithm>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QUrl>
#include <QVBoxLayout>

#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"

// Report calls this with the path of the finished file. It can be replaced, and an empty function
// leaves the file unopened.
std::function<void(const QString&)> BlacklistTable::sOpenReport = [](const QString& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
};

using seeker::IndexedLocation;

namespace {

QString Tr(const char* table, const char* text)
{
    return QCoreApplication::translate(table, text);
}

// Types with a row, in row order (folders have none).
constexpr int32_t kTypeRows[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 15};

// Indexed by type number, not by row: 14 is "Folders", which kTypeRows leaves out, and kTypeRows
// lists 16 before 15, so "Other Documents" stands above "Other Files".
const char* const kTypeNames[] = {"PDF Documents", "Web Pages",     "Word Processing", "Spreadsheets",
                                  "Presentations", "Plain Text",    "Source Code",     "Mail Messages",
                                  "Chats",         "Contacts",      "Calendar Events", "Images",
                                  "Movies",        "Music",         "Folders",         "Other Files",
                                  "Other Documents"};

// Only the current user's own tilde is expanded: "~/a.png" becomes the home path plus "/a.png"
// because mid(1) keeps the slash, while "~bob/a.png" comes back unchanged.
QString ExpandTilde(const QString& path)
{
    if (path == "~")
        return QDir::homePath();
    if (path.startsWith("~/"))
        return QDir::homePath() + path.mid(1);
    return path;
}

QPushButton* SmallButton(const QString& text, const char* name)
{
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setFixedWidth(28);
    return button;
}

}  // namespace

// The empty definition ID is what marks a row as a custom folder in the controller's checks. Such
// a row starts ticked.
std::shared_ptr<IndexedLocation> IndexedLocation::WithPath(const QString& path)
{
    return WithDefID(QString(), QString(), path, QString(), QString(), true);
}

std::shared_ptr<IndexedLocation> IndexedLocation::WithDefID(const QString& defID, const QString& comments,
                                                            const QString& path, const QString& label,
                                                            const QString& icon, bool selected)
{
    auto location = std::make_shared<IndexedLocation>();
    location->mWBDefID = defID;
    location->mComments = comments;
    location->mPath = path;
    location->mLabel = label;
    location->mIconPath = icon;
    location->mSelected = selected;
    return location;
}

// The bars keep the fields apart, so label "a" with path "bc" differs from label "ab" with path
// "c".
QString IndexedLocation::Signature() const
{
    const QChar bar(0x2016);
    return mLabel + bar + mPath + bar + mWBDefID;
}

TypeItem::TypeItem(bool checked, int32_t type) : CheckItem(TypeName(type), QString(), checked), mType(type) {}

// translate hands back its source text when it finds no translation, so an unchanged key means
// there is none. The English name is used then, and a number outside 0 to 16 yields the key
// itself: type 20 shows as "!WBCategoryKind!Type!0!20!".
QString TypeItem::TypeName(int32_t type)
{
    const QString key = QString("!WBCategoryKind!Type!0!%1!").arg(type);
    const QString translated = QCoreApplication::translate("Categories", key.toUtf8().constData());
    if (translated != key)
        return translated;
    return type >= 0 && type < static_cast<int32_t>(std::size(kTypeNames)) ? QString(kTypeNames[type]) : key;
}

// The report button is optional, so the null test lets the table work before SetReportButton is
// called.
void BlacklistTable::UpdateButtons()
{
    RemoteFilesTable::UpdateButtons();
    if (mReportButton)
        mReportButton->setEnabled(SomeSelectedFileExists());
}

// Writes the paths of the selected rows, one per line in UTF-8, and returns the file's name, or an
// empty string when the file cannot be created.
QString BlacklistTable::Report()
{
    // A private file with a unique name in the user's runtime folder, not
    // a fixed name in the shared /tmp.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QTemporaryFile file(folder + "/Wimbrel_report-XXXXXX.txt");
    // The file must outlive this object, since the program that opens it may read it after this
    // function has returned.
    file.setAutoRemove(false);
    if (!file.open())
        return QString();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (int row : SelectedRowsInOrder())
        file.write(GetItems()[row]->mPath.toUtf8() + "\n");
    file.close();
    if (sOpenReport)
        sOpenReport(file.fileName());
    return file.fileName();
}

IndexedLocationController::IndexedLocationController(QWidget* parent) : QWidget(parent)
{
    setObjectName("IndexedLocations");
    mLocationsTable = new RemoteFilesTable;
    mLocationsTable->setObjectName("mLocationsTable");
    mLocationsTable->SetAcceptAliases(true);
    mLocationsTable->SetAcceptDiskImages(true);
    mLocationsTable->SetShowCheckboxes(true);
    mLocationsTable->SetUsePreviewForIcons(true);
    // Rows the user adds must be IndexedLocation objects too, because several methods below cast
    // the table's items to that type without a check.
    mLocationsTable->SetItemFactory([](const QString& path) { return IndexedLocation::WithPath(path); });
    auto* addLocation = SmallButton("+", "mAddLocationBtn");
    auto* removeLocation = SmallButton(QString(QChar(0x2212)), "mRemoveLocationBtn");
    mLocationsTable->SetRemoveButton(removeLocation);
    connect(addLocation, &QPushButton::clicked, mLocationsTable, &FilesTable::AddFiles);
    connect(removeLocation, &QPushButton::clicked, mLocationsTable, &FilesTable::RemoveSelection);
    auto* blacklist = new QPushButton(Tr("CollectionSettings", "Ignored Files…"));
    blacklist->setObjectName("mBlackListBtn");
    connect(blacklist, &QPushButton::clicked, this, &IndexedLocationController::BlackListOpen);

    mTabView = new QStackedWidget;
    mTabView->setObjectName("mTabView");
    // The pages' object names serve as keys: TableViewSelectionDidChange finds a page by its name
    // and CurrentTab returns it, so a renamed page needs its lookup changed too.
    auto* empty = new QWidget;
    empty->setObjectName("empty");
    mTabView->addWidget(empty);

    auto* icon = new QWidget;
    icon->setObjectName("icon");
    mIconView = new QLabel;
    mIconView->setObjectName("mIconView");
    mCommentsField = new QLabel;
    mCommentsField->setObjectName("mCommentsField");
    mCommentsField->setWordWrap(true);
    auto* iconLayout = new QHBoxLayout(icon);
    iconLayout->addWidget(mIconView, 0, Qt::AlignTop);
    iconLayout->addWidget(mCommentsField, 1);
    mTabView->addWidget(icon);

    auto* folder = new QWidget;
    folder->setObjectName("folder");
    mPathCtrl = new GenericPathControl;
    mPathCtrl->setObjectName("mPathCtrl");
    auto* choose = new QPushButton(Tr("CollectionSettings", "Choose…"));
    choose->setObjectName("setPath");
    connect(choose, &QPushButton::clicked, this, &IndexedLocationController::SetPath);
    mIgnoredFoldersTable = new RemoteFilesTable;
    mIgnoredFoldersTable->setObjectName("mIgnoredFoldersTable");
    auto* addIgnored = SmallButton("+", "mAddIgnoredBtn");
    auto* removeIgnored = SmallButton(QString(QChar(0x2212)), "mRemoveIgnoredBtn");
    mIgnoredFoldersTable->SetRemoveButton(removeIgnored);
    connect(addIgnored, &QPushButton::clicked, mIgnoredFoldersTable, &FilesTable::AddFiles);
    connect(removeIgnored, &QPushButton::clicked, mIgnoredFoldersTable, &FilesTable::RemoveSelection);
    mTypesTable = new CheckTable;
    mTypesTable->setObjectName("mTypesTable");
    mIndexHiddenButton = new QCheckBox(Tr("CollectionSettings", "Index invisible files"));
    mIndexHiddenButton->setObjectName("mIndexHiddenButton");
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(mPathCtrl, 1);
    pathRow->addWidget(choose);
    auto* ignoredButtons = new QHBoxLayout;
    ignoredButtons->addWidget(addIgnored);
    ignoredButtons->addWidget(removeIgnored);
    ignoredButtons->addStretch();
    auto* ignoredColumn = new QVBoxLayout;
    ignoredColumn->addWidget(new QLabel(Tr("CollectionSettings", "Ignored folders:")));
    ignoredColumn->addWidget(mIgnoredFoldersTable);
    ignoredColumn->addLayout(ignoredButtons);
    auto* typesColumn = new QVBoxLayout;
    typesColumn->addWidget(new QLabel(Tr("CollectionSettings", "File types:")));
    typesColumn->addWidget(mTypesTable);
    typesColumn->addWidget(mIndexHiddenButton);
    auto* columns = new QHBoxLayout;
    columns->addLayout(ignoredColumn);
    columns->addLayout(typesColumn);
    auto* folderLayout = new QVBoxLayout(folder);
    folderLayout->addLayout(pathRow);
    folderLayout->addLayout(columns);
    mTabView->addWidget(folder);

    // The blacklist sheet.
    mBlackListSheet = new QDialog(this);
    mBlackListSheet->setObjectName("mBlackListSheet");
    mBlackListSheet->setWindowTitle(Tr("CollectionSettings", "Ignored Files"));
    mBlackListSheet->setWindowModality(Qt::WindowModal);
    mBlackListTable = new BlacklistTable;
    mBlackListTable->setObjectName("mBlackListTable");
    mBlackListTable->SetAcceptFiles(true);
    mBlackListTable->SetAcceptPackages(true);
    mBlackListTable->SetAcceptFolders(false);
    auto* addBlack = SmallButton("+", "mAddBlackBtn");
    auto* removeBlack = SmallButton(QString(QChar(0x2212)), "mRemoveBlackBtn");
    mBlackListTable->SetRemoveButton(removeBlack);
    connect(addBlack, &QPushButton::clicked, mBlackListTable, &FilesTable::AddFiles);
    connect(removeBlack, &QPushButton::clicked, mBlackListTable, &FilesTable::RemoveSelection);
    // Disabling mTabView also disables the controls on its pages, so the ignored folders and file
    // types need no entry of their own here.
    mEditors = {addLocation, removeLocation, mLocationsTable, mTabView, addBlack, removeBlack, mBlackListTable};
    auto* report = new QPushButton(Tr("CollectionSettings", "Report…"));
    report->setObjectName("mReportButton");
    mBlackListTable->SetReportButton(report);
    connect(report, &QPushButton::clicked, mBlackListTable, [this] { mBlackListTable->Report(); });
    auto* ok = new QPushButton(Tr("Default", "OK"));
    ok->setObjectName("blackListOK");
    connect(ok, &QPushButton::clicked, this, &IndexedLocationController::BlackListOK);
    auto* sheetButtons = new QHBoxLayout;
    sheetButtons->addWidget(addBlack);
    sheetButtons->addWidget(removeBlack);
    sheetButtons->addWidget(report);
    sheetButtons->addStretch();
    sheetButtons->addWidget(ok);
    auto* sheetLayout = new QVBoxLayout(mBlackListSheet);
    sheetLayout->addWidget(new QLabel(Tr("CollectionSettings", "Files never indexed:")));
    sheetLayout->addWidget(mBlackListTable);
    sheetLayout->addLayout(sheetButtons);

    auto* tableButtons = new QHBoxLayout;
    tableButtons->addWidget(addLocation);
    tableButtons->addWidget(removeLocation);
    tableButtons->addStretch();
    tableButtons->addWidget(blacklist);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mLocationsTable, 1);
    layout->addLayout(tableButtons);
    layout->addWidget(mTabView, 1);

    // One set of type items serves all custom folders; the ticks are loaded from the selected
    // row's mask and saved back to it.
    for (int32_t type : kTypeRows)
        mTypeItems.push_back(std::make_shared<TypeItem>(true, type));
    mTypesTable->SetItems(std::vector<CheckItemPtr>(mTypeItems.begin(), mTypeItems.end()));
    connect(mLocationsTable, &QTableWidget::itemSelectionChanged, this,
            &IndexedLocationController::TableViewSelectionDidChange);
    // A path typed into the shown row shows in its path field.
    connect(mLocationsTable, &QTableWidget::itemChanged, this, [this] {
        // The new path goes into the field only for a custom folder, and only while the field
        // still holds what was last shown. If Choose… has changed the field, the field wins later,
        // in TableViewSelectionDidChange.
        const std::shared_ptr<IndexedLocation> current = RowAt(mCurrentLocationIdx);
        const QString field = mSourceIsLocal ? mPathCtrl->URL().toLocalFile() : mPathCtrl->GenericPath();
        if (current && current->mWBDefID.isEmpty() && field == mShownPath && current->mPath != mShownPath) {
            ShowPath(current->mPath);
            // Without this the field would differ from mShownPath and be taken for a path picked
            // with Choose….
            mShownPath = mSourceIsLocal ? mPathCtrl->URL().toLocalFile() : mPathCtrl->GenericPath();
        }
    });
    TableViewSelectionDidChange();
}

// The dispatcher was given a pointer to this widget, which must be withdrawn before the widget
// goes. The shared application object can be null by then, hence the test.
IndexedLocationController::~IndexedLocationController()
{
    if (SearchCenterController* app = SearchCenterController::SharedInstance())
        app->Dispatcher().RemoveCollectionListener(this);
}

QString IndexedLocationController::CurrentTab() const
{
    return mTabView->currentWidget()->objectName();
}

// An index of -1, meaning that no row is shown, or one past the end gives null, so callers can
// pass mCurrentLocationIdx unchecked.
std::shared_ptr<IndexedLocation> IndexedLocationController::RowAt(int row) const
{
    const auto& items = mLocationsTable->GetItems();
    if (row < 0 || row >= static_cast<int>(items.size()))
        return nullptr;
    return std::dynamic_pointer_cast<IndexedLocation>(items[row]);
}

std::shared_ptr<IndexedLocation> IndexedLocationController::Separator(const QString& title) const
{
    auto separator = IndexedLocation::WithDefID(kSeparatorDefID, QString(), QString(), title, QString(), false);
    separator->mIsSeparator = true;
    separator->mRemovable = false;
    return separator;
}

void IndexedLocationController::SetEditable(bool editable)
{
    for (QWidget* editor : mEditors)
        editor->setEnabled(editable);
}

// Starts the load and returns before the settings are there; ListenCollection completes it.
// Without infos the source is treated as local. With a null collection or no application object,
// the editors stay disabled and nothing is requested.
void IndexedLocationController::LoadCollection(WBCollectionRef collection, const WBSourceInfos* infos)
{
    mAllowApplyChanges = false;
    mSourceIsLocal = infos ? infos->local : true;
    mSourceServer = infos ? infos->parentServer : nullptr;
    WBServerRef browse = mSourceIsLocal ? nullptr : mSourceServer;
    mLocationsTable->SetRemoteServer(browse);
    mIgnoredFoldersTable->SetRemoteServer(browse);
    mBlackListTable->SetRemoteServer(browse);
    // Forgets the row shown, so that detail controls still filled from the former index are not
    // stored into a row of the new one.
    mCurrentLocationIdx = -1;
    // Nothing takes input until the settings are in: the rows shown are
    // replaced then, and an edit made before would be lost.
    SetEditable(false);
    mCollection = collection;
    SearchCenterController* app = SearchCenterController::SharedInstance();
    if (!collection || !app)
        return;
    // The tag ties the answer to this request: if settings are requested again meanwhile, the late
    // answer no longer matches and is dropped.
    mSettingsTag = WBGetCollectionSettings(collection);
    app->Dispatcher().SetCollectionListener(this, collection, mSettingsTag);
}

// Reports the loss only for the request still awaited. Clearing the tag means that a repeated
// notice for the same request is ignored.
void IndexedLocationController::CollectionCommandLost(WBCollectionRef collection, int32_t tag)
{
    if (collection != mCollection || tag != mSettingsTag)
        return;
    mSettingsTag = 0;
    emit settingsLost();
}

// A failed or outdated answer leaves the pane as it is.
void IndexedLocationController::ListenCollection(WBCollectionRef collection, int32_t tag, bool success)
{
    if (!success || collection != mCollection || tag != mSettingsTag)
        return;
    mAllowApplyChanges = true;
    SetEditable(true);
    QStringList ignored;
    const int32_t ignoredCount = WBCollectionSettingsCountIgnoredFiles(collection);
    for (int32_t i = 0; i < ignoredCount; ++i) {
        const char* text = nullptr;
        if (!WBCollectionSettingsGetIgnoredFile(collection, i, &text))
            break;
        ignored << QString::fromUtf8(text ? text : "");
    }
    mBlackListTable->SetFiles(ignored);

    std::vector<FilesTableItemPtr> rows{Separator(Tr("CollectionSettings", "Predefined locations:"))};
    bool customFound = false;
    const int32_t count = WBCollectionSettingsCountIndexedLocations(collection);
    for (int32_t n = 0; n < count; ++n) {
        bool enabled = false, invisible = false;
        const char *defID = nullptr, *name = nullptr, *comments = nullptr, *icon = nullptr, *path = nullptr;
        int32_t ignoredFolders = 0;
        uint32_t fileTypes = 0;
        if (!WBCollectionSettingsIndexedLocationGetInfo(collection, n, &enabled, &defID, &name, &comments, &icon,
                                                        &path, &ignoredFolders, &fileTypes, &invisible))
            continue;
        const QString id = QString::fromUtf8(defID ? defID : "");
        // Several entries can share one definition ID and then make a single row. For the IDs "m",
        // "m" and an empty one, entry 0 creates row "m", entry 1 only adds its number to
        // mLocationIndexes, and entry 2 becomes a custom folder. The first entry decides the row's
        // tick.
        if (!id.isEmpty()) {
            std::shared_ptr<IndexedLocation> existing;
            for (const FilesTableItemPtr& row : rows) {
                auto location = std::static_pointer_cast<IndexedLocation>(row);
                if (location->mWBDefID == id)
                    existing = location;
            }
            if (!existing) {
                existing = IndexedLocation::WithDefID(id, QString::fromUtf8(comments ? comments : ""),
                                                      QString::fromUtf8(path ? path : ""),
                                                      QString::fromUtf8(name ? name : ""),
                                                      ExpandTilde(QString::fromUtf8(icon ? icon : "")), enabled);
                existing->mRemovable = false;
                rows.push_back(existing);
            }
            existing->mLocationIndexes.push_back(n);
            continue;
        }
        if (!customFound) {
            customFound = true;
            rows.push_back(Separator(Tr("CollectionSettings", "Custom folders:")));
        }
        auto folder = IndexedLocation::WithPath(QString::fromUtf8(path ? path : ""));
        folder->mSelected = enabled;
        for (int32_t i = 0; i < ignoredFolders; ++i) {
            const char* text = nullptr;
            if (WBCollectionSettingsIndexedLocationGetIgnoredFolder(collection, n, i, &text))
                folder->mIgnoredFolders << QString::fromUtf8(text ? text : "");
        }
        folder->mFileTypes = fileTypes;
        folder->mIndexInvisibleFiles = invisible;
        rows.push_back(folder);
    }
    if (!customFound)
        rows.push_back(Separator(Tr("CollectionSettings", "Custom folders:")));
    mLocationsTable->SetItems(std::move(rows));
    TableViewSelectionDidChange();
    // Taken last, when the rows and the blacklist are both in place, so that freshly loaded
    // settings compare as unedited.
    KeepRowsAsRead();
}

// Flattens the editable state into one string for comparison. A ticked custom folder /Docs with
// all type bits set, invisible files off and no ignored folders gives the fields "", "/Docs", "1",
// "4294967295", "0" and "", joined by 0x1f and closed by 0x1e. Heading rows are left out, and row
// order counts.
QString IndexedLocationController::RowsText() const
{
    const QChar field(0x1f), record(0x1e);
    QString text;
    for (const FilesTableItemPtr& item : mLocationsTable->GetItems()) {
        auto row = std::static_pointer_cast<IndexedLocation>(item);
        if (row->mIsSeparator)
            continue;
        text += QStringList{row->mWBDefID, row->mPath, QString::number(row->mSelected),
                            QString::number(row->mFileTypes), QString::number(row->mIndexInvisibleFiles),
                            row->mIgnoredFolders.join(field)}
                    .join(field) +
                record;
    }
    return text + record + mBlackListTable->GetFiles().join(field);
}

// A collection that no longer validates is replaced by the one the index's source reports now. The
// result is null without an index, and also when the call fills nothing in, since infos starts
// zeroed.
WBCollectionRef CurrentCollectionOf(WBCollectionRef collection, WBSourceRef index)
{
    if (_WBValidateCollection(collection))
        return collection;
    if (!index)
        return nullptr;
    WBSourceInfos infos{};
    WBGetSourceInfos(index, &infos);
    return infos.collection;
}

// The title and the single OK button are the same in each case. Only the explanation varies,
// telling the user whether to apply again, wait, or make the edits anew.
void AlertEditsNotSent(UnsentEdits kept)
{
    QString informative;
    switch (kept) {
    case UnsentEdits::kApplyAgain:
        informative =
            Tr("CollectionSettings", "The index did not answer, so its current settings could not be read first. "
                                     "Nothing was changed: apply your changes again once it answers.");
        break;
    case UnsentEdits::kKeptInPane:
        informative = Tr("CollectionSettings", "The index cannot be reached now. Nothing was changed yet: your "
                                               "changes are kept in this pane and sent when the index answers.");
        break;
    case UnsentEdits::kDropped:
        informative = Tr("CollectionSettings", "The index could not be reached, so nothing was changed, and your "
                                               "changes were not kept: make them again once it answers.");
        break;
    }
    RunAlertPanelWithStyleAndDefaultButton(kAlertWarning,
                                           Tr("CollectionSettings", "Your changes to the index were not sent"),
                                           informative, Tr("Default", "OK"), QString(), QString(), 1);
}

// Compares with values copied earlier, because the row object is edited in place and keeps no
// former state. A value added to RowsText has to be added here as well, or Edited would report a
// change that WriteEditsInto skips.
bool IndexedLocationController::RowAsRead::Same(const IndexedLocation& now) const
{
    return now.mPath == path && now.mSelected == selected && now.mFileTypes == fileTypes &&
           now.mIndexInvisibleFiles == invisible && now.mIgnoredFolders == ignoredFolders;
}

// Saves the baseline in two forms: the text for the test in Edited, and a copy of each row's
// values for the merge. Holding the row pointer keeps a removed row's object alive, so
// WriteEditsInto can still tell what was removed.
void IndexedLocationController::KeepRowsAsRead()
{
    mRowsAsSent = RowsText();
    mRowsAsRead.clear();
    for (const FilesTableItemPtr& item : mLocationsTable->GetItems()) {
        auto row = std::static_pointer_cast<IndexedLocation>(item);
        if (!row->mIsSeparator)
            mRowsAsRead.push_back(
                {row, row->mPath, row->mSelected, row->mFileTypes, row->mIndexInvisibleFiles, row->mIgnoredFolders});
    }
    mBlacklistAsRead = mBlackListTable->GetFiles();
}

// To be called once the written settings have been sent. ApplyChangesForCollection leaves the
// baseline alone, so until this call the edits still count as unsent and a later apply writes them
// again.
void IndexedLocationController::EditsSent()
{
    KeepRowsAsRead();
}

void IndexedLocationController::ShowPath(const QString& path)
{
    if (mSourceIsLocal)
        mPathCtrl->SetURL(QUrl::fromLocalFile(path));
    else
        mPathCtrl->SetGenericPath(path);
}

// Works in a fixed order: it saves the detail controls into the row shown before, then shows the
// selected row. Filling the controls first would lose the earlier row's pending edits. Edited also
// calls it with the selection unchanged, to bring such edits into the row.
void IndexedLocationController::TableViewSelectionDidChange()
{
    if (std::shared_ptr<IndexedLocation> current = RowAt(mCurrentLocationIdx)) {
        // The path field wins only when it was changed (Choose…): a path
        // typed into the row since it was shown stays.
        const QString field = mSourceIsLocal ? mPathCtrl->URL().toLocalFile() : mPathCtrl->GenericPath();
        if (field != mShownPath)
            current->mPath = field;
        current->mIgnoredFolders = mIgnoredFoldersTable->GetFiles();
        current->mIndexInvisibleFiles = mIndexHiddenButton->isChecked();
        // Starts from all ones, so bits without a checkbox, such as 14, are written as set. With
        // type 12 as the one unticked box, ~(1u << 12) clears 0x1000 and the mask is 0xFFFFEFFF.
        uint32_t mask = 0xFFFFFFFFu;
        for (const auto& type : mTypeItems)
            if (!type->mChecked)
                mask &= ~(1u << type->mType);
        current->mFileTypes = mask;
    }
    const QList<int> selected = mLocationsTable->SelectedRowsInOrder();
    std::shared_ptr<IndexedLocation> row = selected.size() == 1 ? RowAt(selected.first()) : nullptr;
    // With no row or several selected there is no single row to edit, and -1 stops the next call
    // from storing the controls anywhere.
    if (!row) {
        mTabView->setCurrentWidget(mTabView->findChild<QWidget*>("empty"));
        mCurrentLocationIdx = -1;
        return;
    }
    if (!row->mWBDefID.isEmpty()) {
        mTabView->setCurrentWidget(mTabView->findChild<QWidget*>("icon"));
        mIconView->setPixmap(mLocationsTable->ImageForPath(row->mIconPath).pixmap(48, 48));
        mCommentsField->setText(row->mComments);
        return;
    }
    mTabView->setCurrentWidget(mTabView->findChild<QWidget*>("folder"));
    ShowPath(row->mPath);
    // Read back from the control rather than taken from row->mPath, so that a path the control
    // returns in another form is not mistaken for a user's change.
    mShownPath = mSourceIsLocal ? mPathCtrl->URL().toLocalFile() : mPathCtrl->GenericPath();
    mIgnoredFoldersTable->SetFiles(row->mIgnoredFolders);
    mIndexHiddenButton->setChecked(row->mIndexInvisibleFiles);
    mCurrentLocationIdx = selected.first();
    // The reverse of the mask built above: 0xFFFFEFFF >> 12 is 0xFFFFE, whose lowest bit is 0, so
    // the box of type 12 is unticked.
    for (const auto& type : mTypeItems)
        type->mChecked = (row->mFileTypes >> type->mType) & 1u;
    mTypesTable->SetItems(std::vector<CheckItemPtr>(mTypeItems.begin(), mTypeItems.end()));
}

// False until the settings have arrived, as there is no baseline to compare with. With one row
// selected, the controls may hold edits the row lacks, so they are stored first; with none or
// several, the selection change has already stored them.
bool IndexedLocationController::Edited()
{
    if (!mAllowApplyChanges)
        return false;
    if (mLocationsTable->SelectedRowsInOrder().size() == 1)
        TableViewSelectionDidChange();
    return RowsText() != mRowsAsSent;
}

// kNotRead means the present settings could not be read within the wait and nothing was written;
// the edits remain in the rows, so the call can be repeated.
IndexedLocationController::Apply IndexedLocationController::ApplyChangesForCollection(WBCollectionRef collection)
{
    if (!collection || !Edited())
        return Apply::kUnchanged;
    // Written into the settings as the index holds them now: never into
    // those read when the pane loaded.
    if (!WBGetCollectionSettingsWithTimeout(collection, ServerCheckWaitSeconds()))
        return Apply::kNotRead;
    WriteEditsInto(collection);
    return Apply::kWritten;
}

// Merges three states, the rows as read, the rows now and the index's present settings, so that
// another administrator's changes to things untouched here survive. Entries are matched by path or
// definition ID, because their numbers may have shifted since the load.
void IndexedLocationController::WriteEditsInto(WBCollectionRef collection)
{
    // Blacklist: the paths added and removed here, in the list as it is now.
    const QStringList blacklist = mBlackListTable->GetFiles();
    if (blacklist != mBlacklistAsRead) {
        QStringList now, merged;
        const int32_t ignoredCount = WBCollectionSettingsCountIgnoredFiles(collection);
        for (int32_t i = 0; i < ignoredCount; ++i) {
            const char* text = nullptr;
            if (WBCollectionSettingsGetIgnoredFile(collection, i, &text))
                now << QString::fromUtf8(text ? text : "");
        }
        // With a and b as read, a and c in the table (b removed, c added) and a, b and d in the
        // index now, this loop keeps a, drops b and keeps d, which was added elsewhere. The next
        // loop appends c, giving a, d, c.
        for (const QString& path : now)
            if (blacklist.contains(path) || !mBlacklistAsRead.contains(path))
                merged << path;
        for (const QString& path : blacklist)
            if (!mBlacklistAsRead.contains(path) && !merged.contains(path))
                merged << path;
        // The list is cleared and written again whole, in merged order; when the merge changes
        // nothing, it is left alone.
        if (merged != now) {
            WBCollectionSettingsRemoveIgnoredFiles(collection, 0, ignoredCount);
            for (const QString& path : merged)
                WBCollectionSettingsAddIgnoredFile(collection, path.toUtf8().constData());
        }
    }

    // The entries as they are now; a custom folder's is found by its path.
    struct Entry {
        QString defID, path;
        bool taken = false;
    };
    std::vector<Entry> entries;
    const int32_t count = WBCollectionSettingsCountIndexedLocations(collection);
    for (int32_t n = 0; n < count; ++n) {
        const char *defID = nullptr, *path = nullptr;
        WBCollectionSettingsIndexedLocationGetInfo(collection, n, nullptr, &defID, nullptr, nullptr, nullptr, &path,
                                                   nullptr, nullptr, nullptr);
        // Added even when the call gave no values, so that a position in entries stays equal to
        // the entry's number in the index.
        entries.push_back({QString::fromUtf8(defID ? defID : ""), QString::fromUtf8(path ? path : "")});
    }
    // Claims the first free custom entry with this path and returns its number, or -1. The taken
    // mark keeps two rows with the same path from both writing to one entry.
    const auto take = [&](const QString& path) -> int32_t {
        for (size_t n = 0; n < entries.size(); ++n)
            if (!entries[n].taken && entries[n].defID.isEmpty() && entries[n].path == path) {
                entries[n].taken = true;
                return int32_t(n);
            }
        return -1;
    };
    // Matches by object, not by path, so a row whose path was edited still leads to its old
    // values. Null means the row was added since the baseline was taken.
    const auto asRead = [&](const std::shared_ptr<IndexedLocation>& row) -> const RowAsRead* {
        for (const RowAsRead& read : mRowsAsRead)
            if (read.row == row)
                return &read;
        return nullptr;
    };
    const std::vector<FilesTableItemPtr>& items = mLocationsTable->GetItems();
    // Rows left as read first, so that a changed row finds its own entry.
    for (const FilesTableItemPtr& item : items) {
        auto row = std::static_pointer_cast<IndexedLocation>(item);
        // If /Docs is untouched and a second /Docs row was added, the untouched row claims the
        // existing entry here, and the added one does not overwrite it below.
        const RowAsRead* read = asRead(row);
        if (!row->mIsSeparator && row->mWBDefID.isEmpty() && read && read->Same(*row))
            take(read->path);
    }
    std::vector<int32_t> removed;
    // A row that was read but is no longer in the table was removed here. Its entry is claimed
    // before added rows look for one, and only noted, since removing it at once would shift the
    // numbers still in use. If it has already gone from the index, take gives -1 and nothing is
    // left to do.
    for (const RowAsRead& read : mRowsAsRead)
        if (read.row->mWBDefID.isEmpty() &&
            std::find(items.begin(), items.end(), FilesTableItemPtr(read.row)) == items.end())
            if (const int32_t n = take(read.path); n >= 0)
                removed.push_back(n);
    for (const FilesTableItemPtr& item : items) {
        auto row = std::static_pointer_cast<IndexedLocation>(item);
        if (row->mIsSeparator)
            continue;
        const RowAsRead* read = asRead(row);
        // Only the tick of a predefined location is written, and only if it was changed here, so a
        // tick changed elsewhere meanwhile is not reverted.
        if (!row->mWBDefID.isEmpty()) {
            // Every entry of the definition follows its row.
            if (read && read->selected != row->mSelected)
                for (size_t n = 0; n < entries.size(); ++n)
                    if (entries[n].defID == row->mWBDefID)
                        WBCollectionSettingsIndexedLocationSetEnabled(collection, int32_t(n), row->mSelected);
            continue;
        }
        // Skipping rows left as read keeps whatever has been set on their entries elsewhere.
        if (read && read->Same(*row))
            continue;
        // Changed here: its entry as read; added here: an entry of the same
        // folder another administrator added meanwhile, or a new one.
        int32_t n = take(read ? read->path : row->mPath);
        // A changed folder whose entry has vanished meanwhile also comes here and is added again.
        // The call's result less one serves as the entry's number, so a result of 4 means entry 3.
        if (n < 0)
            n = WBCollectionSettingsAddIndexedLocation(collection) - 1;
        WBCollectionSettingsIndexedLocationSetInfo(collection, n, row->mSelected, row->mPath.toUtf8().constData(),
                                                   row->mFileTypes, row->mIndexInvisibleFiles);
        for (const QString& folder : row->mIgnoredFolders)
            WBCollectionSettingsIndexedLocationAddIgnoredFolder(collection, n, folder.toUtf8().constData());
    }
    // Added entries come after every entry read, so removing from the last
    // one read down leaves them as they are.
    std::sort(removed.rbegin(), removed.rend());
    for (int32_t n : removed)
        WBCollectionSettingsRemoveIndexedLocation(collection, n);
}

void IndexedLocationController::SetPath()
{
    mLocationsTable->ChooseFiles(false, [this](const QStringList& paths) { SetPathResult(paths); });
}

// Anything but exactly one path is ignored. Just the control changes here; because the field then
// differs from mShownPath, TableViewSelectionDidChange copies it into the row at the next
// selection change or Edited call.
void IndexedLocationController::SetPathResult(const QStringList& paths)
{
    if (paths.size() == 1)
        ShowPath(paths.first());
}

// open() returns at once, unlike exec(), so the caller is not held up while the sheet is shown.
void IndexedLocationController::BlackListOpen()
{
    mBlackListSheet->open();
}

// Nothing is written to the index here: the paths stay in mBlackListTable, where Edited and
// WriteEditsInto pick them up.
void IndexedLocationController::BlackListOK()
{
    mBlackListSheet->close();
}
