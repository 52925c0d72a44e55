/*
 * Fills a SummaryInfo with the descriptive fields of a Word document, through one entry function
 * per file family. The DOS and Windows readers follow offsets in the file header to blocks of
 * text; the OLE reader gets a section from AnalyseSummaryInfoHeader and walks it with Properties.
 * Texts pass through Decoded, which makes an empty one absent, and times are held as UTC seconds
 * with -1 for absent, which FormatTime turns into nothing. The OLE section readers fill only
 * fields that are still absent, so a SummaryInfo reused for another document needs Clear first.
 */
#include "wordreader/summaryinfo.h"

#include <cctype>
#include <ctime>
#include <utility>
#include <vector>

#include "wordreader/codepages.h"

using wordbytes::Bytes;
using wordbytes::Fits;
using wordbytes::U16;
using wordbytes::U32;

namespace {

// The seconds since 1970 of broken-down UTC fields.
time_t UtcTime(std::tm& parts)
{
#ifdef _WIN32
    // Both calls read the fields as UTC; mktime would take them as local time, and results would
    // change with the machine's time zone.
    return _mkgmtime(&parts);
#else
    return timegm(&parts);
#endif
}

// Shared by MapWord1Language, which translates codes up to here, and LanguageCode, which gives no
// code for them; the two must agree on the limit.
constexpr uint16_t kLastOldWord1Code = 998;
constexpr int kWord2AssocMaxEntries = 17;
constexpr int kAssocTitle = 3;
constexpr int kAssocSubject = 4;
constexpr int kAssocAuthor = 7;
constexpr uint32_t kWord2DopMinimum = 12;

constexpr uint16_t kByteOrderMark = 0xFFFE;
constexpr uint32_t kPropertySetHead = 28;
// A 16-byte identifier and the u32 offset of its section.
constexpr uint32_t kSectionEntry = 20;
constexpr uint32_t kTypeShort = 2;
constexpr uint32_t kTypeText = 30;
constexpr uint32_t kTypeFiletime = 64;
constexpr uint32_t kPropCodePage = 1;
constexpr uint32_t kPropTitle = 2;
constexpr uint32_t kPropSubject = 3;
constexpr uint32_t kPropAuthor = 4;
constexpr uint32_t kPropCreated = 12;
constexpr uint32_t kPropLastSaved = 13;
constexpr uint32_t kPropCompany = 15;

// A twip is 1/20 point, hence 50 millipoints; the default tab of 36000 equals 720 twips.
constexpr long kTwipsToMillipoints = 50;
constexpr long kDefaultTabMillipoints = 36000;

// The cast matters: isspace is undefined for negative values, which a plain char of 0x80 and above
// can be.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Text up to its NUL within [begin, end) of the buffer.
std::string TextAt(Bytes b, uint64_t begin, uint64_t end)
{
    std::string out;
    // An end beyond the buffer is cut to the buffer, so callers may pass a count read from the
    // file unchecked.
    for (uint64_t i = begin; i < end && i < b.size() && b[i] != 0; i++)
        out += static_cast<char>(b[i]);
    return out;
}

std::optional<std::string> Decoded(const std::string& text, int codePage)
{
    // An empty text counts as absent, so callers need no test of their own.
    if (text.empty())
        return std::nullopt;
    return CodePageToUTF8(text, codePage);
}

std::optional<std::string> FormatTime(int64_t t, bool withTime)
{
    // -1 marks an absent time, so it is never formatted as the last second of 1969.
    if (t == -1)
        return std::nullopt;
    const time_t value = static_cast<time_t>(t);
    struct tm parts;
    if (!gmtime_r(&value, &parts))
        return std::nullopt;
    char buffer[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Time 0 gives
    // "D:197001010000" here and "1970-01-01" below.
    if (withTime)
        std::snprintf(buffer, sizeof buffer, "D:%04d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min);
    else
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return std::string(buffer);
}

// The DOS header gives a code page but no language, so the language is inferred from it: 866 gives
// 1049, which LanguageCode shows as "ru". Other pages count as US English, 1033.
int DosCodePageLanguage(uint16_t codePage)
{
    switch (codePage) {
    case 866: return 1049;
    case 862: return 1037;
    case 850: return 2057;
    default: return 1033;
    }
}

// UTF-16 text of at most count bytes up to its zero unit, as UTF-8.
std::string WideTextAt(Bytes b, uint64_t begin, uint64_t count)
{
    std::string out;
    char32_t high = 0;
    // Both bytes of a unit must lie within the count and the buffer, so the last byte of an odd
    // count is ignored.
    for (uint64_t i = begin; i + 1 < begin + count && i + 1 < b.size(); i += 2) {
        const char32_t unit = static_cast<char32_t>(b[i] | b[i + 1] << 8);
        if (unit == 0)
            break;
        // A high surrogate waits for the next unit. D83D then DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600; a low surrogate with no high one before it becomes U+FFFD.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high = unit;
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF && high)
            AppendUTF8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        else
            AppendUTF8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
        high = 0;
    }
    return out;
}

// The text of a type-30 value: NUL-ended, blanks trimmed on both sides. In a
// section of code page 1200 the count is in bytes of UTF-16 text.
std::optional<std::string> Lpstr(Bytes section, uint64_t value, int codePage)
{
    const uint32_t count = U32(section, value + 4);
    if (count == 0)
        return std::nullopt;
    // The value starts with its u32 type and u32 count, so the characters begin 8 bytes in.
    const uint64_t begin = value + 8;
    if (!Fits(section, begin, 0))
        return std::nullopt;
    std::string text = codePage == kCodePageUTF16 ? WideTextAt(section, begin, count) : TextAt(section, begin, begin + count);
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first]))
        first++;
    size_t last = text.size();
    while (last > first && IsBlank(text[last - 1]))
        last--;
    // WideTextAt has already produced UTF-8, so text from a UTF-16 section is decoded as UTF-8 and
    // not with the section's own code page.
    return Decoded(text.substr(first, last - first), codePage == kCodePageUTF16 ? kCodePageUTF8 : codePage);
}

