// The preferences window with test panes of two heights; the General, New
// Versions and System Menu panes, offscreen (the System Menu pane on a
// private session bus, with a script standing in for its program).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QMainWindow>
#include <QToolBar>

#include "app/admin/preferencepanegeneral.h"
#include "app/admin/preferencepaneupdate.h"
#include "app/admin/preferencepaneskimlet.h"
#include "app/admin/preferences.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/seeker/seekercontroller.h"
#include "app/shell/menumodel.h"
#include "app/shell/searchcentercontroller.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/sessionbus.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// A pane of a given height that counts its applies.
class SizedPane : public PreferencePane {
public:
    // The minimum height is what makes the window's height differ from pane to pane. The counter
    // belongs to the fixture, so it can still be read after the window and its panes are closed.
    SizedPane(Preferences* owner, int height, int* applies) : PreferencePane(owner), mApplies(applies)
    {
        mView = new QWidget;
        mView->setMinimumSize(360, height);
    }
    void ApplyChanges() override { ++*mApplies; }

private:
    int* mApplies;
};

// Keeps the addresses handed to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QStringList mUrls;
public slots:
    // Keeps the plain path without the file scheme, so the test can compare it with paths it
    // builds itself.
    void Open(const QUrl& url) { mUrls << url.toLocalFile(); }
};

// Counts the signals it is connected to.
class SignalCounter : public QObject {
    Q_OBJECT
public:
    int mCount = 0;
public slots:
    // A slot, because the D-Bus connection below is made by name with SLOT().
    void Count() { ++mCount; }
};

// Reads through a CPreferences of its own, so it sees what was stored and not what a pane holds.
// It starts from -1, a value that no test here expects.
long long StoredInteger(const char* domain, const char* key)
{
    long long value = -1;
    CPreferences(domain).GetInteger(key, value);
    return value;
}

// A false from here does not show that the key was written; where that matters, the test also asks
// GetValue for the key.
bool StoredBool(const char* domain, const char* key)
{
    bool value = false;
    CPreferences(domain).GetBool(key, value);
    return value;
}

// The parent of a process (0 when it is gone).
int ParentOf(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The line looks like "PPid:", a tab and the number. The rfind at position 0 tests the start
    // of the line, the 5 skips the label, and atoi skips the tab.
    while (std::getline(status, line))
        if (line.rfind("PPid:", 0) == 0)
            return std::atoi(line.c_str() + 5);
    // A process that has ended has no status file, so the loop above reads nothing.
    return 0;
}

// This session's processes of the system-menu program. The stand-in program
// is a shell loop: the copy of itself it forks for each sleep, until that
// copy runs the sleep, is not another instance.
std::vector<int> SkimletProcesses()
{
    std::vector<int> pids = SearchCenterController::StaleServerProcesses(kSkimletProgramName);
    // The copy stays whole while erase_if shortens pids; looking parents up in the list being
    // changed would give wrong answers. With 100 and its forked copy 101 listed, 101 has the
    // parent 100 and is dropped, which leaves 100.
    const std::vector<int> all = pids;
    std::erase_if(pids, [&all](int pid) { return std::count(all.begin(), all.end(), ParentOf(pid)) > 0; });
    return pids;
}

}  // namespace

