#pragma once
// FileTypeExtractor ("FileType"), the last extractor of the chain: gives
// every file an item type from its name extension or its type code, and
// extracts the text of plain-text and source files itself.
//
// The text is decoded as textdecoding.h says (at most kMaxTextBytes are
// read); files whose type code is 'TEXT' are Mac text.

#include <map>
#include <memory>

#include "crawler/charsetconverters.h"
#include "crawler/extractor.h"
#include "crawler/textdecoding.h"

namespace HFSUtil {
// Clears a 'TEXT' type code that does not describe plain text.
void FixWrongTEXTFileType(unsigned long& type, unsigned long creator, const ustring& extension);
}

// The lower-cased extension of a file name: the text after the last '.',
// empty when there is no dot or the dot is first or last.
ustring FileNameExtension(const ustring& fileName);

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
