/*
 * Turns slider moves, typed dates and clicks in the histogram into a date filter on the tab's
 * search. These inputs meet in DateAction, which reads the date buckets afresh, maps both sliders
 * to bucket indexes, refills labels, date fields and histogram, and remembers the chosen bucket
 * handles. It then starts a zero-interval timer, and DateTimer compares the remembered handles
 * with the current buckets, adds and removes filtering categories and asks the controller to
 * refine only when something changed. Slider values run from 0 (oldest) to 1 (newest) while bucket
 * indexes run the other way, so most conversions here reverse the direction.
 */
#include "app/searchwindow/datefilter.h"

#include <QCoreApplication>
#include <QDateEdit>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSlider>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cstring>

#include "app/searchwindow/categoriescontroller.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/widgets/formatters.h"

namespace {

// Shift, Option (Alt) or Command (Ctrl) extend the range.
constexpr Qt::KeyboardModifiers kExtendModifiers = Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier;
const QColor kSelectedColor = QColor::fromRgbF(205 / 255.0f, 86 / 255.0f, 63 / 255.0f);
const QColor kOtherColor = QColor::fromRgbF(0, 0.5f, 1.0f);
constexpr int kHistogramHeight = 40;

QColor Blend(const QColor& base, double fraction)
{
    // White blended towards base by fraction.
    return QColor::fromRgbF(static_cast<float>(1 + (base.redF() - 1) * fraction),
                            static_cast<float>(1 + (base.greenF() - 1) * fraction),
                            static_cast<float>(1 + (base.blueF() - 1) * fraction));
}

// The day is taken in local time, as BucketOfDay does with startOfDay, so both agree on where a
// day begins.
QDate DayOf(int64_t seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).date();
}

// A short date format with the year in full: a typed "24" is not read
// as 1924 or 2024 by guess.
QString FourDigitYears(QString format)
{
    // The test is needed because "yyyy" contains "yy" twice: replacing without it would turn a
    // four-digit year into "yyyyyyyy".
    if (!format.contains("yyyy"))
        format.replace("yy", "yyyy");
    return format;
}

} // namespace

// HistoView

HistoView::HistoView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("mDateHistoView"));
    // Without tracking, move events would come only with a button held and the tooltip of
    // mouseMoveEvent would not show on hovering.
    setMouseTracking(true);
    setMinimumHeight(kHistogramHeight);
}

void HistoView::SetMatches(std::vector<int32_t> counts, std::vector<int32_t> ranks, int from, int to)
{
    // The two lists are parallel, one entry per bucket. A range of -1 to -1 highlights no bar,
    // since bar indexes start at 0.
    mMatches = std::move(counts);
    mRanks = std::move(ranks);
    mFrom = from;
    mTo = to;
    update();
}

double HistoView::PositionToValue(double x) const
{
    if (width() <= 0)
        return 0;
    // The added 1 lets the last pixel reach 1: in a view 200 wide, x = 199 gives 1.0 and x = 0
    // gives 0.005. The clamp matters while dragging, when x can lie outside the view.
    return std::clamp((x + 1) / width(), 0.0, 1.0);
}