// Gives each test a scratch home and a controller of its own, so stored preferences do not carry
// over from one test to the next. The counters serve the two made-up panes of TestClasses.
class PreferencesWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        mController = std::make_unique<SeekerController>();
    }
    void TearDown() override
    {
        // A test that stopped at a failed ASSERT leaves its window open. It is closed here while
        // the controller still exists, since closing applies the panes' changes.
        if (Preferences* open = Preferences::OpenedPreferences())
            open->close();
        // The condition is never true, so this just runs the event loop for 50 ms and lets what
        // the close has queued take place before the controller goes.
        PumpUntil([] { return false; }, 50);
        mController.reset();
    }
    // Two pane classes whose factories count in mMade each time one is called, which shows when a
    // pane is made and that it is made once. The heights, 400 and 150, are far enough apart for
    // the window to change size visibly.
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

    // Declared first and so destroyed last: the controller and what it stores need the scratch
    // home until they are gone.
    ScratchHome mHome;
    std::unique_ptr<SeekerController> mController;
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
    // The window follows the pane in front, here from a minimum of 400 down to 150, and does not
    // keep the size of the tallest.
    EXPECT_LT(shorter.height(), tall.height());
    EXPECT_EQ(shorter.top(), tall.top()) << "the top edge stays";
    EXPECT_EQ(preferences->windowTitle().toStdString(), "Preferences") << "not the pane's name";
    preferences->SwitchToPreferencePane("Tall");
    EXPECT_EQ(mMade, 2) << "a pane chosen again is reused";
    EXPECT_EQ(preferences->LoadedPanes().size(), 2u);

    // Another window becoming active applies every loaded pane.
    QWidget other;
    other.show();
    preferences->activateWindow();
    PumpUntil([&] { return preferences->isActiveWindow(); }, 1000);
    // Activation is up to the platform and may not happen. The checks on losing the focus count
    // only if the window really had it; otherwise there was nothing to lose.
    const bool activated = preferences->isActiveWindow();
    const int tallActive = mTallApplies, shortActive = mShortApplies;
    other.activateWindow();
    PumpUntil([&] { return mTallApplies > tallActive; }, 1000);
    if (activated) {
        EXPECT_GT(mTallApplies, tallActive);
        EXPECT_GT(mShortApplies, shortActive);
    }
    // Counted afresh after the activation part, so that the applies below come from the close
    // alone. Exactly one more each: losing the focus by closing must not apply a second time.
    const int tallBefore = mTallApplies, shortBefore = mShortApplies;
    preferences->close();
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(mTallApplies, tallBefore + 1) << "closing applies once";
    EXPECT_EQ(mShortApplies, shortBefore + 1);
    // With no window registered as open, the next UniquePreferences makes a new one, which the
    // other tests rely on to read stored values back.
    EXPECT_EQ(Preferences::OpenedPreferences(), nullptr);
}

TEST_F(PreferencesWindow, TheNewVersionsPaneStoresItsBoxes)
{
    // Without an address: unticked, disabled, nothing stored.
    Preferences* preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
    // Switching returns the pane now in front; the cast shows that it is the one asked for and
    // gives access to its boxes.
    auto* pane = dynamic_cast<PreferencePaneVersionChecking*>(
        preferences->SwitchToPreferencePane("PreferencePaneVersionChecking"));
    ASSERT_NE(pane, nullptr);
    EXPECT_FALSE(pane->mVersCheckingChk->isChecked());
    EXPECT_FALSE(pane->mVersCheckingChk->isEnabled());
    EXPECT_FALSE(pane->mBetaVersCheckingChk->isEnabled());
    preferences->close();
    // HasUserValue tells a stored value from a default, which GetBool would not: closing an
    // untouched, disabled pane must not write a choice the user never made.
    EXPECT_FALSE(mController->Defaults().HasUserValue("VersionCheckingAutomatic"));

    mController->Defaults().SetString("VersionCheckingURL", "http://127.0.0.1:9/versions.plist");
    // A new window, so the pane is made again and sees the address that has just been set.
    preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
    pane = dynamic_cast<PreferencePaneVersionChecking*>(
        preferences->SwitchToPreferencePane("PreferencePaneVersionChecking"));
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->mVersCheckingChk->isEnabled());
    EXPECT_TRUE(pane->mVersCheckingChk->isChecked()) << "automatic checks by default once an address is set";
    pane->mBetaVersCheckingChk->setChecked(true);
    preferences->show();
    PumpUntil([] { return false; }, 100);
    EXPECT_TRUE(QFile::exists(SaveScreenshot(preferences, "preferences")));
    preferences->close();
    EXPECT_TRUE(mController->Defaults().GetBool("VersionCheckingBeta"));

    preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
    pane = dynamic_cast<PreferencePaneVersionChecking*>(
        preferences->SwitchToPreferencePane("PreferencePaneVersionChecking"));
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->mBetaVersCheckingChk->isChecked()) << "read back";
    // The beta box depends on the main one: unticking that clears and disables it at once, and
    // closing stores both as false, although the beta key was true a moment ago.
    pane->mVersCheckingChk->setChecked(false);
    EXPECT_FALSE(pane->mBetaVersCheckingChk->isChecked());
    EXPECT_FALSE(pane->mBetaVersCheckingChk->isEnabled());
    preferences->close();
    EXPECT_FALSE(mController->Defaults().GetBool("VersionCheckingAutomatic"));
    EXPECT_FALSE(mController->Defaults().GetBool("VersionCheckingBeta"));
    mController->Defaults().SetString("VersionCheckingURL", "");
}

