#pragma once
// The date section of the categories panel: two sliders choose the two ends
// of a range of the date buckets of the root category
// "!WBCategoryKind!AgeFlat!" (index 0 the newest), a text field beside each
// names the bucket at that end and a date field shows its first or last
// day, and HistoView draws one bar per bucket (height: items, strength of
// colour: relevance per item) with the range highlighted. The range becomes
// the search's date filter once per pass of the event loop; the full range
// is no filter.
//
// Main thread only. The categories controller owns the filter.

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

#include "client/wimbrelsearch.h"

class CategoriesController;
class QDateEdit;
class QLabel;
class QSlider;
class QTimer;

class HistoView : public QWidget {
    Q_OBJECT
public:
    explicit HistoView(QWidget* parent = nullptr);

    void SetMatches(std::vector<int32_t> counts, std::vector<int32_t> ranks, int from, int to);
    const std::vector<int32_t>& Counts() const { return mMatches; }
    int From() const { return mFrom; }
    int To() const { return mTo; }
    // Position x in the view as a value of 0 to 1.
    double PositionToValue(double x) const;

    struct Bar {
        QRectF rect;
        QColor color;
    };
    // The bars as drawn in bounds: bucket 0 at the right edge.
    static std::vector<Bar> Bars(const QRectF& bounds, const std::vector<int32_t>& counts,
                                 const std::vector<int32_t>& ranks, int from, int to);

    // (first value, second value) for the sliders, a negative one leaving
    // its slider alone.
    std::function<void(double, double)> mHistoAction;
    // The tooltip text of a value.
    std::function<QString(double)> mLabelForValue;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void Track(QMouseEvent* event);

    std::vector<int32_t> mMatches;
    std::vector<int32_t> mRanks;
    int mFrom = -1;
    int mTo = -1;
    bool mTracking = false;
    double mAnchor = -1;
};

class DateFilter : public QObject {
    Q_OBJECT
public:
    static constexpr int kSliderSteps = 1000;

    explicit DateFilter(CategoriesController& controller);
    ~DateFilter() override;

    QWidget* View() const { return mDateView.data(); }
    HistoView* Histogram() const { return mDateHistoView; }
    QSlider* Slider(int which) const { return which == 1 ? mDateSlider1 : mDateSlider2; }
    QLabel* TextField(int which) const { return which == 1 ? mDateText1 : mDateText2; }
    QDateEdit* DateField(int which) const { return which == 1 ? mDatePicker1 : mDatePicker2; }
    double SliderValue(int which) const;
    void SetSliderValue(int which, double value);

    // The bucket of a value with n buckets (-1 when there is none).
    static int BucketIndex(double value, int n);

    struct Buckets {
        std::vector<WBCategoryRef> handles;
        std::vector<int32_t> counts;
        std::vector<int32_t> ranks;
    };
    Buckets CollectDateCategories() const;
    QString LabelForDateValue(double value, bool withHitCount) const;
    // Refreshes the fields and the histogram and schedules the filter.
    void DateAction();
    void HistoAction(double first, double second);
    // A date typed in field which (1 or 2): its slider goes to the bucket
    // of that day, the fields show that bucket's days again.
    void DateTyped(int which);
    // The bucket of spans (start, end seconds) that holds day: the newest
    // one after them all, the oldest before them; -1 without any.
    static int BucketOfDay(const std::vector<std::pair<int64_t, int64_t>>& spans, const QDate& day);
    // Applies the range as filter (the scheduled step).
    void DateTimer();
    const std::vector<WBCategoryRef>& WillSelectDateCategories() const { return mWillSelectDateCategories; }

private:
    CategoriesController& mController;
    QPointer<QWidget> mDateView;
    QSlider* mDateSlider1;
    QSlider* mDateSlider2;
    QLabel* mDateText1;
    QLabel* mDateText2;
    QDateEdit* mDatePicker1;
    QDateEdit* mDatePicker2;
    HistoView* mDateHistoView;
    QTimer* mDateTimer;
    std::vector<WBCategoryRef> mWillSelectDateCategories;
};