// The first pass finds the largest count and the lowest and highest rank per item, the second lays
// out the bars. With counts {4, 2}, ranks {8, 2} and bounds 100 by 40, bucket 0 gets a bar 40 high
// at x = 50 in full colour, bucket 1 one 20 high at x = 0 in half colour.
std::vector<HistoView::Bar> HistoView::Bars(const QRectF& bounds, const std::vector<int32_t>& counts,
                                            const std::vector<int32_t>& ranks, int from, int to)
{
    std::vector<Bar> bars;
    const size_t n = counts.size();
    if (n == 0)
        return bars;
    int32_t maxCount = 0;
    // -1 stands for "no ratio seen yet", which relies on ranks not being negative. Empty buckets
    // are left out below, as their ratio would divide by zero.
    double minR = -1, maxR = -1;
    for (size_t i = 0; i < n; ++i) {
        maxCount = std::max(maxCount, counts[i]);
        if (counts[i] <= 0)
            continue;
        const double r = static_cast<double>(i < ranks.size() ? ranks[i] : 0) / counts[i];
        minR = minR < 0 ? r : std::min(minR, r);
        maxR = maxR < 0 ? r : std::max(maxR, r);
    }
    const double w = bounds.width() / static_cast<double>(n);
    for (size_t i = 0; i < n; ++i) {
        const int index = static_cast<int>(i);
        const double height = maxCount > 0 ? bounds.height() / maxCount * counts[i] : 0;
        const QColor base = from <= index && index <= to ? kSelectedColor : kOtherColor;
        double f = 1;
        // With equal ratios the colour stays at full strength, which also avoids dividing by zero.
        // Otherwise the ratio is spread over 0.5 to 1, so that the least relevant bar is still
        // clearly visible.
        if (maxR != minR && counts[i] > 0) {
            const double r = static_cast<double>(i < ranks.size() ? ranks[i] : 0) / counts[i];
            f = (r - minR) / (maxR - minR) * 0.5 + 0.5;
        }
        bars.push_back({QRectF(bounds.x() + static_cast<double>(n - 1 - i) * w, bounds.y(), w, height),
                        Blend(base, f)});
    }
    return bars;
}

void HistoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Bars grow upwards from the bottom edge.
    painter.translate(0, height());
    painter.scale(1, -1);
    for (const Bar& bar : Bars(QRectF(rect()), mMatches, mRanks, mFrom, mTo))
        painter.fillRect(bar.rect, bar.color);
}

// Without a modifier both values are the pointer's, so a plain click or drag selects the single
// bucket under it. With a modifier the first value stays at the anchor and only the second follows
// the pointer.
void HistoView::Track(QMouseEvent* event)
{
    const double v = PositionToValue(event->position().x());
    const double start = event->modifiers() & kExtendModifiers ? mAnchor : v;
    if (mHistoAction)
        mHistoAction(start, v);
    mAnchor = start;
}

void HistoView::mousePressEvent(QMouseEvent* event)
{
    QToolTip::hideText();
    if (event->button() != Qt::LeftButton)
        return;
    mTracking = true;
    // With no anchor yet, a press with a modifier passes -1 as the first value, and HistoAction
    // leaves slider 1 where it is. A leftover anchor of an earlier drag would move it.
    mAnchor = -1;
    Track(event);
}

void HistoView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    mTracking = true;
    // Puts the sliders on the two ends, which covers every bucket and so ends up as no filter in
    // DateAction.
    if (mHistoAction)
        mHistoAction(0, 1);
}

void HistoView::mouseMoveEvent(QMouseEvent* event)
{
    // The held button is checked as well as mTracking, so a release that did not arrive here does
    // not leave the view dragging.
    if (mTracking && (event->buttons() & Qt::LeftButton)) {
        Track(event);
        return;
    }
    if (mLabelForValue) {
        const QString text = mLabelForValue(PositionToValue(event->position().x()));
        // The tooltip follows the pointer sideways but keeps one height below the view, so it does
        // not cover the bars.
        const QPoint below = mapToGlobal(QPoint(0, height() + 17));
        QToolTip::showText(QPoint(event->globalPosition().toPoint().x(), below.y()), text, this);
    }
}

void HistoView::mouseReleaseEvent(QMouseEvent*)
{
    mTracking = false;
}

void HistoView::leaveEvent(QEvent*)
{
    QToolTip::hideText();
}

// DateFilter

