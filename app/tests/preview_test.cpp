// The preview engine on local files the tests write: the pane chosen per
// kind, hits highlighted in steps and listed by the information pane, PDF
// hits across a page break, web pages without their scripts, mail messages
// with their parts served from temporary files, metadata lines, and the
// error pane for files that cannot be shown.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <QLabel>
#include <QMenu>

#include <fstream>
#include <memory>

#include "app/preview/infoviewcontroller.h"
#include "app/preview/largetextview.h"
#include "app/preview/previewcontroller.h"
#include "app/preview/previewprovider.h"
#include "app/preview/previewviews.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "crawler/tests/support/officedocuments.h"
#include "crawler/tests/support/pdfdocuments.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// Background colours at the hits of a text document, in order.
std::vector<std::pair<QString, QColor>> ColouredRuns(const QTextDocument* document)
{
    // A text fragment is a stretch of one block with one character format, so neighbouring hits in
    // two colours come out as two runs. A hit that covers a block end, or words of differing
    // styles, would give more than one run, so callers that count runs as hits use text where that
    // does not happen.
    std::vector<std::pair<QString, QColor>> runs;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QBrush brush = fragment.charFormat().background();
            // A character format with no background set gives a brush of style NoBrush. This test
            // leaves out the unmarked text, so what remains is the marked stretches in document
            // order.
            if (brush.style() != Qt::NoBrush)
                runs.emplace_back(fragment.text(), brush.color());
        }
    return runs;
}

// A PDF of the pages, each a list of lines.
void WritePDF(const QString& path, const std::vector<std::vector<QString>>& pages)
{
    // At a resolution of 72 a painter unit is one point, so the 20 units between lines suit the 12
    // point font. The lines are drawn one by one and not wrapped or checked against the page
    // height, so a page should get only a few short ones.
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A5));
    writer.setResolution(72);
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(12);
    painter.setFont(font);
    for (size_t page = 0; page < pages.size(); ++page) {
        // The writer starts out with its first page open. Calling newPage for that one too would
        // put an empty page in front and shift every page number the tests expect.
        if (page > 0)
            writer.newPage();
        int y = 60;
        for (const QString& line : pages[page]) {
            painter.drawText(40, y, line);
            y += 20;
        }
    }
    // Ending the painter completes the PDF, so this has to come before anyone reads the path. The
    // assertion below returns only from this helper, and a calling test goes on after it fails.
    painter.end();
    ASSERT_TRUE(QFile::exists(path)) << path.toStdString();
}

// The fixture puts an info pane and a preview controller into one real window, as the two work as
// a pair: the controller finds the hits, and the pane shows their count and steps through them.
// Each test gets its own window, controllers and scratch folder, so search strings and shown files
// do not carry over from one test to the next.
class Preview : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs an application object before the first widget is made, so this call has to stay
        // ahead of the window.
        TestApplication();
        mWindow = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(mWindow.get());
        mInfo = new InfoViewController(nullptr, mWindow.get());
        mPreview = std::make_unique<PreviewController>(nullptr, nullptr);
        // The controllers are linked in both directions before any file is shown. The controller
        // needs the pane to report its hits, and the pane needs the controller to act on its next
        // and previous buttons.
        mPreview->SetOccurrencesController(mInfo);
        mInfo->SetPreviewController(mPreview.get());
        layout->addWidget(mInfo->GetView());
        layout->addWidget(mPreview->GetContainerView(), 1);
        // Several tests count on this size: text or pages of 60 or more lines must be taller than
        // the view, or a scroll bar value above 0 could not be reached.
        mWindow->resize(700, 500);
        mWindow->show();
    }
    void TearDown() override
    {
        // The controller goes first, while the window that holds its container view and the pane's
        // view is still there. Both resets do nothing on a pointer that is already empty, so a
        // test may destroy the two itself in the same order.
        mPreview.reset();
        mWindow.reset();
    }

    // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
    // before the path is returned. Binary mode keeps CR LF and zero bytes as given, and a name
    // used twice in a test overwrites the earlier file.
    std::string Write(const std::string& name, const std::string& bytes)
    {
        const std::string path = mDir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Shows a file and pumps the event loop until the highlighting is finished, so that callers
    // can check hits and titles at once. The result is only whether the controller took the file
    // on, which is also true for files that end in the error pane. A position of -1 means that
    // none is stored and the first hit is sought, while 0 is a real position, the top.
    bool Show(const std::string& path, int position = -1)
    {
        const bool handled = mPreview->UpdatePreviewWithFile(QString::fromStdString(path), position);
        // This is an expectation because a fatal assertion returns without a value, which a
        // function returning bool does not allow. After a timeout the test therefore goes on with
        // its own checks.
        EXPECT_TRUE(PumpUntil([&] { return mPreview->HighlightingDone(); }));
        QApplication::processEvents();
        return handled;
    }

    ScratchFolder mDir;
    std::unique_ptr<QWidget> mWindow;
    InfoViewController* mInfo = nullptr;
    std::unique_ptr<PreviewController> mPreview;
};

