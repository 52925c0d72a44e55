// Search windows: merging, and where opened documents go.

#include <gtest/gtest.h>

#include "app/preview/previewwindow.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "foundation/tests/support/process_test_support.h"

// Checks two rules about where things open: how SearchWindows gathers the tabs of several windows
// into its first one, and what ReusePreviewWindow answers for each tab setting. The merging test
// works on a search center and real windows, which must be gone before the center is released. The
// reuse test is a plain table of inputs and answers.
TEST(SearchWindows, MergingMovesEveryTabIntoTheFirstWindowInOrder)
{
    ScratchHome home;
    TestApplication();
    WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, false);
    {
        // The inner scope destroys the windows and their defaults before the center they were
        // built on is released.
        UserDefaults defaults("com.velmor.Seeker");
        SearchWindows windows(center, defaults);
        SearchTabController* a1 = windows.NewSearchTabController(false);
        SearchWindow* a = windows.Windows()[0].get();
        SearchTabController* a2 = a->CreateNewTab(true);
        SearchTabController* b1 = windows.NewSearchTabController(false);
        SearchTabController* c1 = windows.NewSearchTabController(false);
        SearchWindow* c = windows.Windows()[2].get();
        SearchTabController* c2 = c->CreateNewTab(false);
        ASSERT_EQ(windows.Windows().size(), 3u);

        // Reuse takes the first window whose selected tab is empty.
        EXPECT_EQ(windows.NewSearchTabController(true), a2);
        EXPECT_EQ(windows.Windows().size(), 3u);

        windows.MergeSearchWindows();
        // The emptied windows may leave the list later, through the event loop, so the count is
        // awaited instead of read at once.
        ASSERT_TRUE(PumpUntil([&] { return windows.Windows().size() == 1; }, 5000));
        ASSERT_EQ(a->TabCount(), 5);
        // Window by window, and tab by tab within each: 2 + 1 + 2 = 5.
        const SearchTabController* expected[] = {a1, a2, b1, c1, c2};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(a->TabAt(i), expected[i]) << i;
        windows.MergeSearchWindows(); // one window: nothing changes
        EXPECT_EQ(a->TabCount(), 5);
        windows.CloseSearchWindow(a);
        EXPECT_TRUE(windows.Windows().empty());
        windows.CloseSearchWindow(a); // already forgotten
        QCoreApplication::processEvents();
    }
    WBReleaseSearchCenter(center);
}

TEST(SearchWindows, OpenDocumentsInTabsDecidesReuse)
{
    // The First and Others columns go with a second argument of false and true, the Reversed ones
    // with a third argument of true. Setting 3 reuses in both cases and, reversed, in neither; 0
    // is its opposite; 7 answers like 1.
    struct Case {
        long long setting;
        bool reuseFirst, reuseOthers, reuseFirstReversed, reuseOthersReversed;
    } cases[] = {
        {0, false, false, true, true},
        {1, false, false, false, false},
        {2, false, true, false, false},
        {3, true, true, false, false},
        {7, false, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReusePreviewWindow(c.setting, false, false), c.reuseFirst) << c.setting;
        EXPECT_EQ(ReusePreviewWindow(c.setting, true, false), c.reuseOthers) << c.setting;
        EXPECT_EQ(ReusePreviewWindow(c.setting, false, true), c.reuseFirstReversed) << c.setting;
        EXPECT_EQ(ReusePreviewWindow(c.setting, true, true), c.reuseOthersReversed) << c.setting;
    }
}
