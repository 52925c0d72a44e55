// The extractor's reading side: which files it takes, the text and fields of
// a document, the private temporary file, refusals and damage.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/tests/support/file_test_support.h"
#include "foundation/text/utfconverter.h"
#include "wordreader/documentfile.h"
#include "wordreader/tests/support/wordfixtures.h"
#include "wordreader/wordextractor.h"

using namespace wordtest;

namespace {

// Lets the tests compare extracted UTF-16 text with plain UTF-8 literals.
std::string Utf8(const ustring& text)
{
    std::string out;
    CUTFConverter::ConvertUTF16toUTF8(text, out);
    return out;
}

// Points XDG_RUNTIME_DIR at a scratch folder of the test's own, so the temporary file can be
// looked for there without meeting files of other programs.
class WordExtractorTest : public testing::Test {
protected:
    // Must stay declared before mRuntime, whose initializer reads its path. Members are built in
    // this order and destroyed in reverse.
    ScratchFolder mScratch;
    ScopedEnv mRuntime{"XDG_RUNTIME_DIR", mScratch.Path().c_str()};
};

}  // namespace

// Each file holds the single byte "x", so the answer cannot come from valid Word contents. Letter
// case is ignored, a bare ".doc" has no name before its extension and is refused, and so is a
// folder with a fitting name.
TEST_F(WordExtractorTest, TakesWordFilesByName)
{
    const struct {
        const char* name;
        bool folder;
        bool taken;
    } cases[] = {
        {"REPORT.DOC", false, true}, {"report.doc", false, true}, {"a.Doc", false, true},
        {".doc", false, false},      {"report.docx", false, false}, {"report", false, false},
        {"folder.doc", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mScratch / c.name;
        if (c.folder)
            std::filesystem::create_directory(path);
        else
            WriteBytes(path, "x");
        // The type is compared only for files that are taken; what a refusal leaves in it is not
        // part of this test.
        int type = -1;
        EXPECT_EQ(WordExtractor::CanExtractContent(CFileSpec(path, false), &type), c.taken);
        if (c.taken) {
            EXPECT_EQ(type, kItemTypeWordDocument);
        }
    }
}

TEST_F(WordExtractorTest, ReadsTextAndSummaryFields)
{
    // One extractor and one result serve all three documents, so values of an earlier file that
    // were not replaced would show up in the later checks.
    WordExtractor extractor;
    WordExtraction out;
    ASSERT_TRUE(extractor.ExtractContent(CFileSpec(Fixture("word97.doc"), false), out));
    // Expected text begins with a newline ahead of the first paragraph, here and in the other
    // documents.
    EXPECT_EQ(Utf8(out.content), "\nHello Word 97. Grüße €uro.\nNote.\n");
    EXPECT_EQ(out.summary.title, std::optional<std::string>("Word"));
    EXPECT_EQ(out.summary.subject, std::optional<std::string>("Reader fixtures"));
    EXPECT_EQ(out.summary.author, std::optional<std::string>("Zoë Ångström"));
    EXPECT_EQ(out.summary.company, std::optional<std::string>("Velmor Works"));
    // The last save date is a plain day, while the modified and creation dates below use the "D:"
    // form with hours and minutes.
    EXPECT_EQ(out.summary.lastSaveDate, std::optional<std::string>("2026-03-06"));
    EXPECT_EQ(out.summary.modifiedDate, std::optional<std::string>("D:202603060930"));
    EXPECT_EQ(out.summary.creationDate, std::optional<std::string>("D:202603051407"));
    EXPECT_EQ(out.summary.language, std::optional<std::string>("de_CH"));
    EXPECT_EQ(extractor.Options().eCharEncoding, kEncodingUTF8);

    ASSERT_TRUE(extractor.ExtractContent(CFileSpec(Fixture("dos.doc"), false), out));
    EXPECT_EQ(Utf8(out.content), "\nHello from Word for DOS.\n");
    EXPECT_EQ(out.summary.title, std::optional<std::string>("Отчёт"));
    EXPECT_EQ(out.summary.language, std::optional<std::string>("ru"));

    ASSERT_TRUE(extractor.ExtractContent(CFileSpec(Fixture("mac5.doc"), false), out));
    EXPECT_EQ(Utf8(out.content), "\nCafé ¤\n");
}

// The extractor reuses its temporary file, so the longer text has to be cut off before the shorter
// one is read back.
TEST_F(WordExtractorTest, ShorterDocumentGetsNothingOfTheLongerOne)
{
    WordExtractor extractor;
    WordExtraction out;
    ASSERT_TRUE(extractor.ExtractContent(CFileSpec(Fixture("word6-fastsaved.doc"), false), out));
    EXPECT_EQ(Utf8(out.content), "\nFast saved pieces.\n");
    ASSERT_TRUE(extractor.ExtractContent(CFileSpec(Fixture("mac4.doc"), false), out));
    EXPECT_EQ(Utf8(out.content), "\nMac Word 4.\n");
    struct stat status;
    ASSERT_EQ(fstat(extractor.TemporaryDescriptor(), &status), 0);
    // "Mac Word 4." has 11 bytes and a newline on either side makes 13. The text before it took 20
    // bytes, so a file that was only overwritten would still be 20 long.
    EXPECT_EQ(status.st_size, 13);
}

TEST_F(WordExtractorTest, TemporaryFileIsPrivateAndLeavesNoName)
{
    const std::string folder = mScratch.Path() + "/wimbrel";
    // Counts directory entries whose name begins with "Thresher."; rfind from position 0 is a
    // prefix test. With the error_code form a folder that cannot be opened counts as zero instead
    // of throwing.
    auto thresherFiles = [&] {
        int count = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            count += entry.path().filename().string().rfind("Thresher.", 0) == 0;
        return count;
    };
    WordExtractor extractor;
    // There is no descriptor until the first extraction, so an extractor that is never used opens
    // no temporary file.
    EXPECT_EQ(extractor.TemporaryDescriptor(), -1);
    WordExtraction out;
    ASSERT_TRUE(extractor.ExtractContent(CFileSpec(Fixture("word1.doc"), false), out));
    struct stat status;
    ASSERT_EQ(fstat(extractor.TemporaryDescriptor(), &status), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Zero links mean the name is already gone while the descriptor is open; the system frees the
    // data when the last descriptor closes.
    EXPECT_EQ(status.st_nlink, 0u);
    EXPECT_EQ(thresherFiles(), 0);
    // A second extractor has a file of its own.
    WordExtractor other;
    ASSERT_TRUE(other.ExtractContent(CFileSpec(Fixture("word2.doc"), false), out));
    // Both extractors are alive here, so equal descriptors would mean one shared file.
    EXPECT_NE(other.TemporaryDescriptor(), extractor.TemporaryDescriptor());
    EXPECT_EQ(thresherFiles(), 0);
}

// A short memo whose WordDocument stream lies in small blocks: the probe
// refuses it, the extractor reads its text and summary.
TEST_F(WordExtractorTest, ShortTextStreamIsRead)
{
    WordExtractor extractor;
    WordExtraction out;
    ASSERT_TRUE(extractor.ExtractContent(CFileSpec(Fixture("word97-short.doc"), false), out));
    EXPECT_EQ(Utf8(out.content), "\nShort memo about the harbour crane.\n");
    EXPECT_EQ(out.summary.title, std::optional<std::string>("Crane memo"));
    EXPECT_EQ(out.summary.author, std::optional<std::string>("Ida Quill"));
}

// Refusals are ordinary results, not exceptions: the call returns false, empties the content and
// gives at most one message.
TEST_F(WordExtractorTest, RefusedDocumentsGiveFalseWithTheirMessage)
{
    const struct {
        const char* file;
        const char* message;  // null: none
    } cases[] = {
        {"workbook.doc", "Sorry, but this is an Excel spreadsheet"},
        {"word97-encrypted.doc", "Encrypted documents are not supported"},
        {"size-1537.doc", nullptr},
    };
    WordExtractor extractor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A fresh result for each case keeps one file's messages out of the next comparison.
        WordExtraction out;
        // Filled beforehand so that the check for empty content proves the refusal cleared it.
        out.content = ustring(3, 'x');
        EXPECT_FALSE(extractor.ExtractContent(CFileSpec(Fixture(c.file), false), out));
        EXPECT_TRUE(out.content.empty());
        if (c.message)
            EXPECT_EQ(out.messages, std::vector<std::string>{c.message});
        else
            EXPECT_TRUE(out.messages.empty());
    }
    WordExtraction out;
    // A missing file and a folder also return false without throwing.
    EXPECT_FALSE(extractor.ExtractContent(CFileSpec(mScratch / "missing.doc", false), out));
    EXPECT_FALSE(extractor.ExtractContent(CFileSpec(mScratch.Path(), false), out));
}

// Damage is reported by exception, unlike a refusal. The same extractor is used throughout, to
// show that a throw halfway leaves it fit for further files.
TEST_F(WordExtractorTest, DamagedDocumentThrowsForThatFileOnly)
{
    WordExtractor extractor;
    WordExtraction out;
    try {
        extractor.ExtractContent(CFileSpec(Fixture("damaged-fat.doc"), false), out);
        // Reached only if nothing was thrown; an exception of another type is not caught below and
        // fails the test as well.
        FAIL() << "no exception";
    } catch (const WordReaderError& e) {
        EXPECT_EQ(e.Message(), "The Big Block Depot is damaged");
        EXPECT_EQ(e.Status(), 1);
        EXPECT_EQ(e.mClassCode, kClassWordReader);
    }
    EXPECT_THROW(extractor.ExtractContent(CFileSpec(Fixture("cyclic-directory.doc"), false), out), WordReaderError);
    // The extractor goes on with the next file.
    ASSERT_TRUE(extractor.ExtractContent(CFileSpec(Fixture("word97-4096.doc"), false), out));
    EXPECT_EQ(Utf8(out.content), "\nExactly 4096.\n");
}

// A document whose text lies in 40,000 pieces and whose paragraph bin table
// names one page 200,000 times (made by the generator at test time): it is
// read whole, and a reading given a deadline that has passed stops at once.
TEST_F(WordExtractorTest, ManyPiecesAndRepeatedBinTableEntries)
{
    // The large document is generated rather than stored, so without an interpreter the test is
    // skipped, not failed.
    if (!HavePython())
        GTEST_SKIP() << "python3 not found";
    const std::string folder = mScratch / "hostile";
    ASSERT_EQ(RunProgram({"python3", GeneratorScript(), folder, "--hostile", "4"}).status, 0);
    const CFileSpec document(folder + "/hostile-large.doc", false);
    WordExtractor extractor;
    WordExtraction out;
    ASSERT_TRUE(extractor.ExtractContent(document, out));
    const std::string text = Utf8(out.content);
    const std::string paragraph = "Many small pieces of ordinary words, placed by a long piece table.\n";
    // The lower bound shows that the text was not cut short; the two comparisons below then check
    // its beginning and its middle.
    EXPECT_GT(text.size(), 3900000u);
    // Position 1 steps over the newline that opens the text.
    EXPECT_EQ(text.substr(1, paragraph.size()), paragraph);
    // Rounds the middle down to a whole paragraph of 67 bytes, then steps over the opening
    // newline. For a text of 3,900,002 bytes, 1,950,001 / 67 gives 29,104 paragraphs, so the
    // comparison starts at 1,949,969.
    EXPECT_EQ(text.substr(text.size() / 2 / paragraph.size() * paragraph.size() + 1, paragraph.size()), paragraph);

    try {
        // The deadline is the time just before the call, so it has been reached by the time the
        // reading can check it.
        extractor.ExtractContent(document, out, std::chrono::steady_clock::now());
        FAIL() << "no exception";
    } catch (const WordReaderError& e) {
        EXPECT_EQ(e.Message(), kDeadlinePassed);
    }
    // The extractor goes on with the next file.
    ASSERT_TRUE(extractor.ExtractContent(CFileSpec(Fixture("word97-4096.doc"), false), out));
    EXPECT_EQ(Utf8(out.content), "\nExactly 4096.\n");
}
