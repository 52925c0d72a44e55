#pragma once
// MatchesTable: the result list's table view. Before each paint it tells
// the model which rows it is about to draw, so that document data is asked
// only for drawn ranges.

#include <QTableView>

class ResultListModel;

class MatchesTable : public QTableView {
    Q_OBJECT
public:
    explicit MatchesTable(QWidget* parent = nullptr);

    void SetResultModel(ResultListModel* model);
    // The visible rows, [first, last]; first > last when none.
    void VisibleRows(int* first, int* last) const;
    // Rows drawn so far, each paint's visible range counted.
    long long DrawnRows() const { return mDrawnRows; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ResultListModel* mResultModel = nullptr;
    long long mDrawnRows = 0;
};
