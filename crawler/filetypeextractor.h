#pragma once
// FileTypeExtractor ("FileType"), the last extractor of the chain: gives
// every file an item type from its name extension or its type code, and
// extracts the text of plain-text and source files itself.
//
// Decoding of a text file (at most kMaxTextBytes are read):
//   EF BB BF      UTF-8 after the mark
//   FF FE / FE FF UTF-16 little / big endian after the mark
//   xx 00 / 00 xx UTF-16 little / big endian from the first byte
//   otherwise     UTF-8 when the bytes are valid UTF-8, else Mac Roman
// Invalid UTF-8 after a mark becomes U+FFFD, so one bad byte never loses the
// rest of the text; a character cut by the size limit is dropped.

#include <map>
#include <memory>

#include "crawler/charsetconverters.h"
#include "crawler/extractor.h"

namespace HFSUtil {
// Clears a 'TEXT' type code that does not describe plain text.
void FixWrongTEXTFileType(unsigned long& type, unsigned long creator, const ustring& extension);
}

// The lower-cased extension of a file name: the text after the last '.',
// empty when there is no dot or the dot is first or last.
ustring FileNameExtension(const ustring& fileName);

// Decodes a text file's bytes as described above into text (replaced).
void DecodePlainText(const unsigned char* bytes, size_t length, bool cutBySizeLimit, ustring& text);

class FileTypeExtractor : public BasicExtractor {
public:
    // The part of a larger file that is read.
    static constexpr long long kMaxTextBytes = 104857600;

    FileTypeExtractor();

    bool CanExtractContent(const CFileSpec& file, WBItemType& type) override;
    bool ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                        ustring& keywords, ustring& otherMetadata, long& date, ustring& displayName) override;

    static bool HasSuffix(const std::string& text, const std::string& suffix);
    // The item type the tables give for a name or type code, if any.
    bool LookUp(const ustring& fileName, unsigned long type, unsigned long creator, WBItemType& itemType) const;

private:
    void AddExtension(const char* extension, WBItemType type);

    std::map<ustring, WBItemType> mExtensions;
    std::map<unsigned long, WBItemType> mTypeCodes;
};
