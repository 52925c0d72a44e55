#pragma once
// AttributedStringExtractor ("NSAttribStr"): the text of RTF files and RTFD
// packages (a folder holding "TXT.rtf") through RtfReader, and of UTF-16
// text files with the type code 'utxt'.
//
// Word documents (a ".doc" name or a Word type code with a Word header
// signature) are recognised only to give them item type 2; they are
// declined so that the chain hands them to the Word reader.

#include "crawler/extractor.h"

class AttributedStringExtractor : public BasicExtractor {
public:
    enum FileKind { kNotHandled = 0, kRichText = 1, kWordDocument = 3, kUnicodeText = 5 };
    // Largest RTF file read.
    static constexpr long long kMaxRtfBytes = 104857600;

    AttributedStringExtractor() : BasicExtractor("NSAttribStr") {}

    bool CanExtractContent(const CFileSpec& file, WBItemType& type) override;
    bool ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                        ustring& keywords, ustring& otherMetadata, long& date, ustring& displayName) override;

    static FileKind GetFileType(const CFileSpec& file);
};