TEST_F(Preview, TextHitsTakeTheirTermsColoursAndTheInfoPaneStepsThroughThem)
{
    // The 81 lines in front push the first hit below the visible part, so a scroll bar value above
    // 0 shows that the view went to it. The hits are alpha, beta and alpha again, in that order.
    std::string text = "Notes on birds.\n";
    for (int line = 0; line < 80; ++line)
        text += "filler line of no interest\n";
    text += "alpha beta\nmore filler\nan alpha at the end\n";
    mPreview->SetSearchString(QStringLiteral("alpha beta"));
    ASSERT_TRUE(Show(Write("birds.txt", text)));
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kText);
    const auto runs = ColouredRuns(mPreview->TextView()->document());
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].first, QStringLiteral("alpha"));
    EXPECT_EQ(runs[0].second, HighlightColor(0));
    EXPECT_EQ(runs[1].first, QStringLiteral("beta"));
    EXPECT_EQ(runs[1].second, HighlightColor(1));
    // The third hit has the first colour again, since the colour follows the search term and not
    // the number of the hit.
    EXPECT_EQ(runs[2].second, HighlightColor(0));

    // The first hit is shown; previous is off at the first, next at the last.
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("1/3"));
    EXPECT_GT(mPreview->TextView()->verticalScrollBar()->value(), 0);
    EXPECT_FALSE(mInfo->PreviousButton()->isEnabled());
    EXPECT_TRUE(mInfo->NextButton()->isEnabled());
    mInfo->NextButton()->click();
    mInfo->NextButton()->click();
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("3/3"));
    EXPECT_FALSE(mInfo->NextButton()->isEnabled());
    EXPECT_TRUE(mInfo->PreviousButton()->isEnabled());
    // The title counts from 1 and the occurrence index from 0, so the title 3/3 goes with index 2.
    EXPECT_EQ(mPreview->CurrentOccurrence(), 2);
    mInfo->PreviousButton()->click();
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("2/3"));
    // Index 1 is the hit on beta. Its snippet also holds the word before it, because a snippet
    // carries the text around the hit.
    EXPECT_TRUE(mInfo->Occurrences()[1].text.contains(QStringLiteral("alpha beta")));
    SaveScreenshot(mWindow.get(), QStringLiteral("preview-text-local"));

    // The pop-up's items: each snippet with its hit on its term's colour;
    // choosing one goes there.
    mInfo->FillOccurrencesMenu();
    const QList<QAction*> items = mInfo->OccurrencesMenu()->actions();
    ASSERT_EQ(items.size(), 3);
    // Gives the label text of a menu item, or an empty string if the item is not a widget action
    // with a label. A wrong kind of item then fails the contains checks instead of crashing the
    // test.
    const auto html = [&](int k) {
        auto* action = qobject_cast<QWidgetAction*>(items[k]);
        auto* label = action ? qobject_cast<QLabel*>(action->defaultWidget()) : nullptr;
        return label ? label->text() : QString();
    };
    EXPECT_TRUE(html(0).contains(QStringLiteral("background-color:%1\">alpha<").arg(HighlightColor(0).name())))
        << html(0).toStdString();
    EXPECT_TRUE(html(1).contains(QStringLiteral("background-color:%1\">beta<").arg(HighlightColor(1).name())))
        << html(1).toStdString();
    EXPECT_TRUE(html(2).contains(QStringLiteral("an <span style=\"background-color:%1\">alpha</span> at the end")
                                     .arg(HighlightColor(0).name())))
        << html(2).toStdString();
    // The preview stands at 2/3 after the click on the previous button, so reaching 3/3 here can
    // only come from the chosen menu item.
    items[2]->trigger();
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("3/3"));
    EXPECT_EQ(mPreview->CurrentOccurrence(), 2);

    // A phrase is one term: one colour.
    mPreview->SetSearchString(QStringLiteral("\"alpha beta\""));
    // The file is already shown, so a new search string is followed by StartSearching instead of
    // another load. The wait is needed before the runs are read, as the highlighting may go on in
    // the event loop.
    mPreview->StartSearching();
    ASSERT_TRUE(PumpUntil([&] { return mPreview->HighlightingDone(); }));
    const auto phrase = ColouredRuns(mPreview->TextView()->document());
    ASSERT_EQ(phrase.size(), 1u);
    EXPECT_EQ(phrase[0].first, QStringLiteral("alpha beta"));
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("1/1"));

    // No hit: "-", everything off.
    mPreview->SetSearchString(QStringLiteral("zebra"));
    mPreview->StartSearching();
    ASSERT_TRUE(PumpUntil([&] { return mPreview->HighlightingDone(); }));
    EXPECT_TRUE(ColouredRuns(mPreview->TextView()->document()).empty());
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("-"));
    EXPECT_FALSE(mInfo->OccurrencesButton()->isEnabled());
    EXPECT_FALSE(mInfo->NextButton()->isEnabled());
    EXPECT_FALSE(mInfo->ProgressRunning());
}

TEST_F(Preview, ManyHitsAreColouredInStepsOfFifty)
{
    // The 200 lines without a hit put the first one far below the top, which both scroll checks
    // rely on. The 120 hits are not a multiple of 50, so the last step is a partial one: 50, 50
    // and 20.
    std::string text;
    for (int line = 0; line < 200; ++line)
        text += "nothing here\n";
    for (int hit = 0; hit < 120; ++hit)
        text += "one alpha\n";
    // RTF ignores raw line ends, so each one is written with a par control word in front. Without
    // it the whole text would be a single paragraph.
    const std::string path = Write("many.rtf", "{\\rtf1\\ansi " + [&] {
        std::string body;
        for (char c : text)
            body += c == '\n' ? std::string("\\par\n") : std::string(1, c);
        return body;
    }() + "}");
    mPreview->SetSearchString(QStringLiteral("alpha"));
    ASSERT_TRUE(Show(path));
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kText);
    EXPECT_EQ(mPreview->RichTextSteps(), (std::vector<int>{50, 50, 20}));
    EXPECT_EQ(mInfo->OccurrenceCount(), 120);
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("1/120"));
    EXPECT_GT(mPreview->TextView()->verticalScrollBar()->value(), 0);

    // At a stored position the first hit is not sought.
    ASSERT_TRUE(Show(path, 0));
    // The same three steps are expected again and not six, so the list of steps has to start
    // afresh with each document shown.
    EXPECT_EQ(mPreview->RichTextSteps(), (std::vector<int>{50, 50, 20}));
    EXPECT_EQ(mPreview->TextView()->verticalScrollBar()->value(), 0);
}

TEST_F(Preview, ALargeTextSearchedChunkByChunkGivesTheHitsOfTheWholeText)
{
    // Over a megabyte, with a phrase cut by a line end at every few lines,
    // so some run across the places where the search is cut.
    std::string text;
    // Seven rounds of the loop add 260 bytes: 32 with the words searched for and six lines of 38
    // without. Up to 1200 * 1024 bytes that makes more than 4700 places where alpha ends a line
    // and beta starts the next, so the check for over 2000 hits below leaves a wide margin.
    for (int line = 0; text.size() < 1200 * 1024; ++line)
        text += line % 7 == 0 ? "shore alpha\nbeta gamma alphabet\n" : "the tide came over the wet sand again\n";
    const std::string path = Write("large.txt", text);
    mPreview->SetSearchString(QStringLiteral("\"alpha beta\" gamma"));
    ASSERT_TRUE(Show(path));
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kText);
    ASSERT_NE(mPreview->LargeTextView(), nullptr);
    // The reference result comes from one Find over the whole text, with the same search string
    // and the same text the view holds. A hit lost, doubled or shifted where the chunked search
    // was cut then shows as a difference in count or start.
    HitFinder whole;
    whole.SetSearchString(mPreview->SearchString());
    const std::vector<Hit> expected = whole.Find(mPreview->LargeTextView()->Text());
    ASSERT_GT(expected.size(), 2000u);
    const auto& found = mPreview->FoundWordsPosition();
    const auto& drawn = mPreview->LargeTextView()->Hits();
    ASSERT_EQ(found.size(), expected.size());
    ASSERT_EQ(drawn.size(), expected.size());
    // The controller's list and the view's list are each compared with the reference, as they are
    // kept apart. The fatal assertions stop at the first hit that differs and print its index,
    // where plain expectations could report thousands.
    for (size_t k = 0; k < expected.size(); ++k) {
        ASSERT_EQ(found[k].start, expected[k].start) << k;
        ASSERT_EQ(found[k].length, expected[k].length) << k;
        ASSERT_EQ(drawn[k].start, expected[k].start) << k;
        ASSERT_EQ(drawn[k].term, expected[k].term) << k;
    }
    EXPECT_EQ(mInfo->OccurrenceCount(), static_cast<int>(expected.size()));

    // Another search of the shown text: its hits replace the first ones.
    mPreview->SetSearchString(QStringLiteral("shore"));
    mPreview->StartSearching();
    ASSERT_TRUE(PumpUntil([&] { return mPreview->HighlightingDone(); }));
    // The reference finder takes the new search string as well, so the count is again that of one
    // uncut pass. The count must be above 0, or two empty results would agree and prove nothing.
    whole.SetSearchString(mPreview->SearchString());
    const size_t shores = whole.Find(mPreview->LargeTextView()->Text()).size();
    ASSERT_GT(shores, 0u);
    EXPECT_EQ(mPreview->LargeTextView()->Hits().size(), shores);
    EXPECT_EQ(mInfo->OccurrenceCount(), static_cast<int>(shores));
}

