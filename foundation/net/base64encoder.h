#pragma once
// CEncoder: a byte-to-text encoding. CBase64Encoder: standard Base64
// (A-Z a-z 0-9 + /, padded with "=") as the cryptographic helpers use it.

#include <string>

class memblock;

class CEncoder {
public:
    virtual ~CEncoder() = default;
    virtual int GetEncoding() const = 0;
};

class CBase64Encoder : public CEncoder {
public:
    static constexpr int kEncoding = 4;
    // Output characters per line when line breaks are asked for.
    static constexpr int kLineLength = 76;

    int GetEncoding() const override { return kEncoding; }

    // Replaces *out; with lineBreaks a CR LF follows every 76 characters.
    void Encode(const memblock& in, memblock* out, bool lineBreaks) const;
    // Decodes whole groups of four characters (blanks, tabs and line ends
    // skipped before each group) into *out, up to where fewer than four
    // remain or a padded group ended the data; *consumed (when not null) gets
    // the input bytes used. A character outside the alphabet decodes as 0;
    // the result is false when there was one.
    bool Decode(const memblock& in, memblock* out, unsigned long* consumed) const;
    void EncodeHeaderStr(const std::string& in, std::string& out) const;
    // Decodes the alphabet characters of `in` up to its first "=", ignoring
    // any others.
    void DecodeHeaderStr(const std::string& in, std::string& out) const;
    // One group: `count` (1 to 3) bytes into four characters.
    void Encode(const unsigned char* in, char* out, short count) const;
    // One group: four characters into up to three bytes, their number in
    // *count. False when a character is outside the alphabet.
    bool Decode(const char* in, unsigned char* out, short* count) const;
};
