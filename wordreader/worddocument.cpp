#include "wordreader/worddocument.h"

#include <algorithm>
#include <cstring>

#include "wordreader/codepages.h"

using wordbytes::Bytes;
using wordbytes::Fits;
using wordbytes::U16;
using wordbytes::U32;
using wordbytes::U32BE;

namespace {

constexpr size_t kHeaderDOS = 128;
constexpr size_t kHeaderWin = 384;
constexpr size_t kHeaderMac = 256;
constexpr size_t kFibSize = 768;
constexpr int64_t kMinimumOLESize = 1536;
constexpr int64_t kOLEBlock = 512;
constexpr uint32_t kMinimumWordDocument = 4096;
constexpr uint16_t kVersionWordSwapLimit = 4095;
constexpr uint16_t kFirstWord97Version = 192;
constexpr uint16_t kMacCharset = 256;
constexpr uint8_t kWord7Marker = 0xE0;
constexpr uint32_t kCompressedBit = 0x40000000;
constexpr uint64_t kToEndOfStream = UINT64_MAX;

const uint8_t kMagicDOS[] = {0x31, 0xBE, 0x00, 0x00, 0x00, 0xAB};
const uint8_t kMagicWin1[] = {0x9B, 0xA5, 0x21, 0x00};
const uint8_t kMagicWin2[] = {0xDB, 0xA5, 0x2D, 0x00};
const uint8_t kMagicMac4[] = {0xFE, 0x37, 0x00, 0x1C, 0x00, 0x00};
const uint8_t kMagicMac5[] = {0xFE, 0x37, 0x00, 0x23, 0x00, 0x00};
const uint8_t kMagicOLE[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

const char kNoText[] = "I can't find the text of this document";
const char kNoData[] = "I can't find the data of this document";
const char kEncrypted[] = "Encrypted documents are not supported";

template <size_t N>
bool StartsWith(const DocumentFile& file, const uint8_t (&magic)[N])
{
    uint8_t head[N];
    return file.ReadBytes(head, N, 0) && std::memcmp(head, magic, N) == 0;
}

bool IsUTF16Word6(uint16_t identifier)
{
    return identifier == 0x8098 || identifier == 0x8099 || identifier == 0xA697 || identifier == 0xA699;
}

}  // namespace

int GuessVersionNumber(const DocumentFile& file)
{
    const int64_t size = file.Size();
    if (size >= static_cast<int64_t>(kHeaderDOS) && StartsWith(file, kMagicDOS))
        return kFamilyDOS;
    if (size >= static_cast<int64_t>(kHeaderWin) && (StartsWith(file, kMagicWin1) || StartsWith(file, kMagicWin2)))
        return kFamilyWin;
    if (StartsWith(file, kMagicMac4) || StartsWith(file, kMagicMac5))
        return kFamilyMac;
    if (size < kMinimumOLESize)
        return -1;
    const int64_t rest = size % kOLEBlock;
    if (rest != 0 && !((rest == 1 || rest == 2) && size % 3 != rest))
        return -1;
    return StartsWith(file, kMagicOLE) ? kFamilyOLE : -1;
}

int GetVersionNumber(Bytes header, bool* oldMac)
{
    uint16_t word = U16(header, 2);
    if (word > kVersionWordSwapLimit)
        word = wordbytes::U16BE(header, 2);
    bool mac = false;
    int version = -1;
    switch (word) {
    case 0: version = 0; break;
    case 28: version = 4; mac = true; break;
    case 33: version = 1; break;
    case 35: version = 5; mac = true; break;
    case 45: version = 2; break;
    case 101:
    case 102: version = 6; break;
    case 103:
    case 104: {
        const uint16_t charset = U16(header, 20);
        if (charset == 0)
            version = 7;
        else if (charset == kMacCharset || wordbytes::U8(header, 5) != kWord7Marker) {
            version = 6;
            mac = true;
        } else {
            version = 7;
        }
        break;
    }
    default: version = word >= kFirstWord97Version ? 8 : -1; break;
    }
    if (oldMac)
        *oldMac = mac;
    return version;
}

WordDocument::WordDocument(const DocumentFile& file, const ReaderOptions& options, ReaderMessages& messages)
    : mFile(file), mOptions(options), mMessages(messages)
{
}

WordDocument::~WordDocument() = default;

int WordDocument::TextCodePage() const
{
    if (mOldMac)
        return kCodePageMacRoman;
    if (mFamily == kFamilyDOS) {
        const int page = U16(mHeader, 126);
        return IsKnownCodePage(page) ? page : 437;
    }
    return kCodePageWestern;
}

bool WordDocument::ReadHeader(size_t size)
{
    if (mFile.Size() < static_cast<int64_t>(size))
        return false;
    mHeader.assign(size, 0);
    return mFile.ReadBytes(mHeader.data(), size, 0);
}

bool WordDocument::WantsData() const
{
    return mHasPictures && mOptions.eOutputKind != kOutputText && mOptions.eOutputKind != kOutputXML &&
           mOptions.eOutputKind != kOutputFormatted && mOptions.eImageMode != 1;
}

int WordDocument::Init()
{
    mFamily = GuessVersionNumber(mFile);
    switch (mFamily) {
    case kFamilyDOS: mVersion = InitDOS(); break;
    case kFamilyWin: mVersion = InitWin(); break;
    case kFamilyMac: mVersion = InitMac(); break;
    case kFamilyOLE: mVersion = InitOLE(); break;
    default: mVersion = -1; break;
    }
    return mVersion;
}

void WordDocument::ReadProperties()
{
    const PropertySource source{mFile,    mCompound.get(), mHeader,  mVersion,
                                mText,    mTableStream,    mOptions, mMessages};
    ::ReadProperties(source, mProperties);
}

int WordDocument::InitDOS()
{
    if (!ReadHeader(kHeaderDOS))
        return -1;
    if (GetVersionNumber(mHeader, &mOldMac) != 0) {
        mMessages.Warn("This file is not from 'Word for DOS'.");
        return -1;
    }
    if (mHeader[117] & 0x02) {
        mMessages.Warn("Word for DOS: autosave documents are not supported");
        return -1;
    }
    const uint32_t end = U32(mHeader, 14);
    TextBlock block;
    block.fileOffset = kHeaderDOS;
    block.position = kHeaderDOS;
    block.length = end > kHeaderDOS ? end - kHeaderDOS : 0;
    if (!mText.Add(block, mMessages))
        return -1;
    mLengths[0] = block.length;
    mText.Split(mFile, mLengths);
    mVersion = 0;
    ReadProperties();
    SetSummaryDOS(mFile, mHeader, mSummary);
    return 0;
}

int WordDocument::InitMac()
{
    if (!ReadHeader(kHeaderMac))
        return -1;
    const int version = GetVersionNumber(mHeader, &mOldMac);
    if (version != 4 && version != 5) {
        mMessages.Warn("This file is not from ''Mac Word 4 or 5'.");
        return -1;
    }
    mFastSaved = (mHeader[10] & 0x20) != 0;
    if (mFastSaved) {
        mMessages.Warn("MacWord: fast saved documents are not supported yet");
        return -1;
    }
    const uint32_t start = U32BE(mHeader, 0x14);
    const uint32_t end = U32BE(mHeader, 0x18);
    TextBlock block;
    block.fileOffset = start;
    block.position = start;
    block.length = end > start ? end - start : 0;
    if (!mText.Add(block, mMessages))
        return -1;
    mLengths[0] = block.length;
    mText.Split(mFile, mLengths);
    return version;
}

int WordDocument::InitWin()
{
    if (!ReadHeader(kHeaderWin))
        return -1;
    const int version = GetVersionNumber(mHeader, &mOldMac);
    if (version != 1 && version != 2) {
        mMessages.Warn("This file is not from ''Win Word 1 or 2'.");
        return -1;
    }
    mFastSaved = (mHeader[10] & 0x04) != 0;
    mHasPictures = (mHeader[10] & 0x08) != 0;
    if (mFastSaved) {
        mMessages.Warn("Word2: fast saved documents are not supported yet");
        return -1;
    }
    if (mHeader[11] & 0x01) {
        mMessages.Warn(kEncrypted);
        return -1;
    }
    const uint32_t start = U32(mHeader, 0x18);
    uint64_t total = 0;
    for (int i = 0; i < 5; i++) {
        mLengths[i] = U32(mHeader, 0x34 + 4 * i);
        total += mLengths[i];
    }
    TextBlock block;
    block.fileOffset = start;
    block.position = start;
    block.length = total;
    if (!mText.Add(block, mMessages)) {
        mText.Clear();
        mMessages.Warn(kNoText);
        return -1;
    }
    mText.Split(mFile, mLengths);

    if (WantsData()) {
        const uint32_t dataStart = U32(mHeader, 0x1C);
        const uint32_t dataEnd = U32(mHeader, 0xA0);
        if (dataEnd < dataStart)
            mMessages.Warn(kNoData);
        else if (dataEnd > dataStart)
            mData.Add(DataBlock{dataStart, dataStart, dataEnd - dataStart}, mMessages);
    }
    mVersion = version;
    ReadProperties();
    SetSummaryWin(mFile, version, mHeader, mSummary);
    return version;
}

bool WordDocument::AddTextBlocks(uint64_t offset, uint64_t chars, bool utf16, uint16_t modifier)
{
    uint64_t bytes = utf16 ? chars * 2 : chars;
    if (bytes == 0)
        return true;
    if (mSmallTextStream)
        return AddSmallTextBlocks(offset, bytes, utf16, modifier);
    const uint64_t blockSize = mCompound->BlockSize();
    uint64_t index = offset / blockSize;
    const uint64_t last = (offset + bytes - 1) / blockSize;
    const std::vector<uint32_t>& chain = mCompound->BigChain(mCompound->Streams().wordDocument.firstBlock, last);
    for (; bytes > 0; ++index) {
        if (index >= chain.size())
            return false;
        const uint64_t inBlock = offset - index * blockSize;
        const uint64_t n = std::min(blockSize - inBlock, bytes);
        TextBlock text;
        text.fileOffset = mCompound->BigBlockOffset(chain[index]) + inBlock;
        text.position = offset;
        text.length = n;
        text.utf16 = utf16;
        text.modifier = modifier;
        if (!mText.Add(text, mMessages))
            return false;
        offset += n;
        bytes -= n;
    }
    return true;
}

// A WordDocument stream in small blocks: the blocks of its text, 64 bytes
// at a time along the small-block chain.
bool WordDocument::AddSmallTextBlocks(uint64_t offset, uint64_t bytes, bool utf16, uint16_t modifier)
{
    const std::vector<uint32_t>& depot = mCompound->SmallDepot();
    const uint64_t size = mCompound->Streams().wordDocument.size;
    if (offset > size || bytes > size - offset)
        return false;
    uint32_t block = mCompound->Streams().wordDocument.firstBlock;
    uint64_t blockStart = 0;
    for (size_t steps = 0; bytes > 0; steps++) {
        if (block == kEndOfChain)
            return false;
        if (block >= depot.size() || steps > depot.size())
            throw WordReaderError("The Small Block Depot is damaged");
        if (offset < blockStart + kSmallBlockSize) {
            const uint64_t fileOffset = mCompound->SmallBlockOffset(block);
            if (fileOffset == 0)
                throw WordReaderError("The Small Block Depot is damaged");
            const uint64_t inBlock = offset - blockStart;
            const uint64_t n = std::min<uint64_t>(kSmallBlockSize - inBlock, bytes);
            TextBlock text;
            text.fileOffset = fileOffset + inBlock;
            text.position = offset;
            text.length = n;
            text.utf16 = utf16;
            text.modifier = modifier;
            if (!mText.Add(text, mMessages))
                return false;
            offset += n;
            bytes -= n;
        }
        blockStart += kSmallBlockSize;
        block = depot[block];
    }
    return true;
}

bool WordDocument::AddDataBlocks(uint32_t firstBlock, uint64_t offset, uint64_t length)
{
    if (length == 0)
        return true;
    const uint64_t blockSize = mCompound->BlockSize();
    uint64_t index = offset / blockSize;
    const uint64_t last = length == kToEndOfStream ? kToEndOfStream : (offset + length - 1) / blockSize;
    const std::vector<uint32_t>* chain = nullptr;
    try {
        chain = &mCompound->BigChain(firstBlock, last);
    } catch (const WordReaderError&) {
        return false;  // a damaged chain leaves the document without data
    }
    for (; length > 0; ++index) {
        if (index >= chain->size())
            return length == kToEndOfStream;
        const uint64_t inBlock = offset - index * blockSize;
        const uint64_t n = std::min(blockSize - inBlock, length);
        if (!mData.Add(DataBlock{mCompound->BigBlockOffset((*chain)[index]) + inBlock, offset, n}, mMessages))
            return false;
        offset += n;
        if (length != kToEndOfStream)
            length -= n;
    }
    return true;
}

bool WordDocument::ParsePieceTable(Bytes block, bool word97, bool utf16, bool data)
{
    uint64_t at = 0;
    while (at < block.size()) {
        switch (block[at]) {
        case 1: {
            const uint16_t length = U16(block, at + 1);
            if (!Fits(block, at + 3, length))
                return false;
            if (!data)
                mModifiers.emplace_back(block.begin() + static_cast<ptrdiff_t>(at + 3),
                                        block.begin() + static_cast<ptrdiff_t>(at + 3 + length));
            at += 3u + length;
            break;
        }
        case 0: at += 2; break;
        case 2: {
            uint32_t length = U32(block, at + 1);
            if (!word97)
                length &= 0xFFFF;
            if (length < 4 || !Fits(block, at + 5, length))
                return false;
            const uint64_t pieces = (length - 4) / 12;
            const uint64_t positions = at + 5;
            const uint64_t descriptors = positions + 4 * (pieces + 1);
            for (uint64_t i = 0; i < pieces; i++) {
                const uint32_t first = U32(block, positions + 4 * i);
                const uint32_t last = U32(block, positions + 4 * (i + 1));
                if (last < first)
                    return false;
                const uint64_t descriptor = descriptors + 8 * i;
                uint32_t offset = U32(block, descriptor + 2);
                const uint16_t modifier = U16(block, descriptor + 6);
                bool wide = utf16;
                if (word97) {
                    wide = (offset & kCompressedBit) == 0;
                    if (!wide)
                        offset = (offset & ~kCompressedBit) / 2;
                }
                const uint64_t chars = last - first;
                const bool placed = data ? AddDataBlocks(mCompound->Streams().wordDocument.firstBlock, offset,
                                                         wide ? chars * 2 : chars)
                                         : AddTextBlocks(offset, chars, wide, modifier);
                if (!placed)
                    return false;
            }
            return true;
        }
        default: mMessages.Warn("Unknown type of 'fastsaved' format"); return false;
        }
    }
    return true;
}

bool WordDocument::ReadPieceTableBlock(const StreamInfo& stream, uint32_t offset, uint32_t size,
                                       std::vector<uint8_t>& out)
{
    // The block lies inside its stream, and the stream inside the file.
    if (size == 0 || offset > stream.size || size > stream.size - offset ||
        size > static_cast<uint64_t>(mFile.Size()))
        return false;
    out.resize(size);
    return mCompound->ReadStream(stream, offset, out.data(), size, mMessages);
}

bool WordDocument::Get6DocumentText(bool utf16)
{
    std::vector<uint8_t> block;
    const StreamInfo& stream = mCompound->Streams().wordDocument;
    if (!ReadPieceTableBlock(stream, U32(mHeader, 0x160), U32(mHeader, 0x164), block))
        return false;
    return ParsePieceTable(block, false, utf16, false);
}

bool WordDocument::Get8DocumentText()
{
    if (!mTableStream.Present())
        return false;
    std::vector<uint8_t> block;
    if (!ReadPieceTableBlock(mTableStream, U32(mHeader, 0x1A2), U32(mHeader, 0x1A6), block))
        return false;
    return ParsePieceTable(block, true, false, false);
}

bool WordDocument::Get6DocumentData()
{
    std::vector<uint8_t> block;
    const StreamInfo& stream = mCompound->Streams().wordDocument;
    if (!ReadPieceTableBlock(stream, U32(mHeader, 0x160), U32(mHeader, 0x164), block))
        return false;
    return ParsePieceTable(block, false, IsUTF16Word6(U16(mHeader, 0)), true);
}

int WordDocument::InitOLE()
{
    mCompound = std::make_unique<CompoundFile>(mFile);
    if (!mCompound->Open(mMessages))
        return -1;
    const StreamTable& streams = mCompound->Streams();
    constexpr const char* kTooSmall = "I'm afraid the text stream of this file is too small to handle.";
    if (streams.wordDocument.size < kMinimumWordDocument && !mOptions.bReadShortTextStream) {
        mMessages.Warn(kTooSmall);
        return -1;
    }
    mSmallTextStream = streams.wordDocument.size < kSmallStreamLimit;
    mHeader.assign(kFibSize, 0);
    if (mSmallTextStream) {
        if (streams.wordDocument.size < kFibSize) {
            mMessages.Warn(kTooSmall);
            return -1;
        }
        if (!mCompound->ReadStream(streams.wordDocument, 0, mHeader.data(), kFibSize, mMessages))
            return -1;
    } else if (!mCompound->ReadBig(streams.wordDocument.firstBlock, 0, mHeader.data(), kFibSize, mMessages)) {
        return -1;
    }
    const int version = GetVersionNumber(mHeader, &mOldMac);
    if (version < 6) {
        mMessages.Warn("This file is from a version of Word before Word 6.");
        return -1;
    }
    const bool table1 = (mHeader[11] & 0x02) != 0;
    mTableStream = table1 ? streams.table1 : streams.table0;
    mTableStreamName = table1 ? "1Table" : "0Table";
    if (mHeader[11] & 0x01) {
        mMessages.Warn(kEncrypted);
        return -1;
    }
    mFastSaved = (mHeader[10] & 0x04) != 0;
    mHasPictures = (mHeader[10] & 0x08) != 0;
    const uint64_t lengthsAt = version == 8 ? 0x4C : 0x34;
    uint64_t total = 0;
    for (int i = 0; i < kTextListCount; i++) {
        mLengths[i] = U32(mHeader, lengthsAt + 4 * i);
        total += mLengths[i];
    }
    const bool utf16 = IsUTF16Word6(U16(mHeader, 0));
    bool found = false;
    if (version == 8)
        found = Get8DocumentText();
    else if (mFastSaved)
        found = Get6DocumentText(utf16);
    else
        found = AddTextBlocks(U32(mHeader, 0x18), total, utf16, 0);
    if (!found) {
        mText.Clear();
        mMessages.Warn(kNoText);
        return -1;
    }
    mText.Split(mFile, mLengths);

    if (WantsData()) {
        bool placed = false;
        if (version == 8) {
            placed = streams.data.Present() && AddDataBlocks(streams.data.firstBlock, 0, kToEndOfStream);
        } else if (mFastSaved) {
            placed = Get6DocumentData();
        } else {
            placed = AddDataBlocks(streams.wordDocument.firstBlock, U32(mHeader, 0x18), kToEndOfStream);
        }
        if (!placed) {
            mData.Clear();
            mMessages.Warn(kNoData);
        }
    }
    mVersion = version;
    ReadProperties();
    SetSummaryOLE(*mCompound, version, mHeader, mSummary, mMessages);
    return version;
}
