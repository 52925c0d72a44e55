// The files table, the check table, the path control and the blacklist
// report on their own (offscreen, no server), and the update limit of the
// index update commands.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QFile>
#include <QKeyEvent>
#include <QMimeData>
#include <QPushButton>

#include "app/admin/filestable.h"
#include "app/admin/indexedlocations.h"
#include "app/admin/indexupdatecommands.h"
#include "app/admin/remotefilebrowser.h"
#include "app/tests/support/qtsupport.h"
#include "foundation/settings/preferences.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// Sends the press straight to the widget, so its key handler has run by the time this returns.
// Space carries the text " " as a real press would; other keys carry none. No release event
// follows.
void PressKey(QWidget* widget, int key)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? " " : "");
    QApplication::sendEvent(widget, &press);
}

// Replaces the selection rather than adding to it: the clear comes first, then each row is
// selected on top of the ones before. Code that follows the selection therefore sees it grow row
// by row, passing through the empty state. The Rows flag widens the index in column 0 to its whole
// row.
void SelectRows(QTableWidget& table, std::initializer_list<int> rows)
{
    table.clearSelection();
    for (int row : rows)
        table.selectionModel()->select(table.model()->index(row, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

}  // namespace

TEST(FilesTable, ServerPathsShowTheirLastComponent)
{
    // The two trailing separators differ: "Mail\" has nothing after its backslash and is shown
    // whole, while "/" gives an empty name. An empty path stays empty.
    const struct {
        const char* path;
        const char* shown;
    } cases[] = {{"C:\\Data\\Mail", "Mail"}, {"/Users/x/Documents", "Documents"}, {"Mail\\", "Mail\\"},
                 {"", ""},                   {"/", ""},                           {"Plain", "Plain"}};
    for (const auto& c : cases)
        EXPECT_EQ(FilesTable::ServerPathDisplayName(c.path).toStdString(), c.shown) << c.path;

    TestApplication();
    FilesTable table;
    table.SetLocalFilesystem(false);
    table.SetFiles({"C:\\Data\\Mail", "Mail\\"});
    EXPECT_EQ(table.item(0, 0)->text().toStdString(), "Mail");
    EXPECT_EQ(table.item(1, 0)->text().toStdString(), "Mail\\");
    // The tooltip keeps the full path, which the shortened cell text no longer tells.
    EXPECT_EQ(table.item(0, 0)->toolTip().toStdString(), "C:\\Data\\Mail");
}

// The first selected row decides for the whole selection; boxes are not flipped one by one. Row 2
// starts unticked between ticked neighbours so that the two behaviours give different results.
TEST(FilesTable, SpaceSetsEverySelectedBoxToTheOppositeOfTheFirst)
{
    TestApplication();
    FilesTable table;
    table.SetShowCheckboxes(true);
    table.SetLocalFilesystem(false);
    table.SetFiles({"/a", "/b", "/c", "/d"});
    // The flag is written straight into the item, so the table has to be reloaded before its cells
    // can agree with it.
    table.GetItems()[2]->mSelected = false;
    table.Reload();
    SelectRows(table, {0, 1, 2});
    // Row 0 is ticked, so rows 0 to 2 all become unticked; row 2 already was and stays so. Row 3
    // is outside the selection and keeps its tick.
    PressKey(&table, Qt::Key_Space);
    for (int row = 0; row < 3; ++row)
        EXPECT_FALSE(table.GetItems()[row]->mSelected) << row;
    EXPECT_TRUE(table.GetItems()[3]->mSelected);
    EXPECT_EQ(table.item(1, 0)->checkState(), Qt::Unchecked);
    EXPECT_TRUE(table.HasFileListChanged());
    // Row 0 is now unticked, so the same key ticks all three. Flipping each box by itself would
    // have left row 2 ticked after the first press and unticked after this one.
    PressKey(&table, Qt::Key_Space);
    EXPECT_TRUE(table.GetItems()[2]->mSelected);
}

TEST(FilesTable, DuplicatesAreDroppedAndDroppedRowsSelected)
{
    TestApplication();
    ScratchFolder folder;
    const std::string one = folder / "one", two = folder / "two", file = folder / "file.txt";
    mkdir(one.c_str(), 0700);
    mkdir(two.c_str(), 0700);
    WriteBytes(file, "x");
    FilesTable table;
    int changes = 0;
    // Connected before the list is set, so the final count of 1 also shows that SetFiles sends no
    // signal, and that a drop of several paths sends one signal rather than one for each path.
    QObject::connect(&table, &FilesTable::FilesChanged, [&] { ++changes; });
    table.SetFiles({QString::fromStdString(one), QString::fromStdString(one), "/missing"});
    EXPECT_EQ(table.GetFiles().size(), 2);
    EXPECT_FALSE(table.HasFileListChanged()) << "setting the list is not a user change";
    EXPECT_EQ(table.item(1, 0)->foreground().color(), QColor(Qt::gray)) << "a missing path shows gray";

    // One already listed, one new folder, a file (not accepted), a path
    // that does not exist.
    table.AcceptDrop({QString::fromStdString(one), QString::fromStdString(two), QString::fromStdString(file),
                      "/nowhere/at/all"});
    EXPECT_EQ(table.GetFiles(),
              (QStringList{QString::fromStdString(one), "/missing", QString::fromStdString(two)}));
    // Row 2 is the newly added folder. The dropped path that was already listed, at row 0, is not
    // selected.
    EXPECT_EQ(table.SelectedRowsInOrder(), QList<int>{2});
    EXPECT_TRUE(table.HasFileListChanged());
    EXPECT_EQ(changes, 1);
}

TEST(FilesTable, TypingAnEmptyServerPathRemovesTheRowAndRemovalSparesFixedRows)
{
    TestApplication();
    QPushButton remove;
    FilesTable table;
    table.SetLocalFilesystem(false);
    table.SetRemoveButton(&remove);
    table.SetFiles({"/a", "/b", "/c"});
    // Setting the item's text stands in for the user's edit. The row may go only once events are
    // handled, hence the wait on the row count; a timeout shows up in the comparison after it.
    table.item(1, 0)->setText("");
    PumpUntil([&] { return table.rowCount() == 2; }, 2000);
    EXPECT_EQ(table.GetFiles(), (QStringList{"/a", "/c"}));
    table.item(1, 0)->setText("D:\\New");
    // This edit leaves the row count at 2, so there is no count to wait for: the condition is
    // never true and events are handled until the limit runs out.
    PumpUntil([] { return false; }, 50);
    EXPECT_EQ(table.GetFiles(), (QStringList{"/a", "D:\\New"}));
    EXPECT_EQ(table.item(1, 0)->text().toStdString(), "New");

    // From here "/a" is fixed. The button and the Delete key treat a mixed selection differently:
    // one fixed row is enough to disable the button, while the key still removes the removable
    // rows, here "D:\New".
    table.GetItems()[0]->mRemovable = false;
    SelectRows(table, {0});
    EXPECT_FALSE(remove.isEnabled()) << "a fixed row cannot be removed";
    SelectRows(table, {0, 1});
    EXPECT_FALSE(remove.isEnabled());
    PressKey(&table, Qt::Key_Delete);
    EXPECT_EQ(table.GetFiles(), QStringList{"/a"}) << "removable rows go, fixed ones stay";
}

TEST(FilesTable, ThePanelShowsFoldersAndDiskImagesOnlyWhenFilesAreNotAccepted)
{
    TestApplication();
    ScratchFolder folder;
    const std::string image = folder / "disk.iso", text = folder / "a.txt";
    // Both files hold the same byte, so their contents cannot tell the image from the text file.
    WriteBytes(image, "x");
    WriteBytes(text, "x");
    FilesTable table;
    table.SetAcceptDiskImages(true);
    EXPECT_TRUE(table.PanelShouldShow(QString::fromStdString(image)));
    EXPECT_FALSE(table.PanelShouldShow(QString::fromStdString(text)));
    EXPECT_TRUE(table.PanelShouldShow(QString::fromStdString(folder.Path())));
    table.SetAcceptFiles(true);
    EXPECT_TRUE(table.PanelShouldShow(QString::fromStdString(text)));
}

TEST(CheckTable, AClientMayRefuseAClickButNotTheSpaceKey)
{
    TestApplication();
    CheckTable table;
    auto kept = CheckItem::ItemWithTitle("Kept", "always on", true);
    auto free = CheckItem::ItemWithTitle("free", "", true);
    table.SetItems({kept, free});
    // The client gets the value asked for and returns whether it may be set. Unticking "Kept"
    // gives false || false, a refusal; unticking "free" gives false || true, which is allowed.
    table.SetClient([&](bool value, CheckItem& item) { return value || &item != kept.get(); });
    table.ClickRow(0);
    table.ClickRow(1);
    // The refused box is ticked again once the click's events are handled.
    PumpUntil([&] { return table.item(0, 0)->checkState() == Qt::Checked && !free->Checked(); });
    EXPECT_TRUE(kept->Checked());
    EXPECT_EQ(table.item(0, 0)->checkState(), Qt::Checked) << "the refused box shows ticked again";
    EXPECT_FALSE(free->Checked());
    EXPECT_EQ(table.item(0, 0)->toolTip().toStdString(), "always on");
    SelectRows(table, {0});
    // The client is still set and would refuse this change, yet the box is unticked: the key does
    // not go by its answer.
    PressKey(&table, Qt::Key_Space);
    EXPECT_FALSE(kept->Checked());
    // "free" sorts before "Kept" because case is ignored; by plain character codes the capital K
    // would come first.
    EXPECT_LT(free->CaseInsensitiveCompare(*kept), 0);
}

TEST(GenericPathControl, EncodesServerPathsOfBothPlatforms)
{
    // A path without a leading slash gains one, except the empty path. Backslashes become slashes,
    // and other characters are escaped byte by byte in UTF-8 with lowercase hex: "D:\Data" turns
    // into "/D%3a/Data", and the é into two escapes.
    const struct {
        const char* path;
        const char* url;
    } cases[] = {{"a b", "/a%20b"},
                 {"/x/y", "/x/y"},
                 {"", ""},
                 {"D:\\Data", "/D%3a/Data"},
                 {"/caf\xC3\xA9", "/caf%c3%a9"},
                 {"/a-b_c.d/1", "/a-b_c.d/1"}};
    for (const auto& c : cases)
        EXPECT_EQ(GenericPathControl::ConvertAndEncodePath(QString::fromUtf8(c.path)).toStdString(), c.url) << c.path;

    TestApplication();
    GenericPathControl control;
    control.SetGenericPath("C:\\Data\\Idx");
    EXPECT_EQ(control.GenericPath().toStdString(), "C:\\Data\\Idx");
    // The second argument changes what is displayed; the path handed back is still "/".
    control.SetGenericPath("/", "Server Disk");
    EXPECT_EQ(control.GenericPath().toStdString(), "/");
    EXPECT_EQ(control.text().toStdString(), "Server Disk");
    // A local URL replaces the server path, which then reads as null and not merely as empty.
    control.SetURL(QUrl::fromLocalFile("/tmp/x"));
    EXPECT_TRUE(control.GenericPath().isNull());
    EXPECT_EQ(control.URL().toLocalFile().toStdString(), "/tmp/x");
}

TEST(GenericPathControl, TakesADroppedFolderOnlyWhenItsOwnerAllowsIt)
{
    TestApplication();
    ScratchFolder folder;
    const std::string file = folder / "note.txt";
    WriteBytes(file, "x");
    // The caller owns the returned data. In the calls below the temporary lives until the full
    // expression ends, so the pointer from get() is valid throughout AcceptDrop.
    const auto drop = [](const std::vector<std::string>& paths) {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const std::string& path : paths)
            urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
        data->setUrls(urls);
        return data;
    };
    GenericPathControl control;
    QString dropped;
    QObject::connect(&control, &GenericPathControl::folderDropped, [&](const QString& path) { dropped = path; });
    EXPECT_FALSE(control.AcceptDrop(drop({folder.Path()}).get())) << "no owner: no drop";
    bool editable = false;
    // Captures the flag by reference, so changing it below changes the owner's answer without
    // setting the callback again.
    control.mValidateDrop = [&](const QString&) { return editable; };
    EXPECT_FALSE(control.AcceptDrop(drop({folder.Path()}).get())) << "the owner refuses";
    // With the owner now agreeing, the next three refusals come from the control itself: a plain
    // file, two folders at once, and a URL that is not local.
    editable = true;
    EXPECT_FALSE(control.AcceptDrop(drop({file}).get())) << "a file";
    EXPECT_FALSE(control.AcceptDrop(drop({folder.Path(), folder.Path()}).get())) << "two folders";
    auto remote = std::make_unique<QMimeData>();
    remote->setUrls({QUrl("https://example.invalid/folder/")});
    EXPECT_FALSE(control.AcceptDrop(remote.get()));
    // None of the refused drops has sent the signal; the accepted one below both sends the path
    // and becomes the control's URL.
    EXPECT_TRUE(dropped.isEmpty());
    ASSERT_TRUE(control.AcceptDrop(drop({folder.Path()}).get()));
    EXPECT_EQ(dropped.toStdString(), folder.Path());
    EXPECT_EQ(control.URL().toLocalFile().toStdString(), folder.Path());
    EXPECT_TRUE(control.GenericPath().isNull());
}

TEST(BlacklistTable, TheReportIsAPrivateFileOfTheSelectedPaths)
{
    TestApplication();
    ScratchHome home;
    ScratchFolder folder;
    const std::string a = folder / "a.pdf", b = folder / "b.pdf", c = folder / "c.pdf";
    for (const std::string& path : {a, b, c})
        WriteBytes(path, "x");
    QString opened;
    // Takes the place of opening the report, so the test learns which path would have been opened
    // and compares it with the one returned.
    BlacklistTable::sOpenReport = [&](const QString& path) { opened = path; };
    QPushButton report;
    BlacklistTable table;
    table.SetAcceptFiles(true);
    table.SetReportButton(&report);
    table.SetFiles({QString::fromStdString(a), QString::fromStdString(b), QString::fromStdString(c)});
    table.clearSelection();
    EXPECT_FALSE(report.isEnabled()) << "nothing selected";
    SelectRows(table, {0, 2});
    EXPECT_TRUE(report.isEnabled());
    const QString path = table.Report();
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(opened, path);
    // One path to a line in table order, each ended by a newline; row 1 is not selected and is
    // left out.
    EXPECT_EQ(ReadText(path.toStdString()), a + "\n" + c + "\n");
    struct stat info {};
    ASSERT_EQ(stat(path.toUtf8().constData(), &info), 0);
    // The mask drops the file type bits from the mode. What remains must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(path.startsWith(QString::fromStdString(home.Root() / "run/"))) << path.toStdString();
    // A second report is another file: no fixed name to pre-create.
    EXPECT_NE(table.Report(), path);
}

TEST(IndexedLocation, NewCustomFoldersIndexEveryTypeAndTypesHaveNames)
{
    auto folder = seeker::IndexedLocation::WithPath("/data");
    EXPECT_TRUE(folder->mWBDefID.isEmpty());
    EXPECT_TRUE(folder->mSelected);
    EXPECT_EQ(folder->mFileTypes, 0xFFFFFFFFu);
    EXPECT_TRUE(folder->mIgnoredFolders.isEmpty());
    // Both locations are built with "/data", yet their signatures differ, so equal paths alone do
    // not make two locations match.
    EXPECT_NE(folder->Signature(), seeker::IndexedLocation::WithDefID("x", "", "/data", "", "", true)->Signature());
    EXPECT_EQ(TypeItem::TypeName(0).toStdString(), "PDF Documents");
    // An unknown type number gives a marker text containing that number instead of an empty name.
    EXPECT_EQ(TypeItem::TypeName(99).toStdString(), "!WBCategoryKind!Type!0!99!");
}

TEST(IndexUpdateCommands, TheLimitComesFromTheFirstDomainThatHasANumber)
{
    ScratchHome home;
    CPreferences wimbrel("com.velmor.Wimbrel");
    CPreferences pro("com.velmor.WimbrelPro");
    EXPECT_EQ(IndexUpdateCommands::UpdateLimit(wimbrel, pro, 6), 6) << "the cores without the key";
    pro.SetInteger("MaxConcurrentIndexUpdates", 2);
    EXPECT_EQ(IndexUpdateCommands::UpdateLimit(wimbrel, pro, 6), 2);
    // The first domain wins as soon as it holds a number, even 0: the result is 0, not the 2 still
    // set in the second domain.
    wimbrel.SetInteger("MaxConcurrentIndexUpdates", 0);
    EXPECT_EQ(IndexUpdateCommands::UpdateLimit(wimbrel, pro, 6), 0) << "0 starts them all";
    // The string is neither parsed as 3 nor skipped in favour of the second domain's 2. It ends
    // the lookup, and the passed default of 6 is returned.
    wimbrel.SetString("MaxConcurrentIndexUpdates", "3");
    EXPECT_EQ(IndexUpdateCommands::UpdateLimit(wimbrel, pro, 6), 6) << "a string is ignored";
}
