/*
 * Opens an OLE compound file and reads byte ranges of its streams by turning stream offsets into
 * file offsets. Open loads the header fields, the big depot, the small depot and the directory in
 * that order, because following a chain needs the big depot first. Later reads enter through
 * ReadStream or ReadBig and meet in ReadChain, which takes block numbers from Chain. Damaged
 * chains and unreadable header fields throw WordReaderError; other failures return false, some of
 * them with a warning.
 */
#include "wordreader/compoundfile.h"

#include <algorithm>
#include <cstring>

#include "wordreader/bytes.h"

namespace {

constexpr unsigned kShift512 = 9;
constexpr unsigned kShift4096 = 12;
constexpr unsigned kSmallShift = 6;
// The slots fill the header to its end: 0x4C + 4 * 109 = 512.
constexpr uint32_t kHeaderDepotSlots = 109;
constexpr int64_t kOffsetSectorShift = 30;
constexpr int64_t kOffsetSmallShift = 32;
constexpr int64_t kOffsetDepotCount = 0x2C;
constexpr int64_t kOffsetDirectory = 0x30;
constexpr int64_t kOffsetSmallDepot = 0x3C;
constexpr int64_t kOffsetExtraDepot = 0x44;
constexpr int64_t kOffsetDepotSlots = 0x4C;
// The kEntry offsets count from the start of a 128-byte directory entry, the kOffset ones above
// from the start of the file.
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kEntryFirstBlock = 0x74;
constexpr uint32_t kEntrySize32 = 0x78;
constexpr uint8_t kTypeStream = 2;
constexpr uint8_t kTypeRoot = 5;
// Deepest a stream may lie under the root, counted in sibling and child steps.
constexpr int kMaxDirectorySteps = 25;
// Also keeps the "blocks in the file minus 1" sums below from reaching zero or wrapping around.
constexpr uint32_t kMinimumBlocks = 3;

const char kBigDepotDamaged[] = "The Big Block Depot is damaged";
const char kSmallDepotDamaged[] = "The Small Block Depot is damaged";

}  // namespace

bool CompoundFile::ReadU32(uint32_t& value, int64_t offset) const
{
    uint8_t raw[4];
    if (!mFile.ReadBytes(raw, sizeof raw, offset))
        return false;
    value = wordbytes::U32(raw, 0);
    return true;
}

// For fields Open cannot do without: a failed read throws here, where ReadU32 just returns false.
uint32_t CompoundFile::ReadHeaderU32(int64_t offset) const
{
    uint32_t value = 0;
    if (!ReadU32(value, offset))
        throw WordReaderError(FormatMessage("Read long 0x%lx not possible", static_cast<unsigned long>(offset)));
    return value;
}

uint32_t CompoundFile::NextBig(uint32_t block) const
{
    if (block >= mBigDepot.size())
        throw WordReaderError(kBigDepotDamaged);
    return mBigDepot[block];
}

// Returns the whole chain at once, for the depot, directory and root chains that Open needs
// complete. A first block of kEndOfChain gives an empty list.
std::vector<uint32_t> CompoundFile::FollowChain(uint32_t firstBlock) const
{
    std::vector<uint32_t> chain;
    for (uint32_t block = firstBlock; block != kEndOfChain; block = NextBig(block)) {
        // A chain longer than the depot must repeat a block: it is a loop.
        if (block >= mBigDepot.size() || chain.size() >= mBigDepot.size())
            throw WordReaderError(kBigDepotDamaged);
        chain.push_back(block);
    }
    return chain;
}

// Small blocks lie packed inside the big blocks of mSmallBlockList. With 512-byte blocks there are
// 8 in each, so small block 19 is in list element 2, at 3 * 64 = 192 bytes into it. The result 0
// means there is no such block, and ReadChain tests for it.
uint64_t CompoundFile::SmallBlockOffset(uint32_t block) const
{
    const uint32_t perBig = BlockSize() / kSmallBlockSize;
    const uint32_t index = block / perBig;
    if (index >= mSmallBlockList.size())
        return 0;
    return BigBlockOffset(mSmallBlockList[index]) + static_cast<uint64_t>(block % perBig) * kSmallBlockSize;
}