DateFilter::DateFilter(CategoriesController& controller)
    : mController(controller), mDateView(new QWidget), mDateSlider1(new QSlider(Qt::Horizontal, mDateView)),
      mDateSlider2(new QSlider(Qt::Horizontal, mDateView)), mDateText1(new QLabel(mDateView)),
      mDateText2(new QLabel(mDateView)), mDatePicker1(new QDateEdit(mDateView)),
      mDatePicker2(new QDateEdit(mDateView)), mDateHistoView(new HistoView(mDateView)), mDateTimer(new QTimer(this))
{
    mDateView->setObjectName(QStringLiteral("mDateView"));
    auto* grid = new QGridLayout(mDateView);
    grid->setContentsMargins(6, 2, 6, 2);
    grid->setVerticalSpacing(2);
    grid->addWidget(mDateHistoView, 0, 0, 1, 2);
    int row = 1;
    // One pass per end of the range. The digit in the name also becomes the number 1 or 2 that
    // Slider, TextField and DateField take.
    for (auto [slider, text, picker, name] : {std::tuple{mDateSlider1, mDateText1, mDatePicker1, "1"},
                                              std::tuple{mDateSlider2, mDateText2, mDatePicker2, "2"}}) {
        slider->setObjectName(QStringLiteral("mDateSlider") + name);
        slider->setRange(0, kSliderSteps);
        text->setObjectName(QStringLiteral("mDateText") + name);
        picker->setObjectName(QStringLiteral("mDatePicker") + name);
        // A typed date moves its slider to the bucket of that day; the
        // field takes only dates of its format (a partial one is put
        // back to the last whole date when the field is left).
        picker->setButtonSymbols(QAbstractSpinBox::NoButtons);
        picker->setDisplayFormat(FourDigitYears(QLocale().dateFormat(QLocale::ShortFormat)));
        picker->setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
        picker->setKeyboardTracking(false);
        picker->setToolTip(QCoreApplication::translate("CategoriesController", "Type a date to move the slider to it"));
        // The bucket's name on a line of its own: "10 years ago or more"
        // and a date do not fit side by side in a narrow panel.
        grid->addWidget(slider, row++, 0, 1, 2);
        grid->addWidget(text, row++, 0, 1, 2);
        grid->addWidget(picker, row++, 0, 1, 2, Qt::AlignLeft);
        connect(slider, &QSlider::valueChanged, this, [this] { DateAction(); });
        const int which = name[0] - '0';
        // editingFinished comes from Return or loss of focus, not from setDate, so DateAction can
        // fill the field without coming back to DateTyped.
        connect(picker, &QDateEdit::editingFinished, this, [this, which] { DateTyped(which); });
    }
    // The slider signals are already connected: moving slider 2 from 0 to its maximum runs
    // DateAction at once. The controller's Tab() must therefore be usable during construction, and
    // the widgets and the timer must exist by now.
    mDateSlider1->setValue(0);
    mDateSlider2->setValue(kSliderSteps);
    mDateView->resize(200, mDateView->sizeHint().height());
    mDateHistoView->mHistoAction = [this](double first, double second) { HistoAction(first, second); };
    mDateHistoView->mLabelForValue = [this](double value) { return LabelForDateValue(value, true); };
    // Single shot with interval 0: several calls of DateAction before the event loop runs again
    // restart the same timer and lead to one DateTimer.
    mDateTimer->setSingleShot(true);
    mDateTimer->setInterval(0);
    connect(mDateTimer, &QTimer::timeout, this, &DateFilter::DateTimer);
}

DateFilter::~DateFilter()
{
    // If a parent widget has already deleted the view, the QPointer is null and this does nothing.
    delete mDateView.data();
}

double DateFilter::SliderValue(int which) const
{
    return static_cast<double>(Slider(which)->value()) / kSliderSteps;
}

void DateFilter::SetSliderValue(int which, double value)
{
    // The slider signals only when its position changes, so a caller that needs DateAction in any
    // case must call it itself, as DateTyped does.
    Slider(which)->setValue(static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * kSliderSteps)));
}

// With 4 buckets, value 1 gives 0, value 0.6 gives 1 (0.4 * 4 = 1.6, cut to 1), and value 0 gives
// 4, which is past the end and becomes 3, the oldest.
int DateFilter::BucketIndex(double value, int n)
{
    if (n <= 0)
        return -1;
    const int i = static_cast<int>((1.0f - static_cast<float>(value)) * static_cast<float>(n));
    return i < 0 || i > n - 1 ? n - 1 : i;
}

