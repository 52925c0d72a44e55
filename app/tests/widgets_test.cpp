// The shared widgets: window timers by window state, animated views and the
// indexing gear, the tooltip progress indicator, tooltip windows and the
// tooltip slider, the outline view's delayed editing, middle click and
// contextual menu, and the simple views.

#include <gtest/gtest.h>

#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>

#include <memory>

#include "app/tests/support/qtsupport.h"
#include "app/widgets/animatedimageview.h"
#include "app/widgets/formatters.h"
#include "app/widgets/moreviews.h"
#include "app/widgets/tooltipwindow.h"
#include "app/widgets/windowtimer.h"

namespace {

// Lets queued state changes through.
void Settle()
{
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

// False if the window has not become active within five seconds. Callers assert on it, since what
// they check depends on which window is active.
bool Activate(QWidget* window)
{
    window->show();
    window->raise();
    window->activateWindow();
    return PumpUntil([&] { return QApplication::activeWindow() == window; }, 5000);
}

// A frame of one colour, so a single pixel is enough to tell which frame is shown.
QImage Frame(QRgb colour)
{
    QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

} // namespace

class Widgets : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        // Fixed, because the gear's tooltips are compared as text with grouped numbers such as
        // "1,000".
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
};

TEST_F(Widgets, WindowTimerFollowsTheWindowStateNotTheTime)
{
    QMainWindow main, other;
    main.resize(300, 200);
    other.resize(300, 200);
    int ticks = 0;
    // The delays, in seconds, are for the main window, for a shown window that is not main, and
    // for a hidden one. A negative delay means no timer; Interval reports milliseconds, or -1 when
    // none runs.
    WindowTimer timer(&main, 1.0, 15.0, -1.0, [&] { ++ticks; });
    EXPECT_EQ(timer.Interval(), -1) << "not shown: hidden";

    ASSERT_TRUE(Activate(&main));
    Settle();
    EXPECT_EQ(timer.Interval(), 1000) << "main window";

    ASSERT_TRUE(Activate(&other));
    Settle();
    EXPECT_EQ(timer.Interval(), 15000) << "another window is main";

    main.showMinimized();
    Settle();
    EXPECT_EQ(timer.Interval(), -1) << "minimised";

    main.showNormal();
    ASSERT_TRUE(Activate(&main));
    Settle();
    EXPECT_EQ(timer.Interval(), 1000) << "restored and main again";

    // This state belongs to the application, not to one timer, so it has to be taken back before
    // the test ends.
    WindowTimer::SetApplicationHidden(true);
    Settle();
    EXPECT_EQ(timer.Interval(), -1) << "application hidden";
    WindowTimer::SetApplicationHidden(false);
    Settle();
    EXPECT_EQ(timer.Interval(), 1000) << "application shown";

    // A state event that changes nothing keeps the running timer.
    const int starts = timer.Starts();
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&main, &activate);
    Settle();
    timer.UpdateTimer();
    EXPECT_EQ(timer.Starts(), starts);
    EXPECT_EQ(timer.Interval(), 1000);

    main.hide();
    Settle();
    EXPECT_EQ(timer.Interval(), -1) << "closed";
    EXPECT_EQ(ticks, 0) << "no second passed in a quick test";
}

TEST_F(Widgets, AZeroDelayIsRaisedToTheMinimumAndStillTicks)
{
    QMainWindow main;
    ASSERT_TRUE(Activate(&main));
    int ticks = 0;
    // A delay of 0 is valid and differs from -1: it is raised to kMinimumDelay instead of turning
    // the timer off or firing without pause.
    WindowTimer timer(&main, 0.0, 0.0, -1.0, [&] { ++ticks; });
    Settle();
    EXPECT_EQ(timer.Interval(), static_cast<int>(WindowTimer::kMinimumDelay * 1000));
    ASSERT_TRUE(PumpUntil([&] { return ticks >= 2; }, 5000));
}