TEST_F(Preview, ZoomingTextInTwiceAndBackGivesTheSizesFromBefore)
{
    ASSERT_TRUE(Show(Write("zoom.txt", "some words to zoom\n")));
    MoreTextView* view = mPreview->TextView();
    ASSERT_NE(view, nullptr);
    const double before = view->document()->defaultFont().pointSizeF();
    view->ZoomIn();
    view->ZoomIn();
    // Each step multiplies the factor by 1.1, so two give 1.1 * 1.1 = 1.21. The font size is
    // measured on the document's default font and compared loosely, as it may be rounded.
    EXPECT_NEAR(view->ZoomFactor(), 1.21, 1e-9);
    EXPECT_NEAR(view->document()->defaultFont().pointSizeF(), before * 1.21, 0.01);
    view->ZoomActualSize();
    EXPECT_NEAR(view->document()->defaultFont().pointSizeF(), before, 0.01);

    // Use selection for find: the selected words go to the owner.
    QString asked;
    view->mFindSelection = [&](const QString& text) { asked = text; };
    // With nothing selected the action reports false and does not call the owner, so asked stays
    // empty.
    EXPECT_FALSE(view->CustomPerformFindPanelAction());
    EXPECT_TRUE(asked.isEmpty());
    QTextCursor cursor(view->document());
    // In "some words to zoom" the positions 5 to 10 enclose exactly "words": four letters and a
    // blank come before it, and the end position lies behind the last selected letter.
    cursor.setPosition(5);
    cursor.setPosition(10, QTextCursor::KeepAnchor);
    view->setTextCursor(cursor);
    EXPECT_TRUE(view->CustomPerformFindPanelAction());
    EXPECT_EQ(asked, QStringLiteral("words"));

    // Without copy permission nothing leaves the view.
    view->SetAllowsCopying(false);
    EXPECT_FALSE(view->CanCopy());
    // Selecting everything first matters, as a copy without a selection would leave the clipboard
    // alone whatever the permission says.
    view->selectAll();
    view->copy();
    EXPECT_NE(QGuiApplication::clipboard()->text(), QStringLiteral("some words to zoom"));
}

TEST_F(Preview, APdfHitAcrossAPageBreakIsMarkedOnBothPages)
{
    const QString path = QString::fromStdString(mDir / "pages.pdf");
    // The phrase is split on purpose: alpha ends the last line of the third page and beta opens
    // the fourth. The pages before and after hold no hit and give the page numbers something to be
    // wrong about.
    WritePDF(path, {{QStringLiteral("Page one")},
                    {QStringLiteral("Page two")},
                    {QStringLiteral("Page three"), QStringLiteral("ends with alpha")},
                    {QStringLiteral("beta starts page four")},
                    {QStringLiteral("Page five")}});
    mPreview->SetSearchString(QStringLiteral("\"alpha beta\""));
    ASSERT_TRUE(Show(path.toStdString()));
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kPDF) << mPreview->ErrorText().toStdString();
    const auto& rects = mPreview->PdfView()->Highlights();
    ASSERT_EQ(rects.size(), 2u);
    // Page numbers in the view and in the hits count from 0, so 2 and 3 are the third and fourth
    // page. The phrase is one hit, filed under the page where it begins, but it needs a highlight
    // rectangle on each page.
    EXPECT_EQ(rects[0].page, 2);
    EXPECT_EQ(rects[1].page, 3);
    ASSERT_EQ(mPreview->FoundWordsPosition().size(), 1u);
    EXPECT_EQ(mPreview->FoundWordsPosition()[0].page, 2);
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("1/1"));
    EXPECT_EQ(mPreview->PdfView()->CurrentPage(), 2);
    EXPECT_TRUE(mPreview->TextOnlyToggleable());
    SaveScreenshot(mWindow.get(), QStringLiteral("preview-pdf"));

    // The go-to-page and zoom sheets; a zoom of 0 changes nothing.
    MorePDFView* view = mPreview->PdfView();
    QDialog* sheet = view->GoToOtherPageSheet();
    // The sheet speaks to the user and counts from 1: it opens with 3 for page index 2, and the 5
    // typed below leads to index 4. Fill returns a function that is then applied to the sheet.
    EXPECT_EQ(sheet->findChild<QLineEdit*>(QStringLiteral("mGoToPageField"))->text(), QStringLiteral("3"));
    Fill({{QStringLiteral("mGoToPageField"), QStringLiteral("5")}}, QStringLiteral("OK"))(sheet);
    EXPECT_EQ(view->CurrentPage(), 4);
    const double scale = view->ScaleFactor();
    QDialog* zoom = view->ZoomToPromptSheet();
    Fill({{QStringLiteral("mZoomToPromptField"), QStringLiteral("0")}}, QStringLiteral("OK"))(zoom);
    EXPECT_DOUBLE_EQ(view->ScaleFactor(), scale);
    view->DisplaySinglePages();
    EXPECT_EQ(view->DisplayMode(), MorePDFView::kSinglePageContinuous);
    view->GoToPage(2);

    // Text only shows the document's text, and back.
    mPreview->ToggleTextOnly();
    // The pane and its text are checked right after the toggle, with no turn of the event loop
    // between, so the switch has to be complete when the call returns.
    EXPECT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kText);
    EXPECT_TRUE(mPreview->DisplayedAsTextOnly());
    EXPECT_TRUE(mPreview->TextView()->toPlainText().contains(QStringLiteral("starts page four")));
    mPreview->ToggleTextOnly();
    EXPECT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kPDF);
}

TEST_F(Preview, APdfShownAsTextKeepsItsCopyPermission)
{
    // Read as the permission flags of a PDF, -60 is 0xFFFFFFC4, where the bit of value 16 that
    // allows copying is clear, and -4 is 0xFFFFFFFC, where it is set. The protected file comes
    // first, so the open one also shows that a refusal does not stay behind in the text view.
    const struct {
        const char* name;
        int32_t permissions;
        bool copying;
    } cases[] = {{"protected.pdf", -60, false}, {"open.pdf", -4, true}};
    for (const auto& c : cases) {
        const std::string path = Write(c.name, ProtectedPagesPdf({"Godwits feed in the estuary"}, c.permissions));
        mPreview->SetSearchString(QStringLiteral("godwits"));
        ASSERT_TRUE(Show(path));
        ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kPDF) << c.name << " " << mPreview->ErrorText().toStdString();
        mPreview->ToggleTextOnly(1);
        ASSERT_TRUE(PumpUntil([&] { return mPreview->HighlightingDone(); }));
        ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kText) << c.name;
        EXPECT_TRUE(mPreview->TextView()->toPlainText().contains(QStringLiteral("Godwits feed"))) << c.name;
        EXPECT_EQ(mPreview->TextView()->AllowsCopying(), c.copying) << c.name;
        // Everything is selected before CanCopy is asked, so a false answer comes from the
        // permission and not from an empty selection.
        mPreview->TextView()->selectAll();
        EXPECT_EQ(mPreview->TextView()->CanCopy(), c.copying) << c.name;
    }
}