// Collects the numbers of the blocks that hold the big depot: up to 109 from the header, the rest
// from a linked list of extra blocks. With 512-byte blocks and 300 wanted, 109 come from the
// header, 127 from the first extra block and 64 from the second. A list that ends early still
// returns true; ReadBigDepot then comes up short and fails.
bool CompoundFile::ReadDepotBlockNumbers(std::vector<uint32_t>& numbers, uint32_t count, uint32_t needed,
                                         ReaderMessages& messages)
{
    // Only as many depot blocks as the file's size needs are ever used, which
    // also bounds a huge count or an endless extra depot list.
    const uint32_t wanted = std::min(count, needed);
    for (uint32_t i = 0; i < std::min(wanted, kHeaderDepotSlots); i++)
        numbers.push_back(ReadHeaderU32(kOffsetDepotSlots + 4 * static_cast<int64_t>(i)));
    uint32_t extra = ReadHeaderU32(kOffsetExtraDepot);
    // The last number in an extra block is no depot block but the link to the next extra block,
    // hence the minus 1.
    const uint32_t perBlock = BlockSize() / 4 - 1;
    const uint64_t fileBlocks = static_cast<uint64_t>(mFile.Size()) >> mShift;
    std::vector<uint8_t> block(BlockSize());
    while (numbers.size() < wanted && extra != kEndOfChain && extra != kNoBlock) {
        // A list with more blocks than the file has must be going round in a loop.
        if (mExtraDepotBlocksRead >= fileBlocks)
            throw WordReaderError(kBigDepotDamaged);
        if (!mFile.ReadBytes(block.data(), block.size(), static_cast<int64_t>(BigBlockOffset(extra)))) {
            messages.Warn(FormatMessage("Reading big block from 0x%lx is not possible",
                                        static_cast<unsigned long>(BigBlockOffset(extra))));
            return false;
        }
        mExtraDepotBlocksRead++;
        for (uint32_t i = 0; i < perBlock && numbers.size() < wanted; i++)
            numbers.push_back(wordbytes::U32(block, 4 * static_cast<uint64_t>(i)));
        extra = wordbytes::U32(block, 4 * static_cast<uint64_t>(perBlock));
    }
    return true;
}

// Joins the depot blocks into one array in which element n names the block that follows block n.
// Entries past the number of blocks in the file are dropped, so a chain that passes the size check
// in FollowChain or Chain stays within that number.
bool CompoundFile::ReadBigDepot(const std::vector<uint32_t>& numbers, ReaderMessages& messages)
{
    const uint64_t length = (static_cast<uint64_t>(mFile.Size()) >> mShift) - 1;
    const uint32_t perBlock = BlockSize() / 4;
    std::vector<uint8_t> block(BlockSize());
    mBigDepot.reserve(length);
    for (uint32_t number : numbers) {
        if (mBigDepot.size() >= length)
            break;
        const uint64_t offset = BigBlockOffset(number);
        if (!mFile.ReadBytes(block.data(), block.size(), static_cast<int64_t>(offset))) {
            messages.Warn(FormatMessage("Reading big block from 0x%lx is not possible",
                                        static_cast<unsigned long>(offset)));
            return false;
        }
        for (uint32_t i = 0; i < perBlock && mBigDepot.size() < length; i++)
            mBigDepot.push_back(wordbytes::U32(block, 4 * static_cast<uint64_t>(i)));
    }
    // Too few entries refuse the file, for instance when the header gives a depot count smaller
    // than the file size needs.
    return mBigDepot.size() == length;
}

// Loads one entry for each full 64-byte block of the root's data: a root size of 1000 gives 15
// entries. A root size of 0 leaves the depot empty and succeeds, provided the depot's chain itself
// can be followed. Needs mBigDepot, as the small depot is stored in big blocks.
bool CompoundFile::ReadSmallDepot(uint32_t firstBlock, uint32_t rootSize)
{
    const uint64_t length = rootSize / kSmallBlockSize;
    const uint32_t perBlock = BlockSize() / 4;
    std::vector<uint8_t> block(BlockSize());
    for (uint32_t number : FollowChain(firstBlock)) {
        if (mSmallDepot.size() >= length)
            break;
        if (!mFile.ReadBytes(block.data(), block.size(), static_cast<int64_t>(BigBlockOffset(number))))
            return false;
        for (uint32_t i = 0; i < perBlock && mSmallDepot.size() < length; i++)
            mSmallDepot.push_back(wordbytes::U32(block, 4 * static_cast<uint64_t>(i)));
    }
    return mSmallDepot.size() == length;
}