TEST_F(Widgets, AnimatedViewRunsOnlyWithTwoFramesADelayAndAVisibleWindow)
{
    QMainWindow main;
    // The window owns the view as its child, so the test does not delete it.
    auto* view = new AnimatedImageView(&main);
    main.setCentralWidget(view);
    ASSERT_TRUE(Activate(&main));
    Settle();

    // A single frame is shown but needs no timer.
    view->SetImages({Frame(qRgb(255, 0, 0))}, 0.1);
    EXPECT_FALSE(view->Animating()) << "one frame";
    EXPECT_EQ(view->ShownImage().pixel(0, 0), qRgb(255, 0, 0));

    view->SetImages({Frame(qRgb(0, 255, 0)), Frame(qRgb(0, 0, 255))}, 0.0);
    EXPECT_FALSE(view->Animating()) << "a delay of 0";

    // Three frames, so that the index can reach 2, which the next and shorter set does not have.
    view->SetImages({Frame(qRgb(0, 255, 0)), Frame(qRgb(0, 0, 255)), Frame(qRgb(9, 9, 9))}, 0.05);
    EXPECT_TRUE(view->Animating());
    ASSERT_TRUE(PumpUntil([&] { return view->FrameIndex() == 2; }, 5000));
    // The index stays past the end of a shorter set: no image, then 0.
    view->SetImages({Frame(qRgb(1, 1, 1)), Frame(qRgb(2, 2, 2))}, 10.0);
    // Called by hand; the new delay of 10 seconds keeps the view's own timer from stepping in
    // between. Index 2 is past the two frames, so no image is shown and the index goes back to 0.
    view->AnimationTimer();
    EXPECT_TRUE(view->ShownImage().isNull());
    EXPECT_EQ(view->FrameIndex(), 0);

    int clicks = 0;
    QObject::connect(view, &AnimatedImageView::clicked, [&] { ++clicks; });
    // Hiding stops the animation, clears the image and turns clicks off, but keeps the frames:
    // showing the view again animates without a new SetImages.
    view->SetHidden(true);
    EXPECT_FALSE(view->Animating());
    EXPECT_TRUE(view->ShownImage().isNull());
    QTest::mouseClick(view, Qt::LeftButton);
    EXPECT_EQ(clicks, 0) << "a hidden view ignores clicks";
    view->SetHidden(false);
    EXPECT_TRUE(view->Animating());
    QTest::mouseClick(view, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);

    main.showMinimized();
    Settle();
    EXPECT_FALSE(view->Animating()) << "minimised window";
}

