// Word documents indexed through the real culler and gleaner (wimbrelquery
// drives them): each is found by the words its reader shows, whole, and by
// no word the reader leaves out.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "indexer/tests/support/queryprogram.h"

namespace {

const std::string kWordFixtures = WIMBREL_SOURCE_DIR "/wordreader/tests/fixtures/docs/";

class CullerGleanerWordTest : public ::testing::Test {
protected:
    // Copies the fixtures into a folder of their own and indexes it.
    void Index(const std::vector<std::string>& fixtures)
    {
        mkdir(mDocs.c_str(), 0700);
        for (const std::string& name : fixtures)
            std::filesystem::copy_file(kWordFixtures + name, mDocs + "/" + name);
        const QueryOutcome run = RunQueryProgram({"index", mDocs, "--index", mIndex}, mHome.Root().Path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    // The documents a query finds, as the search output lists them.
    std::string Search(const std::string& query)
    {
        const QueryOutcome run = RunQueryProgram({"search", "--index", mIndex, query}, mHome.Root().Path());
        EXPECT_EQ(run.status, 0) << query << ": " << run.out << run.err;
        return run.out;
    }
    bool Finds(const std::string& query, const std::string& fixture)
    {
        return Search(query).find(mDocs + "/" + fixture) != std::string::npos;
    }

    CullerHome mHome;
    const std::string mDocs = mHome.Root() / "docs";
    const std::string mIndex = mHome.Root() / "index.wbindex";
};

// A normally saved Word 97 document of two pieces, table cells wider than
// their columns (found by the whole word and the whole address), and a memo
// whose text stream is under 4096 bytes (found by its text and author).
TEST_F(CullerGleanerWordTest, PiecesTableCellsAndShortMemosAreFoundWhole)
{
    Index({"word97-normal.doc", "table-long.doc", "word97-short.doc"});
    const struct {
        const char* query;
        const char* fixture;
    } cases[] = {
        {"Gr\xC3\xBC\xC3\x9F" "e", "word97-normal.doc"},
        {"Hello", "word97-normal.doc"},
        {"Supercalifragilisticexpialidocious", "table-long.doc"},
        {"https://example.org/wimbrel/zanzibar", "table-long.doc"},
        {"zanzibar", "table-long.doc"},
        {"crane", "word97-short.doc"},
        {"Quill", "word97-short.doc"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(Finds(c.query, c.fixture)) << c.query << ": " << Search(c.query);
    // Each piece once: the footnote follows the main text and nothing
    // follows the footnote; a piece read twice puts "Note" before "Grüße".
    const std::string across = "\"97 Gr\xC3\xBC\xC3\x9F" "e\"";
    EXPECT_TRUE(Finds(across, "word97-normal.doc")) << Search(across);
    const std::string doubled = "\"Note Gr\xC3\xBC\xC3\x9F" "e\"";
    EXPECT_FALSE(Finds(doubled, "word97-normal.doc")) << Search(doubled);
}

}  // namespace

namespace {

// Hidden and deleted runs of direct character formatting: their words are
// not found, the visible words are.
TEST_F(CullerGleanerWordTest, HiddenAndDeletedRunsAreNotFound)
{
    Index({"hidden-runs.doc"});
    for (const char* visible : {"alpha", "gamma", "Final"})
        EXPECT_TRUE(Finds(visible, "hidden-runs.doc")) << visible << ": " << Search(visible);
    for (const char* left : {"quasar", "nebula", "Pulsar"})
        EXPECT_FALSE(Finds(left, "hidden-runs.doc")) << left << ": " << Search(left);
}

}  // namespace
