// The categories panel's pieces without a search: the stack of sections and
// its animation, a section's header, collapse and stored state, the
// relevance limits, display texts of category keys, and the histogram's
// bars and buckets.

#include <gtest/gtest.h>

#include <QListWidget>
#include <QMouseEvent>

#include <cmath>
#include <limits>
#include <memory>

#include "app/searchwindow/categoriescontroller.h"
#include "app/searchwindow/categoriesviews.h"
#include "app/searchwindow/datefilter.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// Sends both events straight to the widget, so its handlers have finished when this returns and
// callers can check the result without waiting. The release carries no pressed buttons, as a real
// one does after the last button comes up.
void Click(QWidget* widget, QPoint at)
{
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, {}, {});
    QApplication::sendEvent(widget, &release);
}

// Gives each test an empty stack 200 points wide, shown so that it lays out its views, and
// settings kept in a scratch home.
class CategoriesViews : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The application object has to exist before the first widget is made.
        TestApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        mDefaults = std::make_unique<UserDefaults>("com.velmor.Seeker");
        mStack = std::make_unique<CascadeView>();
        mStack->resize(200, 10);
        mStack->show();
    }

    // The width of 50 is deliberately not the stack's: the stack sets the width itself, as the
    // geometry checks show. The block starts without a parent and is handed over by AddView.
    QWidget* Block(int height)
    {
        auto* view = new QWidget;
        view->resize(50, height);
        return view;
    }
    // Heights grow by 10, so a view can be told from its neighbours by size: three views are 10,
    // 20 and 30 high. The pointers are returned in the order of insertion and keep it when the
    // stack is rearranged.
    std::vector<QWidget*> Fill(int count)
    {
        std::vector<QWidget*> views;
        for (int i = 0; i < count; ++i) {
            views.push_back(Block(10 * (i + 1)));
            mStack->AddView(views.back(), i);
        }
        return views;
    }

    // Members are destroyed from the last to the first. The stack goes before the defaults, which
    // a section in it points to, and the defaults go before the home they are stored in.
    ScratchHome mHome;
    std::unique_ptr<UserDefaults> mDefaults;
    std::unique_ptr<CascadeView> mStack;
};

TEST_F(CategoriesViews, AViewAddedWithDurationZeroHasItsFullHeightAtOnceAndTheStackFollows)
{
    std::vector<QWidget*> views = Fill(3);
    EXPECT_FALSE(mStack->Animating());
    // Placed at x = -1, two points wider, the first one point above the top.
    EXPECT_EQ(views[0]->geometry(), QRect(-1, -1, 202, 10));
    // Each view begins where the one above ends: -1 + 10 = 9, then 9 + 20 = 29. The stack's height
    // is the sum less the hidden top point, 60 - 1 = 59.
    EXPECT_EQ(views[1]->geometry(), QRect(-1, 9, 202, 20));
    EXPECT_EQ(views[2]->geometry(), QRect(-1, 29, 202, 30));
    EXPECT_EQ(mStack->height(), 59);
    // Views stay two points wider than the stack after a resize too: 300 + 2 = 302.
    mStack->resize(300, mStack->height());
    EXPECT_EQ(views[2]->width(), 302);
}

TEST_F(CategoriesViews, MovesPutTheViewBeforeTheGivenIndex)
{
    std::vector<QWidget*> views = Fill(5);
    // Puts the fourth view before the second, giving 0, 3, 1, 2, 4. It then starts right below the
    // first view, at -1 + 10 = 9.
    mStack->MoveViewFromIndex(3, 1);
    EXPECT_EQ(mStack->IndexOf(views[3]), 1);
    EXPECT_EQ(views[3]->y(), 9);
    // The target index counts positions before the move. In 0, 3, 1, 2, 4 position 3 holds view 2,
    // so the result is 0, 1, 3, 2, 4 and the moved view ends at index 2, not 3.
    mStack->MoveViewFromIndex(1, 3);
    EXPECT_EQ(mStack->IndexOf(views[3]), 2);
    // Out of range: nothing; a "before" past the end is the end.
    mStack->MoveViewFromIndex(9, 0);
    mStack->MoveViewFromIndex(0, 99);
    EXPECT_EQ(mStack->IndexOf(views[0]), 4);
    // Moves don't change the total: 10 + 20 + 30 + 40 + 50, less 1.
    EXPECT_EQ(mStack->height(), 149);
}

