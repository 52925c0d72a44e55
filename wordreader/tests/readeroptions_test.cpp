// The reader's options: the argument list, COLUMNS, the locale and the
// mapping file search.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/tests/support/file_test_support.h"
#include "wordreader/readeroptions.h"

namespace {

// Puts a program name at index 0, as in a real argument vector, so the firstArgument values
// checked through this helper count it: {"-w", "0", "a"} gives 3, the index of "a". Messages go to
// a throwaway object unless the caller passes one to inspect.
OptionsResult Read(std::vector<std::string> args, ReaderMessages* messages = nullptr)
{
    ReaderMessages local;
    args.insert(args.begin(), "thresher");
    return ReadOptions(args, messages ? *messages : local);
}

}  // namespace

TEST(ReaderOptions, ExtractorArgumentsGiveUTF8PlainText)
{
    // The expected width of 76 is the default, so a COLUMNS value from the terminal that runs the
    // tests must not reach ReadOptions.
    ScopedEnv columns("COLUMNS", nullptr);
    ReaderMessages messages;
    // Called directly, not through Read(): nothing is prepended, and the 3 below counts the list's
    // own entries.
    const OptionsResult r = ReadOptions(ExtractorArguments(), messages);
    EXPECT_EQ(r.firstArgument, 3);
    EXPECT_EQ(r.options.iLineWidth, 76);
    EXPECT_EQ(r.options.eOutputKind, kOutputText);
    EXPECT_EQ(r.options.eCharEncoding, kEncodingUTF8);
    EXPECT_EQ(r.options.bSkipHiddenText, 1);
    EXPECT_EQ(r.options.bSkipDeletedText, 1);
    // The largest 32-bit signed integer, where a real paper size gives points (792 by 612 in
    // OptionsTable). Adding to it in an int would overflow.
    EXPECT_EQ(r.options.iPaperWidth, 2147483647);
    EXPECT_EQ(r.options.eImageMode, 2);
    EXPECT_EQ(r.mappingFileName, "UTF-8.txt");
}

TEST(ReaderOptions, ColumnsSetTheLineWidth)
{
    // The width is COLUMNS less 4, held between 45 and 145: 100 gives 96, 60 gives 56, 20 is
    // raised to 45 and 500 lowered to 145. 49 is the value that lands on the lower bound by
    // itself. Text that is empty or not wholly a number gives the default 76.
    const struct {
        const char* columns;
        int width;
    } cases[] = {{"100", 96}, {"20", 45}, {"80x", 76}, {"500", 145}, {"", 76}, {"49", 45}, {"60", 56}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        ScopedEnv columns("COLUMNS", c.columns);
        EXPECT_EQ(Read({"x.doc"}).options.iLineWidth, c.width);
    }
}

