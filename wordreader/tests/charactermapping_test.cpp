// The character mapping table of 8-bit outputs: reading a mapping file, the
// search for it with the options, and a document written in Latin-2 through
// a table authored here.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "foundation/tests/support/file_test_support.h"
#include "wordreader/charactermapping.h"
#include "wordreader/chartranslation.h"
#include "wordreader/plaintextwriter.h"
#include "wordreader/readeroptions.h"
#include "wordreader/tests/support/wordfixtures.h"

using namespace wordtest;

namespace {

// A few lines of a Latin-2 table: the letters of the Czech fixture.
constexpr const char kLatin2Table[] =
    "# ISO 8859-2, the letters in use\n"
    "0xA0\t0x00A0\n"
    "0xAE\t0x017D\t# Z caron\n"
    "0xBB\t0x0165\n"
    "0xE8\t0x010D\n"
    "0xFD\t0x00FD\n"
    "0xF9\t0x016F\n"
    "0xF2\t0x0148\n";

CharacterMapping ReadTable(const std::string& text, ReaderMessages& messages)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    std::fwrite(text.data(), 1, text.size(), file.get());
    std::rewind(file.get());
    CharacterMapping table;
    EXPECT_TRUE(table.Read(file.get(), messages));
    return table;
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The reader's options as the tool reads them, with HOME and THRESHERHOME
// in a scratch folder.
class MappingFileSearch : public ::testing::Test {
protected:
    OptionsResult Read(std::vector<std::string> args, ReaderMessages& messages)
    {
        args.insert(args.begin(), "wordtext");
        args.push_back("-");
        return ReadOptions(args, messages);
    }
    std::string Text(const std::string& fixture, const ReaderOptions& options)
    {
        std::string text;
        std::vector<std::string> messages;
        EXPECT_TRUE(DocumentText(Fixture(fixture), options, text, messages));
        return text;
    }

    ScratchFolder mFolder;
    ScopedEnv mHome{"HOME", mFolder.Path().c_str()};
    ScopedEnv mThresherHome{"THRESHERHOME", (mFolder / "tables").c_str()};
    ScopedEnv mColumns{"COLUMNS", nullptr};
};

}  // namespace

TEST(CharacterMapping, LinesAreReadSortedAndBadOnesReported)
{
    ReaderMessages messages;
    const CharacterMapping table = ReadTable(
        "# comment\n"
        "\n"
        "\r\n"
        "0xB9 0x0161 s caron\n"
        "0xA9 0x0160\n"
        "0x41 0x0041\n"     // a byte that is its own code point below 128: not stored
        "0xE9 0x00E9\n"     // above 127: stored
        "0x100 0x0041\n"    // byte too large
        "0x42 0x10000\n"    // code point too large
        "nonsense here\r\n"
        "0x2A\n"            // one number
        "0x24 0x20AC\n",
        messages);
    EXPECT_EQ(messages.All(), (std::vector<std::string>{"Syntax error in: '100 0041'", "Syntax error in: '42 10000'",
                                                        "Syntax error in: 'nonsense here'", "Syntax error in: '0x2A'"}));
    ASSERT_EQ(table.Entries().size(), 4u);
    for (size_t i = 1; i < table.Entries().size(); i++)
        EXPECT_LT(table.Entries()[i - 1].code, table.Entries()[i].code);
    EXPECT_EQ(table.ByteFor(0x0161), 0xB9);
    EXPECT_EQ(table.ByteFor(0x0160), 0xA9);
    EXPECT_EQ(table.ByteFor(0x00E9), 0xE9);
    EXPECT_EQ(table.ByteFor(0x20AC), 0x24);
    EXPECT_EQ(table.ByteFor(0x0041), std::nullopt);
    EXPECT_EQ(table.ByteFor(0x0162), std::nullopt);
    EXPECT_EQ(table.ByteFor(0x10161), std::nullopt);

    CharacterMapping none;
    EXPECT_FALSE(none.Read(nullptr, messages));
}

TEST(CharacterMapping, MoreThan256EntriesAreCutWithAMessage)
{
    const auto lines = [](unsigned count) {
        std::string text;
        for (unsigned i = 0; i < count; i++)
            text += FormatMessage("0x%02X 0x%04X\n", i % 256, 0x100 + i);
        return text;
    };
    ReaderMessages full;
    EXPECT_EQ(ReadTable(lines(256), full).Entries().size(), 256u);
    EXPECT_TRUE(full.All().empty());

    ReaderMessages over;
    const CharacterMapping table = ReadTable(lines(300), over);
    EXPECT_EQ(table.Entries().size(), 256u);
    EXPECT_EQ(over.All(), std::vector<std::string>{"Too many entries in the character mapping file. Ignoring the rest."});
    EXPECT_EQ(table.ByteFor(0x100 + 255), 255);
    EXPECT_EQ(table.ByteFor(0x100 + 256), std::nullopt);
}

