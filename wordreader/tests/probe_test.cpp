// The probe over every fixture document, compared with the expected output
// written for it; and the fixtures compared with what the generator makes.

#include <gtest/gtest.h>

#include <filesystem>

#include "wordreader/probereport.h"
#include "wordreader/tests/support/wordfixtures.h"

using namespace wordtest;

namespace {

// Directory order is unspecified, so the names are sorted to keep runs and failure output
// repeatable. An entry is cut to its stem ("row40.doc" gives "row40") and the tests put ".doc"
// back on, so the folder has to hold .doc files and nothing else.
std::vector<std::string> FixtureNames()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FixtureDocs()))
        names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

constexpr const char kPropertiesSuffix[] = ".properties.txt";

// Fixtures with an expected property dump.
std::vector<std::string> PropertyFixtureNames()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ExpectedFolder())) {
        const std::string file = entry.path().filename().string();
        const size_t at = file.find(kPropertiesSuffix);
        // The suffix must end the name, not just occur in it. sizeof counts the closing zero,
        // hence the - 1: in a name such as "layout.properties.txt" the suffix is found at 6, and 6
        // + 15 equals the name's length of 21.
        if (at != std::string::npos && at + sizeof kPropertiesSuffix - 1 == file.size())
            names.push_back(file.substr(0, at));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(WordProbe, EveryFixtureGivesItsExpectedOutput)
{
    const std::vector<std::string> names = FixtureNames();
    // Without a lower bound, a wrong or empty folder would let the loop pass with no document
    // checked.
    ASSERT_GE(names.size(), 30u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string expected = ReadFile(ExpectedFolder() + "/" + name + ".txt");
        // The ASSERT ends the test at the first fixture without expected output, while a mismatch
        // in the EXPECT below lets the remaining fixtures run.
        ASSERT_FALSE(expected.empty()) << "no expected output for " << name;
        EXPECT_EQ(ProbeTranscript(Fixture(name + ".doc")), expected);
    }
}

// Style sheets, paragraph runs, rows, sections and list definitions, printed
// with UTF-8 list characters.
TEST(WordProbe, PropertyDumpsGiveTheirExpectedOutput)
{
    // A document joins this test when its dump is put in the expected folder; the fixture of the
    // same name must exist.
    const std::vector<std::string> names = PropertyFixtureNames();
    ASSERT_GE(names.size(), 8u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string expected = ReadFile(ExpectedFolder() + "/" + name + kPropertiesSuffix);
        EXPECT_EQ(ProbeTranscript(Fixture(name + ".doc"), {"--properties", "-m", "UTF-8"}), expected);
    }
}

// The statuses and messages the probe keeps, case by case.
TEST(WordProbe, RefusalsAndDamageKeepTheirStatusAndMessage)
{
    struct Case {
        const char* file;
        int status;
        const char* message;
    };
    // Messages are compared whole, newline included, so one extra warning on the error stream
    // fails a case. word97-4095 and word97-4096 stand on the two sides of the size limit: the
    // first is refused, the second must give status 0 and stay silent.
    const Case cases[] = {
        {"workbook.doc", 2, "Sorry, but this is an Excel spreadsheet\n"},
        {"word97-encrypted.doc", 2, "Encrypted documents are not supported\n"},
        {"word2-encrypted.doc", 2, "Encrypted documents are not supported\n"},
        {"word97-4095.doc", 2, "I'm afraid the text stream of this file is too small to handle.\n"},
        {"word97-short.doc", 2, "I'm afraid the text stream of this file is too small to handle.\n"},
        {"nfib100.doc", 2, "This file is from a version of Word before Word 6.\n"},
        {"damaged-fat.doc", 1, "The Big Block Depot is damaged\n"},
        {"cyclic-directory.doc", 1, "The Big Block Depot is damaged\n"},
        {"damaged-directory.doc", 2, "The Property Set Storage is damaged\n"},
        {"deep-directory.doc", 2, "This OLE file does not contain a Word document\n"},
        {"oversized-piece-table.doc", 2, "I can't find the text of this document\n"},
        {"dos-autosave.doc", 2, "Word for DOS: autosave documents are not supported\n"},
        {"mac5-fastsaved.doc", 2, "MacWord: fast saved documents are not supported yet\n"},
        {"word2-fastsaved.doc", 2, "Word2: fast saved documents are not supported yet\n"},
        {"row40.doc", 1, "The number of columns is corrupt\n"},
        {"word97-4096.doc", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const RunResult r = RunProgram({ProbeProgram(), Fixture(c.file)});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.message);
    }
}

// Picture data is placed only for the printer outputs: the whole Data stream
// (Word 97), the WordDocument stream from the text on (Word 6), the bytes
// from the end of the text to the end of the picture data (Word 2).
TEST(WordProbe, PictureDataForPrinterOutputsOnly)
{
    const struct {
        const char* file;
        const char* data;
    } cases[] = {
        {"word97-pictures.doc", "data blocks: 1, bytes 5120\n"},
        {"word6-pictures.doc", "data blocks: 1, bytes 2048\n"},
        {"word2-pictures.doc", "data blocks: 1, bytes 300\n"},
    };
    // Each document is run three times. The printer run must report its data block; the run
    // without -p must not, whatever -i says; the last run repeats the printer options with -i 1
    // added, so the image level alone accounts for the missing block.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const RunResult printer = RunProgram({ProbeProgram(), "-m", "cp1252", "-p", "a4", Fixture(c.file)});
        EXPECT_EQ(printer.status, 0) << printer.err;
        EXPECT_NE(printer.out.find(c.data), std::string::npos) << printer.out;
        const RunResult text = RunProgram({ProbeProgram(), "-i", "3", Fixture(c.file)});
        EXPECT_EQ(text.out.find("data blocks"), std::string::npos) << text.out;
        const RunResult noPictures = RunProgram({ProbeProgram(), "-m", "cp1252", "-i", "1", "-p", "a4", Fixture(c.file)});
        EXPECT_EQ(noPictures.out.find("data blocks"), std::string::npos) << noPictures.out;
    }
}