// Reads all entries of the directory chain into mDirectory in file order, as the sibling and child
// links are indexes into that order. Unused entries must therefore be kept too.
bool CompoundFile::ReadDirectory(uint32_t firstBlock, ReaderMessages& messages)
{
    const std::vector<uint32_t> chain = FollowChain(firstBlock);
    if (chain.empty()) {
        messages.Warn("No Rootlist found");
        return false;
    }
    const uint32_t perBlock = BlockSize() / kEntrySize;
    std::vector<uint8_t> raw(kEntrySize);
    for (uint32_t block : chain) {
        for (uint32_t i = 0; i < perBlock; i++) {
            const uint64_t offset = BigBlockOffset(block) + static_cast<uint64_t>(i) * kEntrySize;
            if (!mFile.ReadBytes(raw.data(), raw.size(), static_cast<int64_t>(offset))) {
                messages.Warn(FormatMessage("Reading PPS %d is not possible", static_cast<int>(mDirectory.size())));
                return false;
            }
            DirectoryEntry entry;
            const uint16_t nameBytes = wordbytes::U16(raw, 0x40);
            // The length counts bytes with the closing zero: "Data" has 10, and 10 / 2 - 1 gives 4
            // characters. Lengths below 3 hold no character and leave the name empty.
            if (nameBytes >= 3) {
                // The cap of 32 units keeps the loop within the 64 bytes before the length field,
                // whatever the length says. Only the low byte of each unit is kept, which is
                // enough for the ASCII names Open compares.
                const size_t units = std::min<size_t>(nameBytes / 2 - 1, 32);
                for (size_t u = 0; u < units && raw[2 * u] != 0; u++)
                    entry.name += static_cast<char>(raw[2 * u]);
            }
            entry.type = raw[0x42];
            entry.sibling1 = wordbytes::U32(raw, 0x44);
            entry.sibling2 = wordbytes::U32(raw, 0x48);
            entry.child = wordbytes::U32(raw, 0x4C);
            entry.firstBlock = wordbytes::U32(raw, kEntryFirstBlock);
            entry.size = wordbytes::U32(raw, kEntrySize32);
            // The highest value marks an entry as not reached yet, so that the first visit by
            // SetLevels always counts.
            entry.level = INT32_MAX;
            mDirectory.push_back(std::move(entry));
        }
    }
    // Links may point forward, so they can be checked only once all entries are loaded.
    const auto valid = [this](uint32_t link) { return link == kNoBlock || link < mDirectory.size(); };
    for (const DirectoryEntry& entry : mDirectory) {
        if (!valid(entry.sibling1) || !valid(entry.sibling2) || !valid(entry.child)) {
            messages.Warn("The Property Set Storage is damaged");
            return false;
        }
    }
    return true;
}

// Gives each entry reached from the root its depth: a child lies one level deeper, siblings on the
// same level. It recurses into child and sibling2 and loops along sibling1. Entries more than
// kMaxDirectorySteps away keep INT32_MAX, and Open then passes them over.
void CompoundFile::SetLevels(uint32_t entry, int level, int steps)
{
    while (entry < mDirectory.size() && steps <= kMaxDirectorySteps) {
        DirectoryEntry& e = mDirectory[entry];
        // Stops at an entry already reached at this depth or a lesser one, which also ends loops
        // among the links.
        if (level >= e.level)
            return;
        e.level = level;
        SetLevels(e.child, level + 1, steps + 1);
        SetLevels(e.sibling2, level, steps + 1);
        entry = e.sibling1;
        steps++;
    }
}

