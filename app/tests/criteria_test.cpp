// Criterion rows and the index status strip: operators of the first row,
// adding and removing rows with the focus, the proximity slider and its
// tooltips, search as you type reaching open rows, and the strip's panes and
// texts for each indexing state.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QMainWindow>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <memory>

#include "app/searchwindow/criteria.h"
#include "app/searchwindow/indexstatus.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "app/widgets/formatters.h"
#include "app/widgets/windowtimer.h"
#include "foundation/tests/support/process_test_support.h"

// Runs a criteria stack and an index strip inside a shown QMainWindow and checks what a user would
// see or trigger. The fixture builds defaults, window and stack in that order, and its tests act
// by clicking buttons, setting fields or sending keys, then read the state back through the row
// controllers. Strip extends the fixture with an IndexStatus that reads its figures from a field
// the test fills in. Focus, layout and timers depend on the event loop, so tests pump events
// before checking those that do not change at once. The animation test at the end uses no fixture.
class Criteria : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        // The expected texts are written for US English, such as the comma in "2,000". Without a
        // fixed default locale they would depend on the machine's settings.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        mDefaults = std::make_unique<UserDefaults>("com.velmor.Seeker");
        mDefaults->Register({{"SearchAsYouType", false}});
        mWindow = std::make_unique<QMainWindow>();
        mStack = std::make_unique<CriteriaStack>(*mDefaults, mWindow.get());
        mWindow->setCentralWidget(mStack->View());
        mWindow->resize(700, 200);
        mWindow->show();
        mWindow->activateWindow();
        // A widget has the keyboard focus only while its window is active, so the hasFocus()
        // checks in the tests need the activation to have arrived first.
        PumpUntil([&] { return mWindow->isActiveWindow(); }, 5000);
    }
    void TearDown() override
    {
        // The window owns its central widget, which is the stack's view. The stack goes first so
        // that it never outlives the window holding that view.
        mStack.reset();
        mWindow.reset();
    }
    // The row is looked up by position on every call. After a removal the same index can name
    // another controller, so a pointer kept from before may not be the row now at that place.
    ComplexSearchViewController* Row(int i) { return mStack->Row(i); }
    // Lets the queued removal of a row's button run.
    void Settle()
    {
        // A fixed number of passes, not a wait for a condition. Tests call this after clicking a
        // delete button, before they count the rows or look one up again.
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    }

    // Members are destroyed in reverse order, so the scratch home, declared first, outlasts the
    // defaults and the widgets.
    ScratchHome mHome;
    std::unique_ptr<UserDefaults> mDefaults;
    std::unique_ptr<QMainWindow> mWindow;
    std::unique_ptr<CriteriaStack> mStack;
};

