// The preferences window with test panes of two heights, and the New
// Versions pane, offscreen.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QToolBar>

#include "app/admin/preferences.h"
#include "app/shell/searchcentercontroller.h"
#include "app/tests/support/qtsupport.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// A pane of a given height that counts its applies.
class SizedPane : public PreferencePane {
public:
    SizedPane(Preferences* owner, int height, int* applies) : PreferencePane(owner), mApplies(applies)
    {
        mView = new QWidget;
        mView->setMinimumSize(360, height);
    }
    void ApplyChanges() override { ++*mApplies; }

private:
    int* mApplies;
};

}  // namespace

class PreferencesWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        mController = std::make_unique<SearchCenterController>();
    }
    void TearDown() override
    {
        if (Preferences* open = Preferences::OpenedPreferences())
            open->close();
        PumpUntil([] { return false; }, 50);
        mController.reset();
    }
    std::vector<PreferencePaneClass> TestClasses()
    {
        return {{"Tall", "PreferencesTall", "Tall", [this](Preferences* p) -> PreferencePane* {
                     ++mMade;
                     return new SizedPane(p, 400, &mTallApplies);
                 }},
                {"Short", "PreferencesShort", "Short", [this](Preferences* p) -> PreferencePane* {
                     ++mMade;
                     return new SizedPane(p, 150, &mShortApplies);
                 }}};
    }

    ScratchHome mHome;
    std::unique_ptr<SearchCenterController> mController;
    int mMade = 0;
    int mTallApplies = 0;
    int mShortApplies = 0;
};

TEST_F(PreferencesWindow, OneWindowPanesMadeOnceTopEdgeKeptAndChangesAppliedOnClose)
{
    Preferences* preferences = Preferences::UniquePreferences(TestClasses());
    EXPECT_EQ(Preferences::UniquePreferences(TestClasses()), preferences) << "asked twice: one window";
    preferences->show();
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(mMade, 1) << "only the first pane is made at once";
    const QRect tall = preferences->geometry();
    preferences->SwitchToPreferencePane("Short");
    PumpUntil([] { return false; }, 100);
    const QRect shorter = preferences->geometry();
    EXPECT_LT(shorter.height(), tall.height());
    EXPECT_EQ(shorter.top(), tall.top()) << "the top edge stays";
    EXPECT_EQ(preferences->windowTitle().toStdString(), "Short");
    preferences->SwitchToPreferencePane("Tall");
    EXPECT_EQ(mMade, 2) << "a pane chosen again is reused";
    EXPECT_EQ(preferences->LoadedPanes().size(), 2u);

    // Another window becoming active applies every loaded pane.
    QWidget other;
    other.show();
    preferences->activateWindow();
    PumpUntil([&] { return preferences->isActiveWindow(); }, 1000);
    const bool activated = preferences->isActiveWindow();
    const int tallActive = mTallApplies, shortActive = mShortApplies;
    other.activateWindow();
    PumpUntil([&] { return mTallApplies > tallActive; }, 1000);
    if (activated) {
        EXPECT_GT(mTallApplies, tallActive);
        EXPECT_GT(mShortApplies, shortActive);
    }
    const int tallBefore = mTallApplies, shortBefore = mShortApplies;
    preferences->close();
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(mTallApplies, tallBefore + 1) << "closing applies once";
    EXPECT_EQ(mShortApplies, shortBefore + 1);
    EXPECT_EQ(Preferences::OpenedPreferences(), nullptr);
}

TEST_F(PreferencesWindow, TheNewVersionsPaneStoresItsBoxes)
{
    Preferences* preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
    auto* pane = dynamic_cast<PreferencePaneVersionChecking*>(
        preferences->SwitchToPreferencePane("PreferencePaneVersionChecking"));
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->mVersCheckingChk->isChecked()) << "automatic checks by default";
    pane->mBetaVersCheckingChk->setChecked(true);
    preferences->show();
    PumpUntil([] { return false; }, 100);
    EXPECT_TRUE(QFile::exists(SaveScreenshot(preferences, "preferences")));
    preferences->close();
    EXPECT_TRUE(mController->Defaults().GetBool("VersionCheckingBeta"));

    preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
    pane = dynamic_cast<PreferencePaneVersionChecking*>(preferences->CurrentPane());
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->mBetaVersCheckingChk->isChecked()) << "read back";
    pane->mVersCheckingChk->setChecked(false);
    EXPECT_FALSE(pane->mBetaVersCheckingChk->isChecked());
    EXPECT_FALSE(pane->mBetaVersCheckingChk->isEnabled());
    preferences->close();
    EXPECT_FALSE(mController->Defaults().GetBool("VersionCheckingAutomatic"));
    EXPECT_FALSE(mController->Defaults().GetBool("VersionCheckingBeta"));
}
