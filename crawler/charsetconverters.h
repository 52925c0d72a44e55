#pragma once
// 8-bit character sets to and from UTF-16. CCharsetConverter selects a
// charset by code and forwards to its implementation; the table converters
// (Mac Roman, Windows-1252, ISO-8859-1) do the work. Decoders exist for
// UTF-8, US-ASCII, ISO-8859-1, Windows-1252 and Mac Roman.
//
// Errors are ContextualException with class 'chcv', when 2: what 1 when the
// output capacity is below twice the byte count (enlarge and retry), what 99
// for a charset without decoder.
//
// The shared table converters are made on first use; use from one thread at
// a time (the crawler thread).

#include <map>
#include <memory>
#include <string>

#include "crawler/charsettables.h"
#include "foundation/core/exceptions.h"
#include "foundation/core/memblock.h"
#include "foundation/core/ustring.h"

inline constexpr unsigned long kClassCharsetConverter = MakeClassCode("chcv");
inline constexpr int kCharsetWhatOutputTooSmall = 1;
inline constexpr int kCharsetWhatNoDecoder = 99;
inline constexpr int kCharsetWhenDecoding = 2;

class CCharsetSelector {
public:
    // Code n names the charset at position n of GetCharsetName's list; 0 is none.
    enum CharsetEnum : int {
        kNoCharset = 0,
        kUTF16 = 1,
        kUTF8 = 2,
        kUTF7 = 3,
        kUSASCII = 7,
        kISO_8859_1 = 8,
        kWindows1252 = 9,
        kMacRoman = 11,
        kISO_8859_5 = 32,
        kISO_8859_9 = 50,
        kISO_8859_15 = 59,
        kLastCharset = 59,
    };
    enum LangEnum : int { kLangRoman = 0, kLangOther = 1 };
};

class CBasicCharsetConverter {
public:
    struct LangRunStruct {
        long offset;
        long length;
        CCharsetSelector::LangEnum lang;
    };

    virtual ~CBasicCharsetConverter() = default;
    // Decodes byteCount bytes into out (capacity in bytes); produced: bytes written.
    virtual void ToUnicode(long byteCount, const unsigned char* bytes, long capacity, long& produced,
                           unsigned short* out) = 0;
    virtual void ToUnicode(const std::string& in, ustring& out) = 0;
    virtual void ToCharset(long length, const unsigned short* units, long capacity, long& produced,
                           unsigned char* out) = 0;
    virtual void UnicodeToPatform(long length, const unsigned short* units, long capacity, long& produced,
                                  unsigned char* out, long* runCount = nullptr) = 0;
    virtual void UnicodeToPatform(const ustring& in, std::string& out) = 0;
    // length in bytes of UTF-16 input.
    virtual void FromUnicode(long length, const unsigned short* units, long capacity, long& produced,
                             unsigned char* out) = 0;
    virtual void FromUnicode(const ustring& in, std::string& out) = 0;
    virtual long TruncateUnicodeText(const unsigned short* units, long length, long maxLength) = 0;
    virtual long TruncateUnicodeText(const ustring& text, long maxLength) = 0;
    virtual CCharsetSelector::LangEnum GetLangFromUnicode(const unsigned short* units, long count) = 0;
    virtual CCharsetSelector::LangEnum GetLangFromUnicode(const ustring& text) = 0;
    virtual CCharsetSelector::CharsetEnum GetPlatformCharset() = 0;
    virtual bool IsCharsetSupportedForDecoding(CCharsetSelector::CharsetEnum charset) = 0;
    virtual bool IsCharsetSupportedForEncoding(CCharsetSelector::CharsetEnum charset) = 0;
};

// A single-byte table converter.
class CTableConverter {
public:
    virtual ~CTableConverter() = default;
    virtual void ToUnicode(long count, const unsigned char* bytes, unsigned short* out) const = 0;
    virtual void ToUnicode(const std::string& in, ustring& out) const = 0;
    virtual void FromUnicode(long count, const unsigned short* units, unsigned char* out) const = 0;
    virtual void FromUnicode(const ustring& in, std::string& out) const = 0;
};

class CISO_8859_1Converter : public CTableConverter {
public:
    void ToUnicode(long count, const unsigned char* bytes, unsigned short* out) const override;
    // Appends.
    void ToUnicode(const std::string& in, ustring& out) const override;
    void FromUnicode(long count, const unsigned short* units, unsigned char* out) const override;
    void FromUnicode(const ustring& in, std::string& out) const override;
};