TEST_F(Criteria, TheFirstRowOffersNoNegativeOperatorAndALoneRowCannotGo)
{
    ASSERT_EQ(mStack->CountCriteria(), 1);
    EXPECT_FALSE(Row(0)->DeleteButton()->isEnabled());
    EXPECT_FALSE(Row(0)->OperatorEnabled(kOperatorNoneOfTheWords));
    EXPECT_FALSE(Row(0)->OperatorEnabled(kOperatorNotExactPhrase));
    EXPECT_TRUE(Row(0)->OperatorEnabled(kOperatorProximity));

    int counted = 0;
    QObject::connect(mStack.get(), &CriteriaStack::countChanged, [&](int count) { counted = count; });
    // The test pumps no events between this click and the checks, so the new row, the count signal
    // and the focus must all be in place when click() returns.
    Row(0)->AddButton()->click();
    EXPECT_EQ(counted, 2);
    ASSERT_EQ(mStack->CountCriteria(), 2);
    EXPECT_TRUE(Row(1)->TextField()->hasFocus()) << "the new row has the focus";
    EXPECT_TRUE(Row(0)->DeleteButton()->isEnabled());
    EXPECT_TRUE(Row(1)->OperatorEnabled(kOperatorNoneOfTheWords));

    // A second row holding "none of the words" becomes the first: the
    // first enabled operator is selected instead.
    Row(1)->SetupFields(kFieldPeople, kOperatorNoneOfTheWords, 0, "smith");
    Row(0)->DeleteButton()->click();
    Settle();
    ASSERT_EQ(mStack->CountCriteria(), 1);
    // The promoted row keeps its text and its field mask. Just the operator changes, from
    // kOperatorNoneOfTheWords, which a first row may not have, to kOperatorAllWords.
    EXPECT_EQ(Row(0)->GetString().toStdString(), "smith");
    EXPECT_EQ(Row(0)->GetFields(), static_cast<uint32_t>(kFieldPeople));
    EXPECT_EQ(Row(0)->GetOperator(), kOperatorAllWords);
    EXPECT_FALSE(Row(0)->DeleteButton()->isEnabled());

    mStack->RemoveCriterion(nullptr);
    EXPECT_EQ(mStack->CountCriteria(), 1) << "the only row stays";
    mStack->RemoveCriterion(mWindow.get());
    EXPECT_EQ(mStack->CountCriteria(), 1) << "a view in no row";
    // A view outside the rows gives -1, while null stands for the first row and gives 0. A widget
    // inside a row, such as its text field, finds that row.
    EXPECT_EQ(mStack->FindCriterionFromView(mWindow.get()), -1);
    EXPECT_EQ(mStack->FindCriterionFromView(nullptr), 0);
    EXPECT_EQ(mStack->FindCriterionFromView(Row(0)->TextField()), 0);
}

TEST_F(Criteria, RemovingTheLastRowFocusesTheNewLastAndTabOrderWraps)
{
    // Null is accepted here too. Starting from one row, this call makes Row(1), and the next one,
    // given the last row's view, makes Row(2).
    mStack->AddCriterion(nullptr);
    mStack->AddCriterion(Row(1)->View());
    ASSERT_EQ(mStack->CountCriteria(), 3);
    Row(0)->TextField()->setText("a");
    Row(1)->TextField()->setText("b");
    Row(2)->TextField()->setText("c");

    Row(2)->DeleteButton()->click();
    Settle();
    ASSERT_EQ(mStack->CountCriteria(), 2);
    EXPECT_TRUE(Row(1)->TextField()->hasFocus());
    EXPECT_EQ(Row(1)->GetString().toStdString(), "b");

    // A row in the middle: the focus stays at its place.
    mStack->AddCriterion(Row(1)->View());
    Row(2)->TextField()->setText("c2");
    // Called directly and not from a button inside the row, so the test needs no Settle(). The
    // former Row(2) is Row(1) at once, which is why "c2" is expected there.
    mStack->RemoveCriterion(Row(1)->View());
    EXPECT_TRUE(Row(1)->TextField()->hasFocus());
    EXPECT_EQ(Row(1)->GetString().toStdString(), "c2");
}

