// Preview windows and their tabs on files the tests write: a PDF with an
// outline (hit counts per entry, the chosen entry's hits in bold, the bold
// entry following the visible page, page and zoom fields), a text file
// (find field, occurrence list, next and previous, Save As and its failure),
// the toolbars of each kind and their validation, the title, suspended
// updates, the placement policy, moving, dragging and merging tabs, and
// documents handed to a running seeker by a second one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPdfDocument>
#include <QSplitter>
#include <QTabWidget>
#include <QToolBar>
#include <QTreeWidget>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/preview/previewcontroller.h"
#include "app/preview/previewtab.h"
#include "app/preview/previewtoolbars.h"
#include "app/preview/previewviews.h"
#include "app/preview/previewwindow.h"
#include "app/searchwindow/searchwindow.h"
#include "app/seeker/seekercontroller.h"
#include "app/seeker/singleinstance.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/searchtabbar.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/sessionbus.h"
#include "crawler/tests/support/pdfdocuments.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// PDF pages are A5 in points; text lines start 40 points below the top
// and are 20 points apart.
constexpr int kPageHeight = 595;

struct OutlineEntry {
    std::string title;
    int page;
    double pdfY;  // PDF coordinates: y grows upwards
    std::vector<OutlineEntry> children;
};

// A PDF written by hand: Helvetica lines (line index, text) per page and an
// outline whose entries go to a page at a height.
std::string OutlinedPDF(const std::vector<std::vector<std::pair<int, std::string>>>& pages,
                        const std::vector<OutlineEntry>& outline)
{
    std::vector<std::string> objects(3);  // catalog, pages, font
    std::vector<int> pageObjects;
    for (const auto& lines : pages) {
        std::string content;
        for (const auto& [line, text] : lines)
            content += "BT /F1 12 Tf 40 " + std::to_string(kPageHeight - 40 - 20 * line) + " Td (" + text + ") Tj ET\n";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents " + std::to_string(objects.size() + 2) + " 0 R >>");
        pageObjects.push_back(static_cast<int>(objects.size()));
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    // Outline items: numbers first, then their dictionaries.
    struct Numbered {
        const OutlineEntry* entry;
        int number;
        std::vector<Numbered> children;
    };
    std::function<std::vector<Numbered>(const std::vector<OutlineEntry>&)> number =
        [&](const std::vector<OutlineEntry>& entries) {
            std::vector<Numbered> numbered;
            for (const OutlineEntry& entry : entries) {
                objects.emplace_back();
                numbered.push_back({&entry, static_cast<int>(objects.size()), {}});
                numbered.back().children = number(entry.children);
            }
            return numbered;
        };
    objects.emplace_back();
    const int outlinesNumber = static_cast<int>(objects.size());
    const std::vector<Numbered> top = number(outline);
    auto ref = [](int n) { return std::to_string(n) + " 0 R"; };
    std::function<void(const std::vector<Numbered>&, int)> fill = [&](const std::vector<Numbered>& items, int parent) {
        for (size_t i = 0; i < items.size(); ++i) {
            const Numbered& item = items[i];
            std::string text = "<< /Title (" + item.entry->title + ") /Parent " + ref(parent);
            if (i > 0)
                text += " /Prev " + ref(items[i - 1].number);
            if (i + 1 < items.size())
                text += " /Next " + ref(items[i + 1].number);
            if (!item.children.empty())
                text += " /First " + ref(item.children.front().number) + " /Last " +
                        ref(item.children.back().number) + " /Count " + std::to_string(item.children.size());
            text += " /Dest [" + ref(pageObjects[static_cast<size_t>(item.entry->page)]) + " /XYZ 0 " +
                    std::to_string(item.entry->pdfY) + " 0] >>";
            objects[static_cast<size_t>(item.number - 1)] = text;
            fill(item.children, item.number);
        }
    };
    fill(top, outlinesNumber);
    objects[static_cast<size_t>(outlinesNumber - 1)] =
        top.empty() ? "<< /Type /Outlines /Count 0 >>"
                    : "<< /Type /Outlines /First " + ref(top.front().number) + " /Last " + ref(top.back().number) +
                          " /Count " + std::to_string(top.size()) + " >>";
    std::string kids;
    for (int page : pageObjects)
        kids += ref(page) + " ";
    objects[0] = "<< /Type /Catalog /Pages 2 0 R /Outlines " + ref(outlinesNumber) + " >>";
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageObjects.size()) + " >>";
    objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

    return PdfWithObjects(objects, "");
}

