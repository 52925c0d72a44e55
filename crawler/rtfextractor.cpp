/*
 * Recognises rich text, Word and UTF-16 files and turns the first and last of these into plain
 * text units. GetFileType decides from the name, the type code and, for Word, the leading bytes;
 * CanExtractContent and ExtractContent each ask it afresh, so they agree without sharing state.
 * Rich text then goes through RtfReader, while UTF-16 bytes are joined into units here.
 */
#include "crawler/rtfextractor.h"

#include <cstring>
#include <vector>

#include "crawler/builtinextractors.h"
#include "crawler/calendarextractor.h"
#include "crawler/crawlerplatform.h"
#include "crawler/rtfreader.h"
#include "foundation/core/exceptions.h"
#include "foundation/platform/file.h"

namespace {

constexpr unsigned long kTypeRTF = MakeClassCode("RTF ");
constexpr unsigned long kTypeUnicodeText = MakeClassCode("utxt");
constexpr unsigned long kTypeW8BN = MakeClassCode("W8BN");
constexpr unsigned long kTypeWDBN = MakeClassCode("WDBN");
constexpr size_t kHeaderBytes = 256;

// A signature counts only when the whole file has at least minimumLength bytes. The length of the
// signature is stored because several contain zero bytes, which would end a C string early.
struct WordSignature {
    long long minimumLength;
    const char* bytes;
    size_t length;
};

const WordSignature kWordSignatures[] = {
    {128, "\x31\xBE\x00\x00\x00\xAB", 6},
    {384, "\x9B\xA5\x21\x00", 4},
    {384, "\xDB\xA5\x2D\x00", 4},
    {0, "\xFE\x37\x00\x1C\x00\x00", 6},
    {0, "\xFE\x37\x00\x23\x00\x00", 6},
    {1536, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8},
};

std::string LowerName(const CFileSpec& file)
{
    std::string name;
    file.GetFileName8bit(&name);
    // Only ASCII letters are lowered, so the result does not depend on the locale and other bytes
    // of the name stay as they are.
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// Up to limit bytes of the file; false when it cannot be read.
bool ReadFileBytes(const CFileSpec& file, long long limit, std::vector<char>& bytes, long long* fileLength)
{
    try {
        ItemFile input;
        if (input.Open(file.FullPath8bit()) != 0)
            return false;
        long long length = input.Length();
        if (fileLength)
            *fileLength = length;
        // A longer file is not refused: its first limit bytes are read, and fileLength still
        // reports the full length.
        bytes.resize(static_cast<size_t>(length < limit ? length : limit));
        if (!bytes.empty()) {
            const long long got = input.ReadAt(0, bytes.data(), static_cast<long long>(bytes.size()));
            if (got < 0)
                return false;
            // A short read is accepted; the buffer shrinks to what was really read, so callers can
            // rely on bytes.size().
            bytes.resize(static_cast<size_t>(got));
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool IsFolder(const CFileSpec& file)
{
    try {
        return file.IsFolder(true);
    } catch (...) {
        return false;
    }
}

bool HasWordSignature(const CFileSpec& file)
{
    std::vector<char> header;
    long long length = 0;
    if (!ReadFileBytes(file, kHeaderBytes, header, &length))
        return false;
    for (const WordSignature& s : kWordSignatures) {
        // The first test uses the length of the file, the second the bytes read. A 1000-byte file
        // starting with D0 CF 11 E0 is passed over because 1000 is below 1536.
        if (length < s.minimumLength || header.size() < s.length)
            continue;
        if (std::memcmp(header.data(), s.bytes, s.length) == 0)
            return true;
    }
    return false;
}

}  // namespace

AttributedStringExtractor::FileKind AttributedStringExtractor::GetFileType(const CFileSpec& file)
{
    std::string name = LowerName(file);
    unsigned long type = 0, creator = 0;
    file.GetFileTypeCreator(&type, &creator);
    // Word is tested first, so a Word type code with a matching signature wins over an .rtf name.
    // A .doc file without a signature falls through, and is still rich text if its type code says
    // so.
    if ((HasSuffix(name, ".doc") || type == kTypeW8BN || type == kTypeWDBN) && !IsFolder(file) &&
        HasWordSignature(file))
        return kWordDocument;
    if (HasSuffix(name, ".rtf") || HasSuffix(name, ".rtfd") || type == kTypeRTF)
        return kRichText;
    if (type == kTypeUnicodeText)
        return kUnicodeText;
    return kNotHandled;
}

bool AttributedStringExtractor::CanExtractContent(const CFileSpec& file, WBItemType& type)
{
    switch (GetFileType(file)) {
    case kRichText:
        type = kWBItemWordProcessing;
        return true;
    case kWordDocument:
        type = kWBItemWordProcessing;
        // The type is set although the answer is false, so the caller can still learn the item
        // type of a document declined here.
        return false;  // the Word reader's
    case kUnicodeText:
        type = kWBItemPlainText;
        return true;
    default:
        return false;
    }
}

bool AttributedStringExtractor::ExtractContent(const CFileSpec& file, ustring& content, ustring&, ustring&,
                                               ustring&, ustring&, long& date, ustring& displayName)
{
    content.clear();
    displayName.clear();
    date = 0;
    FileKind kind = GetFileType(file);
    if (kind == kRichText) {
        CFileSpec source = file;
        // An RTFD package is a folder; its text is in the TXT.rtf inside it.
        if (IsFolder(file))
            source = CFileSpec(file, std::string("TXT.rtf"), false);
        std::vector<char> bytes;
        if (!ReadFileBytes(source, kMaxRtfBytes, bytes, nullptr))
            return false;
        // Name and type code may be wrong, so the content must start as RTF too. An empty file
        // fails here, as fewer than five bytes are never compared.
        if (!RtfReader::LooksLikeRtf(bytes.data(), bytes.size()))
            return false;
        RtfReader reader;
        reader.Read(bytes.data(), bytes.size(), content);
        return true;
    }
    if (kind == kUnicodeText) {
        std::vector<char> bytes;
        if (!ReadFileBytes(file, kMaxRtfBytes, bytes, nullptr))
            return false;
        // Without a mark the system's Unicode encoding reads big-endian.
        size_t start = 0;
        bool bigEndian = true;
        // A byte order mark chooses the order and is left out of the content: FF FE 41 00 gives
        // start 2, little-endian and the single unit 0x0041.
        if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
            static_cast<unsigned char>(bytes[1]) == 0xFF) {
            bigEndian = true;
            start = 2;
        } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                   static_cast<unsigned char>(bytes[1]) == 0xFE) {
            bigEndian = false;
            start = 2;
        }
        // Requiring i + 1 inside the buffer drops an odd last byte. Surrogate halves are copied as
        // they stand, one unit each.
        for (size_t i = start; i + 1 < bytes.size(); i += 2) {
            unsigned char a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
            content.push_back(static_cast<unsigned short>(bigEndian ? (a << 8) | b : (b << 8) | a));
        }
        return true;
    }
    return false;
}

std::unique_ptr<BasicExtractor> MakeRichTextExtractor()
{
    return std::make_unique<AttributedStringExtractor>();
}
