// The categories panel over a real culler serving an index that gleaner
// built from PDF, RTF, Word and text files in English and French, dated by
// the test over days, months and years: the sections, filtering by kind
// and date, the header's clear-then-collapse, both layouts (screenshots),
// and filters changed after the culler died.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <QLabel>
#include <QMainWindow>
#include <QSlider>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/searchwindow/categoriescontroller.h"
#include "app/searchwindow/categoriesviews.h"
#include "app/searchwindow/datefilter.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/tablayout.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/categoriessupport.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/tabharness.h"
#include "client/clientclock.h"
#include "client/tests/support/gleanedindex.h"
#include "crawler/tests/support/pdfdocuments.h"
#include "foundation/tests/support/process_test_support.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

// One day in seconds. The documents' dates use half of it to land 43200 seconds after a local
// midnight, well inside the intended day.
constexpr int64_t kOneDay = 86400;
// Sections are looked up by these exact strings, both for the view and for its table; a changed
// key leaves Row and SectionView without the section the tests expect.
constexpr char kTypeKind[] = "!WBCategoryKind!Type!";
constexpr char kLanguage[] = "!WBCategoryKind!Language!";

// The tests search for "crane", so this text must keep the word or the expected totals of six
// drop. It also holds no braces or backslashes, which lets the RTF document below embed it without
// escaping.
const char kEnglish[] =
    "The crane stood in the shallow water of the marsh for the whole morning, watching the reeds and "
    "waiting for the fish that the tide would bring. Walkers on the path stopped to look at the bird, "
    "and some of them took pictures before going on towards the village and the old church.";
// Spells "crane" without an accent, so the same search that finds the English files finds the
// French ones. The rest is ordinary French prose, which the Language section has to list as
// French.
const char kFrench[] =
    "Le crane de la grue est petit, mais ses ailes sont grandes et elle vole au-dessus des marais pendant "
    "toute la journée. Les enfants du village la regardent depuis le pont et racontent des histoires sur "
    "les oiseaux qui reviennent chaque année avec le printemps et la pluie.";

// Returns the file's bytes unchanged. A file that can't be opened yields an empty string and no
// error, so a wrong fixture path would show up later as a missing search result.
std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// English and French PDF, RTF, Word and text files dated today, 3, 40, 75,
// 400 and 4000 days back.
void WriteDocuments(const std::function<void(const std::string&, const std::string&, int64_t)>& add)
{
    // Read once, so the six dates are offsets from the same moment even if the writing runs across
    // a second or a midnight.
    const int64_t now = WBClientNow();
    // Aims at the middle of the day: 3 days back is the midnight three days ago plus 43200
    // seconds. A clock change of an hour then can't push a file into the neighbouring day.
    auto daysAgo = [now](int days) { return WBLocalMidnight(now, -days) + kOneDay / 2; };
    // Dated a minute ago instead of at noon like the others, because noon today may still lie in
    // the future when the test runs in the morning.
    add("today-en.txt", kEnglish, now - 60);
    add("notes-fr.txt", kFrench, daysAgo(3));
    add("paper.pdf", PagesPdf({kEnglish}), daysAgo(40));
    add("letter.rtf", std::string("{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}}\\f0 ") + kEnglish +
                      "\\par }",
            daysAgo(75));
    // A real Word file, copied as bytes. Its text isn't visible here, but it has to match "crane"
    // as well, since the tests count six items.
    add("memo.doc", FileText(WIMBREL_SOURCE_DIR "/wordreader/tests/fixtures/docs/word97-short.doc"),
            daysAgo(400));
    // The name carries a subfolder, so whoever supplies add must create the parent folder first.
    // Results show the bare name, old-fr.txt.
    add("archive/old-fr.txt", kFrench, daysAgo(4000));
}