TEST_F(Preview, PdfDisplaySettingsAreKeptPerName)
{
    // The scratch home has to exist before the defaults are opened, so that the settings land
    // there and not in the real home of whoever runs the tests. It is also destroyed last, after
    // the views and the defaults that use it.
    ScratchHome home;
    UserDefaults defaults("com.velmor.Seeker");
    MorePDFView tab(&defaults);
    MorePDFView detached(&defaults);
    detached.SetDefaultsName(QStringLiteral("Detached"));
    tab.SetScaleFactor(2);
    detached.ZoomToField(QStringLiteral("0"));
    // The tab's factor of 2 does not reach the detached view, which has its own name, and the
    // field value 0 is ignored. The factor is therefore still 1.
    EXPECT_DOUBLE_EQ(detached.ScaleFactor(), 1.0);
    detached.ZoomToField(QStringLiteral("50"));
    detached.DisplayFacingPages();
    EXPECT_EQ(detached.DisplayMode(), MorePDFView::kTwoUpContinuous);
    // A view made later starts with what the unnamed view stored. Giving it the other name then
    // loads the settings kept there: the 50 typed as a percentage returns as 0.5, together with
    // the facing pages.
    MorePDFView again(&defaults);
    EXPECT_DOUBLE_EQ(again.ScaleFactor(), 2.0);
    // A factor that was set by hand turns automatic scaling off, and this too is taken over from
    // the stored settings.
    EXPECT_FALSE(again.AutoScales());
    again.SetDefaultsName(QStringLiteral("Detached"));
    EXPECT_DOUBLE_EQ(again.ScaleFactor(), 0.5);
    EXPECT_EQ(again.DisplayMode(), MorePDFView::kTwoUpContinuous);
}

TEST_F(Preview, ScriptsAndTheHeadOfAPageAreNotHighlightedAndAPositionIsRestored)
{
    // The word searched for stands in the title, twice in the script and once in the last
    // paragraph. Only the last may count, so one run and the title 1/1 are expected. The 60
    // paragraphs before it also give the page enough height to scroll to 120.
    std::string page = "<html><head><title>plover</title><style>p { color: black }</style></head><body>"
                       "<script>var plover = 'plover';</script>";
    for (int k = 0; k < 60; ++k)
        page += "<p>line " + std::to_string(k) + " of the page</p>";
    page += "<p>a plover here</p><img src=\"http://example.invalid/track.png\"></body></html>";
    const std::string path = Write("page.html", page);
    mPreview->SetSearchString(QStringLiteral("plover"));
    ASSERT_TRUE(Show(path));
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kWeb);
    const auto runs = ColouredRuns(mPreview->WebView()->document());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, QStringLiteral("plover"));
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("1/1"));
    EXPECT_FALSE(mPreview->WebView()->toPlainText().contains(QStringLiteral("var plover")));
    // Nothing remote is fetched.
    EXPECT_EQ(mPreview->WebView()->RefusedResources().size(), 1u);

    ASSERT_TRUE(Show(path, 120));
    // With a stored position the view stays there although the page has a hit further down. The
    // hit is still found and counted.
    EXPECT_EQ(mPreview->WebView()->verticalScrollBar()->value(), 120);
    EXPECT_EQ(mPreview->CurrentPosition(), 120);
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("1/1"));
}

// Counts the paints of a web view's viewport once the view holds a page.
class PagePaintCounter : public QObject {
public:
    // The filter is set on the viewport, since a scroll area gets its paint events there and not
    // on itself. The view is borrowed, so it has to live as long as the counter is in use.
    explicit PagePaintCounter(MoreWebView* view) : mView(view) { view->viewport()->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The condition adds 1 or 0. Paints of a view whose document is still empty do not count,
        // as they say nothing about the page. Returning false lets the event go on, otherwise the
        // view would never be drawn.
        paints += event->type() == QEvent::Paint && !mView->document()->isEmpty();
        return false;
    }

private:
    MoreWebView* mView;
};

// A page far longer than what the view lays out at first: its first screen
// is painted before its walk starts (in a hidden window, the walk starts
// all the same); hits in blocks not laid out yet are coloured and placed in
// page order.
TEST_F(Preview, AHugePageIsHighlightedToItsEndWithItsHitsInPageOrder)
{
    std::string page = "<html><body>";
    constexpr int kParagraphs = 30000;
    constexpr int kEvery = 100;
    // One paragraph in 100 names the bird, from number 99 up to number 29999, so there are 30000 /
    // 100 = 300 hits. The last hit lies in the last paragraph, which means that a walk that stops
    // early is noticed.
    for (int k = 0; k < kParagraphs; ++k) {
        page += "<p>paragraph " + std::to_string(k) + " tells of the tide, the mud and the wading birds";
        if (k % kEvery == kEvery - 1)
            page += " and a curlew";
        page += "</p>";
    }
    page += "</body></html>";
    const std::string path = Write("huge.html", page);
    mPreview->SetSearchString(QStringLiteral("curlew"));
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "shown" : "hidden");
        mWindow->setVisible(shown);
        // The controller is called directly here, because Show would pump the event loop to the
        // end of the highlighting. The counter has to be in place before the first paint and
        // before the page reports that it is loaded.
        ASSERT_TRUE(mPreview->UpdatePreviewWithFile(QString::fromStdString(path), -1));
        ASSERT_TRUE(mPreview->WebView());
        PagePaintCounter counter(mPreview->WebView());
        // The start value of -1 is told apart from 0 paints, so the hidden case fails if the
        // signal does not come at all. The counter is the context object of the connection, which
        // therefore ends with each round, before the captured locals could be used again.
        int paintsAtLoad = -1;
        QObject::connect(mPreview->WebView(), &MoreWebView::pageLoaded, &counter,
                         [&] { paintsAtLoad = counter.paints; });
        ASSERT_TRUE(PumpUntil([&] { return mPreview->HighlightingDone(); }));
        ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kWeb);
        if (shown)
            EXPECT_GT(paintsAtLoad, 0) << "the page was painted before its walk";
        else
            EXPECT_EQ(paintsAtLoad, 0) << "the page was walked";
        const auto& positions = mPreview->FoundWordsPosition();
        ASSERT_EQ(positions.size(), static_cast<size_t>(kParagraphs / kEvery));
        // Each paragraph holds at most one hit, so every hit must lie strictly lower than the one
        // before. Equal heights would mean that a position was taken before its block had been
        // laid out.
        for (size_t k = 1; k < positions.size(); ++k)
            ASSERT_GT(positions[k].point.y(), positions[k - 1].point.y()) << "hit " << k;
        EXPECT_EQ(ColouredRuns(mPreview->WebView()->document()).size(), positions.size());
    }
}

// A page larger than the preview reads (a lower limit here, of 1 MB, in
// place of the 512 MB it reads at most) shows its first part and says so.
TEST_F(Preview, APageOverTheLimitShowsItsFirstPartAndSaysSo)
{
    constexpr qint64 kLimit = 1024 * 1024;
    // The limit belongs to the class and not to one view. The old value is remembered here and set
    // again once the text has been taken, as the limit of 1 MB would otherwise hold for the tests
    // that follow.
    const qint64 was = MoreWebView::PageLimit();
    MoreWebView::SetPageLimit(kLimit);
    std::string page = "<html><body><p>the first knot</p>";
    // The filler takes the page just past twice the limit, so the closing sentence lies well
    // behind the part that is read, and the size in the notice comes out as 2 MB.
    while (page.size() < static_cast<size_t>(2 * kLimit))
        page += "<p>sand and mud and the tide coming in over the flats</p>";
    page += "<p>the last turnstone</p></body></html>";
    const std::string path = Write("long.html", page);
    ASSERT_TRUE(mPreview->UpdatePreviewWithFile(QString::fromStdString(path), -1));
    ASSERT_TRUE(mPreview->WebView());
    // No search string is set, so the test waits for the page itself: loading must be over and
    // there must be text.
    ASSERT_TRUE(PumpUntil([&] { return !mPreview->WebView()->PageLoading() && !mPreview->WebView()->Text().isEmpty(); }));
    const QString text = mPreview->WebView()->Text();
    MoreWebView::SetPageLimit(was);
    EXPECT_TRUE(text.contains(QStringLiteral("the first knot")));
    EXPECT_FALSE(text.contains(QStringLiteral("the last turnstone")));
    EXPECT_TRUE(text.contains(QStringLiteral("[The preview shows the first 1 MB of this file of 2 MB.]")))
        << text.right(200).toStdString();
}

