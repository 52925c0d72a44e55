// Documents of every kind extracted by the real gleaner over its link: the
// fields of each FileContent answer, the language from the shipped maps,
// and an empty answer for what cannot be read.

#include <gtest/gtest.h>

#include <memory>

#include "crawler/tests/support/crawler_test_support.h"
#include "crawler/tests/support/gleanerprocess_support.h"
#include "foundation/tests/support/xmltree.h"
#include "crawler/tests/support/propertylist_generators.h"
#include "foundation/net/crawlerlink.h"

namespace {


// Serves only as the bytes of english.txt, for which the first test expects the language code "en"
// at its end. A replacement has to stay plain English prose of similar length, or that check may
// no longer hold.
const char kEnglishText[] =
    "Every spring the gardeners of the old college plant rows of tulips along the paths that lead from the "
    "library to the river. Students who pass on their way to lectures stop for a moment to look at the "
    "colours, and some of them take photographs to send to their families at home. The head gardener has "
    "worked there for almost thirty years and knows the name of every tree in the park; he likes to tell "
    "visitors which of them were planted by famous scholars and which were brought back from distant "
    "countries by travellers who wanted to leave something behind. In the evenings, when the gates are "
    "closed, he walks slowly around the lawns with his dog, checking that nothing has been damaged during "
    "the day, and then he goes home to write a few lines in the notebook where he has recorded the weather, "
    "the flowers and the birds for as long as anybody can remember. His notes are kept in the library now, "
    "and the students who read them say that they learn more about patience from those pages than from "
    "most of the books on the shelves around them.";

// One row per fixture: the file to extract and what its answer must hold. Content is matched by a
// part of it, while title, people and keywords are compared whole.
struct Expected {
    // Appended to kFixtures with nothing in between, so that constant has to end in a slash.
    const char* file;
    std::string contentPart;  // empty: the content must be empty
    // Empty means the element must be there and empty. Several values in one field are joined by
    // kSeparatorUtf8, as in "Ann" and "Writer" for report.pdf.
    std::string title, people, keywords;
    // 0 means the answer must carry no date element at all, not an empty one.
    long date;
    std::string language;
};

// One gleaner process and one link serve all the extractions here, so a file that ended the
// crawler would also fail the rows after it.
TEST(GleanerDocuments, FieldsOfEveryKindOverTheLink)
{
    GleanerWorld world;
    const std::string english = world.Scratch() / "english.txt";
    WriteBytes(english, kEnglishText);
    // Port line "0" lets the system choose a free port, which is why the port is then read back
    // through WaitForPort.
    world.WriteParams("0");
    world.Start();
    const auto port = world.WaitForPort();
    // Has to stop the test here, since *port below may not be read when no port was published.
    ASSERT_TRUE(port);
    LinkClient client(*port);
    // Has to come before any command: gleaner closes the link when the first line is not its
    // greeting.
    client.Handshake();

    // Rows with nothing but empty fields still expect an answer that names the file; only the
    // extracted parts are missing.
    const Expected cases[] = {
        {"report.pdf", "alpha first page", "AB" + kSeparatorUtf8 + "Budget \xE2\x82\xAC \xE2\x80\xA2 plan",
         "Ann" + kSeparatorUtf8 + "Writer", "fiscal", 0, ""},
        {"locked.pdf", "", "", "", "", 0, ""},
        {"truncated.pdf", "", "", "", "", 0, ""},
        {"x.pdf", "", "", "", "", 0, ""},
        {"letter.rtf", "Caf\xC3\xA9 au lait", "", "", "", 0, ""},
        {"Notes.rtfd", "r\xC3\xA9sum\xC3\xA9", "", "", "", 0, ""},
        {"unbalanced.rtf", "Hello world again", "", "", "", 0, ""},
        {"Meeting.icalevent", "Discuss the travel budget", "Budget meeting", "Ann" + kSeparatorUtf8 + "Bob", "",
         1237021507, ""},
        {"Meeting.ICALEVENT", "", "", "", "", 0, ""},
        {"Lunch.TNMessageMD", "Lunch moved to Friday", "Lunch", "Carol", "", 1262401445, ""},
        {"ArrayRoot.TNMessageMD", "", "", "", "", 0, ""},
    };
    // Sends one command and takes one result, so each answer belongs to the path just sent and
    // none is left over for the next call.
    auto extract = [&](const std::string& path) {
        client.SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(path)});
        return Tree(client.ReceiveResult());
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = kFixtures + c.file;
        Tree root = extract(path);
        // An assertion rather than an expectation, because the root is used right below.
        ASSERT_TRUE(root);
        // Points into the tree that root holds, so it is good only while root lives.
        mxml_node_t* content = ResultElement(root.get());
        EXPECT_EQ(ChildText(content, CrawlerCommand::fileContentPath), path);
        // "?" stands for a missing element. It differs from "" and contains none of the expected
        // parts, so an answer without a content element fails in both branches below.
        const std::string text = ChildText(content, CrawlerCommand::fileContentContent).value_or("?");
        if (c.contentPart.empty())
            EXPECT_EQ(text, "");
        else
            EXPECT_NE(text.find(c.contentPart), std::string::npos) << text;
        EXPECT_EQ(ChildText(content, CrawlerCommand::fileContentTitle).value_or("?"), c.title);
        EXPECT_EQ(ChildText(content, CrawlerCommand::fileContentPeople).value_or("?"), c.people);
        EXPECT_EQ(ChildText(content, CrawlerCommand::fileContentKeywords).value_or("?"), c.keywords);
        // Kept as an optional, without the "?" default, because for most rows the absence itself
        // is what is checked.
        auto date = ChildText(content, CrawlerCommand::fileContentDate);
        if (c.date == 0)
            EXPECT_FALSE(date);
        else
            EXPECT_EQ(date.value_or("?"), XMLHelper::DateTimeText(c.date));
    }

    // The log names each unreadable file with its kind in words, never the
    // name of the reader that tried it.
    for (const char* line : {"truncated.pdf (damaged, or not a readable PDF file)",
                             "ArrayRoot.TNMessageMD (damaged, or not a readable mail metadata file)"})
        EXPECT_NE(world.ReadLog().find(line), std::string::npos) << line << "\n" << world.ReadLog();

    // The two pages come apart by a blank where the form feed was.
    Tree report = extract(kFixtures + "report.pdf");
    ASSERT_TRUE(report);
    // A missing content element becomes "", which would pass the form feed check below; the search
    // for the second page's words is what catches it.
    const std::string pages = ChildText(ResultElement(report.get()), CrawlerCommand::fileContentContent).value_or("");
    EXPECT_NE(pages.find("omega second page"), std::string::npos);
    EXPECT_EQ(pages.find('\f'), std::string::npos);

    // A long text gets its language from the maps beside the program.
    Tree text = extract(english);
    ASSERT_TRUE(text);
    EXPECT_EQ(ChildText(ResultElement(text.get()), CrawlerCommand::fileContentLanguage).value_or("?"), "en");
}