TEST_F(Criteria, ProximitySliderValuesTooltipsAndPlace)
{
    // The cases fit 10^(4 * value) - 1, rounded up: 0.25 gives 10 - 1 = 9 and 0.5 gives 100 - 1 =
    // 99. The two logarithms give 0.5 and 0.2 before rounding, and both must become 1, so a slider
    // moved off its left end never reads as 0.
    struct Case {
        double value;
        int32_t proximity;
    } cases[] = {
        {0.0, 0}, {std::log10(1.5) / 4, 1}, {std::log10(1.2) / 4, 1}, {0.25, 9}, {0.5, 99}, {1.0, 9999},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComplexSearchViewController::ProximityFromValue(c.value), c.proximity) << c.value;
    // The way back is log10(proximity + 1) / 4: 9999 gives 4 / 4 = 1 and 0 gives 0. The tolerance
    // allows for floating-point error.
    EXPECT_NEAR(ComplexSearchViewController::ValueFromProximity(9999), 1.0, 1e-9);
    EXPECT_NEAR(ComplexSearchViewController::ValueFromProximity(0), 0.0, 1e-9);

    // The pairs sit on both sides of each change of text. They fit five stops a quarter apart,
    // with the nearest one chosen: 0.37 * 4 = 1.48 goes to stop 1, and 0.38 * 4 = 1.52 to stop 2.
    const std::pair<double, const char*> tips[] = {
        {0.0, "Very near"},          {0.12, "Very near"},          {0.13, "Around one line"},
        {0.37, "Around one line"},   {0.38, "Around a few lines"}, {0.62, "Around a few lines"},
        {0.63, "Around one page"},   {0.87, "Around one page"},    {0.88, "Around a few pages"},
        {1.0, "Around a few pages"},
    };
    for (const auto& [value, text] : tips)
        EXPECT_EQ(ComplexSearchViewController::ProximityTooltip(value).toStdString(), text) << value;

    ComplexSearchViewController* row = Row(0);
    EXPECT_FALSE(row->SliderShown());
    const int textWidth = row->TextField()->width();
    // Each menu item carries its operator constant as data, so findData() turns the constant into
    // an index and the test does not depend on the menu's order.
    row->OperatorButton()->setCurrentIndex(row->OperatorButton()->findData(kOperatorProximity));
    row->OperatorButton()->setCurrentIndex(row->OperatorButton()->findData(kOperatorProximity));
    ASSERT_TRUE(row->SliderShown());
    EXPECT_EQ(row->View()->findChildren<TooltipSlider*>().size(), 1) << "one slider, however often chosen";
    // The field gets its new width only when the layout's events run, so the test waits for it to
    // shrink before measuring. The check below lets it give up as much as 6 pixels less than the
    // slider's width.
    PumpUntil([&] { return row->TextField()->width() < textWidth; }, 2000);
    EXPECT_LE(row->TextField()->width(),
              textWidth - ComplexSearchViewController::kSliderWidth + 6) << "the field gives the slider room";
    EXPECT_TRUE(row->TextField()->hasFocus());

    row->SetProximity(9999);
    EXPECT_EQ(row->GetProximity(), 9999);
    row->SetProximity(0);
    EXPECT_EQ(row->GetProximity(), 0);
    // 50 belongs at log10(51) / 4, about 0.427 of the travel. The slider settles on a nearby
    // position and the scale is steep, so reading it back may give up to 56, while the ends 0 and
    // 9999 come back exactly.
    row->SetProximity(50);
    // The slider's place, half a point of its travel on.
    EXPECT_GE(row->GetProximity(), 50);
    EXPECT_LE(row->GetProximity(), 56);
    EXPECT_EQ(row->TooltipForValue(row->ProximitySlider(), 0.0).toString().toStdString(), "Very near");

    // Three rows, the middle one with the slider, for the screenshot.
    row->SetupFields(kFieldContentsAndMetadata, kOperatorAllWords, 0, "plover");
    mStack->AddCriterion(row->View());
    Row(1)->SetupFields(kFieldName, kOperatorProximity, 30, "harbour wall");
    mStack->AddCriterion(Row(1)->View());
    Row(2)->SetupFields(kFieldKeywords, kOperatorNoneOfTheWords, 0, "draft");
    EXPECT_EQ(Row(2)->GetOperator(), kOperatorNoneOfTheWords) << "allowed below the first row";
    mWindow->resize(760, 3 * 33 + 20);
    // The condition is never true, so this simply runs the event loop for 200 ms and lets layout
    // and painting finish before the screenshot.
    PumpUntil([] { return false; }, 200);
    EXPECT_TRUE(QFile::exists(SaveScreenshot(mWindow.get(), "criteria-rows")));

    row->OperatorButton()->setCurrentIndex(row->OperatorButton()->findData(kOperatorExactPhrase));
    EXPECT_FALSE(row->SliderShown());
}

