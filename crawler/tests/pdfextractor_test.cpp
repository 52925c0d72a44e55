#include "crawler/pdfextractor.h"

#include <gtest/gtest.h>

#include "crawler/tests/support/crawler_test_support.h"

namespace {

const std::string kFixtures = WIMBREL_SOURCE_DIR "/crawler/tests/fixtures/files/";

TEST(PDFExtractor, TwoPagesWithTheirInformationFields)
{
    PDFExtractor extractor;
    ExtractorResult r = RunExtractor(extractor, kFixtures + "report.pdf");
    ASSERT_TRUE(r.accepted);
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(r.type, kWBItemPDF);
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
    for (const Case& c : cases) {
        WBItemType type = kWBItemOtherFile;
        EXPECT_EQ(extractor.CanExtractContent(CFileSpec(Write(c.name, "x"), false), type), c.accepted) << c.name;
        EXPECT_EQ(type, c.accepted ? kWBItemPDF : kWBItemOtherFile) << c.name;
    }
}

TEST_F(PDFExtractorFiles, StopsAtItsDeadline)
{
    PDFExtractor extractor;
    extractor.SetDeadline(BasicExtractor::Clock::now() - std::chrono::seconds(1));
    ExtractorResult r = RunExtractor(extractor, kFixtures + "report.pdf");
    EXPECT_FALSE(r.succeeded);
}

}  // namespace
