/*
 * Tests language detection from the bottom up: the hash that picks a bucket, the counting of
 * n-grams in a text, the reading of map files, and the engine that compares a text with the loaded
 * maps. A map is a table of counts indexed by the low 12 bits of an n-gram's CRC-32, and the same
 * index serves for map files and for texts. The engine loads a folder of maps, which replaces
 * those it had, and then names the best match or gives an empty language when it has nothing to go
 * by.
 */
#include "crawler/languageidentifier.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "crawler/tests/support/crawler_test_support.h"
#include "foundation/platform/filespec.h"

namespace {

const std::string kMaps = WIMBREL_SOURCE_DIR "/crawler/resources/maps utf8";

// Has to stay at 1024 characters or more after conversion, as does the French text;
// ShippedMapsTellTheLanguages stops at its first checks otherwise.
const char kEnglish[] =
    "The old harbour town wakes slowly on winter mornings. Fishermen carry their nets down to the boats "
    "while the bakers open their shutters and the smell of fresh bread drifts along the narrow streets. "
    "Children walk to school in small groups, talking about the storm that kept them awake during the night, "
    "and the teacher waits at the gate with a cup of tea in her hands. By nine o'clock the market square is "
    "full of people who have come to buy vegetables, cheese and fish, and to hear the latest news from "
    "their neighbours. Nobody seems to be in a hurry, because the ferry that links the island with the "
    "mainland will not leave before noon. In the afternoon the wind usually turns, and the sailors who know "
    "the coast well decide whether it is wise to go out again or to stay in the warm kitchens of the inn, "
    "where the landlord tells the same stories every evening and everybody laughs as if they were new. "
    "When the lights of the lighthouse begin to turn, the town becomes quiet again and the only sound is the "
    "water against the stones of the pier, which have been there for more than three hundred years.";

const char kFrench[] =
    "La vieille ville du port se réveille lentement pendant les matins d'hiver. Les pêcheurs descendent "
    "leurs filets jusqu'aux bateaux pendant que les boulangers ouvrent leurs volets et que l'odeur du pain "
    "frais se répand dans les rues étroites. Les enfants marchent vers l'école par petits groupes, en parlant "
    "de la tempête qui les a tenus éveillés pendant la nuit, et l'institutrice les attend devant la grille "
    "avec une tasse de thé entre les mains. À neuf heures, la place du marché est pleine de gens venus "
    "acheter des légumes, du fromage et du poisson, et entendre les dernières nouvelles de leurs voisins. "
    "Personne ne semble pressé, car le bac qui relie l'île au continent ne partira pas avant midi. "
    "L'après-midi, le vent tourne souvent, et les marins qui connaissent bien la côte décident s'il est "
    "raisonnable de repartir ou de rester dans la cuisine chaude de l'auberge, où l'aubergiste raconte les "
    "mêmes histoires chaque soir et où tout le monde rit comme si elles étaient nouvelles. Quand le phare "
    "s'allume, la ville redevient calme et l'on n'entend plus que l'eau contre les pierres de la jetée.";

// Returns the language alone; an empty string means that none was identified.
std::string Identify(CLanguageServicesGeneric& engine, const std::string& utf8)
{
    std::string language;
    float confidence = -1;
    engine.IdentifyLanguage(U(utf8), language, confidence);
    return language;
}

TEST(LanguageIdentifier, CRC32AndBuckets)
{
    // The usual CRC-32, for which "abc" gives 0x352441C2. The bucket is the remainder of the mask
    // 0xFFF, here 0x1C2 or 450 out of 4096. Map files and texts must agree on this, or their
    // counts would land in different buckets.
    EXPECT_EQ(LanguageCRC32("abc", 3), 0x352441C2u);
    EXPECT_EQ(LanguageCRC32("abc", 3) & 0xFFF, 0x1C2u);
    EXPECT_EQ(LanguageCRC32("", 0), 0u);
}

TEST(LanguageIdentifier, ShippedMapsTellTheLanguages)
{
    // Makes sure that both samples are long before they are judged, so a wrong answer cannot be
    // put down to a short text.
    ASSERT_GE(U(kEnglish).size(), 1024u);
    ASSERT_GE(U(kFrench).size(), 1024u);
    CLanguageServicesGeneric engine;
    engine.LoadLanguageDefinitions(CFileSpec(kMaps, false), nullptr);
    ASSERT_TRUE(engine.Loaded());
    EXPECT_EQ(engine.Guesser().MapCount(), 10u);
    EXPECT_EQ(Identify(engine, kEnglish), "en");
    EXPECT_EQ(Identify(engine, kFrench), "fr");

    // Restricted to other languages, the best remaining one is reported;
    // restricted to codes without maps, nothing is loaded.
    std::vector<std::string> germanDutch = {"de", "nl"};
    // Loading again on the same engine replaces the maps: the count goes from ten to two, not to
    // twelve.
    engine.LoadLanguageDefinitions(CFileSpec(kMaps, false), &germanDutch);
    EXPECT_EQ(engine.Guesser().MapCount(), 2u);
    // Codes are compared whole. "e" is the beginning of "en", but it must not select that map.
    std::vector<std::string> e = {"e"};
    engine.LoadLanguageDefinitions(CFileSpec(kMaps, false), &e);
    EXPECT_FALSE(engine.Loaded());
    EXPECT_EQ(Identify(engine, kEnglish), "");
}

// Brings in the scratch folder with Write and Path under a suite name of its own.
class LanguageMapFiles : public CrawlerScratch {};

TEST_F(LanguageMapFiles, MapFileFormat)
{
    // One line here yields a count: "q_u", a tab and 7, where the underscore stands for a blank.
    // The language ends at the first blank, so "xx trailing words" gives "xx", and the later
    // Charset line replaces the earlier one. Lines with no tab, no n-gram, no number, a zero or an
    // n-gram of seven characters leave no count behind, and neither do the comment and the lines
    // that start with white space.
    Write("one.lm",
          "# comment\n"
          "\tindented\n"
          " blank first\n"
          "Language: xx trailing words\n"
          "Charset: latin1\n"
          "Charset:\tutf-8\n"
          "q_u\t7\n"
          "noTab 5\n"
          "zero\t0\n"
          "nan\tabc\n"
          "\t3\n"
          "toolong\t9\n");
    LanguageGuesser guesser;
    ASSERT_TRUE(guesser.LoadMapFile(Path("one.lm")));
    const LanguageMap& map = guesser.Maps()[0];
    EXPECT_EQ(map.language, "xx");
    EXPECT_EQ(map.charset, "utf-8");
    int nonZero = 0;
    for (int c : map.counts)
        nonZero += c != 0;
    // Counts filled buckets over the whole table, so a line that was wrongly accepted shows up
    // wherever its hash puts it.
    EXPECT_EQ(nonZero, 1);
    // Looked up with a real blank, the form in which the n-gram occurs in texts.
    EXPECT_EQ(map.counts[LanguageCRC32("q u", 3) & 0xFFF], 7);

    struct Case {
        const char* name;
        const char* text;
        const char* error;
    } cases[] = {
        {"nolang.lm", "Charset: utf-8\nab\t1\n", "No language definition"},
        {"nocharset.lm", "Language: xx\nab\t1\n", "No charset definition"},
        {"missing.lm", nullptr, "Can't open LangMapFile"},
    };
    for (const Case& c : cases) {
        // A null text means that the file is not written, which makes opening it fail.
        if (c.text)
            Write(c.name, c.text);
        EXPECT_FALSE(guesser.LoadMapFile(Path(c.name))) << c.name;
        EXPECT_TRUE(guesser.HasError());
        EXPECT_NE(guesser.ErrorText().find(c.error), std::string::npos) << guesser.ErrorText();
    }
    // The three failed loads went to the same guesser and added nothing; the map read first is
    // still the single one.
    EXPECT_EQ(guesser.MapCount(), 1u);
}

TEST_F(LanguageMapFiles, OneMapFolderAndTextsWithoutNGrams)
{
    std::filesystem::create_directory(Path("maps"));
    Write("maps/xx.lm", "Language: xx\nCharset: utf-8\nab\t10\nb\t3\n");
    // Has neither language nor charset, so it is passed over without stopping the load of the
    // folder.
    Write("maps/broken.lm", "nothing useful\n");
    // Its content would make a valid map; the file is left out because its name does not end in
    // .lm.
    Write("maps/notamap.txt", "Language: yy\nCharset: utf-8\nab\t10\n");
    CLanguageServicesGeneric engine;
    engine.LoadLanguageDefinitions(CFileSpec(Path("maps"), false), nullptr);
    ASSERT_EQ(engine.Guesser().MapCount(), 1u);

    std::string language;
    float confidence = 0;
    // With one map there is no rival, so even a French text is given to "xx", with full
    // confidence.
    engine.IdentifyLanguage(U(kFrench), language, confidence);
    EXPECT_EQ(language, "xx");
    EXPECT_EQ(confidence, 1.0f);

    // Only control bytes, or nothing: no language rather than an arbitrary one.
    for (const std::string& text : {std::string("\x01\x02\x03\x04", 4), std::string()}) {
        // Both variables still hold "xx" and 1.0 from the call above, so the checks also prove
        // that the engine overwrites them when it finds nothing.
        engine.IdentifyLanguage(text, language, confidence);
        EXPECT_EQ(language, "");
        EXPECT_EQ(confidence, 0.0f);
    }

    // Missing or empty folders unload everything.
    std::filesystem::create_directory(Path("empty"));
    for (const std::string& folder : {Path("empty"), Path("absent")}) {
        // The engine still has the map "xx" when the empty folder is loaded; if the old maps were
        // kept, the English text would be given to it.
        engine.LoadLanguageDefinitions(CFileSpec(folder, false), nullptr);
        EXPECT_FALSE(engine.Loaded());
        engine.IdentifyLanguage(U(kEnglish), language, confidence);
        EXPECT_EQ(language, "");
    }
}

TEST(LanguageIdentifier, NGramCounting)
{
    // " ab" : the leading blank is skipped; "a", "ab", "b" are counted.
    LanguageMap map;
    LanguageGuesser::CountNGrams(" ab", 3, map);
    int total = 0;
    for (int c : map.counts)
        total += c;
    // Summing all buckets gives 1 + 1 + 1 = 3 even if two n-grams shared a bucket. The sum has to
    // be taken before the next call, which adds to the same map.
    EXPECT_EQ(total, 3);
    EXPECT_EQ(map.counts[LanguageCRC32("ab", 2) & 0xFFF], 1);

    // Control bytes are skipped inside n-grams, and blanks after a blank too.
    LanguageGuesser::CountNGrams("a\x01  b", 5, map);
    EXPECT_EQ(map.counts[LanguageCRC32("a b", 3) & 0xFFF], 1);
}

}  // namespace