TEST_F(CategoriesViews, AnAnimationGrowsANewViewWhileTheOthersSlideAndAZeroDurationWaitsForItsEnd)
{
    std::vector<QWidget*> views = Fill(2);
    mStack->SetAnimationDuration(1.0);
    QWidget* grown = Block(40);
    mStack->AddView(grown, 0);
    EXPECT_TRUE(mStack->Animating());
    // 40 + 10 + 20 - 1 = 69.
    EXPECT_EQ(mStack->height(), 69); // the stack takes its final height at once
    // A 0 given now applies after this animation.
    mStack->SetAnimationDuration(0);
    EXPECT_EQ(mStack->CurrentAnimationDuration(), 1.0);
    bool midway = false;
    // Looks for a moment when the new view is partly grown and the old first view is partly on its
    // way from -1 to 39. A jump from start to end would leave midway false.
    ASSERT_TRUE(PumpUntil([&] {
        if (grown->height() > 0 && grown->height() < 40 && views[0]->y() > -1 && views[0]->y() < 39)
            midway = true;
        return !mStack->Animating();
    }, 5000));
    EXPECT_TRUE(midway);
    EXPECT_EQ(grown->geometry(), QRect(-1, -1, 202, 40));
    EXPECT_EQ(views[0]->y(), 39);
    EXPECT_EQ(mStack->CurrentAnimationDuration(), 0.0);
    // Later changes settle at once.
    mStack->ResizeView(views[0], 15);
    EXPECT_FALSE(mStack->Animating());
    EXPECT_EQ(views[1]->y(), 54);
}

TEST_F(CategoriesViews, RemovingAnAnimatingViewTakesItAwayAndTheOthersSettle)
{
    std::vector<QWidget*> views = Fill(3);
    mStack->SetAnimationDuration(1.0);
    // Starts an animation on the very view that is removed next, so the stack must drop it from
    // the running animation as well.
    mStack->ResizeViewAtIndex(0, 60);
    ASSERT_TRUE(mStack->Animating());
    mStack->RemoveViewAtIndex(0);
    // Removal hands the view back without a parent, so the caller owns it and has to delete it.
    // Its deletion while the others still move must not disturb them.
    EXPECT_EQ(views[0]->parent(), nullptr);
    delete views[0];
    ASSERT_TRUE(PumpUntil([&] { return !mStack->Animating(); }, 5000));
    EXPECT_EQ(views[1]->geometry(), QRect(-1, -1, 202, 20));
    // The 20 point view is on top now, so the next one starts at -1 + 20 = 19.
    EXPECT_EQ(views[2]->y(), 19);
    mStack->RemoveViewAtIndex(7); // out of range: nothing
    EXPECT_EQ(mStack->Count(), 2);
}