// Looks for the root category with the date key and copies its subcategories into three parallel
// lists. They are empty without a search or without that root, so callers must check the size
// before they index.
DateFilter::Buckets DateFilter::CollectDateCategories() const
{
    Buckets buckets;
    WBSearchRef search = mController.Tab().GetSearchRef();
    if (!search)
        return buckets;
    const int32_t roots = WBCountRootCategories(search);
    for (int32_t k = 0; k < roots; ++k) {
        WBCategoryRef root = WBGetRootCategory(search, k);
        const char* name = nullptr;
        WBGetCategoryInfos(root, &name, nullptr, nullptr);
        if (!name || std::strcmp(name, CategoriesController::kDateKey) != 0)
            continue;
        const int32_t count = WBCountSubCategories(root, nullptr);
        for (int32_t i = 0; i < count; ++i) {
            WBCategoryRef bucket = WBGetSubcategory(root, i);
            int32_t items = 0, rank = 0;
            WBGetSubcategoryInfos(bucket, nullptr, &items, &rank, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr);
            buckets.handles.push_back(bucket);
            buckets.counts.push_back(items);
            buckets.ranks.push_back(rank);
        }
        break;
    }
    return buckets;
}

// An empty text means there is no bucket. The count is added for the histogram's tooltip, with a
// string of its own for one item.
QString DateFilter::LabelForDateValue(double value, bool withHitCount) const
{
    const Buckets buckets = CollectDateCategories();
    const int i = BucketIndex(value, static_cast<int>(buckets.handles.size()));
    if (i < 0)
        return QString();
    const char* name = nullptr;
    WBGetSubcategoryInfos(buckets.handles[i], &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr);
    const QString text = CategoriesController::LocaliseCategoryName(name ? name : "");
    if (!withHitCount)
        return text;
    if (buckets.counts[i] == 1)
        return FillFormat(QCoreApplication::translate("CategoriesController", "%@: 1 item"), {text});
    return FillFormat(QCoreApplication::translate("CategoriesController", "%@: %@ items"),
                      {text, IntegerFormatter::StringForIntValue(buckets.counts[i])});
}

void DateFilter::DateAction()
{
    const Buckets buckets = CollectDateCategories();
    const int n = static_cast<int>(buckets.handles.size());
    // Slot 0 is filler so that sliders 1 and 2 index directly and 3 - s names the other one.
    // Without buckets both indexes are -1.
    int index[3] = {0, BucketIndex(SliderValue(1), n), BucketIndex(SliderValue(2), n)};
    std::pair<int64_t, int64_t> spanOfAll(0, 0);
    for (int i = 0; i < n; ++i) {
        int32_t start = 0, end = 0;
        WBGetSubcategoryInfos(buckets.handles[i], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &start,
                              &end);
        // The first bucket seeds the span; starting the minimum from 0 would stretch the range
        // back to 1970.
        spanOfAll = i == 0 ? std::pair<int64_t, int64_t>(start, end)
                           : std::pair<int64_t, int64_t>(std::min<int64_t>(spanOfAll.first, start),
                                                         std::max<int64_t>(spanOfAll.second, end));
    }
    if (n > 0) {
        for (int s = 1; s <= 2; ++s) {
            WBCategoryRef bucket = buckets.handles[index[s]];
            const char* name = nullptr;
            int32_t start = 0, end = 0;
            WBGetSubcategoryInfos(bucket, &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &start, &end);
            TextField(s)->setText(CategoriesController::LocaliseCategoryName(name ? name : ""));
            // Only the days the buckets cover can be typed.
            const QDate oldest = DayOf(spanOfAll.first), newest = DayOf(spanOfAll.second).addDays(-1);
            // A bucket's end is exclusive, hence the day before it as the last one. The range is
            // set before the date because the field holds a date within its current range.
            if (oldest <= newest)
                DateField(s)->setDateRange(oldest, newest);
            // The sliders may cross, so their number does not tell which end is older; the higher
            // index does. With indexes 3 and 1, field 1 shows the first day of bucket 3 and field
            // 2 the last day of bucket 1. When both are on one bucket, field 1 takes its first
            // day.
            const int j = index[3 - s];
            const bool first = index[s] > j || (index[s] == j && s == 1);
            DateField(s)->setDate(first ? DayOf(start) : DayOf(end).addDays(-1));
        }
    } else {
        mDateText1->clear();
        mDateText2->clear();
    }
    mWillSelectDateCategories.clear();
    int from = -1, to = -1;
    if (index[1] >= 0 && index[2] >= 0) {
        from = std::min(index[1], index[2]);
        to = std::max(index[1], index[2]);
        for (int i = from; i <= to; ++i)
            mWillSelectDateCategories.push_back(buckets.handles[i]);
        // All buckets chosen means no filter: the empty list makes DateTimer remove every date
        // bucket from the filter, and nothing is highlighted.
        if (static_cast<int>(mWillSelectDateCategories.size()) == n) {
            mWillSelectDateCategories.clear();
            from = to = -1;
        }
    }
    mDateHistoView->SetMatches(buckets.counts, buckets.ranks, from, to);
    mDateTimer->start();
}

