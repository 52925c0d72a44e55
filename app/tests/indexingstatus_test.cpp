// The index status strip and the indexing gear of a search window against a
// real warden on 127.0.0.1 whose culler has gleaner index a folder of 2,000
// small files: the busy pane while it works, the idle pane when it is done,
// and the fall back to the idle pane, saying "Not connected", when the
// culler is killed mid-indexing. The
// index starts stopped; the user ticks it in the tab and starts it, so the
// whole indexing happens while the window watches. The application runs
// in-process, offscreen, with its folders in scratch.

#include <gtest/gtest.h>
#include <signal.h>

#include <QTabWidget>

#include <fstream>
#include <memory>
#include <vector>

#include "app/searchwindow/indexstatus.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "app/seeker/applicationcommands.h"
#include "app/seeker/seekercontroller.h"
#include "app/shell/searchcentercontroller.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/serverswindow.h"
#include "app/tests/support/sessionbus.h"
#include "app/widgets/animatedimageview.h"
#include "app/widgets/windowtimer.h"
#include "client/searchcenter.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

constexpr int kFiles = 2000;

// Words enough that the content round takes a while.
std::string Document(int number)
{
    static const char* const kWords[] = {"plover", "harbour", "lantern", "meadow", "quarry", "ribbon",
                                         "saddle", "thistle", "walnut", "zephyr", "bramble", "copper"};
    std::string text = "document " + std::to_string(number) + "\n";
    for (int i = 0; text.size() < 6000; ++i)
        text += std::string(kWords[(number * 7 + i * 3) % 12]) + (i % 11 == 10 ? "\n" : " ");
    return text;
}

} // namespace

class IndexingStatus : public ServersWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mBus.Running());
        TestApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        LaunchSeeker();

        const std::string folder = mHome.Root() / "Documents";
        mkdir(folder.c_str(), 0700);
        for (int i = 0; i < kFiles; ++i)
            std::ofstream(folder + "/note" + std::to_string(i) + ".txt") << Document(i);
        IndexedLocation location;
        location.mEnabled = true;
        CUTFConverter::ConvertUTF8toUTF16(folder, location.mPath);
        CUTFConverter::ConvertUTF8toUTF16("Documents", location.mName);
        location.mFileTypes = kAllFileTypes;
        IndexConfig config;
        config.mSettings.mLocations = {location};
        IndexConfigFile(CFileSpec(IndexPath(), false)).Write(config, {}, false);

        StarterSettings settings;
        settings.mName = "Test Starter";
        StarterSettings::Source docs;
        docs.mID = 1;
        docs.mName = "Docs";
        docs.mPath = IndexPath();
        docs.mRunInBackground = false;
        settings.mSources = {docs};
        settings.mHighestSrcID = 1;
        WriteUsers(mHome, settings);
        ASSERT_NO_FATAL_FAILURE(StartWarden());

        mWindows = std::make_unique<SearchWindows>(SearchCenterController::SearchCenterRef(), mController->Defaults());
        mWindows->NewSearchTabController(false);
        mWindow = mWindows->Windows().back().get();
        mWindow->activateWindow();
        PumpUntil([&] { return mWindow->isActiveWindow(); }, 5000);
        mStatus = mWindow->SelectedSearchTabController()->GetIndexStatus();
    }
    void TearDown() override
    {
        mWindows.reset();
        mController.reset();
        KillCullers({IndexPath()});
    }
    std::string IndexPath() const { return mHome.Root() / "Docs.wbindex"; }
    // Signs in, then ticks the stopped index in the tab and starts it.
    void SignInAndStartTheIndex()
    {
        std::vector<ModalAnswerer::Step> steps = SignInSteps(WardenAddress("127.0.0.1"));
        steps.insert(steps.end(), {Press("Start"), Press("OK")});
        ConnectServer(std::move(steps));
        SearchTabController* tab = mWindow->SelectedSearchTabController();
        WBSourceRef docs = nullptr;
        ASSERT_TRUE(PumpUntil(
            [&] {
                for (const auto& source : static_cast<SearchCenter*>(SearchCenterController::SearchCenterRef())->Sources())
                    if (source->GetName() == "Docs" && tab->CheckStateOf(source.get()) == 0)
                        docs = source.get();
                return docs != nullptr;
            },
            kServerLimitMilliseconds))
            << mHome.Log();
        tab->ClickSourceCheckbox(docs);
        // The user looks at the search window (the dialogs and the servers
        // window had the focus): the strip refreshes every second.
        mWindow->activateWindow();
        ASSERT_TRUE(PumpUntil([&] { return mWindow->isActiveWindow(); }, 5000));
        // The application's own activation can follow the window's.
        ASSERT_TRUE(PumpUntil([&] { return mStatus->View()->GetWindowTimer()->Interval() == 1000; }, 5000))
            << mStatus->View()->GetWindowTimer()->Interval();
    }
    // The strip shows its indexing pane with a phase and a file count.
    bool Busy() const
    {
        return mStatus->IndexingShown() &&
               (mStatus->StatusText() == "Indexing content\u2026" || mStatus->StatusText() == "Updating\u2026") &&
               mStatus->ItemsText().contains(" of ");
    }

    std::unique_ptr<SearchWindows> mWindows;
    SearchWindow* mWindow = nullptr;
    IndexStatus* mStatus = nullptr;
};

