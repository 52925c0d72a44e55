/*
 * Checks the text form of the launch parameters and the byte form of the start result. The
 * parameter cases are a table: each text goes through ParseIndexerParams and is compared field by
 * field, then a fully filled set is formatted and read back. The result test builds a two-level
 * exception, looks at chosen byte offsets, parses the bytes, then repeats the parse with the
 * length altered.
 */
#include <gtest/gtest.h>

#include <climits>

#include "foundation/platform/launchparams.h"

namespace {

TEST(IndexerParams, LinesOfAnyLengthAndAtoiNumbers)
{
    // 304 characters: the slash, 300 letters and "/1x", so a line buffer of 255 bytes would cut
    // it.
    const std::string longPath = "/" + std::string(300, 'a') + "/1x";
    struct Case {
        const char* what;
        std::string text;
        IndexerParams expected;
    };
    IndexerParams full;
    full.crawlerPath = "/opt/gleaner";
    full.indexPath = longPath;
    full.deleteIndex = true;
    full.updateAtLaunch = true;
    full.sourceID = -42;
    full.sourceKind = "!Kind!";
    full.localLoginKey = "key";
    full.launcherPID = 4321;
    IndexerParams shortFile;
    shortFile.crawlerPath = "/opt/gleaner";
    shortFile.indexPath = "/idx";
    IndexerParams words;
    // "true" and "yes" start with no digit and read as 0, so both flags stay false, while "7abc"
    // gives 7.
    words.sourceID = 7;
    IndexerParams carriage;
    // Only the line feed ends a line, so both paths keep their "\r". "1\r" still reads as 1,
    // because the number stops at the first character that is no digit.
    carriage.crawlerPath = "/opt/gleaner\r";
    carriage.indexPath = "/idx\r";
    carriage.deleteIndex = true;
    const Case cases[] = {
        {"every line, a path past 255 bytes", "/opt/gleaner\n" + longPath + "\n1\n 1\n-42\n!Kind!\nkey\n4321\n", full},
        {"fewer lines", "/opt/gleaner\n/idx", shortFile},
        {"words count as 0, digits then letters as the digits", "\n\ntrue\nyes\n7abc\n\n\n", words},
        {"carriage returns stay in the text", "/opt/gleaner\r\n/idx\r\n1\r\n0\r\n", carriage},
        {"empty file", "", IndexerParams()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const IndexerParams p = ParseIndexerParams(c.text);
        EXPECT_EQ(p.crawlerPath, c.expected.crawlerPath);
        EXPECT_EQ(p.indexPath, c.expected.indexPath);
        EXPECT_EQ(p.deleteIndex, c.expected.deleteIndex);
        EXPECT_EQ(p.updateAtLaunch, c.expected.updateAtLaunch);
        EXPECT_EQ(p.sourceID, c.expected.sourceID);
        EXPECT_EQ(p.sourceKind, c.expected.sourceKind);
        EXPECT_EQ(p.localLoginKey, c.expected.localLoginKey);
        EXPECT_EQ(p.launcherPID, c.expected.launcherPID) << "seven lines: no launcher to end with";
    }
    EXPECT_EQ(ParseIndexerParams(FormatIndexerParams(full)).indexPath, longPath);
    EXPECT_EQ(ParseIndexerParams(FormatIndexerParams(full)).launcherPID, 4321);
    // Numbers out of range clamp to the limits of int, a case that plain atoi leaves undefined.
    EXPECT_EQ(ParamsNumber("99999999999999999999"), INT_MAX);
    EXPECT_EQ(ParamsNumber("-99999999999999999999"), INT_MIN);
    EXPECT_EQ(ParamsNumber("\t+12 3"), 12);
}

TEST(IndexerResult, LayoutIsLittleEndianWithLevelsInStackOrder)
{
    // The explicit length of 8 keeps the zero bytes, which would otherwise end the string early.
    EXPECT_EQ(FormatIndexerResult(0x1234, 0xABCD, nullptr), std::string("\x34\x12\xCD\xAB\0\0\0\0", 8));

    HierarchicalException failure(kClassEngine, 9, 1, -1, static_cast<const std::string*>(nullptr));
    const std::string name = "Index";
    failure.AddLevel(kClassIndexer, 100, 1, 0, &name);
    const std::string bytes = FormatIndexerResult(1, 2, &failure);
    // 8 bytes of head, 18 fixed bytes for each of the two levels and 5 for "Index" make 49. The
    // null name of the first level adds nothing.
    ASSERT_EQ(bytes.size(), 8 + 2 * 18 + name.size());
    // 'Wmbl' as a little-endian 32-bit number, first level first.
    EXPECT_EQ(bytes.substr(8, 4), "lbmW");
    // The first level starts at byte 8, so this is its err, 12 bytes in: -1 is four 0xFF bytes.
    EXPECT_EQ(bytes.substr(20, 4), std::string("\xFF\xFF\xFF\xFF", 4));

    IndexerResult result;
    ASSERT_TRUE(ParseIndexerResult(bytes, result));
    EXPECT_EQ(result.crawlerPort, 1);
    EXPECT_EQ(result.queryPort, 2);
    ASSERT_EQ(result.levels.size(), 2u);
    EXPECT_EQ(result.levels[0].classCode, kClassEngine);
    EXPECT_EQ(result.levels[0].what, 9);
    EXPECT_EQ(result.levels[0].err, -1);
    EXPECT_EQ(result.levels[1].classCode, kClassIndexer);
    EXPECT_EQ(result.levels[1].name, name);

    // Every prefix from 0 to 48 bytes must fail, and so must one byte too many: the length has to
    // match exactly.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(ParseIndexerResult(bytes.substr(0, cut), result)) << cut;
    EXPECT_FALSE(ParseIndexerResult(bytes + "x", result));
}

// An empty value still takes its line, which keeps the path third and the launcher fourth.
TEST(CrawlerParams, FourLinesTheLauncherLast)
{
    // A crawler that reads three lines finds them where it always did.
    EXPECT_EQ(FormatCrawlerParams(0, "", "/idx", 12), "0\n\n/idx\n12\n");
    EXPECT_EQ(FormatCrawlerParams(65535, "kind", "/a b", 4321), "65535\nkind\n/a b\n4321\n");
}

}  // namespace