TEST(ReaderOptions, OptionsTable)
{
    ScopedEnv columns("COLUMNS", nullptr);
    ScopedEnv locale("LC_ALL", "C");  // Latin-1: PostScript and PDF allowed
    // A width of 0 is kept as 0, while 30 is raised to 45 and 200 lowered to 145. A malformed
    // width or an image mode of 7 falls back to the default without refusing the arguments. Values
    // may be attached ("-w30") or separate, and "--" ends the options, so "-a" after it is an
    // ordinary argument at index 3. Help gives 0; an unknown option or a missing value gives -1.
    const struct {
        std::vector<std::string> args;
        int first;  // counted with the program name
        int width;
        int kind;
        int image;
    } cases[] = {
        {{"-w", "0", "a"}, 3, 0, kOutputText, 2},
        {{"-w30", "a"}, 2, 45, kOutputText, 2},
        {{"-w", "200", "a"}, 3, 145, kOutputText, 2},
        {{"-w", "80x", "a"}, 3, 76, kOutputText, 2},
        {{"-f", "a"}, 2, 76, kOutputFormatted, 2},
        {{"-x", "db", "a"}, 3, 0, kOutputXML, 2},
        {{"-i", "3", "a"}, 3, 76, kOutputText, 3},
        {{"-i", "7", "a"}, 3, 76, kOutputText, 2},
        {{"-i1", "a"}, 2, 76, kOutputText, 1},
        {{"-a", "A4", "a"}, 3, 74, kOutputPDF, 2},
        {{"-L", "-p", "a4", "a"}, 4, 113, kOutputPostScript, 2},
        {{"-rs", "--", "-a"}, 3, 76, kOutputText, 2},
        {{"-h"}, 0, 76, kOutputText, 2},
        {{"-q", "a"}, -1, 76, kOutputText, 2},
        {{"-w"}, -1, 76, kOutputText, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const OptionsResult r = Read(c.args);
        EXPECT_EQ(r.firstArgument, c.first);
        // With 0 or -1 there is no document argument to go on with, so the other columns of those
        // rows are fillers and are not compared.
        if (c.first <= 0)
            continue;
        EXPECT_EQ(r.options.iLineWidth, c.width);
        EXPECT_EQ(r.options.eOutputKind, c.kind);
        EXPECT_EQ(r.options.eImageMode, c.image);
    }
    // -r and -s take no value and can share one dash; each turns its own skip flag off.
    EXPECT_EQ(Read({"-rs", "a"}).options.bSkipDeletedText, 0);
    EXPECT_EQ(Read({"-rs", "a"}).options.bSkipHiddenText, 0);
    // XML output brings its own mapping file: the C locale set above would otherwise lead to
    // 8859-1.txt.
    EXPECT_EQ(Read({"-x", "db", "a"}).mappingFileName, "UTF-8.txt");
    // Letter paper is 612 by 792 points upright; -L swaps the two sides.
    const OptionsResult landscape = Read({"-L", "-p", "letter", "a"});
    EXPECT_EQ(landscape.options.iPaperWidth, 792);
    EXPECT_EQ(landscape.options.iPaperHeight, 612);
}

TEST(ReaderOptions, RefusedCombinationsSayWhy)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-a", "a9", "a"}, "-a without a valid papersize"},
        {{"-p", "huge", "a"}, "-p without a valid papersize"},
        {{"-x", "html", "a"}, "-x html is not supported"},
        {{"-m", "UTF-8", "-p", "a4", "a"}, "The combination PostScript and UTF-8 is not supported"},
        {{"-m", "UTF-8", "-a", "a4", "a"}, "The combination PDF and UTF-8 is not supported"},
        {{"-m", "cp1251", "-a", "a4", "a"}, "The combination PDF and Cyrillic is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh object for each case, so that front() is this case's message and not one left by
        // the case before.
        ReaderMessages messages;
        EXPECT_EQ(Read(c.args, &messages).firstArgument, -1);
        // Must be an ASSERT: front() below needs at least one entry.
        ASSERT_FALSE(messages.All().empty());
        EXPECT_EQ(messages.All().front(), c.message);
    }
    ReaderMessages messages;
    // Unlike the cases above, this one is not a refusal: the cp1252 request is overridden by
    // UTF-8.txt and a message tells the user.
    EXPECT_EQ(Read({"-x", "db", "-m", "cp1252", "a"}, &messages).mappingFileName, "UTF-8.txt");
    EXPECT_EQ(messages.All().front(), "XML doesn't need a mapping file");
}