// Five pages: chapter 1 from the top of page 0, chapter 2 from the middle
// of page 2 with section 2.1 on page 3, chapter 3 on page 4. "alpha" is
// three times in chapter 1 (once on page 2 above chapter 2), once in
// chapter 2 itself, once in section 2.1 and twice in chapter 3.
std::string BookPDF()
{
    return OutlinedPDF({{{0, "Chapter one"}, {2, "alpha opens the book"}, {4, "and alpha again"}},
                        {{0, "a page without the word"}},
                        {{1, "an alpha before chapter two"}, {10, "Chapter two"}, {12, "alpha of chapter two"}},
                        {{0, "Section two one"}, {3, "section alpha"}},
                        {{0, "Chapter three"}, {2, "alpha three"}, {6, "last alpha"}}},
                       {{"Chapter 1", 0, 595, {}},
                        {"Chapter 2", 2, 400, {{"Section 2.1", 3, 595, {}}}},
                        {"Chapter 3", 4, 595, {}}});
}

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

class PreviewWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApplication();
        mDefaults = std::make_unique<UserDefaults>("com.velmor.Seeker");
        mDefaults->Register({{"OpenDocumentsInTabs", 3LL}, {"OpenDocumentsInTabsReverseOnControlKey", false}});
        mWindows = std::make_unique<PreviewWindows>(mDefaults.get());
        mWindows->mModifiers = [this] { return mHeld; };
    }
    void TearDown() override
    {
        mWindows.reset();
        QApplication::processEvents();
    }

    std::string Write(const std::string& name, const std::string& bytes)
    {
        const std::string path = mHome.Root() / name;
        WriteBytes(path, bytes);
        return path;
    }
    // Opens a file and waits for its highlighting.
    PreviewTabController* Open(const std::string& path, bool notFirst = false, const QString& words = QString())
    {
        PreviewTabController* tab = mWindows->OpenFile(Q(path), notFirst, words);
        if (tab) {
            EXPECT_TRUE(PumpUntil([&] { return tab->GetPreviewController()->HighlightingDone(); }));
        }
        QApplication::processEvents();
        return tab;
    }
    PreviewWindow* WindowOf(PreviewTabController* tab) { return tab ? tab->PreviewWindowController() : nullptr; }
    static int TabsOf(PreviewWindow* window) { return window ? window->TabCount() : -1; }

    ScratchHome mHome;
    std::unique_ptr<UserDefaults> mDefaults;
    std::unique_ptr<PreviewWindows> mWindows;
    Qt::KeyboardModifiers mHeld = Qt::NoModifier;
};

std::vector<QString> OutlineRow(QTreeWidgetItem* item)
{
    return {item->text(0), item->text(1), item->font(0).bold() ? QStringLiteral("bold") : QString()};
}

} // namespace