struct Property {
    uint32_t id;
    uint64_t value;  // offset of the value in the section
};

// Lists the pairs whose value has room for at least its u32 type, so callers can read the type
// without a check. Anything after the type they must still check.
std::vector<Property> Properties(Bytes section)
{
    std::vector<Property> out;
    const uint32_t count = U32(section, 4);
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t at = 8 + 8 * i;
        // The count comes from the file; stopping at the first pair outside the section keeps a
        // huge count from running on.
        if (!Fits(section, at, 8))
            break;
        const uint32_t offset = U32(section, at + 4);
        if (Fits(section, offset, 4))
            out.push_back({U32(section, at), offset});
    }
    return out;
}

// Runs before any text is read, since the code page pair may stand anywhere in the list. A page
// that is neither known nor UTF-16 is passed over, and without a usable one the Western page
// applies.
int SectionCodePage(Bytes section)
{
    for (const Property& p : Properties(section)) {
        if (p.id == kPropCodePage && U32(section, p.value) == kTypeShort) {
            const int page = U16(section, p.value + 4);
            if (IsKnownCodePage(page) || page == kCodePageUTF16)
                return page;
        }
    }
    return kCodePageWestern;
}

void ReadSummarySection(Bytes section, SummaryInfo& summary)
{
    const int codePage = SectionCodePage(section);
    for (const Property& p : Properties(section)) {
        const uint32_t type = U32(section, p.value);
        std::optional<std::string>* text = nullptr;
        int64_t* time = nullptr;
        switch (p.id) {
        case kPropTitle: text = &summary.title; break;
        case kPropSubject: text = &summary.subject; break;
        case kPropAuthor: text = &summary.author; break;
        case kPropCreated: time = &summary.creationTime; break;
        case kPropLastSaved: time = &summary.lastSaveTime; break;
        default: break;
        }
        // The first usable value wins. A blank title leaves the field absent, so a later pair with
        // the same identifier can still fill it.
        if (text && !*text && type == kTypeText)
            *text = Lpstr(section, p.value, codePage);
        // 12 bytes are the type and the two halves of the file time, low half first.
        if (time && *time == -1 && type == kTypeFiletime && Fits(section, p.value, 12))
            *time = ConvertFiletime(U32(section, p.value + 4), U32(section, p.value + 8));
    }
}