// A large text file is read off the main thread, and so are its hits: the
// event loop turns meanwhile, the head shows before the whole, and the hits
// of the whole text are drawn once found. Leaving it lets go of all of it.
TEST_F(Preview, ALargeTextFileLoadsOffTheEventLoopAndLeavesNothingBehind)
{
    std::string text = "a dunlin on the first line\n";
    const std::string line = "the tide comes in over the mud flats and goes out again, twice a day\n";
    // All of the text is ASCII, so its length in bytes equals its length in characters. The
    // comparison of the shown size with text.size() below depends on that.
    while (text.size() < 12 * 1024 * 1024)
        text += line;
    text += "a knot on the last line\n";
    const std::string path = Write("large.txt", text);
    mPreview->SetSearchString(QStringLiteral("dunlin knot"));
    int turns = 0;
    bool headSeen = false;
    QTimer ticker;
    // A timer with an interval of 0 fires whenever the event loop comes round, so the ticks count
    // its turns. A tick that sees some text, but less than all of it, while loading is still on
    // proves that the head was shown first. A main thread blocked by the load would give hardly a
    // tick.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++turns;
        if (mPreview->TextLoading()) {
            const qsizetype shown = mPreview->LargeTextView() ? mPreview->LargeTextView()->Text().size() : 0;
            headSeen = headSeen || (shown > 0 && shown < static_cast<qsizetype>(text.size()));
        }
    });
    ticker.start(0);
    ASSERT_TRUE(mPreview->UpdatePreviewWithFile(QString::fromStdString(path), -1));
    // This is asked before the event loop has run, so the call must have returned with the reading
    // still under way.
    EXPECT_TRUE(mPreview->TextLoading()) << "the file is read by a worker";
    EXPECT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kText);
    ASSERT_TRUE(PumpUntil([&] { return mPreview->HighlightingDone(); })) << "the load and the highlighting";
    ticker.stop();
    EXPECT_GT(turns, 2) << "the event loop turned while the file loaded";
    EXPECT_TRUE(headSeen) << "a part was shown before the whole";
    MoreLargeTextView* large = mPreview->LargeTextView();
    ASSERT_NE(large, nullptr);
    // At most one of the two text views is given out for a shown document. Tests tell by the null
    // pointer which of them is in use.
    EXPECT_EQ(mPreview->TextView(), nullptr);
    // The texts are compared inside EXPECT_TRUE because EXPECT_EQ would print both of them on
    // failure, 12 MB each.
    EXPECT_TRUE(large->Text() == QString::fromStdString(text));
    const auto& hits = large->Hits();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(large->Text().mid(hits[0].start, hits[0].length), QStringLiteral("dunlin"));
    EXPECT_EQ(large->Text().mid(hits[1].start, hits[1].length), QStringLiteral("knot"));
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("1/2"));
    // Stepping to the last hit scrolls to the last line.
    mInfo->NextButton()->click();
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("2/2"));
    EXPECT_EQ(large->verticalScrollBar()->value(), large->verticalScrollBar()->maximum());
    EXPECT_TRUE(large->viewport()->rect().contains(large->TextRect(hits[1].start, hits[1].start + hits[1].length)));

    // The small text after it is shown by the text pane; the large pane
    // holds nothing of the text that left.
    const std::string small = Write("small.txt", "only a stint here\n");
    ASSERT_TRUE(Show(small));
    ASSERT_NE(mPreview->TextView(), nullptr);
    EXPECT_EQ(mPreview->LargeTextView(), nullptr);
    EXPECT_EQ(mPreview->TextView()->toPlainText(), QStringLiteral("only a stint here\n"));
    // The large view is not destroyed with its document, only hidden and emptied, so the pointer
    // from before still serves here. One row is left because an empty text counts as one empty
    // line.
    EXPECT_TRUE(large->Text().isEmpty());
    EXPECT_TRUE(large->Hits().empty());
    EXPECT_EQ(large->RowCount(), 1);
    EXPECT_TRUE(large->isHidden());
    EXPECT_TRUE(mPreview->FoundWordsPosition().empty());
    EXPECT_TRUE(mInfo->Occurrences().empty());

    // Another document while a large one loads: the late text never shows.
    ASSERT_TRUE(mPreview->UpdatePreviewWithFile(QString::fromStdString(path), -1));
    ASSERT_TRUE(Show(small));
    // The condition is never true, so the loop is pumped until the time is up. This gives the
    // abandoned load the chance to deliver its text, which must then be dropped.
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(mPreview->TextView()->toPlainText(), QStringLiteral("only a stint here\n"));
    EXPECT_TRUE(large->Text().isEmpty());
    EXPECT_EQ(mPreview->FilePath(), QString::fromStdString(small));

    // A preview closed while a large text loads or is searched: its workers
    // end without it.
    ASSERT_TRUE(mPreview->UpdatePreviewWithFile(QString::fromStdString(path), -1));
    mPreview.reset();
    mWindow.reset();
    // The load is still running when the controller and the window are destroyed. The wait lets
    // the pool's workers finish without them, and the pumping afterwards delivers whatever they
    // posted, so a result that still reached for the preview would show up here and not in some
    // later test.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
    QApplication::processEvents();
}

// The rows of a large text: a line each, a line end of any kind, and a
// line too long for one row on several, never between the two halves of
// a surrogate pair.
TEST(LargeTextLines, EachLineIsARowAndALongLineSeveral)
{
    // The first 2 * kMaxRowCharacters characters fill two rows and the other 10 make a third. The
    // line end stands at 2 * kMaxRowCharacters + 10, so the next line starts one further, at + 11.
    const QString longLine(kMaxRowCharacters * 2 + 10, QLatin1Char('x'));
    // The bird takes two UTF-16 units, at kMaxRowCharacters - 1 and kMaxRowCharacters. A cut after
    // kMaxRowCharacters units would fall between them, so the row takes one unit more: the next
    // one starts at kMaxRowCharacters + 1, which is also the longest length.
    QString pairAtCut(kMaxRowCharacters - 1, QLatin1Char('y'));
    pairAtCut += QString::fromUtf8("\xF0\x9F\x90\xA6") + QStringLiteral("z");
    // The starts are offsets in UTF-16 units. In "a\nbb\r\nccc\rd" the rows begin at 0, 2, 6 and
    // 10, since CR LF counts as one end but takes two units. The longest length leaves line ends
    // out, and a text that closes with a line end has one more, empty row.
    const struct {
        const char* label;
        QString text;
        std::vector<int> starts;
        int longest;
    } cases[] = {
        {"empty", QString(), {0}, 0},
        {"one line without an end", QStringLiteral("abc"), {0}, 3},
        {"a line end at the end", QStringLiteral("abc\n"), {0, 4}, 3},
        {"LF, CR LF and CR", QStringLiteral("a\nbb\r\nccc\rd"), {0, 2, 6, 10}, 3},
        {"empty lines", QStringLiteral("\n\n"), {0, 1, 2}, 0},
        {"a long line", longLine + QStringLiteral("\nend"),
         {0, kMaxRowCharacters, 2 * kMaxRowCharacters, 2 * kMaxRowCharacters + 11}, kMaxRowCharacters},
        {"a pair at the cut", pairAtCut, {0, kMaxRowCharacters + 1}, kMaxRowCharacters + 1},
    };
    for (const auto& c : cases) {
        const LargeTextLines lines = LargeTextLinesOf(c.text);
        EXPECT_EQ(lines.starts, c.starts) << c.label;
        EXPECT_EQ(lines.longest, c.longest) << c.label;
    }
}

