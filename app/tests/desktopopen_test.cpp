// Open on a result whose file was deleted since the search, in a real X
// server: an alert names the file (not the locations editor's test file:
// the indexer's settings and the editor's rows share a name).
// test-labels: desktop

#include <gtest/gtest.h>
#include <unistd.h>

#include <QItemSelectionModel>

#include <string>

#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/sessionbus.h"
#include "app/tests/support/tabharness.h"
#include "app/tests/support/xdesktop.h"
#include "client/tests/support/gleanedindex.h"
#include "foundation/tests/support/process_test_support.h"

// Open on a result whose file was deleted: an alert names the file.
TEST(DesktopResults, OpenOnADeletedFileSaysSoWithItsPath)
{
    ASSERT_TRUE(TestDesktop().Ready());
    ScratchHome home;
    PrivateSessionBus bus(home.Root().Path());
    GleanedIndex index;
    index.AddFile("dipper.txt", "a dipper under the bridge\n", 1700000000);
    ASSERT_NO_FATAL_FAILURE(index.Start());
    TabHarness harness(false);
    SearchSource* source = index.AddTo(harness.Center());
    SearchTabController* tab = harness.Open(source, QSize(1000, 600));
    ASSERT_TRUE(harness.Search("dipper"));
    ASSERT_EQ(tab->ResultModel()->rowCount(), 1);
    const std::string path = index.Folder() + "/dipper.txt";
    ASSERT_EQ(unlink(path.c_str()), 0);
    tab->GetResultTable()->selectionModel()->select(tab->ResultModel()->index(0, 0),
                                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QString title, message;
    ModalAnswerer answers({[&](QWidget* alert) {
        const ModalSeen seen = DescribeModal(alert);
        title = seen.text;
        message = seen.informative;
        ShowFramed(alert, alert->sizeHint());
        SaveFramedScreenshot(alert, "desktop-open-deleted-file");
        Press("OK")(alert);
    }});
    tab->PerformCommand("contextOpen:");
    EXPECT_TRUE(PumpUntil([&] { return answers.Done(); }, 20000)) << "an alert came";
    EXPECT_EQ(title.toStdString(), "The document can’t be opened: it no longer exists.");
    EXPECT_EQ(message.toStdString(), path);
}