TEST_F(Criteria, SearchAsYouTypeReachesOpenRows)
{
    int searches = 0;
    QObject::connect(mStack.get(), &CriteriaStack::liveSearch, [&] { ++searches; });
    QLineEdit* field = Row(0)->TextField();
    field->setFocus();
    EXPECT_TRUE(Row(0)->SearchButtonVisible());
    QTest::keyClicks(field, "abc");
    EXPECT_EQ(searches, 0) << "only on Return";
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(searches, 1);

    // The signal carries no value, so the new choice is stored before it is emitted. A row that
    // looks the setting up on the signal then finds the new one.
    mDefaults->SetBool("SearchAsYouType", true);
    emit SearchAsYouTypeNotifier::Shared().searchAsYouTypeChanged();
    EXPECT_FALSE(Row(0)->SearchButtonVisible());
    EXPECT_TRUE(field->hasFocus()) << "the focus comes back";
    // Two keys add two searches to the one that Return started: 1 + 2 = 3.
    QTest::keyClicks(field, "de");
    EXPECT_EQ(searches, 3) << "every key searches";

    // A row made now starts with the new choice.
    mStack->AddCriterion(nullptr);
    EXPECT_FALSE(Row(1)->SearchButtonVisible());
    mDefaults->SetBool("SearchAsYouType", false);
    emit SearchAsYouTypeNotifier::Shared().searchAsYouTypeChanged();
    EXPECT_TRUE(Row(0)->SearchButtonVisible());
    EXPECT_TRUE(Row(1)->SearchButtonVisible());
}

TEST_F(Criteria, TheSingleFieldKeepsItsMaskAndSearchesWhenItChanges)
{
    SimpleSearchField single(*mDefaults, mWindow.get());
    EXPECT_EQ(single.SearchOnFields(), static_cast<uint32_t>(kFieldContentsAndMetadata));
    QStringList tags;
    for (int i = 0; i < single.FieldsButton()->count(); ++i)
        tags << single.FieldsButton()->itemData(i).toString();
    // These are the field masks in menu order, pinned as numbers because the chosen mask is also
    // what "searchOnFields" stores. Changing one would change what an already stored choice means.
    EXPECT_EQ(tags, (QStringList{"255", "254", "2"}));
    int changes = 0;
    QObject::connect(&single, &SimpleSearchField::searchOnFieldsChanged, [&] { ++changes; });

    single.Field()->setText("plover");
    single.FieldsButton()->setCurrentIndex(single.FieldsButton()->findData(kFieldFilename));
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user,
    // so the test emits it by hand.
    emit single.FieldsButton()->activated(single.FieldsButton()->currentIndex());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(single.SearchOnFields(), static_cast<uint32_t>(kFieldFilename));
    EXPECT_EQ(mDefaults->GetInteger("searchOnFields"), kFieldFilename);
    EXPECT_TRUE(single.Field()->hasFocus());
    EXPECT_EQ(single.Field()->selectedText().toStdString(), "plover");
    emit single.FieldsButton()->activated(single.FieldsButton()->currentIndex());
    EXPECT_EQ(changes, 1) << "the same mask: no search";

    // A new field starts from the stored mask.
    SimpleSearchField again(*mDefaults, mWindow.get());
    EXPECT_EQ(again.SearchOnFields(), static_cast<uint32_t>(kFieldFilename));
    EXPECT_EQ(again.FieldsButton()->currentData().toUInt(), static_cast<uint32_t>(kFieldFilename));
    mDefaults->SetInteger("searchOnFields", kFieldContentsAndMetadata);
}