// Lists nested too deep or expanding too far are that file's failure: the
// file is answered by its path with no content, and the crawler goes on.
TEST(GleanerDocuments, HostilePropertyListsAreAnsweredByName)
{
    // Writes three generated files to the scratch folder, then sends them and one good fixture in
    // turn to the same crawler.
    GleanerWorld world;
    const std::string deepEvent = world.Scratch() / "deep.icalevent";
    const std::string deepMail = world.Scratch() / "deep.TNMessageMD";
    const std::string sharedEvent = world.Scratch() / "shared.icalevent";
    WriteBytes(deepEvent, NestedBinaryEvent(30000));
    WriteBytes(deepMail, NestedXMLEvent(175000));
    WriteBytes(sharedEvent, SharedBinaryEvent(40));
    world.WriteParams("0");
    world.Start();
    const auto port = world.WaitForPort();
    ASSERT_TRUE(port);
    LinkClient client(*port);
    client.Handshake();
    // The good fixture comes last on purpose: its text can only arrive if the process and the link
    // outlived the three files before it.
    for (const std::string& path : {deepEvent, deepMail, sharedEvent, kFixtures + "Meeting.icalevent"}) {
        SCOPED_TRACE(path);
        client.SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(path)});
        Tree root(client.ReceiveResult());
        ASSERT_TRUE(root);
        mxml_node_t* content = ResultElement(root.get());
        EXPECT_EQ(ChildText(content, CrawlerCommand::fileContentPath), path);
        const std::string text = ChildText(content, CrawlerCommand::fileContentContent).value_or("?");
        // Compared whole: for deep.icalevent the content must be "", for Meeting.icalevent exactly
        // "Discuss the travel budget". A missing element gives "?" and fails for either.
        EXPECT_EQ(text, path == kFixtures + "Meeting.icalevent" ? "Discuss the travel budget" : "");
    }
}

}  // namespace