// Shares one home and one index between its tests, while each test gets its own harness, tab and
// finished search for "crane". Filters set in one test therefore don't reach the next, but the
// index's state does: nothing here restarts the culler, so the test that kills it stands last and
// a new test belongs before it.
class CategoriesGleaned : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The home is created before the index and released after it in TearDownTestSuite, so the
        // index can use the home for its whole life.
        sHome = std::make_unique<ScratchHome>();
        sIndex = std::make_unique<GleanedIndex>();
        WriteDocuments([](const std::string& name, const std::string& text, int64_t modified) {
            sIndex->AddFile(name, text, modified);
        });
        // Started after the six files are in place. A failed start isn't reported here but by the
        // port check in SetUp.
        sIndex->Start();
    }
    static void TearDownTestSuite()
    {
        sIndex.reset();
        sHome.reset();
    }

    void SetUp() override
    {
        // A failed assertion here skips the test body, yet TearDown still runs; resetting the
        // empty harness pointer then does nothing.
        ASSERT_NE(sIndex->Port(), 0);
        mHarness = std::make_unique<TabHarness>(true);
        SearchCenter* center = mHarness->Center();
        // Set on the center before the source is added and connected, so the login has the key
        // when it needs it.
        center->SetLocalLoginKey(GleanedIndex::kLocalKey);
        SearchSource* source = center->AddQuerySource(GleanedIndex::kSourceID, "127.0.0.1", sIndex->Port(), false,
                                                      true, false, false, false, true, false, "", "Files", nullptr,
                                                      false);
        source->Connect(true, false);
        mSource = source;
        mTab = mHarness->Open(source, QSize(1100, 780));
        mWindow = mHarness->Window();
        // Each test starts from this search, so the section and count checks can begin without
        // running one of their own.
        ASSERT_TRUE(mHarness->Search("crane"));
    }
    void TearDown() override { mHarness.reset(); }
    bool Done() { return mHarness->Done(); }
    CategoriesController& Panel() { return *mTab->Categories(); }
    // Finds a row by its exact display text among the rows now shown. With no match it returns an
    // invalid index, which Select turns into a failure listing the names that were there.
    QModelIndex Row(const char* key, const QString& name)
    {
        for (const QModelIndex& row : Panel().SectionTable(key)->ShownRows())
            if (row.data().toString() == name)
                return row;
        return {};
    }
    QStringList Names(const char* key) { return SectionNames(Panel(), key); }
    // A row can exist before its name has arrived, and then reads as an empty string. The list is
    // rebuilt on each pass until no name is empty, then sorted so that comparisons don't depend on
    // ranking. If the wait runs out, the names gathered last are returned, empty ones included,
    // and the caller's comparison fails.
    QStringList ResultNames()
    {
        ResultListModel* model = mTab->ResultModel();
        QStringList names;
        PumpUntil([&] {
            names.clear();
            for (int row = 0; row < model->rowCount(); ++row)
                names << model->data(model->index(row, ResultListModel::kName), Qt::DisplayRole).toString();
            return !names.contains(QString());
        });
        names.sort();
        return names;
    }
    // The assertion leaves this helper and not the calling test, which goes on to its own wait for
    // the filtered count. ClearAndSelect replaces the selection within this section; selections in
    // other sections stay as they were.
    void Select(const char* key, const QString& name)
    {
        const QModelIndex row = Row(key, name);
        ASSERT_TRUE(row.isValid()) << name.toStdString() << " in " << Names(key).join(", ").toStdString();
        Panel().SectionTable(key)->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect |
                                                                     QItemSelectionModel::Rows);
    }

    static std::unique_ptr<ScratchHome> sHome;
    static std::unique_ptr<GleanedIndex> sIndex;
    // The three pointers below are borrowed from what the harness opens and don't own anything.
    // They are set again in each SetUp and must not be used once TearDown has reset the harness.
    std::unique_ptr<TabHarness> mHarness;
    SearchSource* mSource = nullptr;
    QMainWindow* mWindow = nullptr;
    SearchTabController* mTab = nullptr;
};