TEST_F(PreferencesWindow, TheGeneralPaneWritesItsKeysAndSwitchesSearchAsYouTypeInOpenTabs)
{
    // The defaults come first, because both the tab and the General pane below start from them: 2
    // for a double click, 3 for Space and 3 for opening in tabs.
    SearchCenterController::RegisterDefaults(mController->Defaults());
    SearchCenterController::MigrateOpenDocumentsInTabs(mController->Defaults());
    // An open search tab shows its search button: no search as you type.
    WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, false);
    auto window = std::make_unique<QMainWindow>();
    auto tab = std::make_unique<SearchTabController>(center, mController->Defaults(), window.get());
    window->setCentralWidget(tab->View());
    window->show();
    // Serves as the sign of the setting throughout this test: the button is shown while search as
    // you type is off and hidden while it is on.
    EXPECT_FALSE(tab->SearchButton()->isHidden());

    // Goes through the real menu item, so the window gets the application's own pane classes and
    // not those of TestClasses.
    MenuModel::Action(mController->Menus().Menu("Edit"), "getPreferences:")->trigger();
    Preferences* preferences = Preferences::OpenedPreferences();
    ASSERT_NE(preferences, nullptr) << "Edit > Preferences… opens the window";
    QStringList items;
    for (QAction* item : preferences->Toolbar()->actions())
        items << item->text();
    EXPECT_EQ(items, (QStringList{"General", "Files", "Index", "New Versions"})) << "no system menu program here";
    auto* pane = dynamic_cast<PreferencePaneGeneral*>(preferences->CurrentPane());
    ASSERT_NE(pane, nullptr) << "the first pane";
    // Asking for the pane already in front gives back the same object, so the pointer stays good
    // for the rest of the test.
    EXPECT_EQ(preferences->SwitchToPreferencePane("PreferencePaneGeneral"), pane);
    // The registered defaults.
    EXPECT_FALSE(pane->mSearchAsYouTypeChk->isChecked());
    EXPECT_EQ(pane->mDoubleClickBtn->currentData().toInt(), 2);
    EXPECT_EQ(pane->mSpaceBtn->currentData().toInt(), 3);
    EXPECT_EQ(pane->mOpenInTabsBtn->currentData().toInt(), 3);
    EXPECT_FALSE(pane->mReverseOnControlKeyBtn->isChecked());

    // Declining the Control-click warning leaves the box off; accepting it
    // turns it on.
    ModalAnswerer answers({Press("Cancel"), Press("OK")});
    pane->mReverseOnControlKeyBtn->click();
    EXPECT_FALSE(pane->mReverseOnControlKeyBtn->isChecked());
    pane->mReverseOnControlKeyBtn->click();
    EXPECT_TRUE(pane->mReverseOnControlKeyBtn->isChecked());
    ASSERT_EQ(answers.Seen().size(), 2u);
    EXPECT_EQ(answers.Seen()[0].text.toStdString(), "Control-clicking will no longer display contextual menus");
    EXPECT_EQ(answers.Seen()[0].defaultButton.toStdString(), "OK");
    // Switching it off asks nothing.
    pane->mReverseOnControlKeyBtn->click();
    EXPECT_FALSE(pane->mReverseOnControlKeyBtn->isChecked());
    // Leaves time for a late alert before the count is checked again.
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(answers.Seen().size(), 2u);

    // One table both sets the popups and checks the stored values, so a popup wired to the wrong
    // key shows up under the name of that key.
    struct Choice {
        QComboBox* popup;
        int tag;
        const char* key;
    };
    // The new tags differ from the registered defaults checked above, such as 3 in place of 2 for
    // the double click, so finding them stored cannot be a default read back.
    const Choice choices[] = {{pane->mDoubleClickBtn, 3, "ResultListDoubleClick"},
                              {pane->mEnterBtn, 1, "ResultListEnter"},
                              {pane->mCommandEnterBtn, 2, "ResultListCommandEnter"},
                              {pane->mSpaceBtn, 0, "ResultListSpace"},
                              {pane->mMiddleClickBtn, 2, "ResultListMiddleClick"},
                              {pane->mOpenInTabsBtn, 0, "OpenDocumentsInTabs"}};
    // The tag is the item's data and not its position in the popup, so findData turns it into an
    // index.
    for (const Choice& choice : choices)
        choice.popup->setCurrentIndex(choice.popup->findData(choice.tag));
    pane->mSearchAsYouTypeChk->setChecked(true);
    preferences->show();
    PumpUntil([] { return false; }, 100);
    EXPECT_TRUE(QFile::exists(SaveScreenshot(preferences, "preferences-general")));
    preferences->close();

    // The eight keys are in the domain's file; the open tab searches as
    // its user types.
    for (const Choice& choice : choices)
        EXPECT_EQ(StoredInteger(kSeekerDomain, choice.key), choice.tag) << choice.key;
    EXPECT_TRUE(StoredBool(kSeekerDomain, "SearchAsYouType"));
    EXPECT_FALSE(StoredBool(kSeekerDomain, "OpenDocumentsInTabsReverseOnControlKey"));
    // The false just above could also come from a missing key; this shows that the unticked box
    // was really stored.
    EXPECT_TRUE(CPreferences(kSeekerDomain).GetValue("OpenDocumentsInTabsReverseOnControlKey"));
    // The tab was open all along and was not made again: applying the pane reaches the tabs that
    // exist.
    EXPECT_TRUE(tab->SearchButton()->isHidden());

    // A new window reads them back.
    preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
    pane = dynamic_cast<PreferencePaneGeneral*>(preferences->SwitchToPreferencePane("PreferencePaneGeneral"));
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->mSearchAsYouTypeChk->isChecked());
    EXPECT_EQ(pane->mDoubleClickBtn->currentData().toInt(), 3);
    // And back: closing with the box unticked shows the button again in the same tab.
    pane->mSearchAsYouTypeChk->setChecked(false);
    preferences->close();
    EXPECT_FALSE(tab->SearchButton()->isHidden());
    // The tab was given the window and the center, so it goes first, then the window, and the
    // center last.
    tab.reset();
    window.reset();
    WBReleaseSearchCenter(center);
}

