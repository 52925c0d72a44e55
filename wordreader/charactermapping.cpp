/*
 * Fills a table of byte and code-point pairs from a text file and answers lookups in it. Read
 * parses the lines through ScanPair and sorts the pairs at the end; ByteFor needs that order for
 * its binary search. BulletCharacter and NbspCharacter ask ByteFor and fall back to fixed bytes
 * when there is no table or no usable entry.
 */
#include "wordreader/charactermapping.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "wordreader/readererror.h"
#include "wordreader/readeroptions.h"

namespace {

constexpr unsigned long kMaxByte = 0xFF;
constexpr unsigned long kMaxCode = 0xFFFF;
constexpr unsigned long kAsciiEnd = 0x80;
constexpr uint8_t kLatin1PageBullet = 143;  // the bullet of the page writers' Latin-1 encoding
constexpr uint8_t kLatin1Nbsp = 160;

// Two hexadecimal numbers at the start of a line (anything may follow).
bool ScanPair(const char* line, unsigned long& first, unsigned long& second)
{
    // strtoul leaves end at its start when it finds no digits, which tells a missing number from a
    // real 0. The second number is scanned from where the first one stopped.
    char* end = nullptr;
    first = std::strtoul(line, &end, 16);
    if (end == line)
        return false;
    const char* rest = end;
    second = std::strtoul(rest, &end, 16);
    return end != rest;
}

}  // namespace

bool CharacterMapping::Read(std::FILE* stream, ReaderMessages& messages)
{
    mEntries.clear();
    if (!stream)
        return false;
    char line[kMaxLine + 1];
    while (std::fgets(line, sizeof line, stream)) {
        if (line[0] == '\n' || line[0] == '\r' || line[0] == '#')
            continue;
        unsigned long byte = 0;
        unsigned long code = 0;
        if (!ScanPair(line, byte, code)) {
            std::string text = line;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            messages.Warn(FormatMessage("Syntax error in: '%s'", text.c_str()));
            continue;
        }
        // Tested before the casts below, which would otherwise cut 0x141 down to 0x41 and store a
        // wrong pair.
        if (byte > kMaxByte || code > kMaxCode) {
            messages.Warn(FormatMessage("Syntax error in: '%02x %04lx'", static_cast<unsigned>(byte), code));
            continue;
        }
        // A pair such as "41 41" would only use up a slot. "A0 A0" is stored, since the rule
        // covers ASCII alone.
        if (byte == code && code < kAsciiEnd)
            continue;
        // Only pairs that would be stored get this far, so comments and skipped lines after the
        // 256th entry raise no message.
        if (mEntries.size() >= kMaxEntries) {
            messages.Warn("Too many entries in the character mapping file. Ignoring the rest.");
            break;
        }
        mEntries.push_back({static_cast<uint8_t>(byte), static_cast<char16_t>(code)});
    }
    // Stable, so among pairs with the same code point the one that comes first in the file stays
    // first, and lower_bound in ByteFor finds that one.
    std::stable_sort(mEntries.begin(), mEntries.end(),
                     [](const Entry& a, const Entry& b) { return a.code < b.code; });
    return true;
}

std::optional<uint8_t> CharacterMapping::ByteFor(uint32_t code) const
{
    if (code > kMaxCode)
        return std::nullopt;
    const auto found = std::lower_bound(mEntries.begin(), mEntries.end(), code,
                                        [](const Entry& e, uint32_t c) { return e.code < c; });
    if (found == mEntries.end() || found->code != code)
        return std::nullopt;
    return found->byte;
}

uint8_t BulletCharacter(int outputKind, int encoding, const CharacterMapping* mapping)
{
    if (encoding == kEncodingLatin1 && (outputKind == kOutputPostScript || outputKind == kOutputPDF))
        return kLatin1PageBullet;
    if (outputKind == kOutputText || outputKind == kOutputFormatted || !mapping)
        return '.';
    // Tried in order of preference. A byte that is a control character or 0x7F is passed over and
    // the next code point gets its turn.
    for (uint32_t code : {0x2022u, 0x2219u, 0x00B7u})
        if (const auto byte = mapping->ByteFor(code); byte && *byte >= ' ' && *byte != 0x7F)
            return *byte;
    return '.';
}

uint8_t NbspCharacter(const CharacterMapping* mapping)
{
    if (mapping)
        if (const auto byte = mapping->ByteFor(0x00A0))
            return *byte;
    return kLatin1Nbsp;
}
