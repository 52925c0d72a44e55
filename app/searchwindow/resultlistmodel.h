#pragma once
// ResultListModel: the result list of a search tab as a Qt table model over
// the client library's result store. It holds no rows: a row is a position
// in the search's current order, and the document data of a row is read
// from the library when drawn. Data is asked of the index servers only for
// the ranges the table draws (WillDrawRows) and, as a fall-back, for a
// single row drawn without data; the library marks requested rows, so a
// redraw asks nothing again.
//
// Main thread only. The search handle belongs to the tab and outlives the
// model's use of it (SetSearch(nullptr) before it is released).

#include <QAbstractTableModel>
#include <QColor>
#include <QHash>
#include <QIcon>

#include <functional>
#include <vector>

#include <cstdint>

#include "app/shell/displaynames.h"
#include "app/widgets/formatters.h"
#include "client/wimbrelsearch.h"

class ResultListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { kRank, kName, kDate, kSize, kLocation, kColumnCount };
    // The fraction 0..1 of the relevance bar, in the "rank" column.
    static constexpr int kRelevanceRole = Qt::UserRole + 1;

    explicit ResultListModel(QObject* parent = nullptr);

    void SetSearch(WBSearchRef search);
    WBSearchRef Search() const { return mSearch; }

    // The column identifiers kept in the settings: "rank", "name", "date",
    // "size", "location"; -1 for another text.
    static const char* ColumnID(int column);
    static int ColumnForID(const QString& id);
    // The sort criterion of a column.
    static WBSortCriterion ColumnSortCriterion(int column);

    // Row count again from the search (after new results or a sort).
    void Reload();
    // The table is about to draw these rows: their data is requested.
    void WillDrawRows(int first, int last);
    // Data of these rows arrived: they are drawn again.
    void RowsChanged(int first, int last);

    // Rows handed to the library for data, in all (each range counted).
    int64_t RequestedRows() const { return mRequestedRows; }

    static QColor LabelColor(int label);
    // Where a document lives, from its POSIX path.
    static QString LocationForPath(const QString& path);

    // The data of dragged rows (null: nothing is dragged); unset, rows are
    // not dragged.
    std::function<QMimeData*(const std::vector<int>& rows)> mMimeDataForRows;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;

private:
    struct RowInfo {
        int32_t rank = 0;
        QString path;
        QString title;
        QString displayName;
        QString author;
        int32_t date = 0;
        int64_t size = 0;
        int32_t itemType = 0;
        int32_t label = 0;
    };
    bool ReadRow(int row, RowInfo* info) const;
    void RequestRows(int first, int last) const;
    QIcon IconForExtension(const QString& extension) const;
    QString ToolTip(const RowInfo& info) const;

    WBSearchRef mSearch = nullptr;
    int mRowCount = 0;
    mutable int64_t mRequestedRows = 0;
    mutable DisplayNames mNames;
    mutable QHash<QString, QIcon> mExtensionIcons;
    FileSizeFormatter mFileSizeFormatter;
};
