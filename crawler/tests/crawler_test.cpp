// The crawler object's pure parts: bundle paths, name patterns, the
// FileContent answer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crawler/crawler.h"
#include "crawler/languageidentifier.h"
#include "crawler/resultframe.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/text/utfconverter.h"
#include "crawler/tests/support/crawler_test_support.h"

namespace {

// The second argument is the working folder, against which a relative program path is resolved.
TEST(CrawlerTest, BundlePathOfAProgramPath)
{
    struct Case {
        const char* program;
        const char* expected;
    };
    // A bundle is recognized by Contents/MacOS directly above the program, and only the innermost
    // one is taken off, so a bundle nested in another gives its own path. Contents/Resources does
    // not count, and a program outside a bundle gives its own full path.
    const Case cases[] = {
        {"/usr/bin/gleaner", "/usr/bin/gleaner"},
        {"bin/gleaner", "/work/here/bin/gleaner"},
        {"/Apps/Wimbrel.app/Contents/MacOS/gleaner", "/Apps/Wimbrel.app"},
        {"/A.app/Contents/MacOS/B.app/Contents/MacOS/gleaner", "/A.app/Contents/MacOS/B.app"},
        {"/Apps/Wimbrel.app/Contents/Resources/gleaner", "/Apps/Wimbrel.app/Contents/Resources/gleaner"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Crawler::BundlePathOf(c.program, "/work/here"), c.expected) << c.program;
}

TEST(CrawlerTest, LanguageMapsBesideTheProgramOrInstalled)
{
    ScratchFolder root;
    ASSERT_EQ(mkdir((root / "bin").c_str(), 0700), 0);
    // The program file is never created: the answer depends on the folders around its path.
    const std::string program = root / "bin/gleaner";
    // An installed program has no maps beside it.
    EXPECT_EQ(Crawler::LanguageMapsFolderOf(program), InstalledLanguageMapsFolder());
    ASSERT_EQ(mkdir((root / "Resources").c_str(), 0700), 0);
    // The Resources folder by itself is not enough; the maps folder inside it has to exist before
    // it is preferred to the installed one.
    EXPECT_EQ(Crawler::LanguageMapsFolderOf(program), InstalledLanguageMapsFolder());
    ASSERT_EQ(mkdir((root / "Resources/maps utf8").c_str(), 0700), 0);
    // The path comes back with its bin/.. left in, so the comparison is with that exact text.
    EXPECT_EQ(Crawler::LanguageMapsFolderOf(program), root / "bin/../Resources/maps utf8");
}

TEST(CrawlerTest, MatchFilename)
{
    struct Case {
        const char* name;
        const char* pattern;
        bool matches;
    };
    // A star is special only as the first or last character: in front it asks for an ending,
    // behind for a beginning, and at both ends for a part anywhere. Without one the whole name
    // must be equal, so the empty pattern matches just the empty name.
    const Case cases[] = {
        {"", "", true},
        {"a", "", false},
        {"anything", "*", true},
        {"", "*", true},
        {"Mail Archive", "*ail*", true},
        {"Archive", "*ail*", false},
        {"x.noindex", "*.noindex", true},
        {"x.noindexed", "*.noindex", false},
        {"a*", "**", true},      // two stars: ends with "*"
        {"ab", "**", false},
        {"Mail Archive", "Mail*", true},
        {"mail", "Mail*", false},  // case counts
        {"a*b", "a*b", true},      // an inner star is a character
        {"axb", "a*b", false},
        {"readme", "readme", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Crawler::MatchFilename(U(c.name), U(c.pattern)), c.matches) << c.name << " / " << c.pattern;
}

TEST(CrawlerTest, FileContentBlanksControlCharactersAndOmitsAMissingDate)
{
    Crawler::ExtractedContent fields;
    // The length of 16 keeps the NUL and what follows it in the string. NUL, form feed and 0x7F
    // each become a blank, while tab, newline and carriage return stay.
    fields.content = U(std::string("a\0b\fc\td\ne\rf\x7F <&>", 16));
    fields.title = U("T\x01");
    fields.people = U("Ann & <Bob>");
    fields.language = "fr";
    // The answer is parsed back from its XML text, so the checks cover the escaping as well as the
    // blanking.
    mxml_node_t* loaded = XMLHelper::LoadFromString(FileContentText("/x/\x01y.txt", fields).c_str());
    mxml_node_t* root = XMLHelper::ExtractRoot(loaded);
    ASSERT_TRUE(root);
    ASSERT_STREQ(mxmlGetElement(root), CrawlerCommand::extractorResult);
    mxml_node_t* content = XMLHelper::GetElement(root, CrawlerCommand::fileContent);
    ASSERT_TRUE(content);
    struct Field {
        const char* name;
        bool unescape;
        const char* expected;
    };
    // The path keeps its control character, unlike the title, since a changed path would name
    // another file. The content reads back correctly without unescaping. Fields that were not set
    // are still present, as empty elements.
    const Field expected[] = {
        {CrawlerCommand::fileContentPath, true, "/x/\x01y.txt"},
        {CrawlerCommand::fileContentContent, false, "a b c\td\ne\rf  <&>"},
        {CrawlerCommand::fileContentTitle, true, "T "},
        {CrawlerCommand::fileContentPeople, true, "Ann & <Bob>"},
        {CrawlerCommand::fileContentKeywords, true, ""},
        {CrawlerCommand::fileContentOtherMetadata, true, ""},
        {CrawlerCommand::fileContentTags, true, ""},
        {CrawlerCommand::fileContentLanguage, true, "fr"},
        {CrawlerCommand::fileContentDisplayName, true, ""},
    };
    for (const Field& field : expected) {
        std::string text;
        EXPECT_TRUE(XMLHelper::GetString(content, field.name, text, field.unescape)) << field.name;
        EXPECT_EQ(text, field.expected) << field.name;
    }
    // A date that was not set has no element at all, so a reader can tell it from 1970-01-01.
    EXPECT_FALSE(XMLHelper::GetElement(content, CrawlerCommand::fileContentDate));
    // Frees the whole tree, so content must not be used after this.
    mxmlDelete(root);

    // 86400 seconds are exactly one day, hence the second of January 1970 at midnight.
    fields.date = 86400;
    mxml_node_t* document = XMLHelper::LoadFromString(FileContentText("/x", fields).c_str());
    root = XMLHelper::ExtractRoot(document);
    std::string text;
    ASSERT_TRUE(XMLHelper::GetString(root, CrawlerCommand::fileContentDate, text));
    EXPECT_EQ(text, "1970-01-02T00:00:00");
    mxmlDelete(root);
}

}  // namespace
