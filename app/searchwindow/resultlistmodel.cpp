/*
 * Answers the table's questions cell by cell: the row is read afresh from the library's store,
 * formatted for the role asked and dropped again. The row count is kept between calls and changes
 * only inside a model reset, in SetSearch and Reload, so the owner must call Reload whenever the
 * results change. A row the store has no data for yet shows empty text and is requested; once the
 * data has come, RowsChanged makes the view ask for the cells again.
 */
#include "app/searchwindow/resultlistmodel.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLocale>
#include <QMimeData>
#include <QMimeDatabase>

#include <algorithm>

namespace {

constexpr int32_t kItemTypeFolder = 14;
constexpr double kMaxRank = 2147483647.0;

// The three tables are indexed by Column and must keep its order and length: entry 2 is "date",
// "Date" and kWBSortByDate. A changed ID would no longer match the one kept in the settings, while
// the titles are keys for the translation in headerData.
const char* const kColumnIDs[] = {"rank", "name", "date", "size", "location"};
const char* const kColumnTitles[] = {"Relevance", "Name", "Date", "Size", "Location"};
const WBSortCriterion kColumnCriteria[] = {kWBSortByRank, kWBSortByFileName, kWBSortByDate, kWBSortBySize,
                                           kWBSortByFolderName};

QString Utf8(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// A path without a slash comes back whole; one ending in a slash gives an empty text.
QString LastComponent(const QString& path)
{
    int slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// "/a/b/c.txt" gives "/a/b". A bare name and an item directly under "/" both give an empty text,
// which ToolTip leaves out.
QString WithoutLastComponent(const QString& path)
{
    int slash = path.lastIndexOf('/');
    return slash < 0 ? QString() : path.left(slash);
}

} // namespace

ResultListModel::ResultListModel(QObject* parent) : QAbstractTableModel(parent) {}

// The old row count goes in the same reset that swaps the handle, so no position of the former
// search is looked up in the new one. With null the table ends up empty.
void ResultListModel::SetSearch(WBSearchRef search)
{
    beginResetModel();
    mSearch = search;
    mRowCount = 0;
    endResetModel();
    Reload();
}

const char* ResultListModel::ColumnID(int column)
{
    return column >= 0 && column < kColumnCount ? kColumnIDs[column] : "";
}

int ResultListModel::ColumnForID(const QString& id)
{
    for (int column = 0; column < kColumnCount; ++column)
        if (id == QLatin1String(kColumnIDs[column]))
            return column;
    return -1;
}

WBSortCriterion ResultListModel::ColumnSortCriterion(int column)
{
    return column >= 0 && column < kColumnCount ? kColumnCriteria[column] : kWBSortByRank;
}

void ResultListModel::Reload()
{
    int32_t shown = 0;
    if (mSearch)
        WBCountMatches(mSearch, &shown, nullptr, nullptr, nullptr);
    // A full reset, because after a sort or new results any position may stand for another
    // document; views drop their selection and indexes with it.
    beginResetModel();
    mRowCount = std::max(0, shown);
    endResetModel();
}

// The range is cut to the rows there are: with 10 rows, 5 to 20 becomes 5 to 9. In an empty model
// last becomes -1 and nothing is asked.
void ResultListModel::WillDrawRows(int first, int last)
{
    first = std::max(first, 0);
    last = std::min(last, mRowCount - 1);
    if (mSearch && first <= last)
        RequestRows(first, last);
}

// Callers must have checked mSearch and cut the range first. It is const, with a mutable counter,
// because data() calls it while drawing.
void ResultListModel::RequestRows(int first, int last) const
{
    mRequestedRows += last - first + 1;
    WBRequestMatchesInfos(mSearch, first, last);
}

void ResultListModel::RowsChanged(int first, int last)
{
    first = std::max(first, 0);
    last = std::min(last, mRowCount - 1);
    // All columns of the rows are marked, since one row's data feeds every cell in it.
    if (first <= last)
        emit dataChanged(index(first, 0), index(last, kColumnCount - 1));
}

QColor ResultListModel::LabelColor(int label)
{
    switch (label) {
    case 1: return QColor::fromRgbF(0.5f, 0.5f, 0.5f);
    case 2: return QColor::fromRgbF(0, 0.7f, 0);
    case 3: return QColor::fromRgbF(0.75f, 0.5f, 1);
    case 4: return QColor::fromRgbF(0, 0.5f, 1);
    case 5: return QColor::fromRgbF(0.75f, 0.75f, 0);
    case 6: return QColor::fromRgbF(1, 0, 0);
    case 7: return QColor::fromRgbF(1, 0.5f, 0);
    default: return QColor(Qt::black);
    }
}

QString ResultListModel::LocationForPath(const QString& path)
{
    if (path.contains(QLatin1String("/Library/Caches/Metadata/iCal/")))
        return QCoreApplication::translate("Locations", "iCal");
    if (path.contains(QLatin1String("/Library/Caches/com.apple.AddressBook/MetaData/")))
        return QCoreApplication::translate("Locations", "Address Book");
    // The mailbox is the folder two levels above the message, without its suffix:
    // "/u/Library/Mail/Box.mbox/Messages/1.emlx" gives "Box". A name whose only dot comes first is
    // kept whole.
    if (path.contains(QLatin1String("/Library/Mail/"))) {
        QString mailbox = LastComponent(WithoutLastComponent(WithoutLastComponent(path)));
        int dot = mailbox.lastIndexOf('.');
        return dot > 0 ? mailbox.left(dot) : mailbox;
    }
    if (!path.contains(QLatin1String("/Message Database Spotlight cache/")))
        return LastComponent(WithoutLastComponent(path));
    return QCoreApplication::translate("Locations", "Tarnello");
}

// False means that the row is out of range or that the store gave no data for it, and info is then
// not to be used. The C strings are copied into QStrings at once, so a RowInfo holds no pointer
// into the store.
bool ResultListModel::ReadRow(int row, RowInfo* info) const
{
    if (!mSearch || row < 0 || row >= mRowCount)
        return false;
    const char *path = nullptr, *title = nullptr, *displayName = nullptr, *author = nullptr;
    const char *language = nullptr, *tags = nullptr;
    WBSourceRef source = nullptr;
    bool visible = false;
    if (!WBGetMatchInfos(mSearch, row, false, &info->rank, &path, &title, &displayName, &author, &info->date,
                         &info->size, &info->itemType, &source, &visible, &language, &tags, &info->label))
        return false;
    info->path = DisplayNames::ConvertPathToPosix(Utf8(path));
    info->title = Utf8(title);
    info->displayName = Utf8(displayName);
    info->author = Utf8(author);
    return true;
}

QIcon ResultListModel::IconForExtension(const QString& extension) const
{
    auto cached = mExtensionIcons.constFind(extension);
    if (cached != mExtensionIcons.constEnd())
        return *cached;
    static QFileIconProvider provider;
    QIcon icon;
    if (extension == QLatin1String("fldr")) {
        icon = provider.icon(QFileIconProvider::Folder);
    } else {
        // The type is matched by name alone, through a made-up "x.pdf" for "pdf", so no file is
        // opened. The theme's icon for the type comes first, then its generic one, then the plain
        // file icon; the outcome is cached, as this runs for each name cell drawn.
        QMimeType type = QMimeDatabase().mimeTypeForFile(QStringLiteral("x.") + extension,
                                                         QMimeDatabase::MatchExtension);
        icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
        if (icon.isNull())
            icon = provider.icon(QFileIconProvider::File);
    }
    mExtensionIcons.insert(extension, icon);
    return icon;
}

QString ResultListModel::ToolTip(const RowInfo& info) const
{
    QStringList lines;
    QString fileName = LastComponent(info.path);
    if (!info.title.isEmpty() && info.title != fileName)
        lines << info.title;
    if (!info.author.isEmpty())
        lines << info.author;
    if (!fileName.isEmpty() && mNames.ShowFilenameForExtension(QFileInfo(fileName).suffix()))
        lines << fileName;
    QString folder = WithoutLastComponent(info.path);
    if (!folder.isEmpty())
        lines << folder;
    return lines.join('\n');
}

int ResultListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : mRowCount;
}

int ResultListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant ResultListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    // Other roles leave before ReadRow, because views ask for many roles per cell and each read
    // goes to the library.
    if (role != Qt::DisplayRole && role != Qt::DecorationRole && role != Qt::ForegroundRole &&
        role != Qt::ToolTipRole && role != kRelevanceRole)
        return {};
    RowInfo info;
    if (!ReadRow(index.row(), &info)) {
        // Only the display role requests the row, so the icon, colour and tool tip questions for
        // the same cell do not add requests of their own.
        if (mSearch && index.row() < mRowCount && role == Qt::DisplayRole)
            RequestRows(index.row(), index.row());
        return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
    }
    if (role == Qt::ToolTipRole)
        return ToolTip(info);
    switch (index.column()) {
    case kRank:
        // The rank is taken as a share of the largest 32-bit signed value: 1073741823 gives about
        // 0.5.
        if (role == kRelevanceRole)
            return std::clamp(info.rank / kMaxRank, 0.0, 1.0);
        break;
    case kName: {
        if (role == Qt::ForegroundRole)
            return LabelColor(info.label);
        QString extension;
        // The UTF-8 copies are named variables because DisplayNameForPath takes plain pointers,
        // which must stay valid during the call. That call also sets the extension the icon is
        // chosen by.
        QByteArray path = info.path.toUtf8(), title = info.title.toUtf8(), name = info.displayName.toUtf8(),
                   author = info.author.toUtf8();
        QString text = mNames.DisplayNameForPath(path.constData(), title.constData(), name.constData(),
                                                 author.constData(), &extension);
        if (info.itemType == kItemTypeFolder)
            extension = QStringLiteral("fldr");
        if (role == Qt::DecorationRole)
            return IconForExtension(extension);
        if (role == Qt::DisplayRole)
            return text;
        break;
    }
    case kDate:
        if (role == Qt::DisplayRole)
            return QLocale().toString(QDateTime::fromSecsSinceEpoch(info.date).date(), QLocale::ShortFormat);
        break;
    case kSize:
        // A negative size counts as 0; cast to unsigned, -1 would show as a size of about 18
        // billion billion bytes.
        if (role == Qt::DisplayRole)
            return mFileSizeFormatter.StringForFileSize(static_cast<uint64_t>(std::max<int64_t>(info.size, 0)));
        break;
    case kLocation:
        if (role == Qt::DisplayRole)
            return LocationForPath(info.path);
        break;
    }
    return {};
}

QVariant ResultListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    return QCoreApplication::translate("SearchPanelController", kColumnTitles[section]);
}

Qt::ItemFlags ResultListModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.isValid() && mMimeDataForRows)
        flags |= Qt::ItemIsDragEnabled;
    return flags;
}

QStringList ResultListModel::mimeTypes() const
{
    return {QStringLiteral("text/uri-list")};
}

QMimeData* ResultListModel::mimeData(const QModelIndexList& indexes) const
{
    if (!mMimeDataForRows)
        return nullptr;
    std::vector<int> rows;
    for (const QModelIndex& index : indexes)
        rows.push_back(index.row());
    // The view passes one index per selected cell, so a row comes once for each of its columns:
    // rows 4, 4, 2, 2 become 2, 4.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return mMimeDataForRows(rows);
}

Qt::DropActions ResultListModel::supportedDragActions() const
{
    return Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
}