TEST(CharacterMapping, BulletAndNonBreakingSpace)
{
    ReaderMessages messages;
    const CharacterMapping bullets = ReadTable("0x95 0x2219\n0xB7 0x00B7\n0xFF 0x00A0\n", messages);
    EXPECT_EQ(BulletCharacter(kOutputPostScript, kEncodingLatin1, &bullets), 143);
    EXPECT_EQ(BulletCharacter(kOutputPDF, kEncodingLatin1, nullptr), 143);
    EXPECT_EQ(BulletCharacter(kOutputText, kEncodingLatin2, &bullets), '.');
    EXPECT_EQ(BulletCharacter(kOutputFormatted, kEncodingLatin2, &bullets), '.');
    EXPECT_EQ(BulletCharacter(kOutputPostScript, kEncodingLatin2, &bullets), 0x95);  // U+2219 before U+00B7
    EXPECT_EQ(BulletCharacter(kOutputPostScript, kEncodingLatin2, nullptr), '.');
    EXPECT_EQ(NbspCharacter(&bullets), 0xFF);
    EXPECT_EQ(NbspCharacter(nullptr), 160);
}

// 8-bit translation: the table's byte first, then the stand-ins; a table
// byte that is a control code is not taken (it would act as one).
TEST(CharacterMapping, TranslationTakesTheTablesByteFirst)
{
    ReaderMessages messages;
    const CharacterMapping table = ReadTable("0x80 0x20AC\n0xB9 0x0161\n0x01 0x263A\n0x0D 0x2640\n", messages);
    TranslationContext context;
    context.utf8Output = false;
    context.mapping = &table;
    context.bullet = '*';
    const struct {
        uint32_t code;
        uint32_t expected;
    } cases[] = {
        {0x20AC, 0x80},  // the table before the stand-in "E"
        {0x0161, 0xB9},
        {0x263A, '?'},   // table byte 1: not taken
        {0x2640, '?'},
        {0x2014, '-'},   // not in the table: the stand-in
        {0x2022, '*'},   // the output's bullet
        {0x00E9, 0xE9},  // Latin-1 stays
        {0x0041, 'A'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranslateCharacter(c.code, 1, true, context), c.expected) << std::hex << c.code;
    context.utf8Output = true;  // UTF-8 output does not look at the table
    EXPECT_EQ(TranslateCharacter(0x0161, 1, true, context), 0x0161u);
}

TEST_F(MappingFileSearch, TheOptionsLoadTheTableOnceFound)
{
    std::filesystem::create_directories(mFolder / "tables");
    WriteText(mFolder / "tables/8859-2.txt", kLatin2Table);
    ReaderMessages messages;
    const OptionsResult found = Read({"-m", "8859-2"}, messages);
    EXPECT_TRUE(messages.All().empty());
    EXPECT_EQ(found.options.eCharEncoding, kEncodingLatin2);
    EXPECT_EQ(found.mappingFilePath, mFolder / "tables/8859-2.txt");
    ASSERT_TRUE(found.options.mapping);
    EXPECT_EQ(found.options.mapping->ByteFor(0x017D), 0xAE);

    // Under ~/.thresher when THRESHERHOME has none.
    std::filesystem::create_directories(mFolder / ".thresher");
    WriteText(mFolder / ".thresher/koi8-r.txt", "0xF0 0x041F\n");
    const OptionsResult local = Read({"-m", "koi8-r.txt"}, messages);
    ASSERT_TRUE(local.options.mapping);
    EXPECT_EQ(local.options.mapping->ByteFor(0x041F), 0xF0);
}

TEST_F(MappingFileSearch, AMissingMappingFileIsNoError)
{
    ReaderMessages messages;
    const OptionsResult r = Read({"-m", "cp1250", "-w", "76"}, messages);
    EXPECT_EQ(r.firstArgument, 5);
    EXPECT_TRUE(messages.All().empty());
    EXPECT_EQ(r.mappingFilePath, "");
    EXPECT_FALSE(r.options.mapping);
    EXPECT_EQ(r.options.eCharEncoding, kEncodingLatin2);
    // Without a table: letters outside Latin-1 become "?", the stand-ins stay.
    EXPECT_EQ(Text("word6-czech.doc", r.options), "\n?lu?ou?k\xFD k?? - 5 E ok .\n");
}

// Czech Word 6 text written in Latin-2 through the table: the table's bytes
// for its letters, the non-breaking space written as a space, ASCII stand-ins
// for the dash and the euro sign, "." for the bullet of plain text.
TEST_F(MappingFileSearch, EightBitTextTakesTheTablesBytes)
{
    std::filesystem::create_directories(mFolder / "tables");
    WriteText(mFolder / "tables/8859-2.txt", kLatin2Table);
    ReaderMessages messages;
    const OptionsResult r = Read({"-m", "8859-2", "-w", "76"}, messages);
    ASSERT_TRUE(r.options.mapping);
    EXPECT_EQ(Text("word6-czech.doc", r.options), "\n\xAElu\xBBou\xE8k\xFD k\xF9\xF2 - 5 E ok .\n");
    // UTF-8 output does not depend on the table.
    const OptionsResult utf8 = Read({"-m", "UTF-8", "-w", "76"}, messages);
    EXPECT_EQ(Text("word6-czech.doc", utf8.options), ReadFile(ExpectedFolder() + "/word6-czech.text.txt"));
}