TEST_F(PreferencesWindow, TheSystemMenuPaneStoresAnnouncesStartsAndQuitsItsProgram)
{
    // A bus of the test's own keeps the announcements off the user's session, where a real program
    // might hear them.
    PrivateSessionBus bus(mHome.Root().Path());
    ASSERT_TRUE(bus.Running());
    // A second, named connection, so what it hears has gone over the bus and was not just
    // delivered inside the application.
    QDBusConnection listener = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "skimlet-listener");
    ASSERT_TRUE(listener.isConnected());
    SignalCounter heard;
    // The empty service name accepts the signal from any sender, as the test does not know the bus
    // name the pane sends from.
    ASSERT_TRUE(listener.connect(QString(), kSkimletSignalPath, kSkimletSignalInterface, kSkimletSignalName, &heard,
                                 SLOT(Count())));
    const std::string autostart = mHome.Root() / "home/config/autostart/skimlet.desktop";

    // Not installed: no pane, nothing written, nothing starts.
    PreferencePaneSkimlet::sProgramPath = QString::fromStdString(mHome.Root() / "absent/skimlet");
    Preferences* preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
    // A pane that is not offered cannot be switched to. The call then returns the pane already in
    // front and not null, so the cast below is what shows that this one is missing.
    EXPECT_EQ(preferences->SwitchToPreferencePane("PreferencePaneSkimlet"), preferences->CurrentPane());
    EXPECT_EQ(dynamic_cast<PreferencePaneSkimlet*>(preferences->CurrentPane()), nullptr);
    preferences->close();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(mHome.Root() / "home/config/com.velmor.Skimlet.plist")));

    // Installed: viewing writes nothing and starts nothing; Fn and Caps
    // Lock are not offered.
    const std::string program = mHome.Root() / "skimlet";
    WriteBytes(program, "#!/bin/sh\nwhile :; do sleep 1; done\n");
    chmod(program.c_str(), 0755);
    PreferencePaneSkimlet::sProgramPath = QString::fromStdString(program);
    // The program path was changed after the earlier window closed; a new window decides again
    // which panes it offers.
    preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
    auto* pane = dynamic_cast<PreferencePaneSkimlet*>(preferences->SwitchToPreferencePane("PreferencePaneSkimlet"));
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->mSkimletChk->isChecked());
    EXPECT_TRUE(pane->mCtrlKeyChk->isChecked());
    for (QCheckBox* other : {pane->mShiftKeyChk, pane->mShiftLockKeyChk, pane->mFnKeyChk, pane->mOptKeyChk,
                             pane->mCmdKeyChk})
        EXPECT_FALSE(other->isChecked()) << other->objectName().toStdString();
    EXPECT_EQ(pane->mModifierPopup->currentData().toInt(), 2);
    // Shown before the next checks, because isVisible is false for any child of a window that is
    // not on screen, which would make the Fn and Caps Lock checks pass for nothing.
    preferences->show();
    EXPECT_TRUE(pane->mShiftKeyChk->isVisible());
    EXPECT_FALSE(pane->mFnKeyChk->isVisible());
    EXPECT_FALSE(pane->mShiftLockKeyChk->isVisible());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(mHome.Root() / "home/config/com.velmor.Skimlet.plist")))
        << "viewing the pane stores nothing";
    // The main box is ticked by default, yet looking at the pane is not switching it on: no
    // process and no login entry until the user clicks.
    EXPECT_TRUE(SkimletProcesses().empty());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(autostart)));

    // Shift and Command: the mask, stored at once and announced.
    pane->mShiftKeyChk->click();
    pane->mCmdKeyChk->click();
    // Control was ticked by default, so this click takes it out and leaves the other two.
    pane->mCtrlKeyChk->click();
    // Two bits, one for each box still ticked: 1048576 + 131072 = 1179648.
    EXPECT_EQ(pane->mModifierKeys, 1179648u);
    EXPECT_EQ(StoredInteger(kSkimletDomain, "modifierKeys"), 1179648);
    EXPECT_TRUE(StoredBool(kSkimletDomain, "enabled"));
    // The popup was not touched, but its value is stored along with the boxes.
    EXPECT_EQ(StoredInteger(kSkimletDomain, "modifierKeysCount"), 2);
    // One announcement for each of the three clicks. They arrive over the bus some time later, so
    // the count is waited for.
    EXPECT_TRUE(PumpUntil([&] { return heard.mCount == 3; }, 10000)) << heard.mCount;
    PumpUntil([] { return false; }, 100);
    EXPECT_TRUE(QFile::exists(SaveScreenshot(preferences, "preferences-system-menu")));
    preferences->close();

    // Installed, read back: switching it off and on again starts it once
    // and adds the login entry; off quits it and removes the entry.
    preferences = Preferences::UniquePreferences(Preferences::ApplicationPaneClasses());
    pane = dynamic_cast<PreferencePaneSkimlet*>(preferences->SwitchToPreferencePane("PreferencePaneSkimlet"));
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->mShiftKeyChk->isChecked() && pane->mCmdKeyChk->isChecked()) << "read back";
    // The setting is already on but no program runs. Only a change starts it, so the first click
    // turns it off and the second on again.
    pane->mSkimletChk->click();
    pane->mSkimletChk->click();
    // The shell needs a moment to start and be listed, and its short-lived copies are left out, so
    // exactly one is expected.
    ASSERT_TRUE(PumpUntil([] { return SkimletProcesses().size() == 1; }, 10000));
    const int pid = SkimletProcesses().front();
    // The path stands in quotes in the login entry, so that one with spaces stays a single
    // argument.
    EXPECT_NE(ReadText(autostart).find("Exec=\"" + program + "\""), std::string::npos) << ReadText(autostart);
    pane->mModifierPopup->setCurrentIndex(pane->mModifierPopup->findData(3));
    // Setting the index in code does not send the signal of a user's choice, so the test calls
    // Change itself and names the popup as the control that changed.
    pane->Change(pane->mModifierPopup);
    EXPECT_EQ(StoredInteger(kSkimletDomain, "modifierKeysCount"), 3);
    // Comparing the number and not just the count also rules out that the program was quit and
    // started again.
    EXPECT_EQ(SkimletProcesses(), std::vector<int>{pid}) << "a running program is not started again";

    pane->mSkimletChk->click();
    EXPECT_FALSE(pane->mShiftKeyChk->isEnabled());
    EXPECT_FALSE(pane->mModifierPopup->isEnabled());
    EXPECT_FALSE(StoredBool(kSkimletDomain, "enabled"));
    // Checked with no waiting in between: by the time the click returns, the program has to be
    // gone and its entry removed.
    EXPECT_TRUE(SkimletProcesses().empty());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(autostart)));
    preferences->close();
    // Leaves no endless loop behind if the check above failed. The number is looked up again
    // first, so a process that has since been given the same number is not hit.
    if (const std::vector<int> left = SkimletProcesses(); std::count(left.begin(), left.end(), pid) > 0)
        kill(pid, SIGKILL);
}

TEST_F(PreferencesWindow, TheIndexPaneOpensTheCrawlerAndIndexerLogsOfTheLocalIndex)
{
    UrlCatcher catcher;
    // The handler is called by the slot's name, and every file address opened from here on goes to
    // the catcher in place of a desktop program.
    QDesktopServices::setUrlHandler("file", &catcher, "Open");
    PreferencePaneUpdate pane(nullptr);
    pane.mViewLogsBtn->click();
    // Taken back before the catcher goes out of scope, or later file addresses would be sent to an
    // object that no longer exists.
    QDesktopServices::unsetUrlHandler("file");
    const std::string index = mHome.Root() / "home/data/Wimbrel/Main Index.wbindex/";
    // Joined into one text, so the order, the number of files and their paths are checked
    // together: the crawler's log first, then the indexer's.
    EXPECT_EQ(catcher.mUrls.join("|").toStdString(), index + "WimbrelCrawler.log|" + index + "WimbrelIndexer.log")
        << "handed over even though they do not exist";
}

#include "preferences_test.moc"
