// The search tab's layout: the mode of a first start, the preview toggle
// resizing the window, the sources pane kept at its header across a
// restart, and the index-status strip's animation under the categories.

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QScreen>
#include <QTreeWidget>
#include <QVariantAnimation>

#include <memory>

#include "app/searchwindow/categoriescontroller.h"
#include "app/searchwindow/indexstatus.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/tablayout.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// Drives one search tab in a real window. The search center and mDefaults live for the whole test
// while Open and Close make and drop the window and tab, so a Close followed by an Open stands for
// a restart that finds the saved preferences.
class TabLayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        mCenter = WBInitSearchCenter(nullptr, nullptr, true, false);
        mDefaults = std::make_unique<UserDefaults>("com.velmor.Seeker");
    }
    void TearDown() override
    {
        // The tab was made with mCenter, so it goes before the center is released. A test that has
        // already closed its tab may get here too: both resets and Settle accept an empty mTab.
        Close();
        WBReleaseSearchCenter(mCenter);
    }
    // Returns the new tab's layout, which belongs to that tab: after Close the pointer is stale
    // and must be fetched again.
    TabLayout* Open(int width = 700, int height = 560)
    {
        mWindow = std::make_unique<QMainWindow>();
        mTab = std::make_unique<SearchTabController>(mCenter, *mDefaults, mWindow.get());
        mWindow->setCentralWidget(mTab->View());
        mWindow->resize(width, height);
        mWindow->show();
        Settle();
        return mTab->Layout();
    }
    void Close()
    {
        // Lets pending sizes be applied while the tab still exists, so what it leaves in the
        // preferences comes from a finished layout.
        Settle();
        mTab.reset();
        mWindow.reset();
    }
    // Events handled and the split views laid out.
    void Settle()
    {
        // The condition never holds, so this pumps events for the full 100 ms; its result is
        // ignored on purpose.
        PumpUntil([] { return false; }, 100);
        if (mTab) {
            EXPECT_TRUE(PumpUntil([&] { return !mTab->Layout()->SizesPending(); }, 10000));
        }
    }

    ScratchHome mHome;
    WBSearchCenterRef mCenter = nullptr;
    std::unique_ptr<UserDefaults> mDefaults;
    std::unique_ptr<QMainWindow> mWindow;
    std::unique_ptr<SearchTabController> mTab;
};

TEST_F(TabLayoutTest, AFirstStartOnANarrowScreenIsVertical)
{
    // The two widths sit on either side of the switch: 1439 still gives the vertical mode, 1440
    // the horizontal one.
    EXPECT_EQ(TabLayout::DefaultMode(1439), TabLayout::kVertical);
    EXPECT_EQ(TabLayout::DefaultMode(1440), TabLayout::kHorizontal);
    // The expected mode is worked out from the screen the test runs on, so the test holds on
    // narrow and wide screens alike.
    const int width = QGuiApplication::primaryScreen()->availableGeometry().width();
    TabLayout* layout = Open();
    EXPECT_EQ(layout->Layout(), TabLayout::DefaultMode(width));
    if (width < TabLayout::kWideScreen) {
        EXPECT_EQ(layout->Layout(), TabLayout::kVertical);
    }
    // The mode chosen is kept.
    layout->ToggleLayout();
    // Read before Close, because the layout goes with its tab.
    const int toggled = layout->Layout();
    Close();
    EXPECT_EQ(mDefaults->GetInteger("browserLayoutMode"), toggled);
    EXPECT_EQ(Open()->Layout(), toggled);
}

