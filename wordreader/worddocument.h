#pragma once
// One Word document opened for reading: its family and version, where its
// text lies (text block lists), its picture data (data block list), the
// property modifier groups of its piece table and its summary fields.
//
// Families and the first bytes that mark them:
//   Word for DOS          31 BE 00 00 00 AB, 128-byte header, version 0
//   Word for Windows 1, 2 9B A5 21 00 / DB A5 2D 00, 384-byte header, 1 and 2
//   Mac Word 4 and 5      FE 37 00 1C 00 00 / FE 37 00 23 00 00, 256 bytes, 4 and 5
//   compound file         D0 CF 11 E0 A1 B1 1A E1; its "WordDocument" stream
//                         opens with a 768-byte information block: Word 6, 7, 97+
// Header fields read here (little-endian unless BE):
//   DOS 14 u32 end of text, 117 bit 1 autosaved; text from 128.
//   Win 10 bit 2 fast saved, bit 3 pictures; 11 bit 0 encrypted; 0x18 u32
//       text start, 0x1C text end, 0x34..0x44 five text lengths, 0xA0 end of
//       picture data.
//   Mac 10 bit 5 fast saved; 0x14, 0x18 u32 BE text start and end.
//   OLE 0 u16 identifier (0x8098, 0x8099, 0xA697, 0xA699: Word 6/7 UTF-16
//       text), 2 u16 version, 5 0xE0 in Word 7, 10 bit 2 fast saved, bit 3
//       pictures, 11 bit 0 encrypted, bit 1 table stream "1Table", 20 u16
//       creating system (256 Macintosh), 24 u32 text start, 0x34 (6/7) or
//       0x4C (97) eight text lengths, 0x160/0x164 (6/7, WordDocument) or
//       0x1A2/0x1A6 (97, table stream) offset and size of the piece table.
//
// Refusals are messages and a result of -1; damage throws WordReaderError.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "wordreader/blocklists.h"
#include "wordreader/bytes.h"
#include "wordreader/compoundfile.h"
#include "wordreader/documentfile.h"
#include "wordreader/propertyreader.h"
#include "wordreader/readeroptions.h"
#include "wordreader/summaryinfo.h"

enum WordFamily : int {
    kFamilyDOS = 0,
    kFamilyWin = 2,
    kFamilyMac = 5,
    kFamilyOLE = 6,
};

// The family from magic bytes and size: 0, 2, 5, 6 or -1.
int GuessVersionNumber(const DocumentFile& file);
// The version from a header's version word (0, 1, 2, 4, 5, 6, 7, 8 or -1),
// and whether the document is an old Mac one (Mac Roman text).
int GetVersionNumber(wordbytes::Bytes header, bool* oldMac);

class WordDocument {
public:
    WordDocument(const DocumentFile& file, const ReaderOptions& options, ReaderMessages& messages);
    ~WordDocument();
    WordDocument(const WordDocument&) = delete;
    WordDocument& operator=(const WordDocument&) = delete;

    // Detects the family and reads the document's structures; the version or
    // -1 when refused.
    int Init();

    int Version() const { return mVersion; }
    int Family() const { return mFamily; }
    bool IsOldMacFile() const { return mOldMac; }
    bool FastSaved() const { return mFastSaved; }
    bool HasPictures() const { return mHasPictures; }
    wordbytes::Bytes Header() const { return mHeader; }
    const std::array<uint64_t, kTextListCount>& Lengths() const { return mLengths; }
    const DocumentFile& File() const { return mFile; }

    TextBlockLists& Text() { return mText; }
    const TextBlockLists& Text() const { return mText; }
    const DataBlockList& Data() const { return mData; }
    DataBlockList& Data() { return mData; }
    const SummaryInfo& Summary() const { return mSummary; }
    const std::optional<DocumentInfo>& Info() const { return mProperties.info; }
    // Style sheet, paragraph runs, rows, sections and list definitions.
    const DocumentProperties& Properties() const { return mProperties; }
    DocumentProperties& Properties() { return mProperties; }
    const std::vector<std::vector<uint8_t>>& PropertyModifiers() const { return mModifiers; }
    // The compound file of a Word 6, 7 or 97 document, else null.
    const CompoundFile* Compound() const { return mCompound.get(); }
    // The chosen table stream ("0Table" or "1Table") and its name.
    const StreamInfo& TableStream() const { return mTableStream; }
    const char* TableStreamName() const { return mTableStreamName; }

    // The code page of the document's 8-bit text (until the character
    // translation of each family is in place).
    int TextCodePage() const;

private:
    bool ReadHeader(size_t size);
    void ReadProperties();
    int InitDOS();
    int InitWin();
    int InitMac();
    int InitOLE();
    bool WantsData() const;
    bool AddTextBlocks(uint64_t offset, uint64_t chars, bool utf16, uint16_t modifier);
    bool AddSmallTextBlocks(uint64_t offset, uint64_t bytes, bool utf16, uint16_t modifier);
    bool AddDataBlocks(uint32_t firstBlock, uint64_t offset, uint64_t length);
    bool ParsePieceTable(wordbytes::Bytes block, bool word97, bool utf16, bool data);
    bool Get6DocumentText(bool utf16);
    bool Get8DocumentText();
    bool Get6DocumentData();
    bool ReadPieceTableBlock(const StreamInfo& stream, uint32_t offset, uint32_t size, std::vector<uint8_t>& out);

    const DocumentFile& mFile;
    ReaderOptions mOptions;
    ReaderMessages& mMessages;
    int mFamily = -1;
    int mVersion = -1;
    bool mOldMac = false;
    bool mFastSaved = false;
    bool mSmallTextStream = false;  // WordDocument in small blocks
    bool mHasPictures = false;
    std::vector<uint8_t> mHeader;
    std::array<uint64_t, kTextListCount> mLengths{};
    TextBlockLists mText;
    DataBlockList mData;
    SummaryInfo mSummary;
    DocumentProperties mProperties;
    std::vector<std::vector<uint8_t>> mModifiers;
    std::unique_ptr<CompoundFile> mCompound;
    StreamInfo mTableStream;
    const char* mTableStreamName = "";
};