TEST_F(Widgets, GearHidesWhenIdleAndDrawsTheShareDone)
{
    // One report from the index and what the gear must make of it. Statuses below 200 hide the
    // gear, and status 1 also reports a full disk.
    struct Case {
        int32_t status;
        int32_t done;
        int32_t total;
        bool hidden;
        const char* tooltip;
        int percent; // -1: frames left as they were
        bool diskFull;
    } cases[] = {
        {100, 0, 0, true, "", -1, false},
        {1, 0, 0, true, "", -1, true},
        {200, 0, 0, false, "Indexing file names\u2026", 0, false},
        {201, 250, 1000, false, "Indexing 1,000 files, 250 done", 25, false},
        {202, 999, 1000, false, "Updating 1,000 files, 999 done", 100, false},
        {204, 2, 1000, false, "Processing 1,000 files, 2 done", 0, false},
        {203, 500, 1000, false, "", 50, false},
    };
    QMainWindow main;
    auto* gear = new ProgressGear(&main);
    main.setCentralWidget(gear);
    ASSERT_TRUE(Activate(&main));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        WBIndexingProgress progress{};
        progress.status = c.status;
        progress.itemsDone = c.done;
        progress.itemsTotal = c.total;
        // Replaces the source of the round before, so Timer reads this case's counts.
        gear->SetStatusSource([&](WBIndexingProgress& out) {
            out = progress;
            return true;
        });
        // Neither 0 nor 1, so a callback that was never made fails the check below: Timer must
        // report the disk state in every case, full or not.
        int diskFull = -1;
        gear->mDiskFull = [&](bool full) { diskFull = full; };
        // For the cases marked -1, which must leave the drawn share alone.
        const int before = gear->Percent();
        gear->Timer();
        EXPECT_EQ(gear->IsHidden(), c.hidden);
        EXPECT_EQ(gear->toolTip().toStdString(), c.tooltip);
        EXPECT_EQ(gear->Percent(), c.percent < 0 ? before : c.percent);
        EXPECT_EQ(diskFull, c.diskFull ? 1 : 0);
    }
    // Without a search center nothing happens.
    gear->SetStatusSource([](WBIndexingProgress&) { return false; });
    // Without data, Timer must return before it touches the tooltip.
    gear->setToolTip("kept");
    gear->Timer();
    EXPECT_EQ(gear->toolTip().toStdString(), "kept");

    EXPECT_EQ(ProgressGear::PercentFromCounts(250, 1000), 25);
    // 99.9 percent becomes 100 and 0.2 percent becomes 0: the share is rounded, not cut off.
    EXPECT_EQ(ProgressGear::PercentFromCounts(999, 1000), 100);
    EXPECT_EQ(ProgressGear::PercentFromCounts(2, 1000), 0);
    // A total of 0 gives 0 instead of a division by zero.
    EXPECT_EQ(ProgressGear::PercentFromCounts(5, 0), 0);
    // More done than the total is held at 100.
    EXPECT_EQ(ProgressGear::PercentFromCounts(2000, 1000), 100);

    // The part still to do keeps the gear's strength, the part done 20%.
    QImage solid(16, 16, QImage::Format_ARGB32_Premultiplied);
    // Fully opaque, so the alpha of a pixel directly shows how it was treated: 20% of 255 is 51,
    // below the limit of 60, while an untouched pixel keeps 255.
    solid.fill(Qt::black);
    // The done part grows from the top towards the right. At 25 percent it covers the top right
    // quarter, and the bottom left is still to do.
    const QImage quarter = ProgressGear::ComposeFrame(solid, 25);
    EXPECT_LT(qAlpha(quarter.pixel(11, 3)), 60) << "top right: done";
    EXPECT_GT(qAlpha(quarter.pixel(4, 12)), 240) << "bottom left: to do";
    const QImage full = ProgressGear::ComposeFrame(solid, 100);
    EXPECT_LT(qAlpha(full.pixel(4, 12)), 60);
    const QImage none = ProgressGear::ComposeFrame(solid, 0);
    EXPECT_GT(qAlpha(none.pixel(11, 3)), 240);
    // Four gears side by side on white, saved as a picture to look at; nothing is checked on it.
    QImage strip(16 * 4, 16, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::white);
    QPainter painter(&strip);
    int x = 0;
    for (int percent : {0, 25, 50, 100})
        painter.drawImage(16 * x++, 0, ProgressGear::ComposeFrame(ProgressGear::GearFrames()[0], percent));
    // The painter must be finished before the image it paints on is scaled and saved.
    painter.end();
    QDir().mkpath(WIMBREL_BINARY_DIR "/screenshots");
    strip.scaled(strip.size() * 4).save(WIMBREL_BINARY_DIR "/screenshots/gear-frames.png");
}

TEST_F(Widgets, ProgressIndicatorShowsItsTooltipOnlyWhileAnimating)
{
    ProgressIndicatorToolTip indicator;
    // The text is only stored here. The widget's real tooltip stays empty until the animation
    // starts and is emptied again when it stops.
    indicator.SetKeptToolTip("Working");
    EXPECT_TRUE(indicator.toolTip().isEmpty());
    indicator.StartAnimation();
    EXPECT_EQ(indicator.toolTip().toStdString(), "Working");
    indicator.StopAnimation();
    EXPECT_TRUE(indicator.toolTip().isEmpty());
}