TEST_F(TabLayoutTest, HidingThePreviewShrinksTheWindowAndShowingItGrowsItBack)
{
    for (int mode : {TabLayout::kVertical, TabLayout::kHorizontal}) {
        mDefaults->SetInteger("browserLayoutMode", mode);
        // Side by side, the criteria row (its search field 30 characters
        // wide), the result list's columns and the categories at their
        // least widths leave room for a narrow preview within the screen.
        const int saved = mode == TabLayout::kHorizontal ? 15 : 150;
        // Both keys get the same value, so the preview opens at that size whichever of them the
        // mode reads.
        mDefaults->SetInteger("browserLayoutVerticalPreviewSize", saved);
        mDefaults->SetInteger("browserLayoutHorizontalPreviewSize", saved);
        TabLayout* layout = Open(790, 560);
        ASSERT_EQ(layout->Layout(), mode);
        ASSERT_TRUE(layout->PreviewVisible());
        const int preview = layout->PreviewSize();
        EXPECT_EQ(preview, saved);
        const QSize before = mWindow->size();
        layout->TogglePreview();
        Settle();
        EXPECT_FALSE(layout->PreviewVisible());
        EXPECT_TRUE(layout->PreviewToggledOff());
        // The window gives up exactly the preview's size along the split direction. From 790x560,
        // the vertical mode with a preview of 150 leaves 790x410, and the horizontal mode with 15
        // leaves 775x560.
        const QSize shrunk = mode == TabLayout::kVertical ? QSize(before.width(), before.height() - preview)
                                                          : QSize(before.width() - preview, before.height());
        EXPECT_EQ(mWindow->size(), shrunk) << mode;
        layout->TogglePreview();
        Settle();
        EXPECT_TRUE(layout->PreviewVisible());
        EXPECT_EQ(mWindow->size(), before) << mode;
        EXPECT_EQ(layout->PreviewSize(), preview) << mode;
        Close();
    }
}

TEST_F(TabLayoutTest, AResizedWindowGivesTheChangeToThePreviewUnlessOptionIsHeldOrTheResultsNeedIt)
{
    mDefaults->SetInteger("browserLayoutMode", TabLayout::kVertical);
    TabLayout* layout = Open();
    QWidget* results = mTab->GetResultTable();
    // The second round goes on in the same window from the sizes the first one left, so the sizes
    // to compare with are read anew in each round.
    for (bool option : {false, true}) {
        // Replaces the layout's source of modifier keys, so no key has to be pressed. The flag is
        // captured by value because the layout keeps the function after this round's variable is
        // gone.
        layout->mModifiers = [option] { return option ? Qt::AltModifier : Qt::NoModifier; };
        const int preview = layout->PreviewSize();
        const int resultsHeight = results->height();
        const int sources = layout->SourcesSize();
        mWindow->resize(mWindow->width() + 50, mWindow->height() + 80);
        Settle();
        EXPECT_EQ(layout->SourcesSize(), sources) << option;
        if (option) {
            EXPECT_EQ(layout->PreviewSize(), preview);
            // With the key held, the results take all 80 pixels of added height.
            EXPECT_EQ(results->height(), resultsHeight + 80);
        } else {
            // Unless the results would keep less than a third of the height.
            const int kept = std::max(resultsHeight, mWindow->height() / TabLayout::kResultsShareOfHeight);
            // For example, with a share of 3, a window grown from 560 to 640 asks for results of
            // at least 213. Results of 200 would take 13 of the 80 new pixels and the preview the
            // other 67; results already above 213 stay as they are and the preview gets all 80.
            EXPECT_EQ(results->height(), kept);
            EXPECT_EQ(layout->PreviewSize(), preview + 80 - (kept - resultsHeight));
        }
    }
}

TEST_F(TabLayoutTest, AWiderHorizontalWindowSharesTheWidthBetweenResultsAndPreview)
{
    mDefaults->SetInteger("browserLayoutMode", TabLayout::kHorizontal);
    TabLayout* layout = Open(1000, 600);
    QWidget* results = mTab->GetResultTable();
    const int preview = layout->PreviewSize();
    const int resultsWidth = results->width();
    const int sources = layout->SourcesSize();
    mWindow->resize(mWindow->width() + 200, mWindow->height());
    Settle();
    EXPECT_EQ(layout->SourcesSize(), sources);
    // How the 200 pixels are split is left open: each side must get at least 40, and the sum below
    // shows that together they take all of them.
    EXPECT_GE(layout->PreviewSize(), preview + 40) << "the preview's share";
    EXPECT_GE(results->width(), resultsWidth + 40) << "the results' share";
    EXPECT_EQ(layout->PreviewSize() + results->width(), preview + resultsWidth + 200);
}