TEST(ReaderOptions, MappingFileSetsTheEncoding)
{
    // ".txt" is added unless the name already ends in it in either letter case, and the typed
    // spelling is kept: "utf-8.TXT" stays as it is yet still means UTF-8. The test creates no
    // mapping files, so file name and encoding are expected from the name alone.
    const struct {
        const char* name;
        const char* file;
        int encoding;
    } cases[] = {
        {"UTF-8", "UTF-8.txt", kEncodingUTF8},   {"utf-8.TXT", "utf-8.TXT", kEncodingUTF8},
        {"cp1250", "cp1250.txt", kEncodingLatin2}, {"8859-2", "8859-2.txt", kEncodingLatin2},
        {"koi8-r", "koi8-r.txt", kEncodingCyrillic}, {"cp866.txt", "cp866.txt", kEncodingCyrillic},
        {"cp1252", "cp1252.txt", kEncodingLatin1}, {"MacRoman", "MacRoman.txt", kEncodingLatin1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OptionsResult r = Read({"-m", c.name, "a"});
        EXPECT_EQ(r.mappingFileName, c.file);
        EXPECT_EQ(r.options.eCharEncoding, c.encoding);
    }
}

TEST(ReaderOptions, DefaultMappingFileFollowsTheLocale)
{
    // The character set after the dot picks the file, whatever its case or punctuation: "iso88592"
    // gives 8859-2.txt. Without one, an "@euro" modifier gives 8859-15.txt, but
    // "en_US.8859-1@euro" stays with 8859-1.txt. Sets that are not recognised, such as cp1253
    // here, end at 8859-1.txt.
    const struct {
        const char* locale;
        const char* file;
    } cases[] = {
        {"de_DE.UTF-8", "UTF-8.txt"},        {"ru_RU.KOI8-R", "koi8-r.txt"}, {"en_US.ISO-8859-15", "8859-15.txt"},
        {"pl_PL.iso88592", "8859-2.txt"},    {"fr_FR@euro", "8859-15.txt"},  {"fr_FR@Euro+x", "8859-15.txt"},
        {"C", "8859-1.txt"},                 {"xx_XX.FOO", "8859-1.txt"},    {"en_US.8859-1@euro", "8859-1.txt"},
        {"el_GR.cp1253", "8859-1.txt"},      {"be_BY.CP1251", "cp1251.txt"},
    };
    // LC_ALL and LC_CTYPE take precedence over LANG, so both must be out of the way for the
    // table's locales to count.
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv ctype("LC_CTYPE", nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        ScopedEnv lang("LANG", c.locale);
        EXPECT_EQ(DefaultMappingFile(), c.file);
    }
    ScopedEnv lang("LANG", nullptr);
    EXPECT_EQ(DefaultMappingFile(), "8859-1.txt");
    // LANG is still unset here, so LC_CTYPE alone chooses the file.
    ScopedEnv ctypeSet("LC_CTYPE", "uk_UA.KOI8-U");
    EXPECT_EQ(DefaultMappingFile(), "koi8-u.txt");
}

TEST(ReaderOptions, MappingFileIsSearchedInOrder)
{
    ScratchFolder scratch;
    const std::string own = scratch / "own";
    const std::string home = scratch / "home";
    std::filesystem::create_directories(own);
    std::filesystem::create_directories(home + "/.thresher");
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // anything looks for it. At this point the table exists under HOME but not in the "own"
    // folder.
    std::ofstream(home + "/.thresher/cp1252.txt") << "# table\n";
    ScopedEnv homeEnv("HOME", home.c_str());
    {
        ScopedEnv thresherHome("THRESHERHOME", own.c_str());
        // THRESHERHOME is set but holds no such file, so the search goes on to .thresher under
        // HOME. Once the next line adds a copy there, THRESHERHOME wins.
        EXPECT_EQ(Read({"-m", "cp1252", "a"}).mappingFilePath, home + "/.thresher/cp1252.txt");
        std::ofstream(own + "/cp1252.txt") << "# table\n";
        EXPECT_EQ(Read({"-m", "cp1252", "a"}).mappingFilePath, own + "/cp1252.txt");
    }
    // A table found nowhere leaves the path empty.
    EXPECT_EQ(Read({"-m", "nowhere", "a"}).mappingFilePath, "");
    // An empty HOME counts as having none. The name must be one that is not found earlier, or the
    // search would end before it needs HOME and give no message.
    ScopedEnv noHome("HOME", "");
    ReaderMessages messages;
    Read({"-m", "nowhere", "a"}, &messages);
    ASSERT_FALSE(messages.All().empty());
    EXPECT_EQ(messages.All().front(), "I can't find the name of your HOME directory");
}
