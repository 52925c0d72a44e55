/*
 * Runs PDFExtractor over fixture files and over small PDFs written to a scratch folder, and
 * compares text, information fields and the success flag. The page hook and the deadline are set
 * on the extractor object, so a test that uses one extractor for several runs sets them anew
 * between runs. The last tests add folders of character tables to poppler's data. One goes through
 * the extractor and sees the result in poppler's global globalParams, the other looks at the link
 * folder that a GlobalParamsCustom of its own builds.
 */
#include "crawler/pdfextractor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <poppler/GlobalParams.h>
#include <poppler/goo/GooString.h>

#include <filesystem>

#include "crawler/pdflanguagesupport.h"
#include "crawler/tests/support/crawler_test_support.h"
#include "crawler/tests/support/pdfdocuments.h"

namespace {


TEST(PDFExtractor, TwoPagesWithTheirInformationFields)
{
    PDFExtractor extractor;
    ExtractorResult r = RunExtractor(extractor, kFixtures + "report.pdf");
    ASSERT_TRUE(r.accepted);
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(r.type, kWBItemPDF);
    // Positions are compared rather than the whole text, so the layout may vary as long as a form
    // feed separates the two pages.
    size_t first = r.content.find("alpha first page");
    size_t feed = r.content.find('\f');
    size_t second = r.content.find("omega second page");
    ASSERT_NE(first, std::string::npos) << r.content;
    ASSERT_NE(second, std::string::npos) << r.content;
    ASSERT_NE(feed, std::string::npos) << r.content;
    EXPECT_LT(first, feed);
    EXPECT_LT(feed, second);
    EXPECT_EQ(r.title, "AB" + kSeparatorUtf8 + "Budget € • plan");
    EXPECT_EQ(r.people, "Ann" + kSeparatorUtf8 + "Writer");
    EXPECT_EQ(r.keywords, "fiscal");
    EXPECT_EQ(r.other, "Handmade");
    EXPECT_EQ(r.date, 0);
}

TEST(PDFExtractor, UnusableFilesGiveNothing)
{
    // These files are accepted and then fail, because accepting looks at the name while success
    // needs readable pages. A new extractor for each file keeps one failure from affecting the
    // next.
    for (const char* name : {"locked.pdf", "truncated.pdf", "x.pdf"}) {
        PDFExtractor extractor;
        ExtractorResult r = RunExtractor(extractor, kFixtures + name);
        EXPECT_TRUE(r.accepted) << name;
        EXPECT_FALSE(r.succeeded) << name;
        EXPECT_EQ(r.content, "") << name;
    }
}

TEST(PDFExtractor, InformationStrings)
{
    // A leading FE FF marks big-endian UTF-16: 00 41 00 42 gives "AB", and a lone last byte 20
    // becomes the high half of 0x2000. Without the mark each byte is looked up in PDFDocEncoding,
    // where 0x80 is the bullet and 0xA0 the euro sign. The first two strings need explicit lengths
    // because they contain zero bytes.
    struct Case {
        std::string bytes;
        ustring text;
    } cases[] = {
        {std::string("\xFE\xFF\x00\x41\x00\x42", 6), U("AB")},
        {std::string("\xFE\xFF\x00\x41\x20", 5), ustring{'A', 0x2000}},
        {"caf\xE9", U("café")},
        {"\x80\x8D\x8E\xA0\x18", ustring{0x2022, 0x201C, 0x201D, 0x20AC, 0x02D8}},
        {"", ustring()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PDFExtractor::DecodeInfoString(c.bytes), c.text);
}

class PDFExtractorFiles : public CrawlerScratch {};

TEST_F(PDFExtractorFiles, AcceptsByNameInAnyCase)
{
    PDFExtractor extractor;
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {{"Report.PDF", true}, {"a.pdf", true}, {"report.pdfx", false}, {"pdf", false}};
    // The content "x" is no PDF, so the answer can come from the name alone. A refusal must leave
    // the type as it was, which is why it starts as kWBItemOtherFile.
    for (const Case& c : cases) {
        WBItemType type = kWBItemOtherFile;
        EXPECT_EQ(extractor.CanExtractContent(CFileSpec(Write(c.name, "x"), false), type), c.accepted) << c.name;
        EXPECT_EQ(type, c.accepted ? kWBItemPDF : kWBItemOtherFile) << c.name;
    }
}

TEST_F(PDFExtractorFiles, KeepsThePagesReadBeforeItsDeadline)
{
    const std::string path = Write("three.pdf", PagesPdf({"alpha page", "bravo page", "charlie page"}));
    PDFExtractor extractor;
    // A run without a deadline comes first to show that the third page can be read. Otherwise text
    // missing later would prove nothing.
    ExtractorResult whole = RunExtractor(extractor, path);
    ASSERT_TRUE(whole.succeeded);
    EXPECT_NE(whole.content.find("charlie"), std::string::npos) << whole.content;

    // The time limit passes while the second page is read: the first stays.
    extractor.SetPageHookForTesting([&](int page) {
        if (page == 1)
            extractor.SetDeadline(BasicExtractor::Clock::now() - std::chrono::seconds(1));
    });
    ExtractorResult cut = RunExtractor(extractor, path);
    EXPECT_TRUE(cut.succeeded);
    EXPECT_NE(cut.content.find("alpha"), std::string::npos) << cut.content;
    EXPECT_EQ(cut.content.find("bravo"), std::string::npos) << cut.content;

    // Past the limit before the first page: nothing read, no success.
    extractor.SetPageHookForTesting(nullptr);
    extractor.SetDeadline(BasicExtractor::Clock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(RunExtractor(extractor, kFixtures + "report.pdf").succeeded);
}

}  // namespace

namespace {

// Asks poppler for a character map by collection and name. The result is null if there is none;
// otherwise the caller has to close the file. globalParams must be set up before the call.
FILE* FindCMap(const char* collection, const char* name)
{
    GooString c(collection), n(name);
    return globalParams->findCMapFile(&c, &n);
}

TEST_F(PDFExtractorFiles, LanguageSupportFolderAddsToPopplerData)
{
    std::filesystem::create_directories(Path("support/CMap"));
    Write("support/CMap/Adobe-Wimbrel1-0", "%!PS-Adobe-3.0 Resource-CMap\n");
    Write("support/CMap/Test-H", "%!PS-Adobe-3.0 Resource-CMap\n");
    Write("support/Adobe-Wimbrel1.cidToUnicode", "0041\n0042\n");
    Write("support/extra.nameToUnicode", "263a wimbrelsmile\n");
    Write("support/Test.unicodeMap", "0020 007e 00\n");
    Write("support/ignored.txt", "x");

    PDFExtractor extractor;
    FILE* before = FindCMap("Adobe-Wimbrel1", "Test-H");
    EXPECT_EQ(before, nullptr);
    extractor.RegisterLanguageSupport(U(Path("support")));
    // A folder that does not exist must be passed over without undoing the one registered before
    // it, as the lookups below show.
    extractor.RegisterLanguageSupport(U(Path("no-such-folder")));

    // Test-H does not carry the collection in its own name, yet it is found under Adobe-Wimbrel1.
    FILE* cmap = FindCMap("Adobe-Wimbrel1", "Test-H");
    EXPECT_NE(cmap, nullptr);
    if (cmap)
        fclose(cmap);
    // The value comes from the line "263a wimbrelsmile" in extra.nameToUnicode: a hex code
    // followed by the glyph name.
    EXPECT_EQ(globalParams->mapNameToUnicodeText("wimbrelsmile"), 0x263Au);
    FILE* map = globalParams->getUnicodeMapFile("Test");
    EXPECT_NE(map, nullptr);
    if (map)
        fclose(map);
    // The installed data stays in use.
    FILE* japanese = FindCMap("Adobe-Japan1", "H");
    EXPECT_NE(japanese, nullptr);
    if (japanese)
        fclose(japanese);
    // And documents still read.
    EXPECT_TRUE(RunExtractor(extractor, kFixtures + "report.pdf").succeeded);
}

TEST_F(PDFExtractorFiles, CollectionTablesAreLinkedByCollectionName)
{
    std::filesystem::create_directories(Path("support/CMap"));
    Write("support/CMap/readme", "x");
    Write("support/CMap/Adobe-Wimbrel1-0", "x");
    Write("support/Adobe-Wimbrel1.cidToUnicode", "0041\n");
    GlobalParamsCustom params(Path("poppler-data"));  // no installed data here
    EXPECT_FALSE(params.RegisterFolder(Path("missing")));
    EXPECT_EQ(params.DataFolder(), "");  // no link folder until a folder is registered
    ASSERT_TRUE(params.RegisterFolder(Path("support")));
    namespace fs = std::filesystem;
    // read_symlink gives the stored target without following it, so the link must hold the full
    // path. The link's name is the collection, with the file's .cidToUnicode suffix dropped. For
    // character maps the link leads to the whole CMap folder.
    EXPECT_EQ(fs::read_symlink(params.DataFolder() + "/cidToUnicode/Adobe-Wimbrel1"),
              fs::path(Path("support/Adobe-Wimbrel1.cidToUnicode")));
    EXPECT_EQ(fs::read_symlink(params.DataFolder() + "/cMap/Adobe-Wimbrel1"), fs::path(Path("support/CMap")));
}

}  // namespace