// The strip, fed by a scripted state.
class Strip : public Criteria {
protected:
    // Stores the state and calls Timer() directly, so the strip has read it by the time this
    // returns and the checks need not wait for a refresh.
    void Show(const WBIndexingProgress& progress)
    {
        mProgress = progress;
        mStatus->Timer();
    }
    void SetUp() override
    {
        Criteria::SetUp();
        mStatus = std::make_unique<IndexStatus>(nullptr, mWindow.get());
        // The source captures the fixture and copies mProgress whenever the strip asks for it.
        // TearDown() therefore destroys the strip while the fixture and its window still exist.
        mStatus->SetStatusSource([this](WBIndexingProgress& out) { out = mProgress; });
    }
    void TearDown() override
    {
        mStatus.reset();
        Criteria::TearDown();
    }
    WBIndexingProgress mProgress{};
    std::unique_ptr<IndexStatus> mStatus;
};

TEST_F(Strip, PanesAndTextsFollowTheMergedState)
{
    WBIndexingProgress busy{};
    busy.status = 201;
    busy.itemsTotal = 2000;
    busy.itemsDone = 750;
    busy.timeRemaining = 90;
    Show(busy);
    EXPECT_TRUE(mStatus->IndexingShown());
    EXPECT_EQ(mStatus->StatusText().toStdString(), "Indexing content\u2026");
    EXPECT_EQ(mStatus->ItemsText().toStdString(), "750 files of 2,000");
    EXPECT_EQ(mStatus->DurationText(), DurationEstimator::StringForDuration(90));
    EXPECT_FALSE(mStatus->DurationText().isEmpty());
    EXPECT_EQ(mStatus->ProgressIndicator()->maximum(), 2000);
    EXPECT_EQ(mStatus->ProgressIndicator()->value(), 750);

    busy.status = 204;
    Show(busy);
    EXPECT_EQ(mStatus->StatusText().toStdString(), "Processing\u2026") << "indexes in different phases";
    // This relies on the step before: 250 has no text of its own, so the label still shows what
    // 204 put there.
    busy.status = 250;
    Show(busy);
    EXPECT_EQ(mStatus->StatusText().toStdString(), "Processing\u2026") << "an unknown phase keeps the text";

    busy.status = 202;
    // With 2,100 done of 2,000 the total cannot be right, so the text leaves it out. The bar's
    // maximum becomes 0, which makes a QProgressBar show a busy indicator instead of a share.
    busy.itemsDone = 2100; // done above total
    busy.timeRemaining = 0;
    Show(busy);
    EXPECT_EQ(mStatus->StatusText().toStdString(), "Updating\u2026");
    EXPECT_EQ(mStatus->ItemsText().toStdString(), "2,100 files");
    EXPECT_EQ(mStatus->ProgressIndicator()->maximum(), 0) << "indeterminate";
    EXPECT_TRUE(mStatus->DurationText().isEmpty());

    busy.itemsDone = busy.itemsTotal = 0;
    Show(busy);
    EXPECT_TRUE(mStatus->ItemsText().isEmpty());

    // Idle before any index told its figures: no "0 documents 0 B".
    WBIndexingProgress idle{};
    idle.status = 100;
    Show(idle);
    EXPECT_FALSE(mStatus->IndexingShown());
    EXPECT_EQ(mStatus->StatusText().toStdString(), "Idle");
    EXPECT_TRUE(mStatus->ItemsText().isEmpty());
    EXPECT_TRUE(mStatus->IdleItemsCaptionText().isEmpty());
    EXPECT_TRUE(mStatus->IdleIndexSizeText().isEmpty());

    idle.documentCount = 2000;
    idle.indexSizeKB = 2048;
    // One below the limit at which the temporary part appears. The later step with 1024 gets the
    // "(+ ... temporary)" text.
    idle.compactedIndexSizeKB = 1023;
    idle.lastUpdateDate = 1700000000;
    Show(idle);
    EXPECT_FALSE(mStatus->IndexingShown());
    EXPECT_EQ(mStatus->StatusText().toStdString(), "Idle");
    EXPECT_EQ(mStatus->ItemsText().toStdString(), "2,000");
    EXPECT_EQ(mStatus->IdleItemsCaptionText().toStdString(), "documents");
    // The progress figures are in KB and the formatter takes bytes, so 2048 KB is passed as
    // 2,097,152.
    const QString size = FileSizeFormatter::StringForFileSizeShared(2048 * 1024);
    EXPECT_EQ(mStatus->IdleIndexSizeText(), size) << "1023 KB temporary is not shown";
    EXPECT_EQ(mStatus->DateText(),
              QLocale().toString(QDateTime::fromSecsSinceEpoch(1700000000), QLocale::ShortFormat))
        << "the locale's short format, as everywhere";
    idle.compactedIndexSizeKB = 1024;
    // Zero means that there is no update date, so the text stays empty and does not show the start
    // of 1970.
    idle.lastUpdateDate = 0;
    Show(idle);
    EXPECT_EQ(mStatus->IdleIndexSizeText(),
              QString("%1 (+ %2 temporary)").arg(size, FileSizeFormatter::StringForFileSizeShared(1024 * 1024)));
    EXPECT_TRUE(mStatus->DateText().isEmpty());
    idle.documentCount = 1;
    Show(idle);
    EXPECT_EQ(mStatus->ItemsText().toStdString() + " " + mStatus->IdleItemsCaptionText().toStdString(), "1 document");

    // A full disk on one index while another works: the idle pane.
    idle.status = 1;
    Show(idle);
    EXPECT_FALSE(mStatus->IndexingShown());
    EXPECT_EQ(mStatus->StatusText().toStdString(), "Disk full");
}