TEST_F(PreviewWindowTest, PdfOutlineCountsHitsFollowsThePageAndBoldsTheChosenRange)
{
    PreviewTabController* tab = Open(Write("book.pdf", BookPDF()), false, QStringLiteral("alpha"));
    ASSERT_NE(tab, nullptr);
    PreviewController* engine = tab->GetPreviewController();
    ASSERT_EQ(engine->CurrentPane(), PreviewController::Pane::kPDF);
    ASSERT_EQ(engine->PdfView()->DefaultsName(), QStringLiteral("Detached"));
    ASSERT_EQ(tab->Occurrences().size(), 7u);
    EXPECT_EQ(tab->OccurrenceTable()->count(), 7);

    // Hit counts: an entry's own and its sub-entries'.
    ASSERT_NE(tab->TOCRoot(), nullptr);
    EXPECT_TRUE(tab->OutlinePane()->isVisibleTo(tab->View()));
    QTreeWidget* outline = tab->OutlineView();
    ASSERT_EQ(outline->topLevelItemCount(), 3);
    EXPECT_EQ(outline->topLevelItem(0)->text(1), QStringLiteral("3"));
    EXPECT_EQ(outline->topLevelItem(1)->text(1), QStringLiteral("2"));
    EXPECT_EQ(outline->topLevelItem(1)->child(0)->text(1), QStringLiteral("1"));
    EXPECT_EQ(outline->topLevelItem(2)->text(1), QStringLiteral("2"));

    // The first hit is shown: chapter 1 bold, page field 1; previous page
    // off on the first page.
    EXPECT_EQ(tab->HighlightedTOCItem(), tab->TOCRoot()->Children()[0].get());
    EXPECT_TRUE(outline->topLevelItem(0)->font(0).bold());
    EXPECT_EQ(tab->PageField()->text(), QStringLiteral("1"));
    EXPECT_FALSE(tab->ToolbarItem(kPrevPageItemID)->isEnabled());
    EXPECT_TRUE(tab->ToolbarItem(kNextPageItemID)->isEnabled());

    // Scrolling to the top of page 2 keeps chapter 1 (chapter 2 starts
    // lower); with a strict look at a point below chapter 2's start it
    // takes over. Section 2.1's page: the collapsed chapter 2 is bold.
    engine->PdfView()->GoToPage(2);
    QApplication::processEvents();
    EXPECT_EQ(tab->PageField()->text(), QStringLiteral("3"));
    tab->HighlightTOCItemForPage(2, QPointF(0, 0), true, true);
    EXPECT_EQ(tab->HighlightedTOCItem()->Label(), QStringLiteral("Chapter 1"));
    tab->HighlightTOCItemForPage(2, QPointF(0, 0), false, true);
    EXPECT_EQ(tab->HighlightedTOCItem()->Label(), QStringLiteral("Chapter 2"));
    tab->HighlightTOCItemForPage(2, QPointF(0, 300), true, false);
    EXPECT_EQ(tab->HighlightedTOCItem()->Label(), QStringLiteral("Chapter 2"));
    tab->HighlightTOCItemForPage(3, QPointF(0, 100), true, false);
    EXPECT_EQ(tab->TargetTOCItem()->Label(), QStringLiteral("Section 2.1"));
    EXPECT_EQ(tab->HighlightedTOCItem()->Label(), QStringLiteral("Chapter 2"));
    outline->topLevelItem(1)->setExpanded(true);
    ASSERT_TRUE(PumpUntil([&] { return tab->HighlightedTOCItem()->Label() == QStringLiteral("Section 2.1"); }, 5000));
    EXPECT_EQ(OutlineRow(outline->topLevelItem(1)->child(0)),
              (std::vector<QString>{QStringLiteral("Section 2.1"), QStringLiteral("1"), QStringLiteral("bold")}));
    EXPECT_FALSE(outline->topLevelItem(1)->font(0).bold());

    // Choosing chapter 2: its hits and its section's are bold, the view
    // goes to its page, the outline stays as chosen.
    tab->ChooseTOCItem(tab->TOCRoot()->Children()[1].get());
    QApplication::processEvents();
    EXPECT_EQ(engine->PdfView()->CurrentPage(), 2);
    std::vector<bool> bold;
    for (int row = 0; row < 7; ++row)
        bold.push_back(tab->OccurrenceTable()->item(row)->font().bold());
    EXPECT_EQ(bold, (std::vector<bool>{false, false, false, true, true, false, false}));
    // The last entry: everything after it, to the end.
    tab->ChooseTOCItem(tab->TOCRoot()->Children()[2].get());
    EXPECT_EQ(tab->HighlightHitsToPage(), -1);
    bold.clear();
    for (int row = 0; row < 7; ++row)
        bold.push_back(tab->OccurrenceIsBold(row));
    EXPECT_EQ(bold, (std::vector<bool>{false, false, false, false, false, true, true}));
    tab->ChooseTOCItem(nullptr);
    EXPECT_FALSE(tab->OccurrenceIsBold(6));

    // Page and zoom fields; next page off on the last page.
    tab->PageField()->setText(QStringLiteral("5"));
    tab->GoToPageFromField();
    QApplication::processEvents();
    EXPECT_EQ(engine->PdfView()->CurrentPage(), 4);
    EXPECT_FALSE(tab->ToolbarItem(kNextPageItemID)->isEnabled());
    EXPECT_TRUE(tab->ToolbarItem(kPrevPageItemID)->isEnabled());
    tab->ZoomField()->setText(QStringLiteral("150"));
    tab->ZoomToField();
    EXPECT_DOUBLE_EQ(engine->PdfView()->ScaleFactor(), 1.5);
    tab->ToolbarAction(kZoomActualItemID);
    EXPECT_EQ(tab->ZoomField()->text(), QStringLiteral("100"));
    engine->PdfView()->GoToPage(2);
    tab->ToolbarAction(kPrevPageItemID);
    EXPECT_EQ(engine->PdfView()->CurrentPage(), 1);

    PreviewWindow* window = WindowOf(tab);
    ASSERT_NE(window, nullptr);
    window->resize(1000, 720);
    tab->ChooseTOCItem(tab->TOCRoot()->Children()[1].get());
    QApplication::processEvents();
    SaveScreenshot(window, QStringLiteral("preview-window"));
}