TEST_F(CategoriesViews, ASectionIsContentPlus26Expanded24CollapsedAndStoresItsState)
{
    const QString key = "!WBCategoryKind!Type!";
    // The key names both the section and its stored state; the defaults must outlive the section.
    auto* section = new RootCatView(QRect(0, 0, 100, 100), key, mDefaults.get());
    auto* list = new QListWidget;
    list->addItems({"one", "two", "three"});
    list->setSelectionMode(QAbstractItemView::MultiSelection);
    list->resize(80, 60);
    section->SetContentView(list);
    // 60 points of content plus 26 for header and frame. Collapsing leaves 24 whatever the
    // content's height.
    EXPECT_EQ(section->height(), 86);
    EXPECT_EQ(section->ContentHeight(), 60);
    mStack->AddView(section, 0);

    // A selected row: the first click clears the selection only.
    list->item(1)->setSelected(true);
    section->ClickHeader();
    EXPECT_TRUE(section->Expanded());
    EXPECT_TRUE(list->selectedItems().isEmpty());
    // The next click collapses.
    section->ClickHeader();
    EXPECT_FALSE(section->Expanded());
    EXPECT_EQ(section->height(), 24);
    // The setting is the prefix followed by the section's key, and true means collapsed.
    EXPECT_TRUE(mDefaults->GetBool("CategoryCollapse" + key.toStdString()));
    // Through the mouse on the header: expanded again.
    Click(section, QPoint(50, 5));
    EXPECT_TRUE(section->Expanded());
    EXPECT_EQ(section->height(), 86);
    EXPECT_FALSE(mDefaults->GetBool("CategoryCollapse" + key.toStdString()));
    // A click below the header does nothing; collapsing clears a selection.
    Click(section, QPoint(50, 60));
    EXPECT_TRUE(section->Expanded());
    list->item(0)->setSelected(true);
    // Collapsing by call clears the selection and closes in one step, unlike the header, which
    // needs two clicks. A hidden selection would otherwise keep filtering.
    section->Expand(false);
    EXPECT_TRUE(list->selectedItems().isEmpty());
    // While collapsed, the calculated height ignores the content: 24, not 86.
    EXPECT_EQ(section->CalculateHeightForContentHeight(60), 24);
}