TEST_F(Widgets, TooltipFramesStayInsideTheScreen)
{
    const QRect screen(0, 0, 1000, 800);
    // Tips are kept inside the visible part, which runs from y 30 to 800, and not the whole
    // screen.
    const QRect visible(0, 30, 1000, 770); // a panel along the top
    const QRect second(1000, 0, 600, 400);
    const std::vector<TooltipWindow::ScreenArea> screens{{screen, visible}, {second, second}};
    const QSize size(120, 20);
    // The wanted top left corner and the corrected one. At x 950 a tip 120 wide would end at 1070,
    // 70 past the edge, so it moves to 880. At y 790 with height 20 it ends at 810, so it moves up
    // to 780.
    struct Case {
        QPoint at;
        QPoint expected;
    } cases[] = {
        {{100, 100}, {100, 100}},   // fits
        {{950, 100}, {880, 100}},   // right edge: left by the overflow
        {{100, 790}, {100, 780}},   // bottom edge: up by the overflow
        {{100, 10}, {100, 30}},     // above the panel
        {{1550, 390}, {1480, 380}}, // second screen, its corner
        {{-500, -500}, {0, 30}},    // on no screen: the primary one
    };
    for (const Case& c : cases)
        EXPECT_EQ(TooltipWindow::FrameInScreens(size, c.at, screens), QRect(c.expected, size)) << c.at.x();
    // Wider than the visible frame: at its left edge.
    EXPECT_EQ(TooltipWindow::FrameInScreens(QSize(1200, 20), {300, 100}, screens).left(), 0);

    // A value that is neither text nor AttributedString gives no window and a size of zero; an
    // empty AttributedString has no size either.
    EXPECT_EQ(TooltipWindow::TipWith(QVariant(42), QRect(0, 0, 10, 10), false), nullptr);
    EXPECT_EQ(TooltipWindow::SuggestedSizeForTooltip(QVariant(42)), QSize(0, 0));
    EXPECT_EQ(TooltipWindow::SuggestedSizeForTooltip(QVariant::fromValue(AttributedString{})), QSize(0, 0));
    const QSize plain = TooltipWindow::SuggestedSizeForTooltip(QString("Around one line"));
    EXPECT_GT(plain.width(), 7);
    EXPECT_GT(plain.height(), 0);
    const QSize twoLines = TooltipWindow::SuggestedSizeForTooltip(QString("one\ntwo"));
    EXPECT_GT(twoLines.height(), plain.height());

    // The last argument says whether to show the tip. This one is never shown, so it does not
    // close and free itself, and the test has to own it.
    std::unique_ptr<TooltipWindow> kept(TooltipWindow::TipWith(QString("kept"), QRect(10, 10, 60, 20), false));
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(kept->isVisible());
    EXPECT_EQ(kept->Description().toStdString(), "TooltipWindow:\nkept");

    // Shared by all tips, so it is set back to 5 at the end; otherwise later tests would get tips
    // that vanish at once.
    TooltipWindow::SetDefaultDuration(0.05);
    // The window frees itself, and a QPointer turns null when that happens, which the wait below
    // looks for.
    QPointer<TooltipWindow> shown =
        TooltipWindow::TipWith(QVariant::fromValue(AttributedString{"<b>bold</b> text"}), QRect(10, 10, 80, 20), true);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->isVisible());
    // The description holds the plain text without the markup.
    EXPECT_EQ(shown->Description().toStdString(), "TooltipWindow:\nbold text");
    // It closes itself after the duration and frees itself.
    EXPECT_TRUE(PumpUntil([&] { return shown.isNull(); }, 5000));
    TooltipWindow::SetDefaultDuration(5);
}

