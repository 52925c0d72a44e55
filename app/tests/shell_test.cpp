// The application shell's small services: addresses, display names, menu
// removals, start-up migrations, log clean-up, texts and alerts.

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFile>
#include <QUrl>
#include <QImage>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTextEdit>
#include <QUrlQuery>

#include "app/admin/firsttime.h"
#include "app/admin/settingscontroller.h"
#include "app/seeker/applicationcommands.h"
#include "app/seeker/seekercontroller.h"
#include "app/shell/dialogs.h"
#include "app/shell/displaynames.h"
#include "app/shell/menumodel.h"
#include "app/shell/sourcename.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "app/widgets/formatters.h"
#include "client/wimbrelsearch.h"
#include "foundation/platform/filespec.h"
#include "foundation/tests/support/process_test_support.h"
#include "foundation/tests/support/scoped_env.h"

// A port is optional in typed text: a missing, zero or non-numeric one falls back to 50000, while
// a number above 65535 rejects the whole address. So "example:0" yields example and 50000, but
// "host:65536" yields false.
TEST(ServerAddress, TypedAddressesGiveHostAndPort)
{
    // Brackets let an IPv6 host carry a port: "[fe80::1]:8123" splits into fe80::1 and 8123.
    // Without them, text holding several colons is taken whole as the host, so the final "1" of
    // "fe80::1" must not be read as a port.
    struct Case {
        const char* text;
        bool accepted;
        const char* host;
        int port;
    } cases[] = {
        {"example", true, "example", 50000},
        {"example:8123", true, "example", 8123},
        {"[fe80::1]:8123", true, "fe80::1", 8123},
        {"[fe80::1]", true, "fe80::1", 50000},
        {"fe80::1", true, "fe80::1", 50000},
        {"example:0", true, "example", 50000},
        {"example:abc", true, "example", 50000},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"host:65536", false, "", 0},
        {"host:70000", false, "", 0},
        {"[::1]:99999999999", false, "", 0},
    };
    // The trace prints the typed text when a check fails. For rejected rows the expected host and
    // port are mere fillers and are never compared, so nothing is promised here about what a
    // refused parse leaves in address.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ServerAddress address;
        ASSERT_EQ(ParseServerAddress(c.text, address), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(address.host.toStdString(), c.host);
            EXPECT_EQ(address.port, c.port);
        }
    }
}

