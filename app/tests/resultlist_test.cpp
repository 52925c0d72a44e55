// Result list cells that need no server: locations, label colours, columns.

#include <gtest/gtest.h>

#include "app/searchwindow/resultlistmodel.h"
#include "app/tests/support/qtsupport.h"

// Each case pairs a path with the text its location cell must show. A file in an ordinary folder
// shows the name of that folder, and a file directly under the root shows an empty string. Cache
// and mail paths show a source name instead: Work.mbox/Messages/1.emlx gives "Work", not
// "Messages".
TEST(ResultList, LocationRulesTakeTheFirstMatch)
{
    struct Case {
        const char* path;
        const char* location;
    } cases[] = {
        {"/home/ann/Documents/report.txt", "Documents"},
        {"/report.txt", ""},
        {"/Users/ann/Library/Caches/Metadata/iCal/x/event.ics", "iCal"},
        {"/Users/ann/Library/Caches/com.apple.AddressBook/MetaData/card.vcf", "Address Book"},
        {"/Users/ann/Library/Mail/POP-ann/Work.mbox/Messages/1.emlx", "Work"},
        {"/Users/ann/Library/Mail/INBOX/Messages/2.emlx", "INBOX"},
        {"/Users/ann/Message Database Spotlight cache/x/1.msg", "Tarnello"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResultListModel::LocationForPath(c.path).toStdString(), c.location) << c.path;
}

TEST(ResultList, LabelColoursAndColumnIdentifiers)
{
    // Labels 6 and 2 have colours of their own, while 0 and 8 must both come out black.
    EXPECT_EQ(ResultListModel::LabelColor(6), QColor::fromRgbF(1, 0, 0));
    EXPECT_EQ(ResultListModel::LabelColor(2), QColor::fromRgbF(0, 0.7f, 0));
    EXPECT_EQ(ResultListModel::LabelColor(0), QColor(Qt::black));
    EXPECT_EQ(ResultListModel::LabelColor(8), QColor(Qt::black));
    const char* ids[] = {"rank", "name", "date", "size", "location"};
    const WBSortCriterion criteria[] = {kWBSortByRank, kWBSortByFileName, kWBSortByDate, kWBSortBySize,
                                        kWBSortByFolderName};
    // Both arrays are indexed by column without a check, so they need kColumnCount entries in
    // column order. ColumnID and ColumnForID must undo each other.
    for (int column = 0; column < ResultListModel::kColumnCount; ++column) {
        EXPECT_STREQ(ResultListModel::ColumnID(column), ids[column]);
        EXPECT_EQ(ResultListModel::ColumnForID(ids[column]), column);
        EXPECT_EQ(ResultListModel::ColumnSortCriterion(column), criteria[column]);
    }
    EXPECT_EQ(ResultListModel::ColumnForID("kind"), -1);
    // Without a search: no rows, nothing asked.
    TestApplication();
    ResultListModel model;
    // Fifty rows are announced as about to be drawn, yet the model must request none.
    model.WillDrawRows(0, 50);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.RequestedRows(), 0);
}