bool CompoundFile::Open(ReaderMessages& messages)
{
    uint8_t header[512];
    if (!mFile.ReadBytes(header, sizeof header, 0))
        return false;
    // These two fields are 16 bits wide. The shift must be checked before mShift is set, as the
    // block sizes and offsets that follow are worked out from it.
    const uint16_t shift = wordbytes::U16(header, kOffsetSectorShift);
    if ((shift != kShift512 && shift != kShift4096) || wordbytes::U16(header, kOffsetSmallShift) != kSmallShift) {
        messages.Warn(FormatMessage("This OLE file uses blocks of 2^%u bytes, which are not supported", shift));
        return false;
    }
    mShift = shift;
    if ((static_cast<uint64_t>(mFile.Size()) >> mShift) < kMinimumBlocks)
        return false;

    mDepotBlockCount = ReadHeaderU32(kOffsetDepotCount);
    const uint32_t directoryStart = ReadHeaderU32(kOffsetDirectory);
    const uint32_t smallDepotStart = ReadHeaderU32(kOffsetSmallDepot);
    // The root's start and size are taken straight from the first entry of the directory's first
    // block, because ReadSmallDepot needs the size before the directory is loaded.
    const int64_t rootAt = static_cast<int64_t>(BigBlockOffset(directoryStart));
    const uint32_t rootFirstBlock = ReadHeaderU32(rootAt + kEntryFirstBlock);
    const uint32_t rootSize = ReadHeaderU32(rootAt + kEntrySize32);

    // One less than the blocks in the file, as the header takes the first and has no depot entry.
    const uint64_t depotLength = (static_cast<uint64_t>(mFile.Size()) >> mShift) - 1;
    const uint32_t perBlock = BlockSize() / 4;
    // Rounded up: a file of 1000 blocks of 512 bytes has 999 entries at 128 a block, so 8 depot
    // blocks are needed.
    const uint32_t needed = static_cast<uint32_t>((depotLength + perBlock - 1) / perBlock);
    std::vector<uint32_t> depotBlocks;
    if (!ReadDepotBlockNumbers(depotBlocks, mDepotBlockCount, needed, messages))
        return false;
    if (!ReadBigDepot(depotBlocks, messages))
        return false;
    if (!ReadSmallDepot(smallDepotStart, rootSize))
        return false;
    if (!ReadDirectory(directoryStart, messages))
        return false;

    uint32_t root = kNoBlock;
    // There is no break, so the last entry of root type is the one used.
    for (uint32_t i = 0; i < mDirectory.size(); i++)
        if (mDirectory[i].type == kTypeRoot)
            root = i;
    if (root == kNoBlock) {
        messages.Warn("No Rootlist found");
        return false;
    }
    SetLevels(root, 0, 0);

    bool spreadsheet = false;
    // The first entry of a name wins; later ones with the same name are ignored.
    const auto remember = [](StreamInfo& slot, const DirectoryEntry& e) {
        if (!slot.Present())
            slot = StreamInfo{e.firstBlock, e.size};
    };
    for (const DirectoryEntry& e : mDirectory) {
        // Level 1 means directly under the root. A stream of the same name inside a storage, such
        // as that of an embedded document, lies deeper and must not be taken for the main one.
        if (e.level != 1 || e.type != kTypeStream || e.name.empty() || e.size == 0)
            continue;
        // In the last property set name the literal is split after \x05, because D is a
        // hexadecimal digit and would be read as part of the escape, giving 0x5D.
        if (e.name == "WordDocument")
            remember(mStreams.wordDocument, e);
        else if (e.name == "Data")
            remember(mStreams.data, e);
        else if (e.name == "0Table")
            remember(mStreams.table0, e);
        else if (e.name == "1Table")
            remember(mStreams.table1, e);
        else if (e.name == "\x05SummaryInformation")
            remember(mStreams.summary, e);
        else if (e.name == "\x05" "DocumentSummaryInformation")
            remember(mStreams.documentSummary, e);
        else if (e.name == "Workbook" || e.name == "Book")
            spreadsheet = true;
    }
    // A workbook matters only for the wording of the message; a file that has both streams opens
    // as a Word document.
    if (!mStreams.wordDocument.Present()) {
        messages.Warn(spreadsheet ? "Sorry, but this is an Excel spreadsheet"
                                  : "This OLE file does not contain a Word document");
        return false;
    }
    // These are the big blocks that hold all small blocks. Without them SmallBlockOffset returns 0
    // for every block, and a read of a small stream throws.
    if (rootFirstBlock != kEndOfChain && !mBigDepot.empty())
        mSmallBlockList = FollowChain(rootFirstBlock);
    return true;
}