namespace {

// Returns the value with two decimals, so the tests can compare the tooltip text exactly.
class EchoDelegate : public TooltipSliderDelegate {
public:
    QVariant TooltipForValue(TooltipSlider*, double value) override
    {
        ++asked;
        return QString::number(value, 'f', 2);
    }
    int asked = 0;
};

} // namespace

TEST_F(Widgets, SliderReportsHalfAStepMoreCappedAtTheMaximum)
{
    // Of the 211 points 11 do not count as travel, which leaves 200 for a range of 100: 0.5 per
    // point, and half of that is 0.25.
    EXPECT_DOUBLE_EQ(TooltipSlider::AdjustedValue(50, 0, 100, 211), 50.25);
    EXPECT_DOUBLE_EQ(TooltipSlider::AdjustedValue(0, 0, 100, 211), 0) << "at the minimum";
    // 99.9 + 0.25 would be 100.15, past the range.
    EXPECT_DOUBLE_EQ(TooltipSlider::AdjustedValue(99.9, 0, 100, 211), 100) << "capped";
    EXPECT_DOUBLE_EQ(TooltipSlider::AdjustedValue(100, 0, 100, 211), 100);
    // At 11 points or fewer no travel is left to divide by, so the value comes back unchanged.
    for (int narrow : {11, 5, 0})
        EXPECT_DOUBLE_EQ(TooltipSlider::AdjustedValue(50, 0, 100, narrow), 50) << narrow << " points wide";

    QMainWindow main;
    auto* slider = new TooltipSlider(&main);
    slider->SetRange(0, 100);
    // The same width as in the sums above, so 40 reads as 40.25.
    slider->setFixedWidth(211);
    main.setCentralWidget(slider);
    ASSERT_TRUE(Activate(&main));
    slider->SetDoubleValue(40);
    EXPECT_DOUBLE_EQ(slider->DoubleValue(), 40.25);

    // Without delegate an empty tooltip; with one, the text follows the
    // value while the mouse is held, however long, and goes on release.
    EXPECT_EQ(slider->TextForValue().toString(), QString());
    EchoDelegate delegate;
    slider->SetDelegate(&delegate);
    TooltipWindow::SetDefaultDuration(0.05);
    // The button stays down until the release further below; the tooltip must live for just that
    // time.
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(100, slider->height() / 2));
    ASSERT_NE(slider->ShownTooltip(), nullptr);
    // Six times the default duration of 0.05 seconds, so a tip that closed by itself would be gone
    // by now.
    QTest::qWait(300);
    ASSERT_NE(slider->ShownTooltip(), nullptr) << "kept past the default duration";
    EXPECT_TRUE(slider->ShownTooltip()->isVisible());
    slider->SetDoubleValue(80);
    // The text follows the adjusted value, 80 + 0.25. The wait leaves room for an update that
    // comes only with later events.
    ASSERT_TRUE(PumpUntil([&] { return slider->ShownTooltip()->Tooltip().toString() == "80.25"; }, 5000));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(100, slider->height() / 2));
    EXPECT_EQ(slider->ShownTooltip(), nullptr);
    TooltipWindow::SetDefaultDuration(5);
}