TEST(RelevanceLimit, SliderValuesRoundToTheLimitsShown)
{
    // Limits are rounded to one leading digit, halves upwards: 250 / 100 = 2.5 gives 300, while
    // 249 gives 200. From 10000 on the result is 0, yet 9999 still rounds to 10000. A value that
    // isn't a number gives 0 as well.
    const struct {
        double n;
        int limit;
    } cases[] = {{12345, 0}, {10000, 0}, {9999, 10000}, {2501, 3000}, {2499, 2000}, {2001, 2000},
                 {2000, 2000}, {250, 300},  {249, 200},    {201, 200},   {195, 200},   {14, 10},
                 {10, 10},    {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CategoriesController::RoundLimit(c.n), c.limit) << c.n;
    // The value snapped to the slider's pixels: 2.0 on a 100-point track of
    // 1 .. 4 is pixel 33.33 -> 33 -> 10^1.99 = 97 -> 100.
    EXPECT_EQ(CategoriesController::CalcMaxResults(2.0, 1, 4, 100), 100);
    // On a track of a million points, snapping moves 2501 by about a hundredth at most, so it
    // stays above 2500 and rounds up. A coarse track could tip it to 2000.
    EXPECT_EQ(CategoriesController::CalcMaxResults(std::log10(2501.0), 1, 4.2, 1e6), 3000);
    EXPECT_EQ(CategoriesController::CalcMaxResults(std::log10(12345.0), 1, 4.2, 300), 0);
    // A track of 0 points or less takes the value unsnapped (no NaN).
    EXPECT_EQ(CategoriesController::CalcMaxResults(std::log10(249.0), 1, 4.2, 0), 200);
    // A negative length would otherwise turn the snapping upside down; 14 still becomes 10.
    EXPECT_EQ(CategoriesController::CalcMaxResults(std::log10(14.0), 1, 4.2, -13), 10);
    EXPECT_EQ(CategoriesController::CalcMaxResults(std::numeric_limits<double>::quiet_NaN(), 1, 4.2, 100), 0);
}

TEST(CategoryNames, KeysShowTheirDisplayTexts)
{
    TestApplication();
    // A key is split at its commas and each part is translated separately, so an age and a weekday
    // become "Yesterday, Monday". Empty parts are dropped, bars become arrows, and text that isn't
    // a known key passes through.
    const struct {
        const char* key;
        const char* text;
    } cases[] = {
        {"!WBCategoryKind!Type!", "Kind"},
        {"!WBCategoryKind!Type!0!0!", "PDF"},
        {"!WBCategoryKind!AgeFlat!1DaysAgo!, !WBNameMonday!", "Yesterday, Monday"},
        {"!WBCategoryKind!AgeFlat!3MonthsAgo!, !WBNameMay!", "3 months ago, May"},
        {"!WBCategoryKind!AgeFlat!2YearsAgo!, 2024", "2 years ago, 2024"},
        {"!WBCategoryKind!Location!LocalMachine! | home | docs", "This Computer \u25B8 home \u25B8 docs"},
        {"!WBCategoryKind!Language!fr", "French"},
        {"!WBCategoryKind!Language!Unknown!", "Unknown Language"},
        {"!WBCategoryKind!Label!6!", "Red"},
        {"plain tag", "plain tag"},
        {"a, , b", "a, b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CategoriesController::LocaliseCategoryName(c.key).toStdString(), c.text) << c.key;
}

TEST(Histogram, BarsFollowCountsAndColoursFollowRelevancePerItem)
{
    const QRectF bounds(0, 0, 40, 100);
    // Bucket 0 (newest) at the right; height by count; selected 1..2.
    const std::vector<int32_t> counts = {10, 5, 0, 20};
    const std::vector<int32_t> ranks = {100, 100, 0, 100};
    const auto bars = HistoView::Bars(bounds, counts, ranks, 1, 2);
    ASSERT_EQ(bars.size(), 4u);
    const struct {
        double x, height;
        bool selected;
    } expected[] = {{30, 50, false}, {20, 25, true}, {10, 0, true}, {0, 100, false}};
    // Relevance per item: 10, 20, -, 5: bucket 1 (20) full, bucket 3 (5) half.
    const double r[] = {10, 20, 0, 5};
    for (size_t i = 0; i < bars.size(); ++i) {
        EXPECT_DOUBLE_EQ(bars[i].rect.x(), expected[i].x) << i;
        EXPECT_DOUBLE_EQ(bars[i].rect.width(), 10) << i;
        EXPECT_DOUBLE_EQ(bars[i].rect.height(), expected[i].height) << i;
        const QColor base = expected[i].selected ? QColor::fromRgbF(205 / 255.0f, 86 / 255.0f, 63 / 255.0f)
                                                 : QColor::fromRgbF(0, 0.5f, 1.0f);
        // Maps the lowest relevance to half strength and the highest to full. Bucket 0 gets (10 -
        // 5) / 15 * 0.5 + 0.5, about 0.67.
        const double f = counts[i] > 0 ? (r[i] - 5) / (20 - 5) * 0.5 + 0.5 : 1;
        // Strength blends from white towards the base colour: at 0.5 a red part of 0 becomes 0.5.
        EXPECT_NEAR(bars[i].color.redF(), 1 + (base.redF() - 1) * f, 0.01) << i;
        EXPECT_NEAR(bars[i].color.blueF(), 1 + (base.blueF() - 1) * f, 0.01) << i;
    }
    // The same relevance per item everywhere: full colour; no counts: no bars.
    for (const auto& bar : HistoView::Bars(bounds, {2, 4}, {10, 20}, -1, -1))
        EXPECT_NEAR(bar.color.greenF(), 0.5, 0.01);
    // Empty buckets keep their bars, with height 0, even when the largest count is 0 and there is
    // nothing to scale by.
    for (const auto& bar : HistoView::Bars(bounds, {0, 0}, {0, 0}, -1, -1))
        EXPECT_EQ(bar.rect.height(), 0);
    EXPECT_TRUE(HistoView::Bars(bounds, {}, {}, -1, -1).empty());
}

TEST(Histogram, SliderValuesMapToBuckets)
{
    // The scale runs backwards and is cut down to whole buckets: 0.05 of 10 is 9.5, so bucket 9.
    // At 0.0 the product is 10, one past the end, and is held at 9. With no buckets the answer is
    // -1.
    const struct {
        double value;
        int n;
        int bucket;
    } cases[] = {{1.0, 10, 0}, {0.0, 10, 9}, {0.95, 10, 0}, {0.5, 10, 5}, {0.05, 10, 9},
                 {0.0, 1, 0},  {1.0, 1, 0},  {0.5, 0, -1},  {1.5, 10, 9}};
    for (const auto& c : cases)
        EXPECT_EQ(DateFilter::BucketIndex(c.value, c.n), c.bucket) << c.value << " of " << c.n;
}

} // namespace