TEST(DisplayNames, WindowsPathsBecomeUnixPaths)
{
    // Backslash and slash trade places, and a path that starts with a drive or a share gets a
    // leading slash. The last row shows that it is a swap and not a one-way replacement:
    // "Share\odd/name.txt" becomes "/Share/odd\name.txt". A path already starting with a slash
    // stays as it is, and an empty one stays empty without gaining a slash.
    const char* cases[][2] = {
        {"C:\\Docs\\a.txt", "/C:/Docs/a.txt"},
        {"/home/ann/a.txt", "/home/ann/a.txt"},
        {"", ""},
        {"Share\\odd/name.txt", "/Share/odd\\name.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DisplayNames::ConvertPathToPosix(c[0]).toStdString(), c[1]) << c[0];
}

TEST(DisplayNames, ResultsShowTitleAuthorOrFileName)
{
    TestApplication();
    DisplayNames names;
    // Order of choice: a non-empty display name wins for every kind of file. Otherwise vcf, ics,
    // eml and TNMessageMD files show title and author joined by " · ", or whichever of the two is
    // present, and fall back to the file name when both are empty. Other files show their file
    // name even with a title set, as "notes.txt" does despite the title "Report".
    struct Case {
        const char* path;
        const char* title;
        const char* displayName;
        const char* author;
        const char* shown;
        const char* extension;
    } cases[] = {
        {"/d/Report.vcf", "Report", "", "Ann", "Report · Ann", "vcf"},
        {"/d/meeting.ics", "Meeting", "", "", "Meeting", "ics"},
        {"/d/mail.eml", "", "", "Ann", "Ann", "eml"},
        {"/d/empty.vcf", "", "", "", "empty.vcf", "vcf"},
        {"/d/a.TNMessageMD", "Message", "", "Bob", "Message · Bob", "TNMessageMD"},
        {"/d/notes.txt", "Report", "", "Ann", "notes.txt", "txt"},
        {"C:\\Docs\\a.txt", "", "", "", "a.txt", "txt"},
        {"/d/notes.txt", "Report", "Shown Name", "Ann", "Shown Name", "txt"},
        {"/d/Report.vcf", "Report", "Shown Name", "Ann", "Shown Name", "vcf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The extension comes back through the pointer in its original case and without the dot,
        // whichever text was chosen for display.
        QString extension;
        EXPECT_EQ(names.DisplayNameForPath(c.path, c.title, c.displayName, c.author, &extension).toStdString(),
                  c.shown);
        EXPECT_EQ(extension.toStdString(), c.extension);
    }
    // This answer is what separates the rows above: false lets title and author stand in for the
    // file name. An unknown extension answers true, so new file types show their file names by
    // default.
    EXPECT_FALSE(names.ShowFilenameForExtension("TNMessageMD"));
    EXPECT_TRUE(names.ShowFilenameForExtension("no-such-extension"));
    // A built-in source is identified by a marked key that is translated for display; a plain name
    // such as "Archive" passes through unchanged.
    EXPECT_EQ(DisplayNames::LocalizedSourceName("!WBCategorySearchSource!IndexedFiles!").toStdString(),
              "Indexed Files");
    EXPECT_EQ(DisplayNames::LocalizedSourceName("Archive").toStdString(), "Archive");
}

TEST(MenuModel, RemovalsKeepTheirNeighboursUnlessAsked)
{
    TestApplication();
    QMenu menu;
    // The command goes into the object name, which is where the menu bar tests below read it too.
    // The visible text may be translated or rewritten, so it makes a poor key.
    for (const char* command : {"a:", "b:", "c:"})
        menu.addAction(command)->setObjectName(command);
    // A missing item changes nothing.
    MenuModel::RemoveItemForAction(&menu, "missing:", true, true);
    // Both neighbour flags are set here, so this also shows that they have no effect on their own:
    // the neighbours go only along with an item that was found.
    EXPECT_EQ(menu.actions().size(), 3);
    // The next-item flag at the last item removes only the item.
    MenuModel::RemoveItemForAction(&menu, "c:", false, true);
    ASSERT_EQ(menu.actions().size(), 2);
    // The previous-item flag removes the item and the one before it.
    MenuModel::RemoveItemForAction(&menu, "b:", true, false);
    // Two actions were left, "a:" and "b:"; removing "b:" with the previous-item flag takes "a:"
    // as well, which leaves none.
    EXPECT_TRUE(menu.actions().isEmpty());

    // The placeholder sits two levels below the menu passed in, so the replacement has to descend
    // through submenus of submenus. QMenu::addMenu does not take ownership of a menu passed to it,
    // so these can live on the stack.
    QMenu top, middle("Middle"), deep("Deep");
    deep.addAction("About [NSApp]");
    middle.addMenu(&deep);
    top.addMenu(&middle);
    MenuModel::ReplaceAppNameInMenu(&top, "Seeker");
    EXPECT_EQ(deep.actions().first()->text().toStdString(), "About Seeker");
}

TEST(MenuModel, ServerMenuBarKeepsWhatTheServerEditionOffers)
{
    TestApplication();
    MenuModel model;
    model.SetupServerMenuBar();
    // Object names are compared, not titles, and joined into one string: a single check then
    // covers presence, absence and order, and a failure prints the whole menu bar.
    QStringList menus;
    for (QAction* action : model.MainMenu()->actions())
        menus << action->menu()->objectName();
    EXPECT_EQ(menus.join(",").toStdString(), "File,Edit,View,IndexingPro,Window,Help");
    // Separators are written as "-", so the expected text also catches a doubled, leading or
    // trailing separator left behind when commands are removed from the server edition's menus.
    QStringList file;
    for (QAction* action : model.Menu("File")->actions())
        file << (action->isSeparator() ? "-" : action->objectName());
    EXPECT_EQ(file.join(",").toStdString(),
              "newSearch:,newTab:,-,connectServer:,-,closeTab:,performClose:,-,quitAppAndAgents:,terminate:");
    QStringList window;
    for (QAction* action : model.Menu("Window")->actions())
        window << (action->isSeparator() ? "-" : action->objectName());
    EXPECT_EQ(window.join(",").toStdString(),
              "performMiniaturize:,-,selectNextTab:,selectPreviousTab:,-,settings:,bookmarksWindow:");
    // Action gives null for a command that the menu lacks. The "settings:" lookup in between must
    // succeed, which shows that the nulls come from removed items and not from a lookup that
    // always fails.
    EXPECT_EQ(MenuModel::Action(model.Menu("Edit"), "copyWithoutLineBreaks:"), nullptr);
    EXPECT_NE(MenuModel::Action(model.Menu("Window"), "settings:"), nullptr);
    EXPECT_EQ(MenuModel::Action(model.Menu("Help"), "searchPatternHelp:"), nullptr);
}

// Googletest builds a new fixture object for each test, so each one starts with its own
// ScratchHome. The preferences that these tests store live below its root, as the damaged settings
// test shows by writing the file there by hand.
class StartUpSteps : public ::testing::Test {
protected:
    ScratchHome mHome;
};

TEST_F(StartUpSteps, RegisteredDefaultsOnlyFillGaps)
{
    {
        // The stored values must be written out before UserDefaults opens the same domain, hence
        // the Synchronize and the inner scope that ends this object first.
        CPreferences user(kSeekerDomain);
        user.SetInteger("ResultListDoubleClick", 0);
        user.SetInteger("OpenDocumentsInTabs", 1);
        ASSERT_TRUE(user.Synchronize());
    }
    UserDefaults defaults(kSeekerDomain);
    SearchCenterController::RegisterDefaults(defaults);
    // Zero is the telling value here: it was stored by the user, so it must not be mistaken for
    // unset and replaced by the registered default, which is 2. ResultListSpace was never stored
    // and therefore shows its default, 3.
    EXPECT_EQ(defaults.GetInteger("ResultListDoubleClick"), 0);
    EXPECT_EQ(defaults.GetInteger("ResultListSpace"), 3);
    EXPECT_FALSE(defaults.GetBool("SearchAsYouType"));
    // The old value 1 is split in two: the setting itself becomes 0 and the control-key reversal
    // is switched on.
    SearchCenterController::MigrateOpenDocumentsInTabs(defaults);
    EXPECT_EQ(defaults.GetInteger("OpenDocumentsInTabs"), 0);
    EXPECT_TRUE(defaults.GetBool("OpenDocumentsInTabsReverseOnControlKey"));

    // Any other value must pass through the migration untouched. A separate domain is needed
    // because the first one already has the reversal flag set, which would make the last check
    // fail.
    for (long long kept : {0LL, 2LL, 3LL}) {
        UserDefaults other(kSeekerDomain + std::string(".other"));
        other.SetInteger("OpenDocumentsInTabs", kept);
        SearchCenterController::MigrateOpenDocumentsInTabs(other);
        EXPECT_EQ(other.GetInteger("OpenDocumentsInTabs"), kept);
        EXPECT_FALSE(other.GetBool("OpenDocumentsInTabsReverseOnControlKey"));
    }
}

TEST_F(StartUpSteps, DisabledImportersMigrateOnce)
{
    CPreferences wimbrel(kWimbrelDomain);
    CPreferences pro(kWimbrelProDomain);
    // Both spellings of the second entry are dropped, so the match does not depend on the case of
    // its first letter. The remaining entries keep their order, and one default entry is appended
    // at the end.
    pro.SetStringArray("DisabledMDImporters", {"Ziplight", "MailTags", "Other", "mailTags"});
    SearchCenterController::MigrateDisabledImporters(wimbrel, pro);
    std::vector<std::string> disabled;
    ASSERT_TRUE(wimbrel.GetStringArray("DisabledMDImporters", disabled));
    EXPECT_EQ(disabled, (std::vector<std::string>{"Ziplight", "Other", "Google Earth"}));
    // The list is moved, not copied: after the migration the old domain no longer has the key. The
    // vector is only a place for output here.
    EXPECT_FALSE(pro.GetStringArray("DisabledMDImporters", disabled));
    long long version = 0;
    // The stored version is what marks the migration as done, so a change to the migrated list
    // needs a higher number to reach users who already have version 2.
    ASSERT_TRUE(wimbrel.GetInteger("DisabledMDImportersDefaultVersion", version));
    EXPECT_EQ(version, 2);
    // Version 2 is not migrated again.
    wimbrel.SetStringArray("DisabledMDImporters", {"MailTags"});
    // The entry just stored is one that the first migration dropped. It survives this second call
    // only because version 2 is already recorded, so a user who disables it again afterwards keeps
    // that choice.
    SearchCenterController::MigrateDisabledImporters(wimbrel, pro);
    ASSERT_TRUE(wimbrel.GetStringArray("DisabledMDImporters", disabled));
    EXPECT_EQ(disabled, std::vector<std::string>{"MailTags"});
}

TEST_F(StartUpSteps, OldLogsAreCleanedUpOncePerUser)
{
    // A file is deleted when its name starts with one of the known program names and ends in
    // ".log", with at most a number in between, as in "WimbrelCrawler 2.log". The kept rows each
    // break one part of that: another word in the middle, a prefix, another extension, a further
    // suffix, or a program that is not on the list.
    const char* cases[][2] = {
        {"WimbrelIndexer.log", "deleted"},       {"WimbrelCrawler 2.log", "deleted"},
        {"WimbrelIndexer temp.log", "kept"},     {"MyWimbrelIndexer.log", "kept"},
        {"WimbrelIndexer.txt", "kept"},          {"WimbrelIndexer.log.old", "kept"},
        {"WimbrelStarter.log", "kept"},
    };
    const std::string logs = mHome.Root() / "logs";
    // mkdir also fails when the folder already exists, so this asserts that the folder starts out
    // new and holds nothing but the files written below.
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    for (const auto& c : cases)
        WriteBytes(logs + "/" + c[0], "log");
    UserDefaults defaults(kSeekerDomain);
    SearchCenterController::CleanupOldLogFiles(defaults, QString::fromStdString(logs));
    // One expression serves both outcomes: the file must exist exactly when its row says "kept".
    for (const auto& c : cases)
        EXPECT_EQ(QFile::exists(QString::fromStdString(logs + "/" + c[0])), std::string(c[1]) == "kept") << c[0];
    EXPECT_TRUE(defaults.GetBool("OldLogsCleanedUp"));
    // Once done, never again.
    WriteBytes(logs + "/WimbrelIndexer.log", "log");
    // The recreated file has the name of the first row, which the first call deleted. It stays now
    // because OldLogsCleanedUp is set in the defaults, so logs made later are left alone.
    SearchCenterController::CleanupOldLogFiles(defaults, QString::fromStdString(logs));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(logs + "/WimbrelIndexer.log")));
}

TEST_F(StartUpSteps, DamagedSettingsAreKeptAsideAndDefaultsUsed)
{
    const std::string file = mHome.Root() / "home/config/com.velmor.Seeker.plist";
    // The folder has to be made first, since the damaged file is put in place before any
    // preferences object has had a chance to create it.
    ASSERT_EQ(mkdir((mHome.Root() / "home/config").c_str(), 0700), 0);
    WriteBytes(file, "<?xml version=\"1.0\"?><plist><dict><key>Resul");
    UserDefaults defaults(kSeekerDomain);
    SearchCenterController::RegisterDefaults(defaults);
    // The file breaks off in the middle of a key, so nothing can be read from it. The registered
    // default 2 must then apply, just as for a user with no settings at all.
    EXPECT_EQ(defaults.GetInteger("ResultListDoubleClick"), 2);
    defaults.SetBool("OldLogsCleanedUp", true);
    ASSERT_TRUE(defaults.Synchronize());
    // After a successful write the old text must still be found in the ".damaged" file, while the
    // settings file holds the new key. Without that copy, the first write after a failed read
    // would destroy whatever could still be rescued by hand.
    EXPECT_NE(ReadText(file + ".damaged").find("<key>Resul"), std::string::npos);
    EXPECT_NE(ReadText(file).find("OldLogsCleanedUp"), std::string::npos);
}

TEST(Texts, DisconnectReasonsAndLaunchErrors)
{
    // These codes have a text to show; for them the call returns true and fills in the message.
    const std::pair<int, const char*> reasons[] = {
        {2, "The address can’t be resolved"},
        {3, "The connection can’t be established"},
        {4, "Protocol error"},
        {17, "A newer version is required to connect to this server"},
        {18, "The server version is no longer supported"},
        {21, "Can’t establish a secured SSL/TLS connection"},
    };
    for (const auto& [reason, text] : reasons) {
        QString message;
        ASSERT_TRUE(SearchCenterController::DisconnectReasonErrorString(reason, &message)) << reason;
        EXPECT_EQ(message.toStdString(), text);
    }
    // For codes without a text the call returns false and must not touch the message. The string
    // is set beforehand to make a stray write visible, as an empty one could not be told from a
    // cleared one.
    for (int reason : {0, 1, 5, 6, 7, 8, 9, 10, 22}) {
        QString message = "unchanged";
        EXPECT_FALSE(SearchCenterController::DisconnectReasonErrorString(reason, &message)) << reason;
        EXPECT_EQ(message.toStdString(), "unchanged");
    }
    // Some codes have a text of their own. 1009 gets the general corruption text with its number
    // filled in, and 2005, which has no description, ends in the plain "Wimbrel error" form, so an
    // unfamiliar number still reaches the user.
    const std::pair<int, const char*> errors[] = {
        {1006, "The index is corrupted (unexpected file format)."},
        {1007, "The index is corrupted (the file seems to have been created by a newer application version)."},
        {1009, "The index is corrupted (error 1009)."},
        {1017, "File permissions error."},
        {2006, "The index location is not found."},
        {2007, "The index is in use by another indexer."},
        {2005, "Wimbrel error 2005"},
    };
    for (const auto& [code, text] : errors)
        EXPECT_EQ(SearchCenterController::LaunchErrorText(code).toStdString(), text) << code;
}

TEST(SystemUtils, VersionsProcessorsAndThumbnails)
{
    int major = 0, minor = 0, fix = 0;
    // The major number is packed as two decimal digits in the high byte, with minor and fix in one
    // hex digit each: 10 gives 0x1000, 6 gives 0x60 and 8 gives 0x8, together 0x1068. Packed
    // values can thus be compared as plain integers.
    EXPECT_EQ(PackSystemVersion("10.6.8", &major, &minor, &fix), 0x1068);
    EXPECT_EQ(major, 10);
    EXPECT_EQ(fix, 8);
    // Missing parts count as zero, so "12" gives 0x1200. The three output pointers are optional,
    // and text without a number packs to 0.
    EXPECT_EQ(PackSystemVersion("12", nullptr, nullptr, nullptr), 0x1200);
    EXPECT_EQ(PackSystemVersion("", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(PackSystemVersion("abc", nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(SystemVersion10_7());

    // Each output is optional, even all four at once.
    SystemCountCPUCores(nullptr, nullptr, nullptr, nullptr);
    int32_t counts[4] = {0, 0, 0, 0};
    SystemCountCPUCores(&counts[0], &counts[1], &counts[2], &counts[3]);
    // The real numbers depend on the machine that runs the test, so only lower bounds and the
    // order between the counts can be checked.
    for (int32_t count : counts)
        EXPECT_GE(count, 1);
    EXPECT_LE(counts[0], counts[1]);
    EXPECT_LE(counts[3], counts[1]);

    TestApplication();
    ScratchFolder folder;
    // The picture is twice as wide as high, to show that the proportions are kept inside the
    // square box: the scale is 16/40 = 0.4, so 40 by 20 becomes 16 by 8 and is not stretched to 16
    // by 16.
    QImage picture(40, 20, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QString path = QString::fromStdString(folder / "picture.png");
    ASSERT_TRUE(picture.save(path));
    const QImage thumbnail = ImageWithPreviewOfFileAtPath(path, QSize(16, 16), false);
    EXPECT_EQ(thumbnail.width(), 16);
    EXPECT_EQ(thumbnail.height(), 8);
    // An empty path gives a null image, so callers can test isNull instead of checking the path
    // first.
    EXPECT_TRUE(ImageWithPreviewOfFileAtPath(QString(), QSize(16, 16), false).isNull());
    RevealInFinder(QString());  // nothing
}

// Without any launcher (no xdg-open on the path), an open is not only a
// line on the standard error: an alert tells the user.
TEST(SystemUtils, AnOpenThatNoLauncherTakesIsToldInAnAlert)
{
    TestApplication();
    // The search path is pointed at a folder that does not exist, so that no xdg-open is found
    // even on a machine that has one. BROWSER is overridden too, because Qt can take a browser
    // from it.
    ScopedEnv path("PATH", "/nonexistent");
    ScopedEnv browser("BROWSER", nullptr);
    // The answers must be in place before the calls, since a modal alert blocks until somebody
    // presses a button. One is given for each alert expected, in order.
    ModalAnswerer answers({Press("OK"), Press("OK")});
    EXPECT_FALSE(OpenWithDefaultApplication(QUrl::fromLocalFile("/tmp/field notes.txt")));
    EXPECT_FALSE(OpenWithDefaultApplication(QUrl("https://wimbrel.example/")));
    ASSERT_EQ(answers.Seen().size(), 2u);
    // A local file is named by its file name alone, without the folder, while a web address is
    // quoted in full. The informative text names xdg-open, so that the user learns which program
    // is needed.
    EXPECT_EQ(answers.Seen()[0].text.toStdString(), "“field notes.txt” could not be opened");
    EXPECT_NE(answers.Seen()[0].informative.indexOf("xdg-open"), -1);
    EXPECT_EQ(answers.Seen()[1].text.toStdString(), "“https://wimbrel.example/” could not be opened");
}

TEST(Alerts, DefaultButtonFollowsTheCode)
{
    // Code 1 means the first button, 0 the last one and -1 the second, whatever the number of
    // buttons. So code 0 gives index 1 with two buttons but index 2 with three. A code outside
    // these gives -1, no default button.
    const int cases[][3] = {
        // buttons, code, default index
        {1, 1, 0}, {2, 1, 0}, {2, 0, 1}, {3, 0, 2}, {3, -1, 1}, {2, -1, 1}, {3, 7, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AlertDefaultButtonIndex(c[0], c[1]), c[2]) << c[0] << " buttons, code " << c[1];

    TestApplication();
    // Buttons are pressed by label, while the calls return a code by position. "Cancel" is the
    // second button of the first alert and "Use Existing" the second of the next, so both give the
    // alternate return although their labels differ.
    ModalAnswerer answers({Press("Cancel"), Press("Use Existing"), Press("OK")});
    EXPECT_EQ(RunAlertPanelWithStyleAndDefaultButton(kAlertWarning, "Delete it?", "", "Delete", "Cancel", "", 0),
              kAlertAlternateReturn);
    EXPECT_EQ(RunCriticalAlertPanel("Exists", "", "Replace", "Use Existing", "Cancel", -1), kAlertAlternateReturn);
    EXPECT_EQ(RunAlertPanelWithStyleAndDefaultButton(kAlertInformational, "Done", "Message", "OK", "", "", 1),
              kAlertDefaultReturn);
    ASSERT_EQ(answers.Seen().size(), 3u);
    // An empty label adds no button, so the first alert counts two buttons and code 0 picks the
    // second, "Cancel". In the second alert, code -1 picks "Use Existing" out of three.
    EXPECT_EQ(answers.Seen()[0].defaultButton.toStdString(), "Cancel");
    EXPECT_EQ(answers.Seen()[1].defaultButton.toStdString(), "Use Existing");
    EXPECT_EQ(answers.Seen()[2].informative.toStdString(), "Message");
}

TEST(ServersWindow, StatusTextsAndUniqueNames)
{
    // For kind 1 the connection alone decides the text. For kind 2 the running state comes first,
    // and the connection counts only while it is 2: {2, 2, 1} reads "Connecting", but {2, 4, 2}
    // reads "Quitting" although the connection says connected. Numbers without a meaning, such as
    // 9 or connection 5, give an empty text and image.
    struct Case {
        int kind, running, connection;
        const char* text;
        const char* image;
    } cases[] = {
        {1, 0, 0, "Not Connected", ""},  {2, 0, 0, "Not Running", "status-nostatus"},
        {1, 0, 2, "Connected", "status-available"}, {1, 0, 1, "Connecting", "status-idle"},
        {2, 1, 0, "Launching", "status-idle"}, {2, 2, 2, "Connected", "status-available"},
        {2, 2, 1, "Connecting", "status-idle"}, {2, 2, 0, "Running", "status-idle"},
        {2, 2, 5, "", ""},               {2, 3, 0, "Failed", "status-away"},
        {2, 4, 2, "Quitting", "status-idle"}, {2, 9, 0, "", ""},
        // A started server no longer reached reads as its pane says.
        {1, 2, 0, "Not Connected", ""},  {1, 2, 2, "Connected", "status-available"},
    };
    for (const Case& c : cases) {
        const SourceStatus status = StatusOfSource(c.kind, c.running, c.connection);
        // On failure the three numbers are printed without separators, so "240" stands for kind 2,
        // running 4, connection 0.
        EXPECT_EQ(status.text.toStdString(), c.text) << c.kind << c.running << c.connection;
        EXPECT_EQ(status.image.toStdString(), c.image);
    }
    // The plain name is preferred whenever it is free, even if "New Index 2" is taken. Otherwise
    // the numbering starts at 2, as the existing name counts as the first, and goes up until a
    // free name is found.
    EXPECT_EQ(MakeUniqueCollectionName("New Index", {}).toStdString(), "New Index");
    EXPECT_EQ(MakeUniqueCollectionName("New Index", {"New Index"}).toStdString(), "New Index 2");
    EXPECT_EQ(MakeUniqueCollectionName("New Index", {"New Index", "New Index 2"}).toStdString(), "New Index 3");
    EXPECT_EQ(MakeUniqueCollectionName("New Index", {"New Index 2"}).toStdString(), "New Index");
}

// Servers are told apart: by the name they announce, else by their host
// and, when it is not the default, their port; indexes by their names.
TEST(ServersWindow, ServersOfOneHostAreToldApartByTheirPorts)
{
    ScratchHome home;
    WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, false);
    // The port is added when it differs from 50000, so even 443 is shown. An IPv6 host then needs
    // brackets, or "::1:20591" would read as one longer address.
    struct Case {
        const char* host;
        int32_t port;
        const char* shown;
    } cases[] = {
        {"127.0.0.1", 50000, "127.0.0.1"},
        {"127.0.0.1", 20590, "127.0.0.1:20590"},
        {"::1", 20591, "[::1]:20591"},
        {"search.example.org", 50000, "search.example.org"},
        {"search.example.org", 443, "search.example.org:443"},
    };
    for (const Case& c : cases) {
        WBSourceRef source = WBAddSource(center, c.host, c.port, true, false, false);
        ASSERT_NE(source, nullptr) << c.host;
        EXPECT_EQ(SourceDisplayName(source, nullptr).toStdString(), c.shown) << c.host << " " << c.port;
    }
    // A null source gives an empty text, so callers need no check of their own.
    EXPECT_EQ(SourceDisplayName(nullptr, nullptr).toStdString(), "");
    // The sources were added to this center, so it is released only after the last of their names
    // has been read.
    WBReleaseSearchCenter(center);
}

// Receives the URLs the application hands to the desktop.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    // Addresses are kept in the order of opening, which lets the tests compare whole lists and
    // notice an extra or a missing one.
    QStringList urls;
public slots:
    // QDesktopServices invokes this by name through the meta-object system. It must stay a slot
    // that takes a QUrl, and renaming it means changing the "Open" string in the fixture below as
    // well.
    void Open(const QUrl& url) { urls << url.toString(); }
};

// Replaces the desktop's handling of four schemes with a recorder, so that no test here starts a
// browser or a mail program.
class ControllerActions : public ::testing::Test {
protected:
    // Members are built before this body runs, so mCatcher exists by the time it is registered.
    ControllerActions()
    {
        TestApplication();
        for (const char* scheme : {"file", "http", "https", "mailto"})
            QDesktopServices::setUrlHandler(scheme, &mCatcher, "Open");
    }
    // URL handlers are global to the process and hold a plain pointer to the receiver. They are
    // removed here, before mCatcher is destroyed; otherwise an open in a later test would call
    // into a dead object.
    ~ControllerActions() override
    {
        for (const char* scheme : {"file", "http", "https", "mailto"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    ScratchHome mHome;
    OpenedUrls mCatcher;
};

TEST_F(ControllerActions, DiskFullIsAnnouncedOncePerChange)
{
    SeekerController controller;
    ModalAnswerer answers({Press("OK"), Press("OK")});
    // The indexer may repeat its report, so an alert is due only when the state turns from not
    // full to full. The first true gives one alert, the next two give none, false rearms it, and
    // the last true gives the second.
    for (bool full : {true, true, true, false, true})
        controller.IndexerDiskFull(full);
    ASSERT_EQ(answers.Seen().size(), 2u);
    EXPECT_EQ(answers.Seen()[0].text.toStdString(), "The disk is almost full.");
}

TEST_F(ControllerActions, DocumentsAndUrlsHandedToTheApplication)
{
    SeekerController controller;
    // Of these three the web page alone reaches the desktop; the ftp and javascript addresses are
    // dropped without an alert. Documents go out as file URLs, one for each path and in the given
    // order.
    controller.OpenURL(QUrl("https://example.org/page"));
    controller.OpenURL(QUrl("ftp://example.org/file"));
    controller.OpenURL(QUrl("javascript:alert(1)"));
    controller.OpenFiles({"/tmp/a.txt", "/tmp/b.pdf"});
    EXPECT_EQ(mCatcher.urls, (QStringList{"https://example.org/page", "file:///tmp/a.txt", "file:///tmp/b.pdf"}));

    // An index folder handed over is only a question to the user: Cancel
    // adds nothing and opens nothing.
    mCatcher.urls.clear();
    ModalAnswerer answers({Press("Cancel")});
    controller.OpenURL(QUrl::fromLocalFile("/tmp/Archive.wbindex"));
    // The question names the index without its folder and its ".wbindex" ending. Cancel is the
    // default button, so a stray Return key adds nothing.
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].text.toStdString(), "Add the index “Archive” to this computer’s server?");
    EXPECT_EQ(answers.Seen()[0].defaultButton.toStdString(), "Cancel");
    EXPECT_TRUE(mCatcher.urls.isEmpty());
}

TEST_F(ControllerActions, HelpPagesAndAddresses)
{
    SeekerController controller;
    ApplicationCommands& commands = *controller.Commands();
    // Help: the shipped page, in the browser.
    controller.Menus().MainMenu()->findChild<QAction*>("help:")->trigger();
    ASSERT_EQ(mCatcher.urls.size(), 1);
    const QString index = QUrl(mCatcher.urls[0]).toLocalFile();
    EXPECT_TRUE(index.endsWith("/help/index.html")) << index.toStdString();
    // The address alone would not prove that the page was shipped, so the file itself is looked
    // for.
    EXPECT_TRUE(QFile::exists(index));
    // Unset addresses: their items are disabled (the menu validates them as
    // it opens) and open nothing; a bad one neither.
    QMenu* help = controller.Menus().Menu("Help");
    ASSERT_NE(help, nullptr);
    // Items are validated when their menu is about to show, so the signal is sent by hand before
    // the state is read; without it the answer would date from the previous opening. A command
    // missing from the menu counts as disabled.
    const auto enabled = [&](const char* command) {
        emit help->aboutToShow();
        QAction* action = help->findChild<QAction*>(command);
        return action && action->isEnabled();
    };
    for (const char* command : {"goToWebSite:", "releaseNotes:", "sendMessageToSupport:"})
        EXPECT_FALSE(enabled(command)) << command;
    EXPECT_TRUE(enabled("help:"));
    mCatcher.urls.clear();
    // The commands are called directly here, as triggering their disabled items would do nothing
    // and prove nothing. Each has to refuse an unset address by itself.
    commands.GoToWebSite();
    commands.ReleaseNotes();
    commands.SendMessageToSupport();
    controller.Defaults().SetString("Wimbrel web site", "not a url");
    commands.GoToWebSite();
    EXPECT_TRUE(mCatcher.urls.isEmpty());
    EXPECT_FALSE(enabled("goToWebSite:")) << "not a url";
    controller.Defaults().SetString("Wimbrel web site", "https://wimbrel.example/");
    // The "%@" in the address is replaced by a page name that depends on the version; for the
    // running version 3.2 that gives "WBAdmin.html".
    controller.Defaults().SetString("Release Notes URL", "https://wimbrel.example/notes/%@.html");
    controller.Defaults().SetString("Wimbrel support address", "help@wimbrel.example");
    for (const char* command : {"goToWebSite:", "releaseNotes:", "sendMessageToSupport:"})
        EXPECT_TRUE(enabled(command)) << command;
    commands.GoToWebSite();
    commands.ReleaseNotes();
    EXPECT_EQ(mCatcher.urls,
              (QStringList{"https://wimbrel.example/", "https://wimbrel.example/notes/WBAdmin.html"}));
    // A letter in the version marks a pre-release, whichever letter it is: "3.2b4", "3.3a1" and
    // "3.3d" lead to the Beta page, and plain "3.2" to the normal one.
    struct Case {
        const char* version;
        const char* url;
    } cases[] = {{"3.2", "https://x/WBAdmin"}, {"3.2b4", "https://x/WBAdminBeta"},
                 {"3.3a1", "https://x/WBAdminBeta"}, {"3.3d", "https://x/WBAdminBeta"}};
    for (const Case& c : cases)
        EXPECT_EQ(ReleaseNotesUrl("https://x/%@", c.version).toString().toStdString(), c.url) << c.version;
}

TEST_F(ControllerActions, SupportMessage)
{
    SeekerController controller;
    // The address contains characters with a meaning in URLs. Left unescaped, the "#" would start
    // a fragment and cut off the rest of the address together with the subject and the body.
    controller.Defaults().SetString("Wimbrel support address", "help&desk#1@wimbrel.example");
    controller.Menus().MainMenu()->findChild<QAction*>("sendMessageToSupport:")->trigger();
    ASSERT_EQ(mCatcher.urls.size(), 1);
    const QUrl url(mCatcher.urls[0]);
    EXPECT_EQ(url.scheme(), "mailto");
    EXPECT_EQ(url.path(QUrl::FullyDecoded), "help&desk#1@wimbrel.example");
    const QUrlQuery query(url);
    const QString subject = query.queryItemValue("subject", QUrl::FullyDecoded);
    // The case number consists of three pairs of a consonant and a vowel, such as "BACEDI", which
    // can be read out over the telephone. Y counts as a vowel here and is missing from the
    // consonants.
    EXPECT_TRUE(QRegularExpression("^Wimbrel Pro support case #([BCDFGHJKLMNPQRSTVWXZ][AEIOUY]){3}$")
                    .match(subject)
                    .hasMatch())
        << subject.toStdString();
    const QStringList lines = query.queryItemValue("body", QUrl::FullyDecoded).split('\n');
    // The body has three filled lines followed by two line breaks, which split turns into two
    // empty strings, five in total. This has to be an assertion that stops the test, because the
    // lines are indexed below.
    ASSERT_EQ(lines.size(), 5) << lines.join('|').toStdString();
    EXPECT_EQ(lines[0], subject);
    EXPECT_TRUE(lines[1].startsWith("Wimbrel version: 3.2 - ")) << lines[1].toStdString();
    EXPECT_TRUE(QRegularExpression("^System version: \\d+\\.\\d+\\.\\d+$").match(lines[2]).hasMatch())
        << lines[2].toStdString();
    EXPECT_TRUE(lines[3].isEmpty() && lines[4].isEmpty());
}

TEST_F(ControllerActions, OneSearchPatternHelpWindow)
{
    SeekerController controller;
    ApplicationCommands& commands = *controller.Commands();
    controller.Menus().MainMenu()->findChild<QAction*>("searchPatternHelp:")->trigger();
    // A QPointer turns null by itself when its widget is deleted, which is how the test notices
    // the end of the window without touching freed memory.
    QPointer<QWidget> window = commands.SearchPatternHelpWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    auto* page = window->findChild<QTextBrowser*>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->toPlainText().contains("Search Patterns")) << page->toPlainText().toStdString();
    // A second request must bring back the same window. The pointer comparison shows that, and the
    // count by object name shows that no further one was left among the top-level widgets.
    commands.SearchPatternHelp();
    EXPECT_EQ(commands.SearchPatternHelpWindow(), window.data());
    int windows = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        windows += top->objectName() == "SearchPatternHelp";
    EXPECT_EQ(windows, 1);
    // Closed, it is made again.
    window->close();
    // The window is deleted some time after close, so events have to run until the pointer turns
    // null. The command object must have forgotten it by then too, or the next request would use a
    // deleted window.
    ASSERT_TRUE(PumpUntil([&] { return window.isNull(); }, 5000));
    EXPECT_EQ(commands.SearchPatternHelpWindow(), nullptr);
    commands.SearchPatternHelp();
    ASSERT_NE(commands.SearchPatternHelpWindow(), nullptr);
    commands.SearchPatternHelpWindow()->close();
}

TEST_F(ControllerActions, CopyWithoutLineBreaksOnTheClipboard)
{
    SeekerController controller;
    ApplicationCommands& commands = *controller.Commands();
    // The command works on the editor that has the focus, so the window is shown and activated
    // first. Focus arrives through events, which is why each part waits for it before going on.
    QWidget window;
    auto* plain = new QPlainTextEdit(&window);
    auto* rich = new QTextEdit(&window);
    window.show();
    window.activateWindow();
    QClipboard* clipboard = QApplication::clipboard();

    // Nothing to copy: the item is disabled and the clipboard kept.
    clipboard->setText("before");
    plain->setPlainText("one   \ntwo\n\nthree\n  four\n");
    plain->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == plain; }, 5000));
    // setPlainText leaves the cursor without a selection, so there is text but nothing to copy.
    // The direct call shows that the command itself respects this, not just its menu item.
    EXPECT_FALSE(commands.ValidateCommand("copyWithoutLineBreaks:"));
    commands.CopyWithoutLineBreaks();
    EXPECT_EQ(clipboard->text(), "before");

    plain->selectAll();
    EXPECT_TRUE(commands.ValidateCommand("copyWithoutLineBreaks:"));
    commands.CopyWithoutLineBreaks();
    // The spaces before the first break and the break itself shrink to one space: "one   \ntwo"
    // becomes "one two". The empty line stays as a paragraph border, and the breaks before the
    // indented "four" and at the very end stay too.
    EXPECT_EQ(clipboard->text(), "one two\n\nthree\n  four\n");
    EXPECT_FALSE(clipboard->mimeData()->hasHtml());

    // Only a break before an indented line: the ordinary copy stays, rich
    // text included.
    rich->setHtml("<p><b>first</b></p><p>&nbsp;&nbsp;indented</p>");
    rich->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == rich; }, 5000));
    rich->selectAll();
    commands.CopyWithoutLineBreaks();
    EXPECT_TRUE(clipboard->mimeData()->hasHtml()) << clipboard->text().toStdString() << "|"
                                                  << clipboard->mimeData()->formats().join(",").toStdString();
    EXPECT_TRUE(clipboard->text().contains("first")) << clipboard->text().toStdString();

    // The menu item follows the same rule when its menu opens.
    QMenu* edit = controller.Menus().Menu("Edit");
    QAction* item = edit->findChild<QAction*>("copyWithoutLineBreaks:");
    // Moving the cursor drops the selection, so the item has to be disabled at the next opening of
    // the menu and enabled again once text is selected.
    rich->moveCursor(QTextCursor::End);
    emit edit->aboutToShow();
    EXPECT_FALSE(item->isEnabled());
    rich->selectAll();
    emit edit->aboutToShow();
    EXPECT_TRUE(item->isEnabled());
}