// However narrow the strip, no word of it is cut: a part that does not fit
// is left out whole, and the strip's tooltip then says everything.
TEST_F(Strip, ANarrowStripLeavesPartsOutWholeAndNeverCutsAWord)
{
    // Placed as the tab places it: a child given its geometry.
    QWidget holder;
    // The holder has no layout, so the widths set below are kept as they are. setParent() also
    // hides a widget, hence the show() call further on.
    mStatus->View()->setParent(&holder);
    holder.resize(500, 200);
    holder.show();
    mStatus->View()->show();
    WBIndexingProgress idle{};
    idle.status = 100;
    idle.documentCount = 5;
    idle.indexSizeKB = 279;
    idle.lastUpdateDate = 1700000000;
    struct Case {
        int width;
        bool everythingShown;
    };
    for (const Case& c : {Case{400, true}, Case{200, true}, Case{120, false}, Case{70, false}}) {
        SCOPED_TRACE(c.width);
        mStatus->View()->setGeometry(0, 0, c.width, mStatus->Height());
        Show(idle);
        // New texts and sizes only post a layout request. Delivering it now, to all receivers,
        // makes the label geometries below current.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QStringList cut;
        QStringList shown;
        for (QLabel* label : mStatus->View()->findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty())
                continue;
            shown << label->text();
            // A label may be cut by its own width or by its parent's edge. One at x = 20 and 60
            // wide in a parent 70 wide shows 50 pixels, so a text that needs 55 counts as cut.
            const QRect inside = label->geometry().intersected(label->parentWidget()->rect());
            if (inside.width() < label->fontMetrics().horizontalAdvance(label->text()))
                cut << label->text();
        }
        EXPECT_EQ(cut.join(" | ").toStdString(), "") << "shown: " << shown.join(" | ").toStdString();
        EXPECT_TRUE(shown.contains("Idle"));
        EXPECT_EQ(shown.contains("documents"), shown.contains("5")) << "the count goes with its word";
        EXPECT_EQ(mStatus->View()->toolTip().isEmpty(), c.everythingShown) << mStatus->View()->toolTip().toStdString();
        if (!c.everythingShown) {
            EXPECT_NE(mStatus->View()->toolTip().indexOf("5 documents"), -1) << mStatus->View()->toolTip().toStdString();
        }
    }
    // The holder is a local that deletes its children when the test returns. The view has to leave
    // it first, because mStatus still uses it until TearDown().
    mStatus->View()->setParent(mWindow.get());
}