// Bytes 0x80-0xFF through a 128-entry table; encoding searches the table.
class CHighHalfTableConverter : public CTableConverter {
public:
    explicit CHighHalfTableConverter(const unsigned short* table) : mTable(table) {}
    void ToUnicode(long count, const unsigned char* bytes, unsigned short* out) const override;
    // Replaces out.
    void ToUnicode(const std::string& in, ustring& out) const override;
    void FromUnicode(long count, const unsigned short* units, unsigned char* out) const override;
    void FromUnicode(const ustring& in, std::string& out) const override;
    // The byte of one unit, '?' when the table has none.
    unsigned char FromUnit(unsigned short unit) const;

private:
    const unsigned short* mTable;
};


class CMacRomanConverter : public CHighHalfTableConverter {
public:
    CMacRomanConverter() : CHighHalfTableConverter(cMacRomanToUTF16) {}
    unsigned char UTF16ToMacRoman(unsigned short unit) const { return FromUnit(unit); }
};

class CWindows1252Converter : public CHighHalfTableConverter {
public:
    CWindows1252Converter() : CHighHalfTableConverter(cWindows1252ToUTF16) {}
    unsigned char UTF16ToWindows1252(unsigned short unit) const { return FromUnit(unit); }
};

class CCharsetConverterImp : public CBasicCharsetConverter {
public:
    explicit CCharsetConverterImp(CCharsetSelector::CharsetEnum charset) : mCharset(charset) {}

    void ToUnicode(long byteCount, const unsigned char* bytes, long capacity, long& produced,
                   unsigned short* out) override;
    void ToUnicode(const std::string& in, ustring& out) override;
    void ToCharset(long length, const unsigned short* units, long capacity, long& produced,
                   unsigned char* out) override;
    void UnicodeToPatform(long length, const unsigned short* units, long capacity, long& produced,
                          unsigned char* out, long* runCount = nullptr) override;
    void UnicodeToPatform(const ustring& in, std::string& out) override;
    void FromUnicode(long length, const unsigned short* units, long capacity, long& produced,
                     unsigned char* out) override;
    void FromUnicode(const ustring& in, std::string& out) override;
    long TruncateUnicodeText(const unsigned short* units, long length, long maxLength) override;
    long TruncateUnicodeText(const ustring& text, long maxLength) override;
    CCharsetSelector::LangEnum GetLangFromUnicode(const unsigned short* units, long count) override;
    CCharsetSelector::LangEnum GetLangFromUnicode(const ustring& text) override;
    CCharsetSelector::CharsetEnum GetPlatformCharset() override { return CCharsetSelector::kMacRoman; }
    // True for the charsets with a decoder (UTF-8, US-ASCII, ISO-8859-1,
    // Windows-1252, Mac Roman), so that the name lookup's fallback settles.
    bool IsCharsetSupportedForDecoding(CCharsetSelector::CharsetEnum charset) override;
    bool IsCharsetSupportedForEncoding(CCharsetSelector::CharsetEnum charset) override;
    void SetPreferedLang(CCharsetSelector::LangEnum) {}

    static const CISO_8859_1Converter& ISO_8859_1();
    static const CMacRomanConverter& MacRoman();
    static const CWindows1252Converter& Windows1252();

private:
    CCharsetSelector::CharsetEnum mCharset;
};

class CCharsetConverter {
public:
    CCharsetConverter();
    explicit CCharsetConverter(CCharsetSelector::CharsetEnum charset);
    CCharsetConverter(const CCharsetConverter&) = delete;
    CCharsetConverter& operator=(const CCharsetConverter&) = delete;

    void SetCharset(CCharsetSelector::CharsetEnum charset);
    // By Internet name; false (nothing changed) when the name gives no charset.
    bool SetCharset(const std::string& inetName);
    CCharsetSelector::CharsetEnum GetCharset() const { return mCharset; }
    CBasicCharsetConverter* operator->() { return mImp.get(); }
    CBasicCharsetConverter& Imp() { return *mImp; }

    // The charset's name; empty outside 1 to 59.
    static std::string GetCharsetName(CCharsetSelector::CharsetEnum charset);
    // The code of an Internet charset name; unknown names give US-ASCII, and a
    // charset without support falls back along a chain that ends at US-ASCII.
    static CCharsetSelector::CharsetEnum GetCharsetFromInetName(const std::string& name);
    static bool IsUSASCII(const ustring& text);
    static bool IsUSASCII(const memblock& units);
    static bool IsISO_8859_1(const ustring& text);
    static bool IsISO_8859_1(const memblock& units);
    static CCharsetSelector::CharsetEnum SniffCharset(CCharsetSelector::LangEnum, const unsigned char*, long)
    {
        return CCharsetSelector::kNoCharset;
    }

private:
    void CreateConverter();

    CCharsetSelector::CharsetEnum mCharset;
    std::unique_ptr<CBasicCharsetConverter> mImp;
};