TEST_F(ControllerActions, AbortUpdatesIsEnabledOnlyWhileAnIndexIsBusy)
{
    // No search center (not started) or no busy index: disabled.
    SeekerController controller;
    // Asked before launch, the command must cope with having no search center. The preferences
    // command is enabled at the same moment, so the refusal is not a general one.
    EXPECT_FALSE(controller.Commands()->ValidateCommand("abortUpdateRunningIndices:"));
    EXPECT_TRUE(controller.Commands()->ValidateCommand("getPreferences:"));
    controller.ApplicationWillFinishLaunching();
    QMenu* indexing = controller.Menus().Menu("IndexingPro");
    QAction* abort = MenuModel::Action(indexing, "abortUpdateRunningIndices:");
    ASSERT_NE(abort, nullptr);
    // The menu is validated again now that the launch step has run: with no index at work, the
    // item must still be disabled.
    emit indexing->aboutToShow();
    EXPECT_FALSE(abort->isEnabled());
    // Matches the launch call above and runs while the controller still exists.
    controller.ApplicationWillTerminate();
}

TEST_F(ControllerActions, BlacklistAlertAndAboutPanel)
{
    SeekerController controller;
    int shown = 0;
    // A second report while the alert is up adds no second alert.
    ModalAnswerer answers({[&](QWidget* box) {
        ++shown;
        controller.BlacklistUpdated();
        Press("OK")(box);
    }});
    controller.BlacklistUpdated();
    EXPECT_EQ(shown, 1);
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].text.toStdString(), "Some files have not been indexed");
    EXPECT_EQ(answers.Seen()[0].informative.toStdString(),
              "The files that have caused troubles to the indexer have been added to the blacklist. Wimbrel will "
              "ignore them.");

    QPixmap aboutIcon;
    // The icon is copied while the box is open, since the box may be gone once the trigger
    // returns. The cast relies on the panel being a QMessageBox.
    ModalAnswerer about({[&](QWidget* box) {
        aboutIcon = static_cast<QMessageBox*>(box)->iconPixmap();
        Press("OK")(box);
    }});
    controller.Menus().MainMenu()->findChild<QAction*>("about:")->trigger();
    ASSERT_EQ(about.Seen().size(), 1u);
    EXPECT_EQ(about.Seen()[0].text, QApplication::applicationName());
    EXPECT_EQ(about.Seen()[0].informative.toStdString(), "Version 3.2");
    EXPECT_GE(aboutIcon.width(), 64) << "the program's icon";
}