// Returns the known blocks of a chain, extended as far as index upTo if the chain goes that far,
// so callers must compare their index with the size. What has been followed stays in mChains and a
// later read goes on from next instead of from the start. The method is const but changes that
// store, so calls on one object must not overlap.
const std::vector<uint32_t>& CompoundFile::Chain(uint32_t firstBlock, bool small, uint64_t upTo) const
{
    // The same number can start a chain in either depot, so the flag is part of the key.
    const auto key = std::make_pair(firstBlock, small);
    auto found = mChains.find(key);
    if (found == mChains.end()) {
        found = mChains.emplace(key, KnownChain{}).first;
        found->second.next = firstBlock;
    }
    KnownChain& chain = found->second;
    const std::vector<uint32_t>& depot = small ? mSmallDepot : mBigDepot;
    while (chain.blocks.size() <= upTo && chain.next != kEndOfChain) {
        // A chain longer than its depot must repeat a block: it is a loop.
        if (chain.next >= depot.size() || chain.blocks.size() > depot.size())
            throw WordReaderError(small ? kSmallDepotDamaged : kBigDepotDamaged);
        chain.blocks.push_back(chain.next);
        chain.next = depot[chain.next];
    }
    return chain.blocks;
}

// Copies a byte range block by block. Offset 1000 and size 100 in 512-byte blocks start in chain
// element 1 at 488, take 24 bytes there and the other 76 from the start of element 2. When it
// returns false, the front of the buffer may already be filled.
bool CompoundFile::ReadChain(uint32_t firstBlock, bool small, uint64_t offset, uint8_t* buffer, uint64_t size,
                             ReaderMessages& messages) const
{
    if (size == 0)
        return true;
    // Must not be 0 bytes from here on: offset + size - 1 below would wrap for an empty range at
    // offset 0.
    const uint64_t blockSize = small ? kSmallBlockSize : BlockSize();
    uint64_t index = offset / blockSize;
    offset %= blockSize;
    const uint64_t last = index + (offset + size - 1) / blockSize;
    const std::vector<uint32_t>& blocks = Chain(firstBlock, small, last);
    for (; size > 0; ++index) {
        // The chain ended before the range did.
        if (index >= blocks.size())
            return false;
        const uint32_t block = blocks[index];
        const uint64_t fileOffset = small ? SmallBlockOffset(block) : BigBlockOffset(block);
        // The header lies at offset 0, so no block can; here it is the sign from SmallBlockOffset
        // that the block is in none of the root's big blocks.
        if (fileOffset == 0)
            throw WordReaderError(kSmallDepotDamaged);
        const uint64_t n = std::min(blockSize - offset, size);
        if (!mFile.ReadBytes(buffer, n, static_cast<int64_t>(fileOffset + offset))) {
            messages.Warn(FormatMessage("Read big block 0x%lx not possible", static_cast<unsigned long>(fileOffset)));
            return false;
        }
        buffer += n;
        size -= n;
        // Only the first block is entered part way; the following ones are read from their start.
        offset = 0;
    }
    return true;
}

// For data known to lie in big blocks, whatever its size, as no StreamInfo is there to choose by.
bool CompoundFile::ReadBig(uint32_t firstBlock, uint64_t offset, uint8_t* buffer, uint64_t size,
                           ReaderMessages& messages) const
{
    return ReadChain(firstBlock, false, offset, buffer, size, messages);
}

// The size of the whole stream, not of the range asked for, decides which depot its first block
// belongs to. The range is not compared with stream.size, so callers must keep within it: the last
// block can hold further bytes after the stream's end.
bool CompoundFile::ReadStream(const StreamInfo& stream, uint64_t offset, uint8_t* buffer, uint64_t size,
                              ReaderMessages& messages) const
{
    const bool small = stream.size < kSmallStreamLimit;
    if ((small ? mSmallDepot : mBigDepot).empty())
        return false;
    return ReadChain(stream.firstBlock, small, offset, buffer, size, messages);
}