TEST_F(PreviewWindowTest, TextTabFindsStepsThroughHitsAndSavesACopy)
{
    std::string text = "Field notes.\n";
    for (int line = 0; line < 60; ++line)
        text += "filler line " + std::to_string(line) + "\n";
    text += "a heron here\nmore filler\nheron and egret\nthe last heron\n";
    const std::string path = Write("notes.txt", text);
    PreviewTabController* tab = Open(path);
    ASSERT_NE(tab, nullptr);
    PreviewWindow* window = WindowOf(tab);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowFilePath(), Q(path));
    EXPECT_TRUE(window->windowTitle().startsWith(QStringLiteral("notes.txt")));
    EXPECT_EQ(window->TabView()->tabText(0), QStringLiteral("notes.txt"));
    EXPECT_EQ(tab->CurrentToolbarKind(), PreviewTabController::ToolbarKind::kText);
    EXPECT_EQ(tab->Toolbar()->parentWidget(), window);
    EXPECT_TRUE(tab->ToolbarItem(kZoomInItemID)->isEnabled());
    EXPECT_FALSE(tab->OutlinePane()->isVisibleTo(tab->View()));
    EXPECT_TRUE(tab->SidePaneShown());

    // The find field searches; the words become the application's find text.
    tab->FindField()->setText(QStringLiteral("heron"));
    tab->Search();
    ASSERT_TRUE(PumpUntil([&] { return tab->GetPreviewController()->HighlightingDone(); }));
    EXPECT_EQ(PreviewWindows::FindText(), QStringLiteral("heron"));
    ASSERT_EQ(tab->OccurrenceTable()->count(), 3);
    EXPECT_EQ(tab->OccurrenceTable()->currentRow(), 0);
    EXPECT_TRUE(tab->OccurrenceTable()->item(1)->text().contains(QStringLiteral("heron and egret")));
    EXPECT_FALSE(tab->ValidateMenuItem(QStringLiteral("customPerformFindPanelAction:"), 3));
    EXPECT_TRUE(tab->ValidateMenuItem(QStringLiteral("customPerformFindPanelAction:"), 2));
    tab->CustomPerformFindPanelAction(2);
    tab->CustomPerformFindPanelAction(2);
    EXPECT_EQ(tab->GetPreviewController()->CurrentOccurrence(), 2);
    EXPECT_FALSE(tab->ValidateMenuItem(QStringLiteral("customPerformFindPanelAction:"), 2));
    tab->CustomPerformFindPanelAction(3);
    EXPECT_EQ(tab->GetPreviewController()->CurrentOccurrence(), 1);

    // Zoom, the drawer.
    tab->ToolbarAction(kZoomInItemID);
    EXPECT_GT(tab->GetPreviewController()->TextView()->ZoomFactor(), 1.0);
    tab->ToolbarAction(kToggleDrawerItemID);
    EXPECT_TRUE(tab->SidePaneCollapsed());
    tab->CustomPerformFindPanelAction(1);
    EXPECT_FALSE(tab->SidePaneCollapsed());

    // Save As: the copy is made and the tab stands for it.
    const std::string copy = mHome.Root() / "copy.txt";
    QString suggested;
    tab->mAskSavePath = [&](const QString& path) {
        suggested = path;
        return Q(copy);
    };
    tab->SaveDocumentAs();
    EXPECT_EQ(suggested, Q(path));
    EXPECT_EQ(ReadBytes(copy), text);
    EXPECT_EQ(tab->FilePath(), Q(copy));
    EXPECT_EQ(window->windowFilePath(), Q(copy));

    // A copy that cannot be written is reported; the tab keeps its file.
    const std::string folder = mHome.Root() / "locked";
    mkdir(folder.c_str(), 0555);
    const std::string refused = geteuid() == 0 ? copy + "/inside.txt" : folder + "/copy.txt";
    tab->mAskSavePath = [&](const QString&) { return Q(refused); };
    {
        ModalAnswerer answers({Press(QStringLiteral("OK"))});
        tab->SaveDocumentAs();
        EXPECT_TRUE(answers.Done());
        ASSERT_EQ(answers.Seen().size(), 1u);
        EXPECT_EQ(answers.Seen()[0].text, QStringLiteral("The document could not be saved."));
        EXPECT_TRUE(answers.Seen()[0].informative.contains(Q(refused)));
    }
    EXPECT_FALSE(PathExists(refused));
    EXPECT_EQ(tab->FilePath(), Q(copy));
    QString error;
    EXPECT_FALSE(tab->SaveCopyTo(QString(), &error));
}