TEST(LoginDialog, GuestOnlySourcesAskOnlyForThePassword)
{
    TestApplication();
    LoginDialog dialog;
    // The first flag makes the source guest-only, the second says whether the connection is
    // encrypted. The last argument is the state of the password store, and a store that refused
    // hides the remember box.
    dialog.Setup("to the server “Guests”", true, false, kWBCertificateStateClearText, kWBPasswordStoreRefused);
    dialog.findChild<QLineEdit*>("mLoginName")->setText("typed before");
    dialog.findChild<QLineEdit*>("mLoginPassword")->setText("secret");
    // isVisible is false for every child of a window that is not shown, so the checks for visible
    // fields mean something only after this call.
    dialog.show();
    EXPECT_FALSE(dialog.findChild<QLineEdit*>("mLoginName")->isVisible());
    EXPECT_TRUE(dialog.findChild<QLabel*>("mLoginGuest")->isVisible());
    EXPECT_FALSE(dialog.findChild<QCheckBox*>("mLoginRemember")->isVisible()) << "the store refused this run";
    // The name typed earlier is still in its hidden field, but a guest login must not pass it on.
    EXPECT_TRUE(dialog.UserName().isEmpty());
    EXPECT_EQ(dialog.Password().toStdString(), "secret");
    EXPECT_FALSE(dialog.Remember());
    EXPECT_EQ(dialog.findChild<QLabel*>("mLoginTitle")->text().toStdString(),
              "Enter your name and password to connect to the server “Guests”.");
    EXPECT_EQ(dialog.findChild<QLabel*>("mSecureConnectionFld")->text().toStdString(), "Clear text connection");
    dialog.ClearPassword();
    EXPECT_TRUE(dialog.Password().isEmpty());

    // The same open dialog is set up again, so Setup has to bring back the fields it hid before
    // and not merely hide more of them.
    dialog.Setup("to the index “Docs”", false, true, kWBCertificateStateVerified, kWBPasswordStorePresent);
    EXPECT_TRUE(dialog.findChild<QLineEdit*>("mLoginName")->isVisible());
    EXPECT_TRUE(dialog.findChild<QCheckBox*>("mLoginRemember")->isVisible());
    EXPECT_EQ(dialog.findChild<QLabel*>("mSecureTrustedFld")->text().toStdString(),
              "The server’s certificate was verified");
}

