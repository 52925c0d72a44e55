/*
 * Maps charset names to codes and converts text between 8-bit charsets and UTF-16. A name is
 * looked up without regard to ASCII case, then moved along a fallback chain until it reaches a
 * charset that can be decoded. CCharsetConverter holds the chosen code and rebuilds its
 * implementation whenever the code changes. The implementation's charset steers only the buffer
 * form of ToUnicode; encoding goes through the shared Mac Roman or ISO-8859-1 tables. The name
 * cache and the table converters are process-wide and are created on first use.
 */
#include "crawler/charsetconverters.h"

#include <cstring>
#include <vector>

#include "foundation/text/utfconverter.h"

namespace {

// The position is the charset code, so the order is fixed: CharsetEnum, the alias codes and
// FallBack all rely on it. Inserting a name in the middle would shift each later code.
const char* const kCharsetNames[CCharsetSelector::kLastCharset + 1] = {
    "", "UTF-16", "UTF-8", "UTF-7", "UNICODE-1-1", "UNICODE-1-1-UTF-8", "UNICODE-1-1-UTF-7", "US-ASCII",
    "ISO-8859-1", "cp1252", "cp437", "x-mac-roman", "x-mac-icelandic", "x-mac-latin1", "cp037", "ISO-8859-6",
    "cp1256", "cp864", "x-mac-arabic", "x-mac-farsi", "ISO-8859-2", "cp1250", "x-mac-centraleurroman",
    "x-mac-croatian", "x-mac-romanian", "GB2312", "ISO-2022-CN", "HZ-GB-2312", "X-EUC-TW", "Big5",
    "x-mac-chinesetrad", "x-mac-chinesesimp", "ISO-8859-5", "KOI8-R", "cp1251", "x-mac-cyrillic",
    "x-mac-ukrainian", "ISO-8859-7", "cp1253", "x-mac-greek", "ISO-8859-8", "cp1255", "x-mac-hebrew", "EUC-JP",
    "ISO-2022-JP", "Shift_JIS", "x-mac-japanese", "EUC-KR", "ISO-2022-KR", "x-mac-korean", "ISO-8859-9",
    "cp1254", "x-mac-turkish", "cp1257", "ISO-8859-3", "ISO-8859-4", "ISO-8859-10", "ISO-8859-13",
    "ISO-8859-14", "ISO-8859-15",
};

// The name must be stored in upper case, because the lookup compares it exactly with an
// upper-cased input; code is a position in kCharsetNames.
struct Alias {
    const char* name;
    int code;
};

// Further Internet names; Latin-5 is ISO-8859-9 (Turkish).
const Alias kAliases[] = {
    {"ARABIC", 15},       {"CYRILLIC", 32},     {"GREEK", 37},         {"HEBREW", 40},
    {"LATIN1", 8},        {"LATIN2", 20},       {"LATIN5", 50},        {"MAC", 11},
    {"MACINTOSH", 11},    {"SHIFT-JIS", 45},    {"WINDOWS-1250", 21},  {"WINDOWS-1251", 34},
    {"WINDOWS-1252", 9},  {"WINDOWS-1253", 38}, {"WINDOWS-1254", 51},  {"WINDOWS-1255", 41},
    {"WINDOWS-1256", 16}, {"WINDOWS-1257", 53}, {"X-EUC-CN", 25},      {"X-EUC-JP", 43},
    {"X-SHIFT-JIS", 45},  {"X-SJIS", 45},       {"X-UNICODE-2-0-UTF-7", 3},
};

// Changes only a to z, so the result does not depend on the locale and bytes above 0x7F pass
// unchanged.
std::string UpperASCII(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

int LookUpName(const std::string& name)
{
    std::string upper = UpperASCII(name);
    // Every known name starts with a letter from A to X once upper-cased, so anything else ends
    // here, including an empty name. A new entry starting with Y, Z or a digit would never be
    // found unless this range grew.
    if (upper.empty() || upper[0] < 'A' || upper[0] > 'X')
        return CCharsetSelector::kUSASCII;
    // Starts at 1 because position 0 stands for no charset. These names are tried before the
    // aliases; "iso-8859-5" gives 32 here, while "cyrillic" reaches the same code through the
    // alias list.
    for (int code = 1; code <= CCharsetSelector::kLastCharset; ++code)
        if (UpperASCII(kCharsetNames[code]) == upper)
            return code;
    for (const Alias& alias : kAliases)
        if (upper == alias.name)
            return alias.code;
    return CCharsetSelector::kUSASCII;
}

// Gives the next charset to try for one that is unsupported. Code 4 goes to UTF-16, which has no
// decoder either, and from there to US-ASCII; code 5 goes to UTF-8 and stops. No step may lead
// back to an earlier code, or the loop in GetCharsetFromInetName would not end.
int FallBack(int code)
{
    if (code == 59)
        return CCharsetSelector::kISO_8859_1;
    if (code == 4)
        return CCharsetSelector::kUTF16;
    if (code == 5)
        return CCharsetSelector::kUTF8;
    if (code == 6)
        return CCharsetSelector::kUTF7;
    return CCharsetSelector::kUSASCII;
}

[[noreturn]] void ThrowDecoding(int what)
{
    throw ContextualException(kClassCharsetConverter, what, kCharsetWhenDecoding, 0);
}

}  // namespace

// ---- table converters ----

void CISO_8859_1Converter::ToUnicode(long count, const unsigned char* bytes, unsigned short* out) const
{
    for (long i = 0; i < count; ++i)
        out[i] = bytes[i];
}

void CISO_8859_1Converter::ToUnicode(const std::string& in, ustring& out) const
{
    for (unsigned char c : in)
        out.push_back(c);
}

void CISO_8859_1Converter::FromUnicode(long count, const unsigned short* units, unsigned char* out) const
{
    // Keeps the low byte without any check, so a unit above 0xFF turns into an unrelated
    // character: U+0141 becomes 0x41, the letter A. IsISO_8859_1 tells beforehand whether a text
    // survives this.
    for (long i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(units[i] & 0xFF);
}

void CISO_8859_1Converter::FromUnicode(const ustring& in, std::string& out) const
{
    out.clear();
    for (unsigned short u : in)
        out.push_back(static_cast<char>(u & 0xFF));
}

void CHighHalfTableConverter::ToUnicode(long count, const unsigned char* bytes, unsigned short* out) const
{
    // The table covers only the upper half, hence the offset: byte 0x80 reads entry 0 and byte
    // 0xFF reads entry 127.
    for (long i = 0; i < count; ++i)
        out[i] = bytes[i] < 0x80 ? bytes[i] : mTable[bytes[i] - 0x80];
}

void CHighHalfTableConverter::ToUnicode(const std::string& in, ustring& out) const
{
    // Sized first because the buffer form writes through the pointer and cannot grow the string;
    // one byte always yields one unit.
    out.resize(in.size());
    ToUnicode(static_cast<long>(in.size()), reinterpret_cast<const unsigned char*>(in.data()), out.data());
}

// Reverses the decoding table by a linear search, which costs up to 128 comparisons for a unit
// outside ASCII. The first match wins if a value occurs twice, and entry 5 gives byte 0x85.
unsigned char CHighHalfTableConverter::FromUnit(unsigned short unit) const
{
    if (unit < 0x80)
        return static_cast<unsigned char>(unit);
    for (int i = 0; i < 128; ++i)
        if (mTable[i] == unit)
            return static_cast<unsigned char>(0x80 + i);
    return '?';
}

void CHighHalfTableConverter::FromUnicode(long count, const unsigned short* units, unsigned char* out) const
{
    for (long i = 0; i < count; ++i)
        out[i] = FromUnit(units[i]);
}

void CHighHalfTableConverter::FromUnicode(const ustring& in, std::string& out) const
{
    out.clear();
    for (unsigned short u : in)
        out.push_back(static_cast<char>(FromUnit(u)));
}

// ---- implementation ----

const CISO_8859_1Converter& CCharsetConverterImp::ISO_8859_1()
{
    // Never deleted, so the reference stays valid until the process ends, even while other static
    // objects are being destroyed.
    static const CISO_8859_1Converter* sISO_8859_1converter = new CISO_8859_1Converter;
    return *sISO_8859_1converter;
}

const CMacRomanConverter& CCharsetConverterImp::MacRoman()
{
    static const CMacRomanConverter* sMacRomanconverter = new CMacRomanConverter;
    return *sMacRomanconverter;
}

const CWindows1252Converter& CCharsetConverterImp::Windows1252()
{
    static const CWindows1252Converter* sWindows1252converter = new CWindows1252Converter;
    return *sWindows1252converter;
}

// Both capacity and produced count bytes, not units. The UTF-8 case finishes inside the switch;
// the single-byte charsets only choose a table there and share the size check and conversion
// below.
void CCharsetConverterImp::ToUnicode(long byteCount, const unsigned char* bytes, long capacity, long& produced,
                                     unsigned short* out)
{
    const CTableConverter* table = nullptr;
    switch (mCharset) {
    case CCharsetSelector::kUTF8: {
        ustring text;
        CUTFConverter::ConvertUTF8toUTF16(reinterpret_cast<const char*>(bytes), static_cast<int>(byteCount), text);
        long bytesOut = 2 * static_cast<long>(text.size());
        // UTF-8 output that does not fit is cut rather than refused, and an odd capacity is
        // rounded down to whole units: 7 bytes leave room for 6, which is three units.
        if (bytesOut > capacity)
            bytesOut = capacity & ~1L;
        if (bytesOut > 0)
            std::memcpy(out, text.data(), static_cast<size_t>(bytesOut));
        produced = bytesOut;
        return;
    }
    // US-ASCII shares the ISO-8859-1 table, so bytes from 0x80 up are not rejected but become
    // U+0080 to U+00FF.
    case CCharsetSelector::kUSASCII:
    case CCharsetSelector::kISO_8859_1:
        table = &ISO_8859_1();
        break;
    case CCharsetSelector::kWindows1252:
        table = &Windows1252();
        break;
    case CCharsetSelector::kMacRoman:
        table = &MacRoman();
        break;
    default:
        ThrowDecoding(kCharsetWhatNoDecoder);
    }
    // Each byte becomes one two-byte unit, so 10 input bytes need a capacity of 20. The check
    // precedes any write, which leaves out and produced untouched when it throws and lets the
    // caller retry with a larger buffer.
    if (capacity < 2 * byteCount)
        ThrowDecoding(kCharsetWhatOutputTooSmall);
    table->ToUnicode(byteCount, bytes, out);
    produced = 2 * byteCount;
}

void CCharsetConverterImp::ToUnicode(const std::string& in, ustring& out)
{
    ISO_8859_1().ToUnicode(in, out);
}

void CCharsetConverterImp::ToCharset(long, const unsigned short*, long, long& produced, unsigned char*)
{
    produced = 0;
}

void CCharsetConverterImp::UnicodeToPatform(long length, const unsigned short* units, long, long& produced,
                                            unsigned char* out, long* runCount)
{
    if (runCount)
        *runCount = 0;
    // The length is in bytes of UTF-16, so 10 gives five units and five output bytes; out must
    // have room for length / 2. Units missing from the Mac Roman table become '?'.
    MacRoman().FromUnicode(length / 2, units, out);
    produced = length / 2;
}

void CCharsetConverterImp::UnicodeToPatform(const ustring& in, std::string& out)
{
    MacRoman().FromUnicode(in, out);
}

void CCharsetConverterImp::FromUnicode(long length, const unsigned short* units, long, long& produced,
                                       unsigned char* out)
{
    // Halves the length as UnicodeToPatform does, but a unit above 0xFF loses its high byte here
    // instead of becoming '?'.
    ISO_8859_1().FromUnicode(length / 2, units, out);
    produced = length / 2;
}

void CCharsetConverterImp::FromUnicode(const ustring& in, std::string& out)
{
    ISO_8859_1().FromUnicode(in, out);
}

long CCharsetConverterImp::TruncateUnicodeText(const unsigned short*, long, long maxLength)
{
    return maxLength;
}

long CCharsetConverterImp::TruncateUnicodeText(const ustring&, long maxLength)
{
    return maxLength;
}

// A single unit from 128 up decides for kLangOther, so even an accented Latin letter such as
// U+00E9 does so. Empty text counts as Roman.
CCharsetSelector::LangEnum CCharsetConverterImp::GetLangFromUnicode(const unsigned short* units, long count)
{
    for (long i = 0; i < count; ++i)
        if (units[i] >= 128)
            return CCharsetSelector::kLangOther;
    return CCharsetSelector::kLangRoman;
}

CCharsetSelector::LangEnum CCharsetConverterImp::GetLangFromUnicode(const ustring& text)
{
    return GetLangFromUnicode(text.data(), static_cast<long>(text.size()));
}

bool CCharsetConverterImp::IsCharsetSupportedForDecoding(CCharsetSelector::CharsetEnum charset)
{
    // Must list the same charsets as the switch in the buffer form of ToUnicode. One added only
    // here would be accepted by the name lookup and then throw kCharsetWhatNoDecoder when
    // decoding.
    switch (charset) {
    case CCharsetSelector::kUTF8:
    case CCharsetSelector::kUSASCII:
    case CCharsetSelector::kISO_8859_1:
    case CCharsetSelector::kWindows1252:
    case CCharsetSelector::kMacRoman:
        return true;
    default:
        return false;
    }
}

bool CCharsetConverterImp::IsCharsetSupportedForEncoding(CCharsetSelector::CharsetEnum)
{
    return false;
}

// ---- front ----

CCharsetConverter::CCharsetConverter() : CCharsetConverter(CCharsetSelector::kNoCharset) {}

CCharsetConverter::CCharsetConverter(CCharsetSelector::CharsetEnum charset) : mCharset(charset)
{
    CreateConverter();
}

void CCharsetConverter::CreateConverter()
{
    // Replaces the previous implementation and destroys it, so a pointer or reference taken
    // through operator-> or Imp() must not be kept across SetCharset.
    mImp = std::make_unique<CCharsetConverterImp>(mCharset);
}

void CCharsetConverter::SetCharset(CCharsetSelector::CharsetEnum charset)
{
    mCharset = charset;
    CreateConverter();
}

bool CCharsetConverter::SetCharset(const std::string& inetName)
{
    CCharsetSelector::CharsetEnum charset = GetCharsetFromInetName(inetName);
    if (charset == CCharsetSelector::kNoCharset)
        return false;
    SetCharset(charset);
    return true;
}

std::string CCharsetConverter::GetCharsetName(CCharsetSelector::CharsetEnum charset)
{
    // Keeps the index inside the array, whose last valid position is kLastCharset itself.
    if (charset < 1 || charset > CCharsetSelector::kLastCharset)
        return std::string();
    return kCharsetNames[charset];
}

CCharsetSelector::CharsetEnum CCharsetConverter::GetCharsetFromInetName(const std::string& name)
{
    // Remembers the final code, after any fallback, under the name exactly as spelled, so "utf-8"
    // and "UTF-8" take two entries. Entries are never removed, and nothing here locks the map.
    static std::map<std::string, int>* sKnown = new std::map<std::string, int>;
    auto found = sKnown->find(name);
    if (found != sKnown->end())
        return static_cast<CCharsetSelector::CharsetEnum>(found->second);

    int code = LookUpName(name);
    // The probe only answers support questions, which do not depend on its own charset, so
    // kNoCharset will do. "ISO-8859-15" starts at 59, is unsupported, falls back to 8 and stays
    // there; "KOI8-R" goes from 33 straight to 7.
    CCharsetConverterImp probe(CCharsetSelector::kNoCharset);
    // Every step but the last leads to US-ASCII, which is supported: the chain ends.
    while (code != CCharsetSelector::kUSASCII &&
           !probe.IsCharsetSupportedForDecoding(static_cast<CCharsetSelector::CharsetEnum>(code)) &&
           !probe.IsCharsetSupportedForEncoding(static_cast<CCharsetSelector::CharsetEnum>(code)))
        code = FallBack(code);
    (*sKnown)[name] = code;
    return static_cast<CCharsetSelector::CharsetEnum>(code);
}

bool CCharsetConverter::IsUSASCII(const ustring& text)
{
    for (unsigned short u : text)
        if (u >= 128)
            return false;
    return true;
}

bool CCharsetConverter::IsISO_8859_1(const ustring& text)
{
    // Units below 256 are exactly those that CISO_8859_1Converter encodes without loss. Empty text
    // passes.
    for (unsigned short u : text)
        if (u >= 256)
            return false;
    return true;
}

namespace {
// Applies check to a raw block read as UTF-16 units in the machine's byte order, stopping at the
// first failure. An empty block passes, and an odd last byte is ignored: 5 bytes give two units.
template <typename Check>
bool AllUnits(const memblock& units, Check check)
{
    const unsigned long count = units.size() / 2;
    for (unsigned long i = 0; i < count; ++i) {
        unsigned short u;
        // Copied rather than read through a cast pointer, so the block's data need not be aligned
        // for 16-bit access.
        std::memcpy(&u, units.data() + 2 * i, 2);
        if (!check(u))
            return false;
    }
    return true;
}
}  // namespace

bool CCharsetConverter::IsUSASCII(const memblock& units)
{
    return AllUnits(units, [](unsigned short u) { return u < 128; });
}

bool CCharsetConverter::IsISO_8859_1(const memblock& units)
{
    return AllUnits(units, [](unsigned short u) { return u < 256; });
}