// Kept apart from ReadSummarySection because identifiers are numbered per stream: the same number
// can mean another field in the other one.
void ReadDocumentSummarySection(Bytes section, SummaryInfo& summary)
{
    const int codePage = SectionCodePage(section);
    for (const Property& p : Properties(section))
        if (p.id == kPropCompany && !summary.company && U32(section, p.value) == kTypeText)
            summary.company = Lpstr(section, p.value, codePage);
}

}  // namespace

std::optional<std::string> SummaryInfo::LastSaveDtm() const { return FormatTime(lastSaveTime, false); }
std::optional<std::string> SummaryInfo::ModDate() const { return FormatTime(lastSaveTime, true); }
std::optional<std::string> SummaryInfo::CreationDate() const { return FormatTime(creationTime, true); }
std::optional<std::string> SummaryInfo::Language() const { return LanguageCode(language); }

std::optional<std::string> LanguageCode(uint16_t language)
{
    // Identifiers whose region matters are looked up in full first; the rest fall back to their
    // low byte. So 2055 gives "de_CH", while 1031 (0x407) has low byte 7 and gives "de".
    if (language <= kLastOldWord1Code || language == kNoLanguage)
        return std::nullopt;
    static const std::pair<uint16_t, const char*> kFull[] = {
        {1028, "zh_TW"}, {1033, "en_US"}, {1046, "pt_BR"}, {2052, "zh_CN"}, {2055, "de_CH"}, {2057, "en_GB"},
        {2058, "es_MX"}, {2060, "fr_BE"}, {2064, "it_CH"}, {2067, "nl_BE"}, {2074, "sr"},    {3098, "sr"},
        {2077, "sv_FI"}, {3076, "zh_HK"}, {3081, "en_AU"}, {3084, "fr_CA"}, {4100, "zh_SG"}, {4108, "fr_CH"},
    };
    for (const auto& [id, code] : kFull)
        if (id == language)
            return std::string(code);
    // Indexed by the low byte of the identifier, so the position of each entry is its meaning;
    // nullptr holds the place of a number without a code.
    static const char* const kPrimary[] = {
        nullptr, "ar", "bg", "ca", "zh", "cs", "da", "de", "el", "en", "es", "fi", "fr",  "he",   "hu", "is",
        "it",    "ja", "ko", "nl", "no", "pl", "pt", "rm", "ro", "ru", "hr", "sk", "sq",  "sv",   "th", "tr",
        "ur",    "id", "uk", "be", "sl", "et", "lv", "lt", nullptr, "fa", "vi", "hy", "az", "eu", nullptr, "mk",
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "af", "ka", "fo", "hi", nullptr, nullptr, nullptr,
        nullptr, "ms", "kk",
    };
    const unsigned primary = language & 0xFF;
    if (primary < std::size(kPrimary) && kPrimary[primary])
        return std::string(kPrimary[primary]);
    return std::nullopt;
}

uint16_t MapWord1Language(uint16_t code)
{
    // Larger codes are already Windows identifiers and pass unchanged. Of the old ones 49 becomes
    // 1031, and one not in the table, 0 included, becomes 1033.
    if (code > kLastOldWord1Code)
        return code;
    static const std::pair<uint16_t, uint16_t> kMap[] = {
        {2, 3084},   {31, 1043}, {33, 1036}, {34, 1034}, {36, 1038}, {39, 1040},  {44, 2057},
        {45, 1030},  {46, 1055}, {47, 1044}, {48, 1045}, {49, 1031}, {351, 2070}, {358, 1035},
    };
    for (const auto& [from, to] : kMap)
        if (from == code)
            return to;
    return 1033;
}

int64_t ConvertDTTM(uint32_t value)
{
    if (value == 0)
        return -1;
    // Example: 0x05F32B9E holds minute 30, hour 14, day 5, month 3 and year 95, which is 5 March
    // 1995, 14:30. The top three bits are not read.
    struct tm parts = {};
    parts.tm_min = static_cast<int>(value & 0x3F);
    parts.tm_hour = static_cast<int>(value >> 6 & 0x1F);
    parts.tm_mday = static_cast<int>(value >> 11 & 0x1F);
    parts.tm_mon = static_cast<int>(value >> 16 & 0x0F) - 1;
    parts.tm_year = static_cast<int>(value >> 20 & 0x1FF);
    const time_t t = UtcTime(parts);
    return t == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(t);
}