TEST_F(Strip, RefreshFollowsTheWindowAndMovesWithTheView)
{
    mWindow->setCentralWidget(mStatus->View());
    ASSERT_TRUE(PumpUntil([&] { return mStatus->View()->GetWindowTimer() != nullptr; }, 2000));
    PumpUntil([&] { return mStatus->View()->GetWindowTimer()->Interval() == 1000; }, 2000);
    EXPECT_EQ(mStatus->View()->GetWindowTimer()->Interval(), 1000);

    mWindow->showMinimized();
    ASSERT_TRUE(PumpUntil([&] { return mStatus->View()->GetWindowTimer()->Interval() == -1; }, 2000))
        << "not refreshed while minimised";
    // Read while the interval is -1, so no periodic refresh can raise the count. That lets the
    // check below ask for exactly one more, caused by the move.
    const int before = mStatus->Refreshes();

    // Into another window: one refresh at once, a timer for that window.
    QMainWindow other;
    other.resize(400, 100);
    other.show();
    auto* holder = new QWidget;
    other.setCentralWidget(holder);
    mStatus->View()->setParent(holder);
    mStatus->View()->show();
    ASSERT_TRUE(PumpUntil([&] { return mStatus->Refreshes() == before + 1; }, 2000));
    EXPECT_GE(mStatus->View()->GetWindowTimer()->Interval(), 1000);
    // Takes the view out of the second window, which would otherwise delete it along with the
    // holder at the end of the test.
    mStatus->View()->setParent(nullptr);

    mStatus->Stop();
    EXPECT_EQ(mStatus->View()->GetWindowTimer(), nullptr);
}

TEST(TargetAnimation, ReportsValuesBetweenItsEndsAlongTheCurve)
{
    TestApplication();
    // Declared before the animations that hold its address, so it is destroyed after them.
    struct Recorder : TargetAnimationTarget {
        void AnimationProgressValue(TargetAnimation*, float value) override { values.push_back(value); }
        std::vector<float> values;
    } recorder;
    TargetAnimation linear(0.3, QEasingCurve::Linear, 0.0f, 1.0f, &recorder);
    // Progress outside 0 to 1 is held to the ends: -0.5 gives the start value and 1.5 the end
    // value.
    EXPECT_FLOAT_EQ(linear.ValueAtProgress(-0.5), 0.0f);
    EXPECT_FLOAT_EQ(linear.ValueAtProgress(0.25), 0.25f);
    EXPECT_FLOAT_EQ(linear.ValueAtProgress(1.5), 1.0f);
    TargetAnimation down(0.3, QEasingCurve::InOutQuad, 1.0f, 0.0f, &recorder);
    EXPECT_FLOAT_EQ(down.ValueAtProgress(0.5), 0.5f);
    // InOutQuad at 0.25 gives 2 * 0.25 * 0.25 = 0.125, so the fall from 1 to 0 has reached 0.875.
    // A straight line would already be at 0.75.
    EXPECT_LT(down.ValueAtProgress(0.25), 1.0f);
    EXPECT_GT(down.ValueAtProgress(0.25), 0.75f) << "ease in: slow start";

    linear.start();
    // The animation advances on the event loop, so it is pumped until it stops. The values must
    // then rise without a step back and finish on the end value.
    ASSERT_TRUE(PumpUntil([&] { return linear.state() == QAbstractAnimation::Stopped; }, 5000));
    ASSERT_FALSE(recorder.values.empty());
    EXPECT_FLOAT_EQ(recorder.values.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(recorder.values.begin(), recorder.values.end()))
        << ::testing::PrintToString(recorder.values);
}
