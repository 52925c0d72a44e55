// The console's pure pieces: typed paths, progress lines, result rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "teller/teller.h"

namespace {

// CleanPath edits the string in place, and the order counts: one trailing blank goes first, which
// uncovers a closing quote, then one pair of equal quotes. So "/x  " keeps its second blank, and a
// lone quote or an unequal pair stays as typed.
TEST(TellerFormat, CleanPathDropsOneTrailingBlankAndMatchingQuotes)
{
    const struct {
        const char* typed;
        const char* clean;
    } cases[] = {
        {"/home/a b/x", "/home/a b/x"},   {"\"/home/a b/x\"", "/home/a b/x"}, {"'/home/a b/x' ", "/home/a b/x"},
        {"\"/x\" ", "/x"},                {"/x  ", "/x "},                    {"\"", "\""},
        {"\"/x'", "\"/x'"},               {"\"\"", ""},                       {"", ""},
    };
    for (const auto& c : cases) {
        std::string path = c.typed;
        Teller::CleanPath(path);
        EXPECT_EQ(path, c.clean) << c.typed;
    }
}

TEST(TellerFormat, NormalisedPathsDropEmptyAndDotNamesAndApplyDotDot)
{
    // Dot-dot removes the name before it and stops at the root: "/home/work/../../docs/.." goes
    // from /home/work back to the root, on to /docs and back to "/". Only whole names count, so
    // "..docs" and "..." are ordinary folders.
    const struct {
        const char* path;
        const char* normalised;
    } cases[] = {
        {"/", "/"},
        {"/home/docs", "/home/docs"},
        {"/home/docs/", "/home/docs"},
        {"//home///docs//", "/home/docs"},
        {"/home/./docs/.", "/home/docs"},
        {"/home/work/../docs", "/home/docs"},
        {"/home/work/../../docs/..", "/"},
        {"/../../docs", "/docs"},
        {"/home/..docs/...", "/home/..docs/..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Teller::NormalisedPath(c.path), c.normalised) << c.path;
}

// A typed path is made whole in the current folder, whatever it names.
TEST(TellerFormat, FullPathsOfTypedPathsStartAtTheCurrentFolder)
{
    char folder[4096];
    ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
    const std::string here = Teller::NormalisedPath(folder);
    const std::string parent = here == "/" ? "/" : Teller::NormalisedPath(here + "/..");
    // A base of "/" already ends in the separator; joining it like other bases would expect
    // "//docs" when the test runs in the root folder.
    const auto under = [](const std::string& base, const std::string& name) {
        return base == "/" ? "/" + name : base + "/" + name;
    };
    EXPECT_EQ(Teller::FullPath("docs"), under(here, "docs"));
    EXPECT_EQ(Teller::FullPath("./docs/rtf/"), under(here, "docs/rtf"));
    EXPECT_EQ(Teller::FullPath("../docs"), under(parent, "docs"));
    EXPECT_EQ(Teller::FullPath("."), here);
    EXPECT_EQ(Teller::FullPath("/srv//docs/./rtf/../txt"), "/srv/docs/txt");
    // Empty input stays empty instead of becoming the current folder, unlike "." above.
    EXPECT_EQ(Teller::FullPath(""), "");
}

TEST(TellerFormat, ProgressLinesUseSixtyFourBitPercentagesAndNeverDivideByZero)
{
    EXPECT_EQ(Teller::ProgressLine(0, 0, 0), "Indexer is not connected\n");
    EXPECT_EQ(Teller::ProgressLine(100, 5, 9), "Indexer is on idle\n");
    EXPECT_EQ(Teller::ProgressLine(200, 17, 0), "Crawling: 17\n");
    // A total of 0 counts as 1 here: 3 * 100 / 1 gives 300 %.
    EXPECT_EQ(Teller::ProgressLine(201, 3, 0), "Indexing: 3 of 0 (300 %)\n");
    // The percentage is cut, not rounded up: 100 / 3 shows as 33.
    EXPECT_EQ(Teller::ProgressLine(202, 1, 3), "Updating: 1 of 3 (33 %)\n");
    // 30 million items overflow 32-bit products.
    EXPECT_EQ(Teller::ProgressLine(201, 30000000, 40000000), "Indexing: 30000000 of 40000000 (75 %)\n");
    EXPECT_EQ(Teller::ProgressLine(203, 0, 0), "Committing\n");
    EXPECT_EQ(Teller::ProgressLine(1, 0, 0),
              "Indexing stopped: the disk of the index is full; free space on it, then update the index\n");
    // A state without a text of its own yields an empty string, so nothing is printed for it.
    EXPECT_EQ(Teller::ProgressLine(204, 0, 0), "");
}

// ShownRows gives zero-based indices, with -1 standing for the gap. With 41 results the gap
// replaces index 20 alone, so the list still has 41 entries; up to 40 are shown whole.
TEST(TellerFormat, FortyOneResultsShowTheFirstAndLastTwentyAroundTheGap)
{
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back(i);
    expected.push_back(-1);
    for (int i = 21; i < 41; ++i)
        expected.push_back(i);
    EXPECT_EQ(Teller::ShownRows(41), expected);
    EXPECT_EQ(Teller::ShownRows(40).size(), 40u);
    EXPECT_EQ(Teller::ShownRows(40).back(), 39);
    EXPECT_TRUE(Teller::ShownRows(0).empty());
}

TEST(TellerFormat, RanksAndNames)
{
    // The full rank is 2^31 - 1, so 2^30 comes out at 50 percent.
    EXPECT_EQ(Teller::RankPercent(2147483647), 100);
    EXPECT_EQ(Teller::RankPercent(0), 0);
    EXPECT_EQ(Teller::RankPercent(1073741824), 50);
    EXPECT_EQ(Teller::ResultName("/home/u/docs/a.txt"), "a.txt");
    EXPECT_EQ(Teller::ResultName("a.txt"), "a.txt");
    EXPECT_EQ(Teller::ResultName("/home/u/docs/"), "");
    // Types in words; one the console does not know is another file.
    EXPECT_STREQ(Teller::TypeName(0), "PDF");
    EXPECT_STREQ(Teller::TypeName(5), "Plain Text");
    EXPECT_STREQ(Teller::TypeName(14), "Folder");
    // 16 is the last type with its own words; values on both sides of the range fall back to
    // "Other File".
    EXPECT_STREQ(Teller::TypeName(16), "Other Document");
    EXPECT_STREQ(Teller::TypeName(17), "Other File");
    EXPECT_STREQ(Teller::TypeName(-1), "Other File");
}

}  // namespace