TEST_F(PreviewWindowTest, ToolbarsFollowTheSelectedTabsDocument)
{
    const std::string pdf = Write("one.pdf", OutlinedPDF({{{0, "alpha"}}, {{0, "beta"}}}, {}));
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    const std::string png = mHome.Root() / "picture.png";
    ASSERT_TRUE(image.save(Q(png)));
    const std::string html = Write("page.html", "<html><head><title>A Page</title></head><body><p>alpha</p>"
                                                "<a href=\"other.html\">other</a></body></html>");
    Write("other.html", "<html><body><p>the other page</p></body></html>");

    PreviewTabController* pdfTab = Open(pdf, false, QStringLiteral("alpha"));
    ASSERT_NE(pdfTab, nullptr);
    PreviewWindow* window = WindowOf(pdfTab);
    // A PDF without outline: no outline pane; its toolbar is the PDF set.
    EXPECT_FALSE(pdfTab->OutlinePane()->isVisibleTo(pdfTab->View()));
    EXPECT_EQ(pdfTab->Toolbar()->objectName(), QStringLiteral("PDFPreviewToolbar"));
    EXPECT_EQ(pdfTab->VisibleToolbarItems(), PreviewTabController::DefaultItemIdentifiers(PreviewTabController::ToolbarKind::kPDF));
    EXPECT_FALSE(pdfTab->ToolbarItem(kGoPageItemID)->isVisible());
    EXPECT_TRUE(pdfTab->TextOnlyControl()->isEnabled());
    EXPECT_EQ(pdfTab->TextOnlyControl()->SelectedSegment(), 0);

    // A shown item is saved under the toolbar's identifier.
    pdfTab->SetToolbarItemVisible(kGoPageItemID, true);
    EXPECT_TRUE(pdfTab->ToolbarItem(kGoPageItemID)->isVisible());
    pdfTab->SetToolbarItemVisible(kGoPageItemID, false);

    // Text only: the text toolbar, the switch on its second segment.
    pdfTab->ToggleTextOnly(1);
    EXPECT_EQ(pdfTab->CurrentToolbarKind(), PreviewTabController::ToolbarKind::kText);
    EXPECT_EQ(pdfTab->TextOnlyControl()->SelectedSegment(), 1);
    pdfTab->ToggleTextOnly(0);
    EXPECT_EQ(pdfTab->CurrentToolbarKind(), PreviewTabController::ToolbarKind::kPDF);

    // An image: no toolbar, no side pane; the PDF tab brings its own back.
    PreviewTabController* imageTab = Open(png);
    ASSERT_NE(imageTab, nullptr);
    EXPECT_EQ(WindowOf(imageTab), window);
    EXPECT_EQ(imageTab->Toolbar(), nullptr);
    EXPECT_FALSE(imageTab->SidePaneShown());
    EXPECT_TRUE(window->findChildren<QToolBar*>(Qt::FindDirectChildrenOnly).isEmpty());
    EXPECT_FALSE(imageTab->ValidateMenuItem(QStringLiteral("toggleTextOnly:")));
    window->TabView()->setCurrentIndex(0);
    EXPECT_EQ(window->findChildren<QToolBar*>(Qt::FindDirectChildrenOnly),
              QList<QToolBar*>{pdfTab->Toolbar()});

    // A web page: the web set; back and forward follow its history.
    PreviewTabController* webTab = Open(html);
    ASSERT_NE(webTab, nullptr);
    EXPECT_EQ(webTab->CurrentToolbarKind(), PreviewTabController::ToolbarKind::kWeb);
    EXPECT_EQ(webTab->VisibleToolbarItems(), PreviewTabController::DefaultItemIdentifiers(PreviewTabController::ToolbarKind::kWeb));
    EXPECT_FALSE(webTab->BackForwardControl()->IsSegmentEnabled(0));
    webTab->GetPreviewController()->WebView()->setSource(QUrl::fromLocalFile(Q(mHome.Root() / "other.html")));
    webTab->ValidateToolbar();
    EXPECT_TRUE(webTab->BackForwardControl()->IsSegmentEnabled(0));
    EXPECT_FALSE(webTab->BackForwardControl()->IsSegmentEnabled(1));
    EXPECT_EQ(window->findChildren<QToolBar*>(Qt::FindDirectChildrenOnly),
              QList<QToolBar*>{webTab->Toolbar()});

    // Closing tabs down to the last closes the window.
    EXPECT_EQ(window->TabCount(), 3);
    window->CloseTab();
    window->CloseTab();
    EXPECT_EQ(window->TabCount(), 1);
    QPointer<PreviewWindow> guard(window);
    window->CloseTab();
    ASSERT_TRUE(PumpUntil([&] { return guard.isNull(); }, 5000));
    EXPECT_TRUE(mWindows->Windows().empty());
}