int64_t ConvertFiletime(uint32_t low, uint32_t high)
{
    constexpr __int128 kEpochDifference = 116444736000000000;  // 1601 to 1970 in 100 ns
    constexpr __int128 kUnitsPerSecond = 10000000;
    // The full 64-bit range minus the epoch does not fit a signed 64-bit integer at its upper end,
    // so the sum is done in 128 bits and may go negative.
    const __int128 since1970 = ((static_cast<__int128>(high) << 32) | low) - kEpochDifference;
    __int128 seconds = since1970 / kUnitsPerSecond;
    const __int128 rest = since1970 % kUnitsPerSecond;
    // The remainder takes the sign of the dividend, so each sign needs its own branch: -15000000
    // units give -1 second, rest -5000000, and round to -2.
    if (rest * 2 >= kUnitsPerSecond)
        seconds++;
    else if (rest * 2 <= -kUnitsPerSecond)
        seconds--;
    return static_cast<int64_t>(seconds);
}

int64_t ConvertDosDate(const std::string& text)
{
    size_t at = 0;
    // Reads one or two digits and moves on; fails without moving when no digit is there.
    const auto number = [&](int& out) {
        if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
            return false;
        out = text[at++] - '0';
        if (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
            out = out * 10 + (text[at++] - '0');
        return true;
    };
    const auto separator = [&]() {
        if (at >= text.size() || std::isalnum(static_cast<unsigned char>(text[at])))
            return false;
        at++;
        return true;
    };
    int month = 0, day = 0, year = 0;
    if (!number(month) || !separator() || !number(day) || !separator() || !number(year))
        return -1;
    if (month == 0 || day == 0 || day >= 32)
        return -1;
    struct tm parts = {};
    parts.tm_mday = day;
    parts.tm_mon = month - 1;
    // Two-digit years below 80 belong to the 2000s: 79 is 2079, 80 is 1980.
    parts.tm_year = year < 80 ? year + 100 : year;
    const time_t t = UtcTime(parts);
    return t == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(t);
}

void SetSummaryDOS(const DocumentFile& file, Bytes header, SummaryInfo& summary)
{
    const uint16_t codePage = U16(header, 126);
    summary.language = static_cast<uint16_t>(DosCodePageLanguage(codePage));
    const int textPage = IsKnownCodePage(codePage) ? codePage : 437;
    // The header counts in pages of 128 bytes: pages 5 and 7 give a block of 256 bytes at 640. The
    // language set above stays even if the block is refused.
    const uint64_t begin = 128ull * U16(header, 28);
    const uint64_t end = 128ull * U16(header, 106);
    if (end == 0 || end <= begin || end > static_cast<uint64_t>(file.Size()))
        return;
    std::vector<uint8_t> block(end - begin);
    if (!file.ReadBytes(block.data(), block.size(), static_cast<int64_t>(begin)))
        return;
    // Each slot holds a u16 offset from the start of the block; one outside the block yields empty
    // text, hence an absent field.
    const auto text = [&](uint64_t slot) { return TextAt(block, U16(block, slot), block.size()); };
    summary.title = Decoded(text(0), textPage);
    summary.author = Decoded(text(2), textPage);
    const std::string saved = text(12);
    const std::string created = text(14);
    if (!saved.empty())
        summary.lastSaveTime = ConvertDosDate(saved);
    if (!created.empty())
        summary.creationTime = ConvertDosDate(created);
}

void SetSummaryWin(const DocumentFile& file, int version, Bytes header, SummaryInfo& summary)
{
    const uint16_t language = U16(header, 6);
    summary.language = version == 1 ? MapWord1Language(language) : language;
    if (version == 1)
        return;
    const uint32_t assocAt = U32(header, 280);
    const uint16_t assocSize = U16(header, 284);
    std::vector<uint8_t> assoc(assocSize);
    if (assocSize != 0 && file.ReadBytes(assoc.data(), assoc.size(), assocAt)) {
        uint64_t at = 1;
        // Entries are a length byte and that many characters, known only by their position, so
        // empty ones must be counted too. With lengths 0, 0, 0, 5 from byte 1, the title (entry 3)
        // has its length at byte 4 and its text in bytes 5 to 9.
        for (int entry = 0; entry < kWord2AssocMaxEntries && at < assoc.size(); entry++) {
            const uint8_t length = assoc[at];
            if (length != 0 && !Fits(assoc, at + 1, length))
                break;
            const std::string text(reinterpret_cast<const char*>(assoc.data()) + at + 1, length);
            if (length != 0) {
                if (entry == kAssocTitle)
                    summary.title = Decoded(text, kCodePageWestern);
                else if (entry == kAssocSubject)
                    summary.subject = Decoded(text, kCodePageWestern);
                else if (entry == kAssocAuthor)
                    summary.author = Decoded(text, kCodePageWestern);
            }
            at += 1u + length;
        }
    }
    const uint32_t dopAt = U32(header, 274);
    const uint16_t dopSize = U16(header, 278);
    std::vector<uint8_t> dop(dopSize);
    if (dopSize >= kWord2DopMinimum && file.ReadBytes(dop.data(), dop.size(), dopAt)) {
        summary.creationTime = ConvertDTTM(U32(dop, 20));
        summary.lastSaveTime = ConvertDTTM(U32(dop, 24));
    }
}

std::optional<std::vector<uint8_t>> AnalyseSummaryInfoHeader(const CompoundFile& compound, const StreamInfo& stream,
                                                              ReaderMessages& messages)
{
    if (!stream.Present())
        return std::nullopt;
    uint8_t head[kPropertySetHead];
    if (stream.size < sizeof head || !compound.ReadStream(stream, 0, head, sizeof head, messages))
        return std::nullopt;
    const uint32_t sections = U32(head, 24);
    if (U16(head, 0) != kByteOrderMark || U16(head, 2) != 0 || (sections != 1 && sections != 2))
        return std::nullopt;
    // The 4 extra bytes are the u32 right after the section table, taken as the size of the first
    // section: stream offset 48 with one section, 68 with two.
    std::vector<uint8_t> list(kSectionEntry * sections + 4);
    if (kPropertySetHead + list.size() > stream.size ||
        !compound.ReadStream(stream, kPropertySetHead, list.data(), list.size(), messages))
        return std::nullopt;
    const uint32_t offset = U32(list, 16);
    const uint32_t size = U32(list, kSectionEntry * sections);
    // Subtracting after the first test avoids the 32-bit overflow that offset + size could have. 8
    // bytes are the least a section needs for its size and count.
    if (offset > stream.size || size > stream.size - offset || size < 8)
        return std::nullopt;
    std::vector<uint8_t> section(size);
    if (!compound.ReadStream(stream, offset, section.data(), section.size(), messages))
        return std::nullopt;
    return section;
}

void SetSummaryOLE(const CompoundFile& compound, int version, Bytes fib, SummaryInfo& summary,
                   ReaderMessages& messages)
{
    constexpr uint8_t kFarEastLanguageBit = 0x40;
    // From version 8 on, a bit in the flags at 10 selects the language at 60 instead of the one at
    // 6.
    if (version >= 8 && (U16(fib, 10) >> 8 & kFarEastLanguageBit))
        summary.language = U16(fib, 60);
    else
        summary.language = U16(fib, 6);
    // The two streams fill different fields, so when one is absent or refused the other is still
    // read.
    if (auto section = AnalyseSummaryInfoHeader(compound, compound.Streams().summary, messages))
        ReadSummarySection(*section, summary);
    if (auto section = AnalyseSummaryInfoHeader(compound, compound.Streams().documentSummary, messages))
        ReadDocumentSummarySection(*section, summary);
}

long DefaultTabWidth(const std::optional<DocumentInfo>& info)
{
    // A missing record and a width of 0 are treated alike; 360 twips give 18000 millipoints.
    if (!info || info->defaultTabWidth == 0)
        return kDefaultTabMillipoints;
    return static_cast<long>(info->defaultTabWidth) * kTwipsToMillipoints;
}