// The laid-out text in 76 columns: the 100-character word as 76 + 24.
TEST(WordProbe, TextOptionPrintsTheLaidOutText)
{
    RunResult r = RunProgram({ProbeProgram(), kTextOption, "-m", "UTF-8", "-w", "76", Fixture("layout.doc")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadFile(ExpectedFolder() + "/layout.text.txt"));
    // A refused document keeps its status 2 when the text option is given, as in the plain run
    // above.
    r = RunProgram({ProbeProgram(), kTextOption, Fixture("workbook.doc")});
    EXPECT_EQ(r.status, 2);
}

TEST(WordProbe, WithoutDocumentPrintsUsage)
{
    // The usage text belongs on the error stream, so standard output is not searched for it.
    const RunResult r = RunProgram({ProbeProgram()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage"), std::string::npos);
}

TEST(WordProbe, CommittedFixturesAreWhatTheGeneratorWrites)
{
    if (!HavePython())
        GTEST_SKIP() << "python3 not found";
    // The process id keeps test processes that run at the same time from writing into one
    // another's folder.
    const std::string folder = std::filesystem::temp_directory_path().string() + "/wordreader-gen-" +
                               std::to_string(getpid());
    ASSERT_EQ(RunProgram({"python3", GeneratorScript(), folder}).status, 0);
    // The loop goes over the committed names, so each committed fixture needs a byte-identical
    // twin from the generator; a fixture edited by hand fails here.
    for (const std::string& name : FixtureNames()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadFile(folder + "/" + name + ".doc"), ReadFile(Fixture(name + ".doc")));
    }
    std::filesystem::remove_all(folder);
}

// A file whose FAT needs more than 109 blocks: the depot list continues in an
// extra depot block. Made at test time (about 7 MB).
TEST(WordProbe, DepotListContinuesInExtraDepotBlocks)
{
    if (!HavePython())
        GTEST_SKIP() << "python3 not found";
    // With 512-byte blocks a FAT block holds 128 entries, so 109 of them cover 109 * 128 * 512 =
    // 7143424 bytes. The file has to be larger than that, which is why it is generated behind its
    // own switch instead of being committed.
    const std::string folder = std::filesystem::temp_directory_path().string() + "/wordreader-large-" +
                               std::to_string(getpid());
    ASSERT_EQ(RunProgram({"python3", GeneratorScript(), folder, "--large"}).status, 0);
    const RunResult r = RunProgram({ProbeProgram(), folder + "/extra-depot.doc"});
    // The output is already held in r, so the large folder can go before the checks, whatever they
    // find.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("extra depot blocks 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("text 1: Far away.\\r\n"), std::string::npos) << r.out;
}
