#include "crawler/calendarextractor.h"

#include <gtest/gtest.h>

#include "crawler/plistutil.h"
#include "crawler/tests/support/crawler_test_support.h"

namespace {

const std::string kFixtures = WIMBREL_SOURCE_DIR "/crawler/tests/fixtures/files/";

TEST(CalendarExtractor, EventFields)
{
    ICalExtractor extractor;
    ExtractorResult r = RunExtractor(extractor, kFixtures + "Meeting.icalevent");
    ASSERT_TRUE(r.accepted);
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(r.type, kWBItemCalendarEvent);
    EXPECT_EQ(r.content, "Discuss the travel budget");
    EXPECT_EQ(r.title, "Budget meeting");
    EXPECT_EQ(r.people, "Ann" + kSeparatorUtf8 + "Bob");
    EXPECT_EQ(r.date, 1237021507);

    ExtractorResult upper = RunExtractor(extractor, kFixtures + "Meeting.ICALEVENT");
    EXPECT_FALSE(upper.accepted);
    EXPECT_EQ(upper.type, kWBItemOtherFile);
}

TEST(MailExtractor, MessageFields)
{
    TarnelloExtractor extractor;
    ExtractorResult r = RunExtractor(extractor, kFixtures + "Lunch.TNMessageMD");
    ASSERT_TRUE(r.accepted);
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(r.type, kWBItemMailMessage);
    EXPECT_EQ(r.content, "Lunch moved to Friday");
    EXPECT_EQ(r.title, "Lunch");
    EXPECT_EQ(r.people, "Carol");
    EXPECT_EQ(r.other, "Inbox");
    EXPECT_EQ(r.date, 1262401445);

    ExtractorResult array = RunExtractor(extractor, kFixtures + "ArrayRoot.TNMessageMD");
    EXPECT_TRUE(array.accepted);
    EXPECT_FALSE(array.succeeded);
    EXPECT_EQ(array.content, "");
}

class PropertyListFiles : public CrawlerScratch {};

TEST_F(PropertyListFiles, EventsWithMissingOrOddValues)
{
    struct Case {
        const char* label;
        std::string plist;
        bool succeeded;
        std::string title;
        long date;
    } cases[] = {
        {"empty dictionary", "<plist><dict/></plist>", true, "", 0},
        {"date as a string", "<plist><dict><key>dueDate</key><string>2009</string></dict></plist>", true, "", 0},
        {"number summary", "<plist><dict><key>summary</key><integer>5</integer></dict></plist>", true, "", 0},
        {"nested arrays",
         "<plist><dict><key>summary</key><array><string>a</string><array><string>b</string></array>"
         "<string></string></array></dict></plist>",
         true, "a" + kSeparatorUtf8 + "b", 0},
        {"date before 1970",
         "<plist><dict><key>dueDate</key><date>1969-12-31T23:59:59Z</date></dict></plist>", true, "", -1},
        {"not a property list", "garbage", false, "", 0},
        {"empty file", "", false, "", 0},
        {"array root", "<plist><array/></plist>", false, "", 0},
    };
    ICalExtractor extractor;
    for (const Case& c : cases) {
        ExtractorResult r = RunExtractor(extractor, Write("e.icalevent", c.plist));
        EXPECT_EQ(r.succeeded, c.succeeded) << c.label;
        EXPECT_EQ(r.title, c.title) << c.label;
        EXPECT_EQ(r.date, c.date) << c.label;
    }
}

TEST_F(PropertyListFiles, StringsAndKeysHoldingANul)
{
    const std::string plist = std::string(
        "<plist><dict><key>kMDItemTextContent</key><string>before\0after</string>"
        "<key>odd\0key</key><string>other</string></dict></plist>", 126);
    TarnelloExtractor extractor;
    ExtractorResult r = RunExtractor(extractor, Write("nul.TNMessageMD", plist));
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(r.content, "before");
}

TEST(PropertyListFields, BinaryKeyHoldingANul)
{
    // A damaged binary list found by fuzzing: one key holds a NUL.
    const std::string bytes = ReadBytes(WIMBREL_SOURCE_DIR "/crawler/fuzz/corpus/plistfields_fuzz/key-with-nul.plist");
    PlistHolder root(ParsePropertyListBytes(bytes.data(), bytes.size()));
    ASSERT_NE(root.node, nullptr);
    ustring content, title, people, keywords, other, displayName;
    long date = 0;
    MDImporterUtil::ExtractDict(root.node, true, content, title, people, keywords, other, date, displayName);
    EXPECT_FALSE(other.empty());
}

TEST_F(PropertyListFiles, AttributeDictionaryDates)
{
    // The last present date wins; the creation date counts only with its rule.
    std::string both =
        "<plist><dict><key>kMDItemContentCreationDate</key><date>2001-01-01T00:00:10Z</date>"
        "<key>com_microsoft_entourage_messageSent</key><date>2001-01-01T00:00:20Z</date></dict></plist>";
    std::string creationOnly =
        "<plist><dict><key>kMDItemContentCreationDate</key><date>2001-01-01T00:00:10Z</date></dict></plist>";
    for (bool rule : {true, false}) {
        for (const std::string* text : {&both, &creationOnly}) {
            PlistHolder dict(ParsePropertyListBytes(text->data(), text->size()));
            ASSERT_NE(dict.node, nullptr);
            ustring content, title, people, keywords, other, displayName;
            long date = 7;
            bool found = MDImporterUtil::ExtractDict(dict.node, rule, content, title, people, keywords, other, date,
                                                     displayName);
            long expected = text == &both ? 978307220 : (rule ? 978307210 : 0);
            EXPECT_EQ(date, expected) << rule;
            EXPECT_EQ(found, expected != 0) << rule;
        }
    }
}

}  // namespace