TEST_F(PreviewWindowTest, TitlesAndSuspendedUpdates)
{
    PreviewWindow* window = mWindows->NewOrExistingPreviewWindowController(false);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Seeker"));
    const int before = window->TitleAndToolbarUpdates();
    window->ResumeSettingWindowTitleAndToolbar();
    EXPECT_EQ(window->TitleAndToolbarUpdates(), before);

    // Nested: only the last resume updates, once.
    window->SuspendSettingWindowTitleAndToolbar();
    window->SuspendSettingWindowTitleAndToolbar();
    PreviewTabController* tab = window->NewTabWithSearchTabController(nullptr);
    tab->UpdatePreviewWithURL(QUrl::fromLocalFile(Q(Write("titled.html", "<html><body>plain</body></html>"))));
    tab->SetTabName(QString(), QStringLiteral("A Result"));
    window->ResumeSettingWindowTitleAndToolbar();
    EXPECT_EQ(window->TitleAndToolbarUpdates(), before);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Seeker"));
    window->ResumeSettingWindowTitleAndToolbar();
    EXPECT_EQ(window->TitleAndToolbarUpdates(), before + 1);
    // A document without a reachable file: its label.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("A Result"));
    EXPECT_TRUE(window->windowFilePath().isEmpty());
    EXPECT_FALSE(tab->ValidateMenuItem(QStringLiteral("saveDocumentAs:")));
    QString title;
    EXPECT_FALSE(tab->ValidateMenuItem(QStringLiteral("addBookmark:"), 0, &title));
    EXPECT_EQ(title, QStringLiteral("Add Document Bookmark"));

    // A document that cannot be shown leaves no tab behind.
    EXPECT_EQ(mWindows->OpenFile(Q(Write("broken.png", "not an image")), true), nullptr);
    EXPECT_EQ(window->TabCount(), 1);
}

