#pragma once
// MatchesTable: the result list's table view. Before each paint it tells
// the model which rows it is about to draw, so that document data is asked
// only for drawn ranges. The columns fit its width: the name column gives
// up room (its texts elided) before the table would scroll sideways, and
// takes it back, up to the width it was given, when there is room.

#include <QStyledItemDelegate>
#include <QTableView>

class ResultListModel;

// The relevance bar: (width - 4) x the fraction the model gives under role
// (0 to 1), 8 pixels high.
class RelevanceDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    RelevanceDelegate(int role, QObject* parent) : QStyledItemDelegate(parent), mRole(role) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    int mRole;
};

class MatchesTable : public QTableView {
    Q_OBJECT
public:
    explicit MatchesTable(QWidget* parent = nullptr);

    void SetResultModel(ResultListModel* model);
    // The visible rows, [first, last]; first > last when none.
    void VisibleRows(int* first, int* last) const;
    // Rows drawn so far, each paint's visible range counted.
    long long DrawnRows() const { return mDrawnRows; }
    // Room for every short date of this locale, and for the column's title.
    int DateColumnWidth() const;

    // Fits the name column to the width (see above).
    void FitColumns();
    // The name column's least width: room for kNameLeastCharacters
    // average characters.
    int NameLeastWidth() const;
    // The width with every column at its least, the scroll bar included.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // The viewport's width may have changed (a scroll bar came or went).
    void updateGeometries() override;

private:
    // A cell's text margins, and the header's sort indicator.
    static constexpr int kCellMargins = 16;
    static constexpr int kSortIndicatorRoom = 20;
    // The relevance column's least width; the name column's width, its least in characters (20 and the
    // ellipsis), and the location's least.
    static constexpr int kRankWidth = 80;
    static constexpr int kNameWidth = 260;
    static constexpr int kNameLeastCharacters = 21;
    static constexpr int kLocationLeastWidth = 80;
    int LocationLeastWidth() const;

    int mNameWidth = kNameWidth;
    bool mFitting = false;

    ResultListModel* mResultModel = nullptr;
    long long mDrawnRows = 0;
};
