// Folding with offsets, and finding query hits inside one text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/qie_text.h"
#include "engine/tests/support/docindex.h"
#include "engine/wimbrel.h"

namespace {

TEST(SimplifyText, FoldsAndMapsBackToTheInput)
{
    const ustring text = U16("Straße Re\xCC\x81seau \xEF\xAC\x81n"); // "Straße Re◌́seau ﬁn"
    amortizedmemblock out(2.0f);
    std::vector<int> offsets;
    CQIEText::SimplifyText(text.data(), static_cast<int>(text.size()), out, &offsets);
    const auto* units = reinterpret_cast<const unsigned short*>(out.data());
    const ustring folded(units, units + out.size() / 2);
    EXPECT_EQ(Utf8(folded), "strasse reseau fin");
    ASSERT_EQ(offsets.size(), folded.size() + 1);
    EXPECT_EQ(offsets[4], 4); // both units of "ss" come from the sharp s
    EXPECT_EQ(offsets[5], 4);
    EXPECT_EQ(offsets[6], 5);
    EXPECT_EQ(offsets[9], 8);  // the "s" after the removed combining mark
    EXPECT_EQ(offsets[15], 15); // "f" and "i" both come from the ligature
    EXPECT_EQ(offsets[16], 15);
    EXPECT_EQ(offsets.back(), static_cast<int>(text.size()));
}

TEST(SimplifyText, LongTextsGrowTheBuffer)
{
    // Every sharp s doubles, so the first room (1.1 units a unit) is too small.
    const ustring text(5000, 0x00DF);
    amortizedmemblock out(2.0f);
    std::vector<int> offsets;
    CQIEText::SimplifyText(text.data(), static_cast<int>(text.size()), out, &offsets);
    ASSERT_EQ(out.size(), 20000u);
    EXPECT_EQ(offsets[9999], 4999);
    EXPECT_EQ(offsets[10000], 5000);

    CQIEText::SimplifyText(text.data(), 0, out, &offsets);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(offsets, std::vector<int>{0});
}

TEST(SimplifyText, LongWordsAreCutOnACharacterBoundary)
{
    unsigned char buffer[CQIEText::kMaxWordBytes + 1];
    const ustring ascii(2000, 'a');
    EXPECT_EQ(CQIEText::WordToUTF8(ascii.data(), static_cast<unsigned>(ascii.size()), buffer), 1020);
    const ustring threeByte(400, 0x4E00); // 3 bytes each: 340 fit
    EXPECT_EQ(CQIEText::WordToUTF8(threeByte.data(), static_cast<unsigned>(threeByte.size()), buffer), 1020);
    const ustring twoByte(600, 0x00E9);
    EXPECT_EQ(CQIEText::WordToUTF8(twoByte.data(), static_cast<unsigned>(twoByte.size()), buffer), 1020);
    ustring mixed = ustring(1019, 'a') + ustring(1, 0x00E9);
    EXPECT_EQ(CQIEText::WordToUTF8(mixed.data(), static_cast<unsigned>(mixed.size()), buffer), 1019);
    EXPECT_EQ(buffer[1019], 0);
}

struct Hit {
    int wordIndex;
    int itemIndex;
    std::string text; // the unfolded text the hit covers
    bool operator==(const Hit&) const = default;
};

void PrintTo(const Hit& h, std::ostream* os)
{
    *os << "{" << h.wordIndex << "," << h.itemIndex << ",\"" << h.text << "\"}";
}

std::vector<Hit> Find(const std::string& query, const std::string& document, bool& matches)
{
    const ustring text = U16(document);
    std::vector<Wimbrel::FoundWord> found;
    matches = Wimbrel::SearchOneDoc(text.data(), static_cast<int>(text.size()), ParseQuery(query), found);
    std::vector<Hit> hits;
    for (const auto& f : found) {
        EXPECT_GE(f.start, 0);
        EXPECT_LE(f.start + f.length, static_cast<int>(text.size()));
        hits.push_back({f.wordIndex, f.itemIndex, Utf8(text.substr(static_cast<size_t>(f.start),
                                                                   static_cast<size_t>(f.length)))});
    }
    return hits;
}

TEST(SearchOneDoc, OffsetsPointIntoTheUnfoldedText)
{
    bool matches = false;
    const auto hits = Find("Réseau*", "Le RÉSEAUX et le re\xCC\x81seau, pas le bureau.", matches);
    EXPECT_TRUE(matches);
    EXPECT_EQ(hits, (std::vector<Hit>{{0, 0, "RÉSEAUX"}, {0, 0, "re\xCC\x81seau"}}));

    const auto sharp = Find("strasse", "Die Straße", matches);
    EXPECT_EQ(sharp, (std::vector<Hit>{{0, 0, "Straße"}}));
}

struct OneDocCase {
    const char* query;
    const char* document;
    bool matches;
    std::vector<Hit> hits;
};

TEST(SearchOneDoc, MatchingRules)
{
    const OneDocCase cases[] = {
        {"red car", "a red car", true, {{0, 0, "red"}, {1, 1, "car"}}},
        // A required word missing: false, but the other hits are listed.
        {"red car", "a red bike", false, {{0, 0, "red"}}},
        {"\"big car\"", "a big car here", true, {{0, 0, "big car"}}},
        {"\"big car\"", "a car big here", false, {}},
        {"a \"b c\" d", "d b c a", true, {{3, 2, "d"}, {1, 1, "b c"}, {0, 0, "a"}}},
        {"red | blue", "blue sky", true, {{1, 1, "blue"}}},
        {"red | blue", "green sky", false, {}},
        {"car -red", "blue car", true, {{0, 0, "car"}}},
        {"car -red", "red car", false, {{1, 1, "red"}, {0, 0, "car"}}},
        {"car -\"red car\"", "blue car", true, {{0, 0, "car"}}},
        {"car -\"red car\"", "a red car", false, {{1, 1, "red car"}}},
        {"\"big car -red\"", "big car red", false, {}},
        {"\"big car -red\"", "big car blue", true, {{0, 0, "big car"}}},
        {"*ing", "singing and dancing", true, {{0, 0, "singing"}, {0, 0, "dancing"}}},
        {"*ng*", "singing", true, {{0, 0, "singing"}}},
        {"\"{1} red car\"", "car, red", true, {{1, 0, "car"}, {0, 0, "red"}}},
        {"漢字", "これは漢字です", true, {{0, 0, "漢字"}}},
        {"don't", "I don’t know", true, {{0, 0, "don’t"}}},
        {"\"don’t know\"", "I don't know", true, {{0, 0, "don't know"}}},
    };
    for (const auto& c : cases) {
        bool matches = false;
        const auto hits = Find(c.query, c.document, matches);
        EXPECT_EQ(matches, c.matches) << c.query << " in " << c.document;
        EXPECT_EQ(hits, c.hits) << c.query << " in " << c.document;
    }
}

TEST(SearchOneDoc, EmptyInputs)
{
    std::vector<Wimbrel::FoundWord> found{{1, 2, 3, 4}};
    const ustring text = U16("anything");
    EXPECT_TRUE(Wimbrel::SearchOneDoc(text.data(), static_cast<int>(text.size()), {}, found));
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(Wimbrel::SearchOneDoc(text.data(), 0, ParseQuery("word"), found));
    EXPECT_FALSE(Wimbrel::SearchOneDoc(nullptr, 0, ParseQuery("word"), found));
    EXPECT_TRUE(found.empty());
}

} // namespace
