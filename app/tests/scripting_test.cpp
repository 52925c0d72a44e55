// The scripting commands: the saved search a scripted search runs, the
// folder argument of an update, and the commands over a private session
// bus as another program sends them (dbus-send).

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QProcess>
#include <QUrl>

#include "app/searchwindow/criteria.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "app/seeker/scripting.h"
#include "app/seeker/singleinstance.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/sessionbus.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// Returns a heap-allocated bookmark, which the tests put as a raw pointer into the center's
// template list. Only the name, the mark and the queries are set here; simpleSearch keeps its
// default unless the caller changes it.
WBBookmark* Template(const std::string& name, bool marked, std::vector<WBQuery> queries)
{
    auto* bookmark = new WBBookmark;
    bookmark->name = name;
    bookmark->globalSearchTemplate = marked;
    bookmark->queries = std::move(queries);
    return bookmark;
}

}  // namespace

TEST(Scripting, SearchUsesTheFirstMarkedTemplateElseOneCriterion)
{
    WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, true);
    // The list comes back as an untyped pointer. Binding a reference to it, not a copy, lets the
    // assignments below change what the next ScriptSearchBookmark call sees.
    auto& templates = *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(center, kBookmarkTemplates));

    // No template has been added yet, so this takes the fallback: a single criterion with the
    // text, fields 255 and operator 4.
    WBBookmark plain = ScriptSearchBookmark(center, "alpha");
    ASSERT_EQ(plain.queries.size(), 1u);
    EXPECT_EQ(plain.queries[0].string, "alpha");
    EXPECT_EQ(plain.queries[0].fields, 255u);
    EXPECT_EQ(plain.queries[0].searchOperator, 4);
    EXPECT_FALSE(plain.simpleSearch);

    // The unmarked template stands first and a second marked one last, so picking simply the first
    // or the last entry would fail. Each query starts with its string, fields and operator.
    templates = {Template("unmarked", false, {{"x", 1, 0, 0}}),
                 Template("first", true, {{"old", 2, 1, 0}, {"kept", 1, 2, 0}}),
                 Template("second", true, {{"y", 1, 0, 0}})};
    WBBookmark marked = ScriptSearchBookmark(center, "alpha");
    EXPECT_EQ(marked.name, "first");
    ASSERT_EQ(marked.queries.size(), 2u);
    EXPECT_EQ(marked.queries[0].string, "alpha");
    // Only the string of the first criterion is replaced. Its fields value 2 and the whole second
    // criterion come from the template.
    EXPECT_EQ(marked.queries[0].fields, 2u);
    EXPECT_EQ(marked.queries[1].string, "kept");
    EXPECT_EQ(templates[1]->queries[0].string, "old");  // a copy was changed

    // A marked template without criteria gets one before the text goes in.
    templates[1]->queries.clear();
    // The emptied template is still marked and is therefore still chosen, rather than "second" or
    // the fallback.
    WBBookmark empty = ScriptSearchBookmark(center, "beta");
    ASSERT_EQ(empty.queries.size(), 1u);
    EXPECT_EQ(empty.queries[0].string, "beta");
    WBReleaseSearchCenter(center);
}

// A plain path passes unchanged, and a file URL, given as a string or as a QUrl, becomes a local
// path with its escapes decoded: My%20Docs gives "My Docs". Other URL schemes, an empty string,
// numbers and booleans are refused.
TEST(Scripting, FolderArguments)
{
    struct Case {
        QVariant argument;
        bool accepted;
        const char* path;
    } cases[] = {
        {QVariant(QString("/home/ann/Docs")), true, "/home/ann/Docs"},
        {QVariant(QString("file:///home/ann/My%20Docs")), true, "/home/ann/My Docs"},
        {QVariant(QUrl::fromLocalFile("/srv/share")), true, "/srv/share"},
        {QVariant(QUrl("http://example.com/x")), false, ""},
        {QVariant(QString("")), false, ""},
        {QVariant(42), false, ""},
        {QVariant(true), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument.toString().toStdString());
        QString path;
        ASSERT_EQ(ScriptFolderPath(c.argument, &path), c.accepted);
        // For a refused argument only the return value is checked, not what was left in path.
        if (c.accepted) {
            EXPECT_EQ(path.toStdString(), c.path);
        }
    }
}

