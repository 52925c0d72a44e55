#pragma once
// The character mapping table of an 8-bit output character set: for up to
// 256 Unicode code points the byte that stands for it in the output, read
// from a mapping file (one "byte code-point" pair of hexadecimal numbers a
// line; lines starting with '#' or a line end are skipped). Kept sorted by
// code point and searched by halving. Loaded once with the options and only
// read afterwards, so one table may serve every reading of a process.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

class ReaderMessages;

class CharacterMapping {
public:
    static constexpr size_t kMaxEntries = 256;
    static constexpr size_t kMaxLine = 80;  // characters read as one line

    struct Entry {
        uint8_t byte;
        char16_t code;
    };

    // Reads the table from stream (replacing what was there). Lines that do
    // not scan, bytes above 255 and code points above 0xFFFF are reported and
    // skipped; a byte equal to its code point below 128 is not stored; after
    // 256 entries the rest is ignored with a message. False only without a
    // stream.
    bool Read(std::FILE* stream, ReaderMessages& messages);

    // The byte of that code point, if the table has one.
    std::optional<uint8_t> ByteFor(uint32_t code) const;

    const std::vector<Entry>& Entries() const { return mEntries; }
    bool Empty() const { return mEntries.empty(); }

private:
    std::vector<Entry> mEntries;
};

// The bullet byte of an 8-bit output: 143 for Latin-1 PostScript and PDF,
// "." for plain and formatted text, else the table's byte for U+2022, U+2219
// or U+00B7, else ".". mapping may be null.
uint8_t BulletCharacter(int outputKind, int encoding, const CharacterMapping* mapping);

// The non-breaking space of an 8-bit output: the table's byte for U+00A0,
// else 160. mapping may be null.
uint8_t NbspCharacter(const CharacterMapping* mapping);