namespace {

// Lets a test switch editing off through allow. WillHandleKeyDown returns false for Delete, which
// keeps that key from the view, and true for the others, which the view then handles as usual.
class EditingDelegate : public MoreOutlineDelegate {
public:
    bool ShouldAutoEditTableColumn(MoreOutlineView*, int, const QModelIndex&) override { return allow; }
    bool WillHandleKeyDown(MoreOutlineView*, QKeyEvent* event) override { return event->key() != Qt::Key_Delete; }
    bool allow = true;
};

// A window holding an outline of three plain rows, with the delegate attached. The window owns the
// view as its child.
struct Outline {
    Outline()
    {
        for (const char* name : {"alpha", "bravo", "charlie"})
            model.appendRow(new QStandardItem(name));
        view = new MoreOutlineView(&window);
        view->setModel(&model);
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        // Qt's own triggers are off, so an editor can only come from the delayed editing.
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        view->SetMoreDelegate(&delegate);
        window.setCentralWidget(view);
        window.resize(300, 300);
    }
    // The centre of a row in viewport coordinates, so clicks at this point must go to the viewport
    // and not to the view.
    QPoint Row(int row) const { return view->visualRect(model.index(row, 0)).center(); }
    // Replaces the selection through the model, without a click that could itself start the
    // delayed editing.
    void Select(int row)
    {
        view->selectionModel()->select(model.index(row, 0),
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    QMainWindow window;
    QStandardItemModel model;
    MoreOutlineView* view;
    EditingDelegate delegate;
};

} // namespace

TEST_F(Widgets, DelayedEditingStartsOnlyForAQuickSingleClickOnTheOnlySelectedRow)
{
    Outline outline;
    MoreOutlineView* view = outline.view;
    view->SetAllowSingleClickDelayedEditing(true);
    ASSERT_TRUE(Activate(&outline.window));
    int started = 0;
    // Counts over the whole test. It reaches 1 in the first step and must stay there in the later
    // ones.
    QObject::connect(view, &MoreOutlineView::delayedEditingStarted, [&] { ++started; });
    QWidget* port = view->viewport();

    // A single click on the only selected row: editing after the delay.
    outline.Select(1);
    QTest::mouseClick(port, Qt::LeftButton, {}, outline.Row(1));
    EXPECT_TRUE(view->DelayedEditingPending());
    ASSERT_TRUE(PumpUntil([&] { return started == 1; }, 5000));
    EXPECT_NE(view->viewport()->findChild<QLineEdit*>(), nullptr) << "an editor on the row";
    view->setFocus();
    // Closes the editor, so the following clicks meet plain rows again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);

    // A click that selects the row: none.
    outline.Select(0);
    // Row 0 was selected and row 2 is clicked. The state before the click decides, although row 2
    // is the only selected row afterwards.
    QTest::mouseClick(port, Qt::LeftButton, {}, outline.Row(2));
    EXPECT_FALSE(view->DelayedEditingPending()) << "the click selected the row";

    // A long click: none.
    outline.Select(1);
    QTest::mousePress(port, Qt::LeftButton, {}, outline.Row(1));
    // The delay between press and release takes the click 50 ms over the limit, which makes it a
    // long one.
    QTest::mouseRelease(port, Qt::LeftButton, {}, outline.Row(1), MoreOutlineView::kLongClickMs + 50);
    EXPECT_FALSE(view->DelayedEditingPending()) << "a long click";

    // A double click: none.
    outline.Select(1);
    QTest::mouseDClick(port, Qt::LeftButton, {}, outline.Row(1));
    EXPECT_FALSE(view->DelayedEditingPending()) << "a double click";

    // The delegate says no: the delay runs out without editing.
    outline.delegate.allow = false;
    outline.Select(1);
    QTest::mouseClick(port, Qt::LeftButton, {}, outline.Row(1));
    // Pending all the same: the delegate is asked only when the delay has run out, so a refusal
    // shows in the started count and not here.
    EXPECT_TRUE(view->DelayedEditingPending());
    QTest::qWait(MoreOutlineView::DelayedEditingDelay() + 100);
    EXPECT_EQ(started, 1);

    // Not allowed: nothing pending.
    view->SetAllowSingleClickDelayedEditing(false);
    // Row 1 is still the only selected row, so only the switch can prevent the edit.
    QTest::mouseClick(port, Qt::LeftButton, {}, outline.Row(1));
    EXPECT_FALSE(view->DelayedEditingPending());

    // Longer than the double-click interval, so a second click can still arrive before editing
    // begins. An interval of 400 gives 430 ms; one of 250 is raised to 300 and gives 330.
    EXPECT_EQ(MoreOutlineView::DelayedEditingDelay(), std::max(QApplication::doubleClickInterval(), 300) + 30);
}

TEST_F(Widgets, MiddleClickKeysAndContextualMenuOfTheOutline)
{
    Outline outline;
    MoreOutlineView* view = outline.view;
    ASSERT_TRUE(Activate(&outline.window));
    QWidget* port = view->viewport();
    int actions = 0;
    view->SetMiddleAction([&](MoreOutlineView*) { ++actions; });

    outline.Select(0);
    // Row 2 is not selected, so the middle click first selects it in place of row 0 and then runs
    // the action.
    QTest::mouseClick(port, Qt::MiddleButton, {}, outline.Row(2));
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(view->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(view->selectionModel()->selectedRows().front().row(), 2) << "the unselected row alone";
    // Below the last row: the usual handling, no action.
    QTest::mouseClick(port, Qt::MiddleButton, {}, QPoint(10, port->height() - 5));
    // The point is inside the viewport but under the three rows, so the count stays at 1.
    EXPECT_EQ(actions, 1);

    // The delegate consumes Delete; other keys move as usual.
    view->setCurrentIndex(outline.model.index(0, 0));
    // The current row stays at 0 because the delegate keeps the key from the view; Down then moves
    // on to row 1.
    QTest::keyClick(view, Qt::Key_Delete);
    EXPECT_EQ(view->currentIndex().row(), 0);
    QTest::keyClick(view, Qt::Key_Down);
    EXPECT_EQ(view->currentIndex().row(), 1);

    // No menu for a row as long as none is set. The menu set next belongs to the test; the view
    // only hands it back.
    EXPECT_EQ(view->MenuForPosition(outline.Row(0)), nullptr) << "no menu set";
    QMenu menu;
    view->SetContextualMenu(&menu);
    outline.Select(2);
    // Asking for the menu also changes the selection: row 2 was selected, and the row under the
    // point takes its place, so the menu acts on what was clicked.
    EXPECT_EQ(view->MenuForPosition(outline.Row(0)), &menu);
    EXPECT_EQ(view->selectionModel()->selectedRows().front().row(), 0) << "the row under the click alone";
    EXPECT_EQ(view->MenuForPosition(QPoint(10, port->height() - 5)), nullptr) << "outside the rows";
}

TEST_F(Widgets, GradientFollowsTheActiveStateAndColorViewIsOpaque)
{
    QMainWindow main, other;
    auto* gradient = new GradientView(&main);
    main.setCentralWidget(gradient);
    main.resize(100, 100);
    ASSERT_TRUE(Activate(&main));
    // Grabbing paints the view, so the colours read next are those for the window's present state.
    gradient->grab();
    EXPECT_NEAR(gradient->StartColor().redF(), 0.7725, 0.01);
    EXPECT_NEAR(gradient->StopColor().redF(), 0.5921, 0.01);
    // Activating another window makes this one inactive, and the next paint starts from a lighter
    // grey.
    ASSERT_TRUE(Activate(&other));
    gradient->grab();
    EXPECT_NEAR(gradient->StartColor().redF(), 0.9137, 0.01);
    gradient->SetColors(Qt::red, Qt::blue);
    const QImage drawn = gradient->grab().toImage();
    // The start colour is at the top and the stop colour at the bottom. The limits leave room for
    // the blending near the edges.
    EXPECT_GE(QColor(drawn.pixel(50, 0)).red(), 250);
    EXPECT_GT(QColor(drawn.pixel(50, drawn.height() - 1)).blue(), 200);

    ColorView color;
    // With this attribute Qt does not clear the background first, so the view has to fill its
    // whole area itself.
    EXPECT_TRUE(color.testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_EQ(color.Color(), QColor(Qt::white));
    color.resize(10, 10);
    color.SetColor(Qt::green);
    EXPECT_EQ(color.grab().toImage().pixel(5, 5), QColor(Qt::green).rgb());
    EXPECT_TRUE(FlippedView::IsFlipped());
}