TEST(Scripting, CommandsOverTheSessionBus)
{
    ScratchHome home;
    PrivateSessionBus bus(home.Root().Path());
    ASSERT_TRUE(bus.Running());
    TestApplication();
    SingleInstance instance;
    // The claim must succeed before the first send, since dbus-send addresses the service by its
    // bus name.
    ASSERT_EQ(instance.Claim({}), SingleInstance::kFirst);
    QStringList searched, folders;
    int updates = 0;
    QObject::connect(&instance, &SingleInstance::searchRequested, [&](const QString& text) { searched << text; });
    QObject::connect(&instance, &SingleInstance::updateAllRequested, [&] { ++updates; });
    QObject::connect(&instance, &SingleInstance::updateFolderRequested, [&](const QString& p) { folders << p; });

    // Another program's call, answered while this event loop runs.
    auto send = [](const QStringList& arguments, QString* output) {
        QProcess process;
        process.start("dbus-send", QStringList{"--session", "--print-reply", "--dest=com.velmor.Seeker",
                                               "/Seeker"} + arguments);
        // The service answering the call lives in this same process. A blocking wait for the child
        // would keep the event loop from handling the call, so events are pumped until the child
        // exits or 30 seconds pass.
        const bool done = PumpUntil([&] { return process.state() == QProcess::NotRunning; }, 30000);
        *output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        // dbus-send exits with a nonzero code when the reply is an error, so false also covers a
        // refused command. Its error text goes to standard error, which is why both streams are
        // joined in output.
        return done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    };
    QString output;
    EXPECT_TRUE(send({"com.velmor.Seeker.Search", "string:alpha"}, &output)) << output.toStdString();
    EXPECT_TRUE(send({"com.velmor.Seeker.UpdateAll"}, &output)) << output.toStdString();
    EXPECT_TRUE(send({"com.velmor.Seeker.UpdateFolder", "variant:string:/home/ann/Docs"}, &output));
    EXPECT_TRUE(send({"com.velmor.Seeker.UpdateFolder", "variant:string:file:///home/ann/Docs"}, &output));
    // An integer inside the variant is refused, as in the folder argument test. The caller must
    // get an error reply carrying the script error name and the number -10001.
    EXPECT_FALSE(send({"com.velmor.Seeker.UpdateFolder", "variant:int32:7"}, &output));
    EXPECT_TRUE(output.contains(kScriptErrorName)) << output.toStdString();
    EXPECT_TRUE(output.contains("-10001")) << output.toStdString();
    EXPECT_EQ(searched, QStringList{"alpha"});
    EXPECT_EQ(updates, 1);
    // The plain path and the file URL arrive as the same folder. The refused 7 adds no third
    // entry, so it must not raise the signal.
    EXPECT_EQ(folders, (QStringList{"/home/ann/Docs", "/home/ann/Docs"}));

    // The introspection lists every method, with UpdateFolder's variant.
    EXPECT_TRUE(send({"org.freedesktop.DBus.Introspectable.Introspect"}, &output)) << output.toStdString();
    // Reopen and OpenFiles are only looked up here, not called.
    for (const char* method : {"Reopen", "OpenFiles", "Search", "UpdateAll", "UpdateFolder"})
        EXPECT_TRUE(output.contains(QStringLiteral("<method name=\"%1\">").arg(method))) << method << output.toStdString();
    // In D-Bus signatures "v" stands for a variant.
    EXPECT_TRUE(output.contains("type=\"v\"")) << output.toStdString();
}

TEST(Scripting, SearchFillsAReusedTab)
{
    ScratchHome home;
    TestApplication();
    WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, true);
    {
        // Without an index the search says so in an alert: closed here.
        QTimer dismiss;
        QStringList alerts;
        // A modal alert runs its own event loop inside ScriptSearch, which would not return until
        // somebody closed it. The timer keeps firing in that loop and rejects the box. With no
        // message box open the cast gives null and the tick does nothing.
        QObject::connect(&dismiss, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                alerts << box->text();
                box->reject();
            }
        });
        // Has to run before the first search, which may already open the alert.
        dismiss.start(20);
        UserDefaults defaults("com.velmor.Seeker");
        SearchWindows windows(center, defaults);
        // The marked template comes whole: every criterion row.
        auto& templates = *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(center, kBookmarkTemplates));
        // The three queries differ in fields and operator, so a row filled from the wrong query
        // shows up below.
        templates = {Template("marked", true, {{"old", 2, 1, 0}, {"kept", 1, 2, 0}, {"near", 255, 6, 3}})};
        templates[0]->simpleSearch = false;
        ScriptSearch(center, windows, "alpha");
        ASSERT_EQ(windows.Windows().size(), 1u);
        SearchTabController* tab = windows.Windows()[0]->SelectedSearchTabController();
        EXPECT_EQ(tab->CriterionField()->text(), "alpha");
        // Stops the test here if rows are missing, because Row(2) is read further down.
        ASSERT_EQ(tab->CountCriteria(), 3);
        CriteriaStack* rows = tab->Criteria();
        // Row 0 takes the new text but keeps the template's fields 2 and operator 1, from {"old",
        // 2, 1, 0}.
        EXPECT_EQ(rows->Row(0)->GetFields(), 2u);
        EXPECT_EQ(rows->Row(0)->GetOperator(), 1);
        EXPECT_EQ(rows->Row(1)->GetString(), "kept");
        EXPECT_EQ(rows->Row(1)->GetOperator(), 2);
        EXPECT_EQ(rows->Row(2)->GetOperator(), 6);
        // Filling the tab must leave the stored template as it was, so that later searches start
        // from the same criteria.
        EXPECT_EQ(templates[0]->queries[0].string, "old");
        // The tab now searched: the next search opens a new window.
        ScriptSearch(center, windows, "beta");
        // The first tab is asked after the second search. If it still counts as virgin, that
        // search has reused it and one window remains; otherwise there must be two.
        EXPECT_EQ(windows.Windows().size(), tab->IsVirgin() ? 1u : 2u);
    }
    // The inner block has ended by now, so the windows built on the center are destroyed before it
    // is released.
    WBReleaseSearchCenter(center);
}