std::unique_ptr<ScratchHome> CategoriesGleaned::sHome;
std::unique_ptr<GleanedIndex> CategoriesGleaned::sIndex;

TEST_F(CategoriesGleaned, SectionsByKindDateLocationAndLanguageAndAKindFilter)
{
    // Without a filter the text gives the bare total; with one it reads "1 of 6 items found". The
    // waits below use that difference to tell when a filter has taken effect.
    ASSERT_EQ(mTab->CountText().toStdString(), "6 items found");
    EXPECT_EQ(Panel().SectionView(kTypeKind)->Title().toStdString(), "6 items, by Kind");
    EXPECT_EQ(Panel().SectionView("!WBCategoryKind!AgeFlat!")->Title().toStdString(), "6 items, by Date");
    EXPECT_EQ(Panel().SectionView("!WBCategoryKind!Location!")->Title().toStdString(), "6 items, by Location");
    EXPECT_EQ(Panel().SectionView(kLanguage)->Title().toStdString(), "6 items, by Language");
    EXPECT_TRUE(Names(kLanguage).contains("English")) << Names(kLanguage).join(", ").toStdString();
    EXPECT_TRUE(Names(kLanguage).contains("French")) << Names(kLanguage).join(", ").toStdString();
    EXPECT_TRUE(Names(kTypeKind).contains("Plain Text")) << Names(kTypeKind).join(", ").toStdString();
    // Named after the layout in force, so this test and the layout test, which toggles first, can
    // between them produce both pictures.
    SaveScreenshot(mWindow, mTab->Layout()->Layout() == TabLayout::kVertical ? "search-tab-vertical"
                                                                                    : "search-tab-horizontal");

    // Ticking PDF: only the PDF.
    Select(kTypeKind, "PDF");
    // Selecting a row filters through the culler and not at once, so the count is polled for up to
    // 20 seconds before the names are read.
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "1 of 6 items found"; }, 20000))
        << mTab->CountText().toStdString();
    EXPECT_EQ(ResultNames(), QStringList{"paper.pdf"});
    // The section's title still counts the six matches while the table lists one: the filter
    // narrows the results, not the total in the title.
    EXPECT_EQ(Panel().SectionView(kTypeKind)->Title().toStdString(), "6 items, by Kind");
    // Unticking restores.
    Panel().SectionTable(kTypeKind)->clearSelection();
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "6 items found"; }, 20000));
    EXPECT_EQ(ResultNames().size(), 6);

    // The language: French only; then the header clears before collapsing.
    Select(kLanguage, "French");
    // Two of the six documents are French: the one from 3 days back and the one from 4000 days
    // back.
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "2 of 6 items found"; }, 20000))
        << mTab->CountText().toStdString();
    EXPECT_EQ(ResultNames(), (QStringList{"notes-fr.txt", "old-fr.txt"}));
    RootCatView* languages = Panel().SectionView(kLanguage);
    // With a row selected, the first click just clears the selection. The count returns to six and
    // the section stays open; the second click finds nothing selected and collapses it.
    languages->ClickHeader();
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "6 items found"; }, 20000));
    EXPECT_TRUE(languages->Expanded());
    languages->ClickHeader();
    EXPECT_FALSE(languages->Expanded());
}