int DateFilter::BucketOfDay(const std::vector<std::pair<int64_t, int64_t>>& spans, const QDate& day)
{
    if (spans.empty() || !day.isValid())
        return -1;
    // Midnight to midnight in local time. The end comes from the next calendar day, not from
    // adding 24 hours, so days on which the clock changes keep their true length.
    const int64_t start = day.startOfDay().toSecsSinceEpoch();
    const int64_t end = day.addDays(1).startOfDay().toSecsSinceEpoch();
    int newest = -1, oldest = -1;
    for (size_t i = 0; i < spans.size(); ++i) {
        // A bucket holds the day when their spans meet.
        if (spans[i].first < end && start < spans[i].second)
            return static_cast<int>(i);
        if (newest < 0 || spans[i].second > spans[newest].second)
            newest = static_cast<int>(i);
        if (oldest < 0 || spans[i].first < spans[oldest].first)
            oldest = static_cast<int>(i);
    }
    // Before the oldest bucket or after the newest: the nearer end.
    return start >= spans[newest].second ? newest : oldest;
}

void DateFilter::DateTyped(int which)
{
    const Buckets buckets = CollectDateCategories();
    const int n = static_cast<int>(buckets.handles.size());
    // Kept in the order of the handles, so the index BucketOfDay returns is the bucket index too.
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (WBCategoryRef bucket : buckets.handles) {
        int32_t start = 0, end = 0;
        WBGetSubcategoryInfos(bucket, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &start, &end);
        spans.emplace_back(start, end);
    }
    const int bucket = BucketOfDay(spans, DateField(which)->date());
    // Without a bucket for the date, DateAction just brings the display back in line with the
    // sliders.
    if (bucket < 0) {
        DateAction();
        return;
    }
    // The middle of the bucket's stretch of the slider.
    const double value = 1.0 - (bucket + 0.5) / n;
    // A slider already in the bucket stays put, and DateAction is called directly to show the
    // bucket's day again; otherwise the slider's signal calls it. Bucket 1 of 4 gives 0.625, which
    // BucketIndex maps back to 1 (0.375 * 4 = 1.5). Aiming at the middle keeps rounding to a
    // slider step from landing in a neighbour.
    if (BucketIndex(SliderValue(which), n) == bucket)
        DateAction();
    else
        SetSliderValue(which, value);
}

void DateFilter::HistoAction(double first, double second)
{
    // With signals blocked, DateAction runs once after both sliders have moved instead of also
    // running on a half-changed range. That is why it is called explicitly below.
    const QSignalBlocker block1(mDateSlider1), block2(mDateSlider2);
    if (first >= 0)
        SetSliderValue(1, first);
    if (second >= 0)
        SetSliderValue(2, second);
    DateAction();
}

void DateFilter::DateTimer()
{
    WBSearchRef search = mController.Tab().GetSearchRef();
    if (!search)
        return;
    bool changed = false;
    for (WBCategoryRef bucket : mWillSelectDateCategories)
        if (WBSearchAddFilteringCategory(search, bucket))
            changed = true;
    const Buckets buckets = CollectDateCategories();
    // Only date buckets are removed here, so filters from other categories stay. Refine is skipped
    // when no add or remove reported a change, for example after a slider move within one bucket.
    for (WBCategoryRef bucket : buckets.handles)
        if (std::find(mWillSelectDateCategories.begin(), mWillSelectDateCategories.end(), bucket) ==
                mWillSelectDateCategories.end() &&
            WBSearchRemoveFilteringCategory(search, bucket))
            changed = true;
    if (changed)
        mController.Refine();
}
