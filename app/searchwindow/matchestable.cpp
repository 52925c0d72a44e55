/*
 * Draws the result table and keeps its column widths in step with the room there is. A model
 * handed to SetResultModel gets its first widths there; after that each geometry update goes
 * through FitColumns, which changes the name column alone. Widths set by this code are bracketed
 * by mFitting wherever the name column is concerned, so mNameWidth holds the user's choice and not
 * a squeezed value. Painting works out the visible rows first, passes them to the model, and then
 * lets Qt and the relevance delegate draw.
 */
#include "app/searchwindow/matchestable.h"

#include <QDate>
#include <QHeaderView>
#include <QLocale>
#include <QPainter>
#include <QStyle>

#include "app/searchwindow/resultlistmodel.h"

#include <algorithm>

// The bar goes over the normally painted cell, so selection and alternating colours stay behind
// it. With a cell 104 pixels wide and 20 high, a value of 0.5 gives a bar 50 wide, starting 2 in
// and 6 down. An invalid value or a width of 0 leaves the cell without a bar.
void RelevanceDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    QVariant value = index.data(mRole);
    if (!value.isValid())
        return;
    const QRect frame = option.rect;
    const int width = static_cast<int>((frame.width() - 4) * value.toDouble());
    if (width <= 0)
        return;
    QRect bar(frame.x() + 2, frame.y() + (frame.height() - 8) / 2, width, 8);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(option.palette.color(QPalette::Highlight));
    painter->drawRoundedRect(bar, 3, 3);
    painter->restore();
}

MatchesTable::MatchesTable(QWidget* parent) : QTableView(parent)
{
    setObjectName(QStringLiteral("mResultTable"));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setShowGrid(false);
    setWordWrap(false);
    setAlternatingRowColors(true);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setSortIndicatorShown(true);
    horizontalHeader()->setStretchLastSection(true);
    // The view doesn't own a column delegate; the parent given here is what deletes it.
    setItemDelegateForColumn(ResultListModel::kRank, new RelevanceDelegate(ResultListModel::kRelevanceRole, this));
    setTextElideMode(Qt::ElideMiddle);
    // A width the user gives the name column is the one it returns to.
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section, int, int size) {
        if (!mFitting && section == ResultListModel::kName)
            mNameWidth = size;
    });
}

// Rank, date, size and the location's least are taken off the viewport's width, and the name gets
// the rest, between its least and mNameWidth. If the others need 350, a viewport of 700 leaves 350
// and the name takes its 260; one of 550 leaves 200.
void MatchesTable::FitColumns()
{
    if (mFitting || !model() || model()->columnCount() <= ResultListModel::kLocation)
        return;
    QHeaderView* header = horizontalHeader();
    const int room = viewport()->width();
    const int others = header->sectionSize(ResultListModel::kRank) + header->sectionSize(ResultListModel::kDate) +
                       header->sectionSize(ResultListModel::kSize) + LocationLeastWidth();
    const int name = std::max(NameLeastWidth(), std::min(mNameWidth, room - others));
    if (name == header->sectionSize(ResultListModel::kName))
        return;
    // Resizing the section signals sectionResized and can bring updateGeometries back here. The
    // flag stops that recursion and keeps the fitted width out of mNameWidth.
    mFitting = true;
    header->resizeSection(ResultListModel::kName, name);
    mFitting = false;
}

int MatchesTable::NameLeastWidth() const
{
    // The characters, the file's icon and the cell's margins.
    return fontMetrics().averageCharWidth() * kNameLeastCharacters + kCellMargins +
           style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
}

int MatchesTable::LocationLeastWidth() const
{
    const QHeaderView* header = horizontalHeader();
    return std::max({kLocationLeastWidth, header->minimumSectionSize(), header->defaultSectionSize()});
}

QSize MatchesTable::minimumSizeHint() const
{
    // Every column at its least and the vertical scroll bar: less than
    // that and the table would scroll sideways.
    const QHeaderView* header = horizontalHeader();
    int width = NameLeastWidth() + LocationLeastWidth() + 2 * frameWidth() +
                style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    // These three columns count at their present widths; without a model, or without the column,
    // the header's default width stands in.
    for (int column : {ResultListModel::kRank, ResultListModel::kDate, ResultListModel::kSize})
        width += model() && column < model()->columnCount() ? header->sectionSize(column) : header->defaultSectionSize();
    return QSize(width, QTableView::minimumSizeHint().height());
}

void MatchesTable::updateGeometries()
{
    // The base class settles the scroll bars first, so FitColumns reads the final viewport width.
    QTableView::updateGeometries();
    FitColumns();
}

void MatchesTable::SetResultModel(ResultListModel* model)
{
    mResultModel = model;
    setModel(model);
    // The relevance bars, or the column's title with the sort indicator.
    const int rankTitle = horizontalHeader()->fontMetrics().horizontalAdvance(
                              model->headerData(ResultListModel::kRank, Qt::Horizontal, Qt::DisplayRole).toString()) +
                          kSortIndicatorRoom + kCellMargins;
    horizontalHeader()->resizeSection(ResultListModel::kRank, std::max(kRankWidth, rankTitle));
    mFitting = true;
    horizontalHeader()->resizeSection(ResultListModel::kName, mNameWidth);
    mFitting = false;
    horizontalHeader()->resizeSection(ResultListModel::kDate, DateColumnWidth());
    horizontalHeader()->resizeSection(ResultListModel::kSize, 70);
    FitColumns();
}

int MatchesTable::DateColumnWidth() const
{
    // The widest short date of any month, or the column's title with the
    // sort indicator, with the cell's margins.
    const QLocale locale;
    int text = 0;
    // Day 28 exists in each month and has two digits, so no month is measured with a shorter day.
    for (int month = 1; month <= 12; ++month)
        text = std::max(text, fontMetrics().horizontalAdvance(
                                  locale.toString(QDate(2000, month, 28), QLocale::ShortFormat)));
    if (model())
        text = std::max(text, horizontalHeader()->fontMetrics().horizontalAdvance(
                                  model()->headerData(ResultListModel::kDate, Qt::Horizontal).toString()) +
                                  kSortIndicatorRoom);
    return text + kCellMargins;
}

// When the rows end above the viewport's bottom, rowAt gives -1 there and the model's last row is
// taken instead: 5 rows in a tall table give 0 to 4. No row at the top means an empty range, 0 to
// -1.
void MatchesTable::VisibleRows(int* first, int* last) const
{
    *first = rowAt(0);
    *last = rowAt(viewport()->height() - 1);
    if (*first < 0) {
        *last = -1;
        *first = 0;
        return;
    }
    if (*last < 0)
        *last = model() ? model()->rowCount() - 1 : -1;
}

void MatchesTable::paintEvent(QPaintEvent* event)
{
    int first = 0, last = -1;
    VisibleRows(&first, &last);
    // The model must hear of the range before the base class paints, since painting is what asks
    // it for the cells' data.
    if (first <= last) {
        mDrawnRows += last - first + 1;
        if (mResultModel)
            mResultModel->WillDrawRows(first, last);
    }
    QTableView::paintEvent(event);
}