// What the dialog says of the connection, the certificate and the password
// store, case by case, each with its screenshot.
TEST(LoginDialog, TheConnectionCertificateAndPasswordStoreAreShown)
{
    TestApplication();
    const std::string absent = "No password store answers on this desktop: this password will not be remembered.";
    const std::string refused = "The password store refused to keep passwords: this password will not be remembered.";
    // The remember box is offered when the store is present or locked, and hidden when it is
    // absent, still being asked or has refused. A note explains every state but the plain present
    // one. The certificate decides the trust text independently of the store.
    struct Case {
        const char* shot;
        bool encrypted;
        int certificate;
        int store;
        const char* connection;
        const char* trust;
        bool rememberShown;
        std::string note;
    } cases[] = {
        {"seeker-login-clear-text", false, kWBCertificateStateClearText, kWBPasswordStorePresent,
         "Clear text connection", "Your password will be sent without encryption.", true, ""},
        {"seeker-login-verified", true, kWBCertificateStateVerified, kWBPasswordStorePresent,
         "Secure encrypted connection", "The server’s certificate was verified", true, ""},
        {"seeker-login-first-connection", true, kWBCertificateStateFirstUse, kWBPasswordStorePresent,
         "Secure encrypted connection", "First connection to this server: its certificate is remembered", true, ""},
        {"seeker-login-same-certificate", true, kWBCertificateStateSame, kWBPasswordStorePresent,
         "Secure encrypted connection", "Same certificate as before", true, ""},
        {"seeker-login-certificate-not-remembered", true, kWBCertificateStateNotRemembered, kWBPasswordStorePresent,
         "Secure encrypted connection",
         "Its certificate could not be remembered: the file of known servers could not be read or written", true, ""},
        {"seeker-login-no-password-store", true, kWBCertificateStateSame, kWBPasswordStoreAbsent,
         "Secure encrypted connection", "Same certificate as before", false, absent},
        // Not offered before the store has said that it is there.
        {"seeker-login-store-not-known-yet", true, kWBCertificateStateSame, kWBPasswordStoreAsking,
         "Secure encrypted connection", "Same certificate as before", false,
         "Asking the password store whether it can keep this password…"},
        {"seeker-login-store-locked", true, kWBCertificateStateSame, kWBPasswordStoreLocked,
         "Secure encrypted connection", "Same certificate as before", true,
         "The password store is locked: to remember this password, it will ask you to unlock it."},

        {"seeker-login-store-refused", true, kWBCertificateStateFirstUse, kWBPasswordStoreRefused,
         "Secure encrypted connection", "First connection to this server: its certificate is remembered", false,
         refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        // Each row gets a new dialog, so a tick or a note from the previous row cannot carry over.
        LoginDialog dialog;
        dialog.Setup("to the server “Office”", false, c.encrypted, c.certificate, c.store);
        dialog.show();
        EXPECT_EQ(dialog.findChild<QLabel*>("mSecureConnectionFld")->text().toStdString(), c.connection);
        EXPECT_EQ(dialog.findChild<QLabel*>("mSecureTrustedFld")->text().toStdString(), c.trust);
        auto* remember = dialog.findChild<QCheckBox*>("mLoginRemember");
        EXPECT_EQ(remember->isVisible(), c.rememberShown);
        EXPECT_FALSE(remember->isChecked()) << "never ticked for the user";
        auto* note = dialog.findChild<QLabel*>("mLoginRememberNote");
        // The note takes up room only when it has something to say: an empty text has to go with a
        // hidden label.
        EXPECT_EQ(note->isVisible(), !c.note.empty());
        EXPECT_EQ(note->text().toStdString(), c.note);
        EXPECT_FALSE(dialog.Remember());
        // Ticking is tried only where the user can see the box; in the other rows Remember has to
        // stay false.
        if (c.rememberShown) {
            remember->setChecked(true);
            EXPECT_TRUE(dialog.Remember()) << "remembered once the user ticks the box";
        }
        // The texts differ a lot in length, so the dialog is fitted to them before the picture is
        // taken.
        dialog.adjustSize();
        EXPECT_TRUE(QFile::exists(SaveScreenshot(&dialog, c.shot)));
    }
}

TEST(FirstRunProgress, TitlesCaptionsAndTheEndOfTheLoop)
{
    TestApplication();
    // The expected texts contain grouped numbers such as "1,234", which depend on the default
    // locale. That locale belongs to the whole process, so the end of the test sets the C locale
    // for whatever runs next.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The braces zero the record, so a field that is not passed in cannot hold a random value.
    auto progress = [](int32_t status, int32_t total, int32_t done, int32_t next, int32_t remaining, int32_t date) {
        WBIndexingProgress record{};
        record.status = status;
        record.itemsTotal = total;
        record.itemsDone = done;
        record.itemsNextPhase = next;
        record.timeRemaining = remaining;
        record.lastUpdateDate = date;
        return record;
    };
    struct Case {
        WBIndexingProgress record;
        const char* title;
        QString caption;  // null: the caption stays
    };
    // While file names are indexed, the count appears in the title once it is above zero, and a
    // caption appears once the number of files for the next phase is known. During content
    // indexing the counts move to the caption, followed by the remaining time when there is one.
    const Case cases[] = {
        {progress(200, 0, 0, 0, 0, 0), "Indexing file names in “Papers”", QString()},
        {progress(200, 0, 1234, 0, 0, 0), "Indexing file names in “Papers” (1,234)", QString()},
        {progress(200, 0, 12, 5000, 0, 0), "Indexing file names in “Papers” (12)",
         "Preparing content indexing for 5,000 eligible files"},
        {progress(201, 5000, 1200, 0, 0, 0), "Indexing file content in “Papers”", "1,200 files of 5,000"},
        {progress(204, 5000, 1200, 0, 3600, 0), "Indexing file content in “Papers”",
         "1,200 files of 5,000 - " + DurationEstimator::StringForDuration(3600)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FirstTime::ProgressTitle(c.record, "Papers").toStdString(), c.title);
        EXPECT_EQ(FirstTime::ProgressCaption(c.record), c.caption) << c.title;
        // QString compares a null and an empty string as equal, so the check above cannot tell
        // "keep the old caption" from "clear it". Callers rely on that difference, hence this
        // separate comparison.
        EXPECT_EQ(FirstTime::ProgressCaption(c.record).isNull(), c.caption.isNull()) << c.title;
    }
    // Idle with a newer date, or disk full, ends it; an update phase, the
    // same date, or no status yet does not.
    EXPECT_TRUE(FirstTime::ProgressEnds(progress(100, 0, 0, 0, 0, 11), 10));
    // Disk full ends the loop although the date, 10, is no newer than the starting one: no further
    // update can be expected, and waiting for a newer date would never end. Idle with that same
    // date goes on, as the update may not have begun yet.
    EXPECT_TRUE(FirstTime::ProgressEnds(progress(1, 0, 0, 0, 0, 10), 10));
    EXPECT_FALSE(FirstTime::ProgressEnds(progress(100, 0, 0, 0, 0, 10), 10));
    EXPECT_FALSE(FirstTime::ProgressEnds(progress(201, 0, 0, 0, 0, 11), 10));
    EXPECT_FALSE(FirstTime::ProgressEnds(progress(0, 0, 0, 0, 0, 11), 10));
    QLocale::setDefault(QLocale::c());
}

#include "shell_test.moc"