// A large text shows as a small one would, whatever its encoding: a CR LF or
// a surrogate pair cut by the end of a piece read stays whole, and a first
// screen that the whole text does not begin with is replaced.
TEST_F(Preview, ALargeTextInPiecesShowsAsTheWholeText)
{
    constexpr size_t kChunk = 1024 * 1024;  // bytes the reader takes at a time
    // CR LF lines, the first chunk ending between CR and LF.
    std::string crlf;
    // The loop stops within 200 bytes of the chunk's end, and one line is far shorter than that,
    // so the padding below cannot become negative. It fills up to kChunk - 1 bytes, which makes CR
    // the last byte of the first chunk and LF the first of the second.
    while (crlf.size() < kChunk - 200)
        crlf += "a line of the estuary survey, caf\xC3\xA9 \xF0\x9F\x90\xA6\r\n";
    crlf += std::string(kChunk - 1 - crlf.size(), 'y') + "\r\n";
    while (crlf.size() < kChunk + kChunk / 2)
        crlf += "more lines\r\n";
    // UTF-16 with a pair of surrogates cut by the first chunk's end.
    QString wide;
    while (wide.size() < static_cast<qsizetype>(kChunk / 2) - 100)
        wide += QStringLiteral("a wide line\n");
    wide += QString(kChunk / 2 - 1 - wide.size(), QLatin1Char('w')) + QString::fromUtf8("\xF0\x9F\x90\xA6") +
            QStringLiteral(" after\n");
    while (wide.size() < static_cast<qsizetype>(kChunk))
        wide += QStringLiteral("the rest\n");
    std::string utf16 = "\xFF\xFE";
    // The low byte goes first, to match the byte order mark FF FE in front. A surrogate pair is
    // written as its two units in order.
    for (const QChar unit : wide) {
        utf16 += static_cast<char>(unit.unicode() & 0xFF);
        utf16 += static_cast<char>(unit.unicode() >> 8);
    }
    // A head in UTF-8, a whole text with more stray bytes: Windows-1252.
    std::string latin = "caf\xC3\xA9 first line\n";
    while (latin.size() < kChunk + 1000)
        latin += "\xE9t\xE9 line\n";
    const struct {
        const char* label;
        std::string bytes;
        QString text;
    } cases[] = {
        {"utf-8, CR LF", crlf, QString::fromUtf8(crlf)},
        {"utf-16", utf16, wide},
        {"windows-1252", latin, QString::fromLatin1(latin)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(mPreview->UpdatePreviewWithFile(QString::fromStdString(Write("pieces.txt", c.bytes)), -1));
        EXPECT_TRUE(mPreview->TextLoading()) << c.label;
        // No search string is set in this test, and the wait then covers the load alone.
        ASSERT_TRUE(PumpUntil([&] { return mPreview->HighlightingDone(); })) << c.label;
        const MoreLargeTextView* shown = mPreview->LargeTextView();
        ASSERT_NE(shown, nullptr) << c.label;
        EXPECT_TRUE(shown->Text() == c.text) << c.label;
        // Its rows are the lines a text document makes of it.
        QTextDocument whole;
        // A text document makes one block per line and does not cut long ones. Rows and blocks can
        // be compared one to one only because the longest lines here, the padded ones, stay within
        // about 200 characters.
        whole.setPlainText(c.text);
        ASSERT_EQ(shown->RowCount(), whole.blockCount()) << c.label;
        int row = 0;
        for (QTextBlock block = whole.begin(); block.isValid(); block = block.next(), ++row)
            ASSERT_EQ(shown->RowText(row), block.text()) << c.label << " row " << row;
    }
}

// Scrolling through a long PDF keeps only the page images near the screen,
// and the document goes with the preview that showed it.
TEST_F(Preview, APdfScrolledThroughKeepsOnlyThePagesNearTheScreen)
{
    std::vector<std::vector<QString>> pages;
    for (int page = 0; page < 80; ++page)
        pages.push_back({QStringLiteral("page %1 of the survey of godwits").arg(page + 1)});
    const QString path = QString::fromStdString(mDir / "survey.pdf");
    WritePDF(path, pages);
    ASSERT_TRUE(Show(path.toStdString()));
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kPDF);
    MorePDFView* view = mPreview->PdfView();
    size_t most = 0;
    for (int page = 0; page < 80; page += 2) {
        view->GoToPage(page);
        // A repaint draws at once, without waiting for the event loop, so the images for this
        // position exist when they are counted. An update would only be scheduled, and the count
        // could stay at 0.
        view->viewport()->repaint();
        most = std::max(most, view->RenderedPageCount());
    }
    // The peak must be above 0, or the upper bound would also hold for a view that draws no pages.
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, 12u) << "page images kept while scrolling through 80 pages";
    ASSERT_TRUE(Show(Write("after.txt", "text after the survey\n")));
    EXPECT_EQ(mPreview->PdfDocument(), nullptr);
}

TEST_F(Preview, WordAndRtfFilesGiveTheirText)
{
    // The lower case search must find the capitalised word in both files, so the match does not
    // depend on case.
    mPreview->SetSearchString(QStringLiteral("hello"));
    ASSERT_TRUE(Show(WIMBREL_SOURCE_DIR "/wordreader/tests/fixtures/docs/word97.doc"));
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kText);
    EXPECT_TRUE(mPreview->TextView()->toPlainText().contains(QStringLiteral("Hello Word 97")));
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("1/1"));

    ASSERT_TRUE(Show(Write("note.rtf", "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}\\f0 Hello {\\b rich} caf\\'e9\\par}")));
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kText);
    // The text is trimmed because the closing par control word leaves a line end behind. The
    // escaped byte e9 must come out as one accented letter.
    EXPECT_EQ(mPreview->TextView()->toPlainText().trimmed(), QStringLiteral("Hello rich caf\u00e9"));
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("1/1"));
}

// The character format of a word's last character in a document.
QTextCharFormat FormatOfWord(QTextDocument* document, const QString& word)
{
    const qsizetype at = document->toPlainText().indexOf(word);
    EXPECT_GE(at, 0) << word.toStdString();
    QTextCursor cursor(document);
    // A cursor reports the format of the character before it, so it is set behind the word and not
    // at its start, where it would report the preceding blank. The first match in the text is
    // taken, so the words asked for must not occur earlier inside another one.
    cursor.setPosition(static_cast<int>(at + word.size()));
    return cursor.charFormat();
}