TEST_F(PreviewWindowTest, PlacementPolicyAndControlReversal)
{
    const std::string a = Write("a.txt", "alpha\n");
    const std::string b = Write("b.txt", "beta\n");
    const std::string c = Write("c.txt", "gamma\n");
    mDefaults->SetInteger("OpenDocumentsInTabs", 2);
    PreviewTabController* first = Open(a, false);
    Open(b, true);
    Open(c, true);
    ASSERT_EQ(mWindows->Windows().size(), 1u);
    EXPECT_EQ(TabsOf(WindowOf(first)), 3);

    // Control held with the reversal on: every document its own window.
    mDefaults->SetBool("OpenDocumentsInTabsReverseOnControlKey", true);
    mHeld = Qt::MetaModifier;
    Open(a, false);
    Open(b, true);
    Open(c, true);
    EXPECT_EQ(mWindows->Windows().size(), 4u);

    // 3: the most recent window takes every document.
    mHeld = Qt::NoModifier;
    mDefaults->SetInteger("OpenDocumentsInTabs", 3);
    PreviewTabController* last = Open(a, false);
    EXPECT_EQ(WindowOf(last), mWindows->Windows().back().get());
    EXPECT_EQ(TabsOf(WindowOf(last)), 2);
}

TEST_F(PreviewWindowTest, TabsMoveBetweenWindowsAndMergeInOrder)
{
    auto fill = [&](PreviewWindow* window, const std::vector<std::string>& names) {
        for (const std::string& name : names)
            window->NewTabWithSearchTabController(nullptr)->UpdatePreviewWithFile(Q(Write(name, name + "\n")), -1);
    };
    PreviewWindow* a = mWindows->NewOrExistingPreviewWindowController(false);
    PreviewWindow* b = mWindows->NewOrExistingPreviewWindowController(false);
    PreviewWindow* c = mWindows->NewOrExistingPreviewWindowController(false);
    fill(a, {"a1", "a2"});
    fill(b, {"b1"});
    fill(c, {"c1", "c2"});
    ASSERT_EQ(PreviewWindow::Count(), 3);
    EXPECT_TRUE(a->ValidateMenuItem(QStringLiteral("mergeWindows:")));

    // Tab payloads: a preview window takes preview tabs only, a search
    // window search tabs only.
    std::unique_ptr<QMimeData> previewTab(a->TabBar()->MimeDataForTab(0));
    SearchTabBar searchBar;
    searchBar.addTab(QStringLiteral("search"));
    std::unique_ptr<QMimeData> searchTab(searchBar.MimeDataForTab(0));
    EXPECT_TRUE(PreviewWindow::AcceptsTabDrop(previewTab.get()));
    EXPECT_FALSE(PreviewWindow::AcceptsTabDrop(searchTab.get()));
    EXPECT_FALSE(SearchWindow::AcceptsTabDrop(previewTab.get()));
    EXPECT_TRUE(SearchWindow::AcceptsTabDrop(searchTab.get()));

    // The single tab of b dropped on c: b closes and is forgotten (once the
    // previews' events ahead of its close are handled: on a loaded machine
    // that can take seconds).
    QPointer<PreviewWindow> bGuard(b);
    c->TabBar()->mTabDropped(b->TabBar(), 0);
    EXPECT_EQ(c->TabCount(), 3);
    EXPECT_EQ(c->SelectedPreviewTabController()->FileDisplayName(), QStringLiteral("b1"));
    EXPECT_EQ(c->windowTitle().left(2), QStringLiteral("b1"));
    ASSERT_TRUE(PumpUntil([&] { return bGuard.isNull(); }));
    EXPECT_EQ(mWindows->Windows().size(), 2u);

    // Merging: a keeps its tabs, then c's in order; c closes.
    QPointer<PreviewWindow> cGuard(c);
    a->PerformCommand(QStringLiteral("mergeWindows:"));
    QStringList names;
    for (int i = 0; i < a->TabCount(); ++i)
        names << a->TabAt(i)->FileDisplayName();
    EXPECT_EQ(names, (QStringList{"a1", "a2", "c1", "c2", "b1"}));
    ASSERT_TRUE(PumpUntil([&] { return cGuard.isNull(); }));
    EXPECT_EQ(mWindows->Windows().size(), 1u);

    // A tab to a new window of its own, and one dropped outside every window.
    PreviewWindow* moved = a->MoveTabToNewWindow();
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->TabCount(), 1);
    EXPECT_EQ(a->TabCount(), 4);
    PreviewWindow* dropped = a->DropTabOutside(0, QPoint(300, 200));
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->SelectedPreviewTabController()->FileDisplayName(), QStringLiteral("a1"));
    EXPECT_EQ(mWindows->Windows().size(), 3u);
    a->TabView()->setCurrentIndex(a->TabCount() - 1);
    a->SelectNextTab();
    EXPECT_EQ(a->SelectedIndex(), 0);
}