TEST_F(TabLayoutTest, TheSourcesPaneDraggedToItsHeaderStaysSoAfterARestart)
{
    TabLayout* layout = Open();
    QSplitter* split = layout->SourcesCatSplitView();
    const int header = layout->SourcesHeaderHeight();
    // The height both panes share. The sizes set below add up to it, so the splitter has nothing
    // to rescale.
    const int room = split->sizes().value(0) + split->sizes().value(1);
    ASSERT_GT(split->sizes().value(0), header);
    // Dragged below its smallest open size, the pane collapses: it keeps
    // its header only.
    split->setSizes({0, room});
    // QSplitter sends this signal for a handle moved by the user, not for setSizes, so the test
    // sends it to make the layout react as to a drag.
    emit split->splitterMoved(0, 1);
    EXPECT_TRUE(layout->SourcesCollapsed());
    EXPECT_EQ(split->sizes().value(0), header);
    Close();
    EXPECT_TRUE(mDefaults->GetBool("browserLayoutSourcesCollapsed"));

    layout = Open();
    // The reopened tab has its own splitter; the earlier pointer went with the closed one.
    split = layout->SourcesCatSplitView();
    EXPECT_TRUE(layout->SourcesCollapsed());
    EXPECT_EQ(split->sizes().value(0), header);
    // Dragged open again: the state goes.
    split->setSizes({header + 60, room - header - 60});
    emit split->splitterMoved(header + 60, 1);
    EXPECT_FALSE(layout->SourcesCollapsed());
    // A click on the header toggles it.
    layout->ClickSourcesHeader();
    EXPECT_TRUE(layout->SourcesCollapsed());
    EXPECT_EQ(split->sizes().value(0), header);
    Close();
    // The second restart check covers the collapse made by a click, as the first covered the one
    // made by dragging.
    EXPECT_TRUE(mDefaults->GetBool("browserLayoutSourcesCollapsed"));
}

TEST_F(TabLayoutTest, TheStatusStripAnimatesInUnderTheCategories)
{
    // Set before Open, so the tab starts with the strip hidden and the first toggle has to bring
    // it in.
    mDefaults->SetBool("browserLayoutIndexStatusVisible", false);
    TabLayout* layout = Open();
    QWidget* categories = mTab->Categories()->View();
    QWidget* view = layout->CategoriesView();
    const int strip = mTab->GetIndexStatus()->Height();
    ASSERT_GT(strip, 0);
    ASSERT_FALSE(layout->IndexStatusVisible());
    // While the strip is hidden, the categories are one pixel taller than the view that holds
    // them. The animation therefore starts at a shortening of -1 and ends at the strip's height.
    EXPECT_EQ(categories->height(), view->height() + 1);
    EXPECT_FALSE(layout->StatusBox()->isVisible());

    layout->ToggleIndexStatus();
    EXPECT_EQ(layout->StatusAnimation()->duration(), TabLayout::kStatusAnimationMs);
    bool midway = false;
    ASSERT_TRUE(PumpUntil([&] {
        // Sampled each time the condition is polled. A value strictly between 0 and the strip's
        // height proves that the height passed through steps; a jump straight to the end would
        // leave midway false.
        const int shortened = view->height() - categories->height();
        if (shortened > 0 && shortened < strip)
            midway = true;
        return layout->StatusAnimation()->state() == QAbstractAnimation::Stopped;
    }, 5000));
    EXPECT_TRUE(midway);
    EXPECT_EQ(categories->height(), view->height() - strip);
    EXPECT_EQ(layout->StatusBox()->height(), strip + 2);
    // QRect::bottom() is the last row inside the rectangle, so the box ends on the view's last
    // row. In a view 300 high with a strip of 20, the categories are 280 high and the box covers
    // rows 278 to 299.
    EXPECT_EQ(layout->StatusBox()->geometry().bottom(), view->height() - 1);
    // Checked before the tab closes, so the toggle itself must have stored the choice.
    EXPECT_TRUE(mDefaults->GetBool("browserLayoutIndexStatusVisible"));

    // Kept across a restart, and animated out again.
    Close();
    layout = Open();
    EXPECT_TRUE(layout->IndexStatusVisible());
    // No wait for an animation here: a tab opened with the strip visible has it in place once Open
    // returns.
    EXPECT_EQ(mTab->Categories()->View()->height(), layout->CategoriesView()->height() - strip);
    layout->ToggleIndexStatus();
    ASSERT_TRUE(PumpUntil([&] { return layout->StatusAnimation()->state() == QAbstractAnimation::Stopped; }, 5000));
    // Hiding ends at the same one-pixel overhang the test began with, so a round trip leaves no
    // remainder.
    EXPECT_EQ(mTab->Categories()->View()->height(), layout->CategoriesView()->height() + 1);
    EXPECT_FALSE(layout->StatusBox()->isVisible());
}

} // namespace
