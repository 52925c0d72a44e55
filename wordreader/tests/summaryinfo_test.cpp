// Summary fields: language codes, date conversions and their texts.

#include <gtest/gtest.h>

#include "wordreader/summaryinfo.h"

TEST(SummaryInfo, LanguageCodes)
{
    // A Windows language identifier keeps the language in its low ten bits and the region above
    // them: 1031 is 0x0407 and 2055 is 0x0807, both language 7. The region shows in some codes
    // (de_CH) but not in others: 3098 and 2074 both give sr.
    const struct {
        uint16_t id;
        const char* code;  // null: none
    } cases[] = {
        {1031, "de"}, {2055, "de_CH"}, {1053, "sv"}, {1049, "ru"}, {1033, "en_US"}, {2057, "en_GB"},
        {3098, "sr"}, {2074, "sr"},    {1063, "lt"}, {1087, "kk"}, {1064, nullptr}, {1070, nullptr},
        {49, nullptr}, {998, nullptr}, {999, nullptr}, {0xFFFF, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto code = LanguageCode(c.id);
        if (c.code)
            EXPECT_EQ(code, std::optional<std::string>(c.code));
        else
            EXPECT_FALSE(code);
    }
}

TEST(SummaryInfo, Word1LanguageCodes)
{
    // Old codes have to be mapped before LanguageCode sees them: it has no entry for 49, but gives
    // "de" for the 1031 returned here.
    EXPECT_EQ(MapWord1Language(49), 1031);
    EXPECT_EQ(MapWord1Language(2), 3084);
    EXPECT_EQ(MapWord1Language(358), 1035);
    EXPECT_EQ(MapWord1Language(1), 1033);    // unknown old code
    EXPECT_EQ(MapWord1Language(998), 1033);
    EXPECT_EQ(MapWord1Language(1031), 1031);  // already an identifier
}

TEST(SummaryInfo, FiletimeToSeconds)
{
    // 2026-03-05 14:07:00 UTC is 1772719620 s after 1970.
    const uint64_t exact = (1772719620ull + 11644473600ull) * 10000000ull;
    // ConvertFiletime takes the low 32 bits first, then the high ones.
    const auto convert = [](uint64_t ft) {
        return ConvertFiletime(static_cast<uint32_t>(ft), static_cast<uint32_t>(ft >> 32));
    };
    EXPECT_EQ(convert(exact), 1772719620);
    EXPECT_EQ(convert(exact + 4999999), 1772719620);
    EXPECT_EQ(convert(exact + 5000000), 1772719621);  // halves away from zero
    // The count of 100 ns units from 1601 to 1970, so it converts to 0. Half a second earlier
    // rounds to -1, away from zero on this side too, and a FILETIME of 0 is converted like any
    // other value, not taken as missing.
    EXPECT_EQ(convert(116444736000000000ull), 0);
    EXPECT_EQ(convert(116444736000000000ull - 5000000), -1);
    EXPECT_EQ(convert(0), -11644473600);
}

TEST(SummaryInfo, DateTimeWords)
{
    // Packs minutes from bit 0, hours from bit 6, the day from bit 11, the month from bit 16 and
    // the years since 1900 from bit 20; 2026 is stored as 126.
    const auto dttm = [](int y, int mo, int d, int h, int mi) {
        return static_cast<uint32_t>(mi | h << 6 | d << 11 | mo << 16 | (y - 1900) << 20);
    };
    // A zero word means no date and gives -1, which keeps it apart from 1970-01-01, whose result
    // is 0.
    EXPECT_EQ(ConvertDTTM(0), -1);
    EXPECT_EQ(ConvertDTTM(dttm(2026, 3, 5, 14, 7)), 1772719620);
    EXPECT_EQ(ConvertDTTM(dttm(1970, 1, 1, 0, 0)), 0);
}

TEST(SummaryInfo, DosDates)
{
    // Month, day, two-digit year, giving midnight UTC. Years from 80 on belong to the 1900s and
    // those below to the 2000s: 1/1/80 is 1980, 12/31/79 is 2079.
    const struct {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"3/5/26", 1772668800},  {"03-05-26", 1772668800}, {"3.5.97", 857520000}, {"12/31/79", 3471206400},
        {"1/1/80", 315532800},   {"0/5/26", -1},           {"3/0/26", -1},        {"3/32/26", -1},
        {"3a5/26", -1},          {"3/5", -1},              {"", -1},              {"x3/5/26", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ConvertDosDate(c.text), c.seconds);
    }
}

TEST(SummaryInfo, DateTextsAreUTC)
{
    SummaryInfo s;
    EXPECT_FALSE(s.LastSaveDtm());
    EXPECT_FALSE(s.ModDate());
    EXPECT_FALSE(s.CreationDate());
    s.lastSaveTime = 1772719620;  // 2026-03-05 14:07:00
    // Zero is a real time, 1970-01-01, and must still give a text; an unset field gives none.
    s.creationTime = 0;
    EXPECT_EQ(s.LastSaveDtm(), std::optional<std::string>("2026-03-05"));
    EXPECT_EQ(s.ModDate(), std::optional<std::string>("D:202603051407"));
    EXPECT_EQ(s.CreationDate(), std::optional<std::string>("D:197001010000"));
}

TEST(SummaryInfo, DefaultTabWidth)
{
    // The document's value is in twips and the result in millipoints, 50 to a twip: 720 gives
    // 36000, 360 gives 18000. Without a document value the half-inch 36000 applies.
    EXPECT_EQ(DefaultTabWidth(std::nullopt), 36000);
    EXPECT_EQ(DefaultTabWidth(DocumentInfo{}), 36000);
    DocumentInfo info;
    info.defaultTabWidth = 720;
    EXPECT_EQ(DefaultTabWidth(info), 36000);
    info.defaultTabWidth = 360;
    EXPECT_EQ(DefaultTabWidth(info), 18000);
}