TEST_F(Preview, RtfKeepsItsBoldAndItalicsBesideItsHighlightedHits)
{
    // The blank after a control word belongs to the control word. That is why two blanks follow
    // the b0: one ends it and the other separates the words strong and end.
    const std::string path = Write("styled.rtf", "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}\\f0 Plain start "
                                                 "{\\b bold godwit run} then {\\i leaning curlew} back\\par\n"
                                                 "\\b strong\\b0  end\\par}");
    mPreview->SetSearchString(QStringLiteral("godwit curlew"));
    ASSERT_TRUE(Show(path));
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kText);
    EXPECT_FALSE(mPreview->TextView()->DisplaysPlainText());
    QTextDocument* document = mPreview->TextView()->document();
    EXPECT_EQ(document->toPlainText().trimmed(),
              QStringLiteral("Plain start bold godwit run then leaning curlew back\nstrong end"));
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("1/2"));
    struct Word {
        const char* word;
        bool bold;
        bool italic;
        bool hit;
    };
    const std::vector<Word> words = {
        {"Plain", false, false, false}, {"bold", true, false, false},     {"godwit", true, false, true},
        {"run", true, false, false},    {"then", false, false, false},    {"leaning", false, true, false},
        {"curlew", true, true, true},   {"back", false, false, false},    {"strong", true, false, false},
        {"end", false, false, false},
    };
    for (const Word& w : words) {
        SCOPED_TRACE(w.word);
        const QTextCharFormat format = FormatOfWord(document, QString::fromLatin1(w.word));
        EXPECT_EQ(format.fontWeight() >= QFont::Bold, w.bold);
        EXPECT_EQ(format.fontItalic(), w.italic);
        EXPECT_EQ(format.background().style() != Qt::NoBrush, w.hit);
    }

    // The same document where the preview provider answers: rich text too.
    const QuickLookPreview quickLook = PreviewProvider::PreviewOfFile(QString::fromStdString(path));
    ASSERT_EQ(quickLook.kind, QuickLookPreview::kRichText);
    // The provider's answer is HTML, so it is loaded into a document of its own and its formats
    // are asked with the same helper as the pane's.
    QTextDocument provided;
    provided.setHtml(QString::fromUtf8(quickLook.data));
    EXPECT_TRUE(FormatOfWord(&provided, QStringLiteral("godwit")).fontWeight() >= QFont::Bold);
    EXPECT_TRUE(FormatOfWord(&provided, QStringLiteral("leaning")).fontItalic());
    EXPECT_FALSE(FormatOfWord(&provided, QStringLiteral("then")).fontItalic());
    EXPECT_FALSE(FormatOfWord(&provided, QStringLiteral("then")).fontWeight() >= QFont::Bold);
}

// Office documents are zip archives: their text comes from the importer
// that reads them for the index, never the archive's bytes.
TEST_F(Preview, OfficeDocumentsShowTheTextTheirImporterReads)
{
    MakeDocx(mDir / "letter.docx",
             "<w:p><w:r><w:t>Dear friends, a tui</w:t></w:r></w:p><w:p><w:r><w:t>sang at dawn</w:t></w:r></w:p>",
             "A letter", "Bob", "post");
    MakeOdt(mDir / "minutes.odt", "<text:h>Minutes</text:h><text:p>A tui <text:span>sang</text:span> at dawn</text:p>",
            "Board minutes", "Zoe", {"birds"});
    // Each paragraph or heading becomes a line, while a span inside a paragraph does not break it.
    // The expected texts hold only body text, so the titles, authors and keywords given to the
    // builders must not appear among them.
    const std::pair<const char*, const char*> cases[] = {{"letter.docx", "Dear friends, a tui\nsang at dawn"},
                                                         {"minutes.odt", "Minutes\nA tui sang at dawn"}};
    mPreview->SetSearchString(QStringLiteral("tui"));
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Show(mDir / name));
        ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kText);
        EXPECT_EQ(mPreview->TextView()->toPlainText().trimmed().toStdString(), text);
        const auto runs = ColouredRuns(mPreview->TextView()->document());
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].first, QStringLiteral("tui"));
        EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("1/1"));
    }
    // Not an archive: no preview, and no bytes of it shown as text.
    Show(Write("broken.docx", "PK not really a document"));
    EXPECT_NE(mPreview->CurrentPane(), PreviewController::Pane::kText);
}

TEST_F(Preview, AMailMessageShowsItsPartsFromTemporaryFilesDeletedAtTheNextPreview)
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    // The buffer writes straight into the byte array, which must therefore outlive it. The same
    // bytes are used for both parts and later compared with the file that is served.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    const std::string encoded = png.toBase64().toStdString();
    // Both images have the same file name and differ only in their Content-ID. Files stored by
    // name alone would overwrite each other, so the lookup below goes by the ID, without its angle
    // brackets.
    const std::string message =
        "From: Ann <ann@example.invalid>\r\nTo: Bob <bob@example.invalid>\r\n"
        "Subject: =?utf-8?Q?Plover_sighting_caf=C3=A9?=\r\nDate: Sun, 13 Dec 2026 06:00:00 +0000\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"XYZ\"\r\n\r\n"
        "--XYZ\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        "<html><body><p>A plover!</p><img src=\"cid:one/logo.png\"><img src=\"cid:two/logo.png\"></body></html>\r\n"
        "--XYZ\r\nContent-Type: image/png; name=\"logo.png\"\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-ID: <one/logo.png>\r\n\r\n" + encoded + "\r\n"
        "--XYZ\r\nContent-Type: image/png; name=\"logo.png\"\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-ID: <two/logo.png>\r\n\r\n" + encoded + "\r\n--XYZ--\r\n";
    mPreview->SetSearchString(QStringLiteral("plover"));
    ASSERT_TRUE(Show(Write("sighting.eml", message)));
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kWeb);
    const QString shown = mPreview->WebView()->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("Plover sighting caf\u00e9"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("ann@example.invalid")));
    // The two hits are the subject, where the word is part of an encoded header, and the paragraph
    // of the body. So the headers have to be decoded and searched along with the message.
    EXPECT_EQ(mInfo->OccurrencesTitle(), QStringLiteral("1/2"));
    // The map is copied and the paths are kept as strings, since they are needed once more after
    // the next preview to see that the files are gone.
    const auto files = mPreview->QuickLookAttachmentFiles();
    ASSERT_EQ(files.size(), 2u);
    const QString first = files.at(QStringLiteral("one/logo.png"));
    const QString second = files.at(QStringLiteral("two/logo.png"));
    EXPECT_NE(first, second);
    EXPECT_TRUE(QFile::exists(first));
    EXPECT_TRUE(QFile::exists(second));
    QFile served(first);
    ASSERT_TRUE(served.open(QIODevice::ReadOnly));
    EXPECT_EQ(served.readAll(), png);
    SaveScreenshot(mWindow.get(), QStringLiteral("preview-mail"));

    ASSERT_TRUE(Show(Write("other.eml", "Subject: nothing\r\n\r\nplain body\r\n")));
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_FALSE(QFile::exists(second));
    EXPECT_TRUE(mPreview->WebView()->toPlainText().contains(QStringLiteral("plain body")));
}