TEST_F(IndexingStatus, TheStripAndTheGearFollowTheIndexingOfTwoThousandFiles)
{
    ASSERT_TRUE(mStatus->View()->isVisible());
    EXPECT_EQ(mStatus->StatusText().toStdString(), "Idle");
    SignInAndStartTheIndex();
    // The strip refreshes itself every second (the window is in front).
    ASSERT_TRUE(PumpUntil([&] { return Busy(); }, kServerLimitMilliseconds))
        << mStatus->StatusText().toStdString() << " / " << mStatus->ItemsText().toStdString() << "\n"
        << mHome.Log();
    ProgressGear* gear = mWindow->Gear();
    QString remaining, gearTip;
    bool sawPie = false;
    // Abort Updates is offered while the index works, and only then.
    bool abortEnabled = false;
    QString shot;
    // The distinct counts the strip showed, in order. The strip asks for the
    // next status when it takes one, once a second: the fourth count came
    // from a status made more than a second after the first, whole seconds
    // of work from which the indexer estimates the time left.
    std::vector<int> counts;
    bool estimable = false;
    PumpUntil(
        [&] {
            if (!Busy())
                return true;
            if (const QStringList parts = mStatus->ItemsText().remove(',').split(" files of "); parts.size() == 2) {
                const int done = parts[0].toInt();
                if (counts.empty() || counts.back() != done) {
                    counts.push_back(done);
                    // Two thirds done or less: an estimate of a second or more.
                    estimable = estimable || (counts.size() >= 4 && done * 3 <= parts[1].toInt() * 2);
                }
            }
            if (!mStatus->DurationText().isEmpty())
                remaining = mStatus->DurationText();
            if (!gear->IsHidden() && !gear->toolTip().isEmpty())
                gearTip = gear->toolTip();
            sawPie = sawPie || gear->Percent() > 0;
            abortEnabled = abortEnabled || mController->Commands()->ValidateCommand("abortUpdateRunningIndices:");
            if (shot.isEmpty() && !remaining.isEmpty() && !gearTip.isEmpty()) {
                shot = SaveScreenshot(mWindow, "search-window-indexing");
                EXPECT_EQ(CutLabelTexts(mStatus->View()).join(" | ").toStdString(), "") << "whole texts";
            }
            return !shot.isEmpty() && sawPie;
        },
        kServerLimitMilliseconds);
    if (shot.isEmpty())
        shot = SaveScreenshot(mWindow, "search-window-indexing");
    // A stage that ends within a second or two has no time left to show.
    if (estimable) {
        EXPECT_FALSE(remaining.isEmpty()) << "a remaining time while it indexed; counts shown: "
                                          << ::testing::PrintToString(counts);
    }
    EXPECT_TRUE(gearTip.startsWith("Indexing 2,000 files, ") || gearTip.startsWith("Updating 2,000 files, ") ||
                gearTip.startsWith("Processing"))
        << gearTip.toStdString();
    EXPECT_TRUE(QFile::exists(shot));

    ASSERT_TRUE(PumpUntil([&] { return !mStatus->IndexingShown() && mStatus->StatusText() == "Idle" &&
                                       mStatus->ItemsText() != "0"; },
                          kServerLimitMilliseconds))
        << mStatus->StatusText().toStdString();
    // The files and their folder.
    EXPECT_EQ(mStatus->ItemsText().toStdString(), "2,001");
    EXPECT_FALSE(mStatus->IdleIndexSizeText().isEmpty());
    EXPECT_FALSE(mStatus->DateText().isEmpty());
    ASSERT_TRUE(PumpUntil([&] { return gear->IsHidden(); }, 20000)) << "an idle index: no gear";
    EXPECT_TRUE(abortEnabled);
    EXPECT_FALSE(mController->Commands()->ValidateCommand("abortUpdateRunningIndices:"));
    EXPECT_TRUE(gear->toolTip().isEmpty());
    EXPECT_TRUE(QFile::exists(SaveScreenshot(mWindow, "search-window-idle")));
    // The strip at the window's default size shows its texts whole.
    EXPECT_EQ(CutLabelTexts(mStatus->View()).join(" | ").toStdString(), "");
}

TEST_F(IndexingStatus, ACullerKilledMidIndexingLeavesTheStripSayingNotConnected)
{
    SignInAndStartTheIndex();
    ASSERT_TRUE(PumpUntil([&] { return mStatus->IndexingShown(); }, kServerLimitMilliseconds)) << mHome.Log();
    const int culler = IndexerPID(IndexPath());
    ASSERT_GT(culler, 0);
    ASSERT_EQ(kill(culler, SIGKILL), 0);
    const int refreshes = mStatus->Refreshes();
    ASSERT_TRUE(
        PumpUntil([&] { return !mStatus->IndexingShown() && mStatus->StatusText() == "Not connected"; },
                  kServerLimitMilliseconds))
        << mStatus->StatusText().toStdString();
    EXPECT_TRUE(mStatus->ItemsText().isEmpty()) << "no figures of an index that is gone";
    // It goes on refreshing: nothing stalled (every second once the window
    // is in front again after the disconnection alert).
    mWindow->activateWindow();
    EXPECT_TRUE(PumpUntil([&] { return mStatus->Refreshes() > refreshes + 2; }, 20000));
    EXPECT_FALSE(mStatus->IndexingShown());
    EXPECT_TRUE(mWindow->Gear()->IsHidden());
}
