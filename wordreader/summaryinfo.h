#pragma once
// A Word document's descriptive fields: title, subject, author, company,
// creation and last-save times and language, and the document information
// record (default tab width, header and footer layout).
//
// Property set streams ("\x05SummaryInformation", "\x05DocumentSummaryInformation"),
// little-endian: 0 u16 0xFFFE; 2 u16 format 0; 24 u32 sections (1 or 2);
// 28 per section a 16-byte identifier and its u32 offset; the first section:
// u32 size, u32 count N, N pairs (u32 identifier, u32 value offset). A value is
// a u32 type and its data: 2 a 16-bit integer, 30 8-bit text (u32 count,
// characters), 64 a file time (100 ns since 1601, low half first).
// Identifiers read: 1 code page; 2 title, 3 subject, 4 author, 12 created,
// 13 last saved; 15 company (second stream).
//
// Texts are kept as UTF-8, decoded from the document's code page (the
// property set's code page, else the family's own). Times are seconds since
// 1970 UTC, -1 when absent, and are shown in UTC.

#include <cstdint>
#include <optional>
#include <string>

#include "wordreader/bytes.h"
#include "wordreader/compoundfile.h"
#include "wordreader/documentfile.h"

inline constexpr uint16_t kNoLanguage = 0xFFFF;

struct DocumentInfo {
    int64_t creationTime = -1;
    int64_t revisionTime = -1;
    uint16_t defaultTabWidth = 0;  // twips
    uint8_t headerFooterSpec = 0;
};

class SummaryInfo {
public:
    std::optional<std::string> title;
    std::optional<std::string> subject;
    std::optional<std::string> author;
    std::optional<std::string> company;
    int64_t creationTime = -1;
    int64_t lastSaveTime = -1;
    uint16_t language = kNoLanguage;

    // "%04d-%02d-%02d" of the last-save time.
    std::optional<std::string> LastSaveDtm() const;
    // "D:%04d%02d%02d%02d%02d" of the last-save and creation times.
    std::optional<std::string> ModDate() const;
    std::optional<std::string> CreationDate() const;
    // The language code of the identifier ("de", "de_CH"), or nothing.
    std::optional<std::string> Language() const;

    void Clear() { *this = SummaryInfo(); }
};

// Language code of a Windows language identifier.
std::optional<std::string> LanguageCode(uint16_t language);
// Word 1 language codes of 998 and below to identifiers.
uint16_t MapWord1Language(uint16_t code);

// Word date-time word (minutes, hours, day, month, years since 1900 in bit
// fields) to seconds since 1970 taken as UTC; -1 for 0 or a bad date.
int64_t ConvertDTTM(uint32_t value);
// File time (100 ns since 1601) to seconds since 1970, rounded half away
// from zero.
int64_t ConvertFiletime(uint32_t low, uint32_t high);
// A Word for DOS date "m/d/y" (any separator but letters and digits) at
// midnight UTC; -1 when it does not parse.
int64_t ConvertDosDate(const std::string& text);

// The family readers. Each fills what it finds and leaves the rest absent;
// none fails the document.
void SetSummaryDOS(const DocumentFile& file, wordbytes::Bytes header, SummaryInfo& summary);
void SetSummaryWin(const DocumentFile& file, int version, wordbytes::Bytes header, SummaryInfo& summary);
void SetSummaryOLE(const CompoundFile& compound, int version, wordbytes::Bytes fib, SummaryInfo& summary,
                   ReaderMessages& messages);

// The first section of a property set stream, or nothing.
std::optional<std::vector<uint8_t>> AnalyseSummaryInfoHeader(const CompoundFile& compound, const StreamInfo& stream,
                                                              ReaderMessages& messages);

// The default tab width in millipoints: twips x 50, or 36000 without a record
// or with width 0.
long DefaultTabWidth(const std::optional<DocumentInfo>& info);