TEST_F(Preview, ImagesAndMoviesGetTheirPanes)
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::blue);
    const std::string picture = mDir / "shore.png";
    ASSERT_TRUE(image.save(QString::fromStdString(picture)));
    ASSERT_TRUE(Show(picture));
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kImage);
    EXPECT_EQ(mPreview->ImageView()->pixmap().size(), QSize(40, 30));
    EXPECT_FALSE(mPreview->SearchablePreview());
    EXPECT_FALSE(mInfo->ProgressRunning());

    // Sixty-four zero bytes hold no movie, so the pane cannot have been picked by decoding the
    // file.
    const std::string clip = Write("tide.mp4", std::string(64, '\0'));
    ASSERT_TRUE(Show(clip));
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kMovie);
    EXPECT_EQ(mPreview->MovieView()->Source(), QUrl::fromLocalFile(QString::fromStdString(clip)));
    // Nothing plays until asked.
    EXPECT_EQ(mPreview->MovieView()->Player(), nullptr);
    EXPECT_EQ(mPreview->FilePath(), QString::fromStdString(clip));
}

TEST_F(Preview, FilesThatCannotBeShownGiveTheErrorPane)
{
    // A PDF cut short.
    const QString whole = QString::fromStdString(mDir / "whole.pdf");
    WritePDF(whole, {{QStringLiteral("some page")}});
    QFile file(whole);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The first third lacks the end of the file, where a PDF keeps the table its objects are found
    // by. Show still returns true, as an error pane counts as handling the file.
    EXPECT_TRUE(Show(Write("cut.pdf", bytes.left(bytes.size() / 3).toStdString())));
    EXPECT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kError);
    EXPECT_EQ(mPreview->ErrorText(), PreviewController::DamagedText());
    EXPECT_FALSE(mInfo->ProgressRunning());

    EXPECT_TRUE(Show(mDir / "missing.txt"));
    EXPECT_EQ(mPreview->ErrorText(), PreviewController::MovedText());

    // A file its owner cannot read (a write-only kernel setting reads so for
    // root too).
    std::string unreadable = Write("secret.txt", "hidden");
    chmod(unreadable.c_str(), 0);
    if (geteuid() == 0)
        unreadable = "/proc/sys/vm/compact_memory";
    EXPECT_TRUE(Show(unreadable));
    EXPECT_EQ(mPreview->ErrorText(), PreviewController::NoReadAccessText());

    // Bytes of no known kind: not handled here (the server's text is asked).
    EXPECT_FALSE(Show(Write("blob.bin", std::string("\x01\x02\x03\x00\xff", 5))));
    EXPECT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kNone);
}

TEST_F(Preview, ContentWithMetadataLinesAndLongLines)
{
    MatchContent content;
    // The line is 5000 characters with one blank at 4000. The check at the end of this part
    // expects a line end after exactly 4000 letters, so the long line must be broken at its blank.
    content.content = QString(5000, QLatin1Char('w'));
    content.content[4000] = QLatin1Char(' ');
    content.title = QStringLiteral("Field notes");
    // The separator between two people is a run of three special characters in the stored value
    // and has to be shown as a slash between blanks. Keywords are left empty, so that line must be
    // missing altogether.
    content.people = QStringLiteral("Ann\u2016\u2182\u2016Bob");
    mPreview->UpdatePreviewWithContents(&content, -1);
    ASSERT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kText);
    const QString shown = mPreview->TextView()->toPlainText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Title: Field notes\nPeople: Ann / Bob\n\n"))) << shown.left(60).toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("Keywords")));
    EXPECT_TRUE(shown.contains(QString(4000, QLatin1Char('w')) + QLatin1Char('\n')));

    // Large content without metadata: the large-text pane, hits and all;
    // with metadata it stays in the text pane.
    MatchContent large;
    while (large.content.size() < 1100 * 1024)
        large.content += QStringLiteral("the knot feeds on the flats at the turn of the tide\n");
    mPreview->SetSearchString(QStringLiteral("knot"));
    mPreview->UpdatePreviewWithContents(&large, -1);
    ASSERT_TRUE(PumpUntil([&] { return mPreview->HighlightingDone(); }));
    ASSERT_NE(mPreview->LargeTextView(), nullptr);
    EXPECT_TRUE(mPreview->LargeTextView()->Text() == large.content);
    EXPECT_EQ(mPreview->LargeTextView()->Hits().size(), static_cast<size_t>(large.content.count(QStringLiteral("knot"))));
    EXPECT_EQ(mInfo->OccurrenceCount(), static_cast<int>(mPreview->LargeTextView()->Hits().size()));
    // The same content is used again with only a title added, so nothing but the metadata can
    // account for the change of view.
    large.title = QStringLiteral("Field notes");
    mPreview->UpdatePreviewWithContents(&large, -1);
    ASSERT_TRUE(PumpUntil([&] { return mPreview->HighlightingDone(); }));
    ASSERT_NE(mPreview->TextView(), nullptr);
    EXPECT_TRUE(mPreview->TextView()->toPlainText().startsWith(QStringLiteral("Title: Field notes\n")));
    mPreview->SetSearchString(QString());

    // Empty content without metadata and no path: nothing to show.
    MatchContent empty;
    mPreview->UpdatePreviewWithContents(&empty, -1);
    EXPECT_EQ(mPreview->ErrorText(), PreviewController::NoPreviewText());
    // A null pointer clears the preview and leaves no pane, unlike the empty content above, which
    // gives the error pane with its text.
    mPreview->UpdatePreviewWithContents(nullptr, -1);
    EXPECT_EQ(mPreview->CurrentPane(), PreviewController::Pane::kNone);
    EXPECT_FALSE(mInfo->ProgressRunning());
}

TEST(ToolbarItem, ItsOwnerDecidesWhetherItIsEnabled)
{
    TestApplication();
    MoreToolbarItem item(QStringLiteral("Previous Page"));
    // Without a validator the item stays enabled.
    item.Validate();
    EXPECT_TRUE(item.isEnabled());
    bool firstPage = true;
    item.mValidator = [&](MoreToolbarItem*) { return !firstPage; };
    item.Validate();
    EXPECT_FALSE(item.isEnabled());
    // The validator reads the flag by reference, but the item changes only when Validate is called
    // again, so an owner has to ask for it after each change of state.
    firstPage = false;
    item.Validate();
    EXPECT_TRUE(item.isEnabled());
}

TEST(InfoPane, SeveralPathsShowTheirCommonFolder)
{
    // The first text is the result so far and the second the next path. Only whole folders count
    // as common: bc.txt and bd.txt share a b, yet the result is /a/ and not /a/b. Two bare names
    // share nothing, which leaves the ellipsis alone.
    const struct {
        const char* soFar;
        const char* path;
        const char* expected;
    } cases[] = {
        {"/a/b/c.txt", "/a/b/d.txt", "/a/b/\u2026"},
        {"/a/b/c.txt", "/a/x/d.txt", "/a/\u2026"},
        {"/a/bc.txt", "/a/bd.txt", "/a/\u2026"},
        {"c.txt", "d.txt", "\u2026"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(InfoViewController::CommonPathText(QString::fromUtf8(test.soFar), QString::fromUtf8(test.path)),
                  QString::fromUtf8(test.expected))
            << test.soFar << " " << test.path;
}

} // namespace