// The running seeker is this test program; a second one started with two
// documents (relative to its own working folder) hands them over and ends.
TEST(PreviewWindowProcess, DocumentsHandedToSeekerOpenInPreviewWindows)
{
    ScratchHome home;
    PrivateSessionBus bus(home.Root().Path());
    ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    ASSERT_TRUE(bus.Running());
    TestApplication();
    SingleInstance instance;
    ASSERT_EQ(instance.Claim({}), SingleInstance::kFirst);
    SeekerController controller;
    QObject::connect(&instance, &SingleInstance::openRequested, &controller,
                     [&controller](const QStringList& files) { controller.OpenFiles(files); });
    controller.ApplicationWillFinishLaunching();
    ASSERT_NE(controller.GetPreviewWindows(), nullptr);

    const std::string folder = home.Root() / "docs";
    mkdir(folder.c_str(), 0700);
    WriteBytes(folder + "/a.pdf", OutlinedPDF({{{0, "first document"}}}, {}));
    WriteBytes(folder + "/b.txt", "second document\n");
    const std::string program = WIMBREL_BINARY_DIR "/bin/seeker";
    std::vector<std::string> all{program, "a.pdf", "b.txt"};
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    const std::string output = home.Root() / "seeker.out";
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ChildProcess second;
    second.Adopt(pid);
    ASSERT_TRUE(PumpUntil([&] { return second.Reap(); }, 60000)) << ReadText(output);
    EXPECT_TRUE(WIFEXITED(second.ExitStatus()) && WEXITSTATUS(second.ExitStatus()) == 0) << ReadText(output);

    // Under the registered placement (3) both are tabs of one window.
    PreviewWindows* windows = controller.GetPreviewWindows();
    ASSERT_TRUE(PumpUntil([&] { return windows->Windows().size() == 1 && windows->Windows()[0]->TabCount() == 2; },
                          20000));
    PreviewWindow* window = windows->Windows()[0].get();
    EXPECT_EQ(window->TabAt(0)->FilePath(), Q(folder + "/a.pdf"));
    EXPECT_EQ(window->TabAt(1)->FilePath(), Q(folder + "/b.txt"));
    EXPECT_EQ(window->TabAt(0)->GetPreviewController()->CurrentPane(), PreviewController::Pane::kPDF);
    EXPECT_TRUE(window->isVisible());
    controller.ApplicationWillTerminate();
}