TEST_F(CategoriesGleaned, TheDateRangeFiltersAcrossDaysMonthsAndYears)
{
    DateFilter* dates = Panel().Dates();
    // The number of date buckets, which the slider positions below are computed from. On this
    // scale 1.0 is the newest end and 0 the oldest.
    const int n = static_cast<int>(dates->CollectDateCategories().handles.size());
    // The range below leaves out the two oldest buckets, so the list has to be long enough for the
    // remaining ones to reach back past 400 days.
    ASSERT_GT(n, 20);
    // From the newest to about a year back: not the ten-year-old file.
    dates->HistoAction(1.0, 1.0 - (n - 2.5) / n);
    // The lower end passed above is 2.5 / n. With n = 25 that is 0.1, and by the mapping tested
    // for DateFilter::BucketIndex (1 - 0.1) * 25 = 22.5 gives bucket 22 of 0 to 24. The half aims
    // at the middle of a bucket, so a small rounding error can't select its neighbour.
    EXPECT_EQ(dates->TextField(1)->text().toStdString(), "Today");
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "5 of 6 items found"; }, 20000))
        << mTab->CountText().toStdString() << " to " << dates->TextField(2)->text().toStdString();
    EXPECT_FALSE(ResultNames().contains("old-fr.txt"));
    // Only the oldest bucket.
    dates->HistoAction(0, 0);
    // Both ends at 0 select the last bucket alone. The file there is 4000 days old, nearly 11
    // years, which is why the field reads "10 years ago or more".
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "1 of 6 items found"; }, 20000))
        << mTab->CountText().toStdString();
    EXPECT_EQ(ResultNames(), QStringList{"old-fr.txt"});
    EXPECT_EQ(dates->TextField(1)->text().toStdString(), "10 years ago or more");
    SaveScreenshot(mWindow, "search-tab-date-filter");
    // The whole range again, this time with the oldest end first, and the six items come back.
    dates->HistoAction(0, 1);
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "6 items found"; }, 20000));
}

TEST_F(CategoriesGleaned, BothLayoutsShowEveryPane)
{
    TabLayout* layout = mTab->Layout();
    // The test doesn't assume which layout a new tab starts in; it compares with this value and
    // names the screenshot from the layout it reaches.
    const int first = layout->Layout();
    layout->ToggleLayout();
    ASSERT_NE(layout->Layout(), first);
    // Toggling leaves the pane sizes to be settled later. Heights read before that could belong to
    // the old arrangement.
    ASSERT_TRUE(PumpUntil([&] { return !layout->SizesPending(); }, 10000));
    EXPECT_GT(mTab->GetResultTable()->height(), 50);
    EXPECT_GT(Panel().View()->height(), 100);
    EXPECT_TRUE(layout->PreviewVisible());
    SaveScreenshot(mWindow, layout->Layout() == TabLayout::kVertical ? "search-tab-vertical"
                                                                             : "search-tab-horizontal");
    // The panel still works after the move.
    Select(kTypeKind, "PDF");
    ASSERT_TRUE(PumpUntil([&] { return mTab->CountText() == "1 of 6 items found"; }, 20000));
}

TEST_F(CategoriesGleaned, FiltersChangedWhileTheCullerIsKilledLeaveThePanelEditable)
{
    // From here the filters change with no culler to answer them, and the tab hasn't yet noticed
    // the loss.
    sIndex->Culler().Kill();
    Select(kTypeKind, "PDF");
    // The condition is never true, so this simply runs the event loop for 300 ms and lets the
    // selection's work begin before it is undone.
    PumpUntil([] { return false; }, 300);
    Panel().SectionTable(kTypeKind)->clearSelection();
    Panel().Dates()->HistoAction(0.5, 0.5);
    QSlider* slider = Panel().RelevanceSlider();
    // The slider holds a power of ten: its minimum of 1 stands for 10 results, the limit awaited
    // below.
    slider->setValue(slider->minimum());
    // The outcome of both waits is ignored. The limit is checked further down, and a search that
    // is still pending isn't a failure by itself.
    PumpUntil([&] { return mTab->GetMaxResults() == 10; }, 5000);
    PumpUntil([&] { return !mTab->IsProcessing(); }, 20000);
    // Still editable: a section collapses and expands, rows select.
    RootCatView* kinds = Panel().SectionView(kTypeKind);
    // The section may be gone after the failed searches, so the clicks are conditional. With the
    // selection already cleared, the first click collapses it and the second opens it again.
    if (kinds) {
        kinds->ClickHeader();
        kinds->ClickHeader();
        EXPECT_TRUE(kinds->Expanded());
    }
    // Rebuilding the sections must not put back the limit the user chose with the slider.
    Panel().UpdateCategories();
    EXPECT_EQ(mTab->GetMaxResults(), 10);

    // Once the tab knows the index is gone (unticked while it is away), a
    // search waits for it to come back, as for an index being launched:
    // the user chose it, so no "No index selected" (the modal guard fails
    // the test on any alert).
    ASSERT_TRUE(PumpUntil(
        [&] { return mSource->GetConnectionState() != kWBConnected && mTab->CheckStateOf(mSource) == 0; }, 60000))
        << "the killed index unticked";
    // With the one index unticked there is nothing to ask, so the call has to return without
    // leaving the tab processing.
    mTab->PerformSearch();
    EXPECT_FALSE(mTab->IsProcessing());
    // The relevance slider's search comes from its timer.
    slider->setValue(slider->maximum());
    // The new limit arrives with the slider's delayed search, hence the wait. Neither that search
    // nor the slider may tick the missing index again.
    EXPECT_TRUE(PumpUntil([&] { return mTab->GetMaxResults() != 10; }, 20000));
    EXPECT_FALSE(mTab->IsProcessing());
    EXPECT_EQ(mTab->CheckStateOf(mSource), 0);
}

} // namespace

// Each source's name, kind, connection and running states, disconnect
// reason and login, one a line.
std::string SourcesText(SearchCenter* center)
{
    // Printed when the wait for the launched index fails, to show which connection stopped and in
    // what state.
    std::ostringstream text;
    for (const auto& source : center->Sources())
        text << source->GetName() << " kind " << source->GetKind() << " port " << source->GetPort() << " connection "
             << source->GetConnectionState() << " running " << source->GetRunningState() << " reason "
             << source->GetDisconnectReason(false) << " logged " << source->IsLoggedIn() << "\n";
    return text.str();
}

// The index launched by the warden at its start (-launch), the tab signed
// in to the warden as the ordinary user "reader": the user's connection to
// the warden ends once it has listed the indexes, the index stays
// connected and searched.
TEST(CategoriesWarden, AReaderSignedInToTheWardenGetsTheSectionsOfTheLaunchedIndex)
{
    WardenHome home;
    const std::string folder = home.Root() / "Documents";
    mkdir(folder.c_str(), 0700);
    WriteDocuments([&](const std::string& name, const std::string& text, int64_t modified) {
        const std::string path = folder + "/" + name;
        // For files directly in Documents the folder exists and the call fails harmlessly; for
        // archive/old-fr.txt it creates the subfolder. It makes one level, so deeper names would
        // need more.
        mkdir(std::filesystem::path(path).parent_path().c_str(), 0700);
        // The temporary stream is closed at the end of this statement. The date must be set after
        // that, because a later write would move the modification time back to now.
        std::ofstream(path, std::ios::binary) << text;
        // Access time and modification time, in that order, in whole seconds.
        const timeval times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    });
    const std::string indexPath = home.Root() / "Docs.wbindex";
    IndexedLocation location;
    location.mEnabled = true;
    CUTFConverter::ConvertUTF8toUTF16(folder, location.mPath);
    CUTFConverter::ConvertUTF8toUTF16("Documents", location.mName);
    location.mFileTypes = kAllFileTypes;
    IndexConfig config;
    config.mSettings.mLocations = {location};
    // Written before the warden starts, because the warden's settings point to this path and
    // -launch opens it at once.
    IndexConfigFile(CFileSpec(indexPath, false)).Write(config, {}, false);
    StarterSettings settings;
    settings.mName = "Test Starter";
    StarterSettings::Source docs;
    docs.mID = 1;
    docs.mName = "Docs";
    docs.mPath = indexPath;
    // Users see only running indexes open to remote connections.
    docs.mUserUIDs = {1, 2};
    docs.mAllowRemoteConnection = true;
    settings.mSources = {docs};
    // Has to match the largest ID among the sources, here the 1 given to Docs.
    settings.mHighestSrcID = 1;
    WriteUsers(home, settings);

    // The culler the warden launched goes with the test.
    struct IndexerKiller {
        std::string path;
        // Declared before the warden and so destroyed after it: the warden goes first and the
        // culler is killed once nobody is left to look after it. It also runs when an assertion
        // ends the test early.
        ~IndexerKiller()
        {
            KillIndexerOf(path);
        }
    } killer{indexPath};
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({"-launch"});
    ASSERT_NE(port, 0) << warden.Errors();
    // Launched: the warden keeps the index's port.
    ASSERT_TRUE(WaitFor([&] { return home.Settings().mSources.size() == 1 && home.Settings().mSources[0].mPort != 0; },
                        kWardenStartLimit))
        << home.Log();

    TabHarness harness(true);
    WBSearchCenterRef center = harness.Center();
    WBSourceRef starter = WBAddSource(center, "127.0.0.1", port, true, false, false);
    WBSetSourceLogin(starter, "reader", "reader-pw", false);
    WBConnectSource(starter, false, false);
    // The list arrives; the index connects with the inherited login.
    SearchSource* index = nullptr;
    ASSERT_TRUE(PumpUntil(
        [&] {
            // Searched afresh on each pass, because the center's list grows when the warden's
            // answer arrives. The index counts once it is connected, not merely listed.
            for (const auto& source : harness.Center()->Sources())
                if (source->GetName() == "Docs" && source->GetConnectionState() == kWBConnected)
                    index = source.get();
            return index != nullptr;
        },
        60000))
        << SourcesText(harness.Center()) << home.Log();
    SearchTabController* tab = harness.Open(index, QSize(1100, 780));
    // The user's connection to the warden ended after the list.
    EXPECT_TRUE(PumpUntil([&] { return static_cast<SearchSource*>(starter)->GetConnectionState() == kWBNotConnected; }));
    WBSourceInfos infos{};
    WBGetSourceInfos(index, &infos);
    // Shows that the index came from the warden's list and wasn't added on its own.
    EXPECT_EQ(infos.parent, starter);
    EXPECT_FALSE(index->IsAdministrator()) << "a user login";

    // The launched culler indexes the folder: search until all six show.
    ASSERT_TRUE(PumpUntil(
        [&] { return harness.Search("crane") && tab->CountText() == "6 items found"; },
        static_cast<int>(kWardenStartLimit * 1000)))
        << tab->CountText().toStdString() << "\n" << home.Log();
    // Reached when a repeated search has found six items: the culler may still be indexing during
    // the first ones, so each pass above searches again.
    CategoriesController& panel = *tab->Categories();
    EXPECT_EQ(panel.SectionView(kTypeKind)->Title().toStdString(), "6 items, by Kind");
    EXPECT_EQ(panel.SectionView("!WBCategoryKind!AgeFlat!")->Title().toStdString(), "6 items, by Date");
    EXPECT_EQ(panel.SectionView(kLanguage)->Title().toStdString(), "6 items, by Language");
    QModelIndex pdf;
    for (const QModelIndex& row : panel.SectionTable(kTypeKind)->ShownRows())
        if (row.data().toString() == "PDF")
            pdf = row;
    ASSERT_TRUE(pdf.isValid()) << SectionNames(panel, kTypeKind).join(", ").toStdString();
    // The same selection the fixture's Select makes, written out because this test runs without
    // that fixture.
    panel.SectionTable(kTypeKind)->selectionModel()->select(pdf, QItemSelectionModel::ClearAndSelect |
                                                                QItemSelectionModel::Rows);
    // Not fatal, so that the screenshot below is still saved when the count is wrong.
    EXPECT_TRUE(PumpUntil([&] { return tab->CountText() == "1 of 6 items found"; }, 20000))
        << tab->CountText().toStdString();
    SaveScreenshot(harness.Window(), "search-tab-warden-reader");
}
