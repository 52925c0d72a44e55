#pragma once
// The compound file that holds a Word 6, 7 or 97 document.
//
// Layout as read (little-endian u32 unless noted):
//   header 0: magic D0 CF 11 E0 A1 B1 1A E1; 30: u16 sector shift (9: 512-byte
//   blocks, 12: 4096-byte blocks); 32: u16 small-block shift (6);
//   44: number of depot blocks; 48: first directory block; 60: first block of
//   the small-block depot; 68: first extra depot block (0xFFFFFFFE none);
//   76: the first 109 depot block numbers.
//   Block n lies at file offset (n + 1) * block size. An extra depot block
//   holds (block size / 4 - 1) depot block numbers and then the next one.
//   Directory entries are 128 bytes: 0 UTF-16 name (low bytes used), 64 u16
//   name length with its zero, 66 type (2 stream, 5 root), 68 and 72 the
//   siblings, 76 the child, 116 first block, 120 size.
//   The root entry's chain is the small-block stream: small block n (64 bytes)
//   lies in its block n / (block size / 64).
//
// Every chain walk is bounded by the length of its depot: a chain that leaves
// the depot or runs longer than it throws WordReaderError ("... Depot is
// damaged"). Version-4 files (4096-byte blocks) are read; any other block size
// is refused.

#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "wordreader/documentfile.h"
#include "wordreader/readererror.h"

inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kNoBlock = 0xFFFFFFFF;
inline constexpr uint32_t kSmallBlockSize = 64;
// Streams below this size live in small blocks.
inline constexpr uint32_t kSmallStreamLimit = 4096;

struct StreamInfo {
    uint32_t firstBlock = kEndOfChain;
    uint32_t size = 0;
    bool Present() const { return size != 0; }
};

// The streams a Word document is read from (a missing one has size 0).
struct StreamTable {
    StreamInfo wordDocument;
    StreamInfo data;
    StreamInfo table0;
    StreamInfo table1;
    StreamInfo summary;
    StreamInfo documentSummary;
};

struct DirectoryEntry {
    std::string name;  // the low bytes of the UTF-16 name
    uint8_t type = 0;
    uint32_t sibling1 = kNoBlock;
    uint32_t sibling2 = kNoBlock;
    uint32_t child = kNoBlock;
    uint32_t firstBlock = kEndOfChain;
    uint32_t size = 0;
    int level = 0;
};

class CompoundFile {
public:
    explicit CompoundFile(const DocumentFile& file) : mFile(file) {}

    // Reads depots, directory and streams. False with a refusal message (or
    // none, for a file too small); throws WordReaderError on a damaged chain
    // or an unreadable header value.
    bool Open(ReaderMessages& messages);

    // Reads size bytes of a stream from offset, through small blocks when the
    // stream is below 4096 bytes, else through big blocks.
    bool ReadStream(const StreamInfo& stream, uint64_t offset, uint8_t* buffer, uint64_t size,
                    ReaderMessages& messages) const;
    // Reads through the big-block chain from firstBlock (any stream size).
    bool ReadBig(uint32_t firstBlock, uint64_t offset, uint8_t* buffer, uint64_t size,
                 ReaderMessages& messages) const;

    // File offset of a big block; of a small block (0 when it lies outside
    // the small-block stream).
    uint64_t BigBlockOffset(uint32_t block) const { return (static_cast<uint64_t>(block) + 1) << mShift; }
    uint64_t SmallBlockOffset(uint32_t block) const;

    // Next block of a big-block chain; throws when block is outside the depot.
    uint32_t NextBig(uint32_t block) const;

    // The blocks of the big-block chain from firstBlock, known at least up to
    // index upTo (fewer when the chain ends first). Each chain is walked once
    // and kept, so reads at any offset cost no walk from the first block;
    // throws when the walk leaves the depot or loops.
    const std::vector<uint32_t>& BigChain(uint32_t firstBlock, uint64_t upTo) const
    {
        return Chain(firstBlock, false, upTo);
    }

    uint32_t BlockSize() const { return 1u << mShift; }
    const std::vector<uint32_t>& BigDepot() const { return mBigDepot; }
    const std::vector<uint32_t>& SmallDepot() const { return mSmallDepot; }
    const std::vector<uint32_t>& SmallBlockList() const { return mSmallBlockList; }
    const std::vector<DirectoryEntry>& Directory() const { return mDirectory; }
    const StreamTable& Streams() const { return mStreams; }
    uint32_t DepotBlockCount() const { return mDepotBlockCount; }
    size_t ExtraDepotBlocksRead() const { return mExtraDepotBlocksRead; }

private:
    bool ReadU32(uint32_t& value, int64_t offset) const;
    uint32_t ReadHeaderU32(int64_t offset) const;
    bool ReadDepotBlockNumbers(std::vector<uint32_t>& numbers, uint32_t count, uint32_t needed,
                               ReaderMessages& messages);
    bool ReadBigDepot(const std::vector<uint32_t>& numbers, ReaderMessages& messages);
    bool ReadSmallDepot(uint32_t firstBlock, uint32_t rootSize);
    bool ReadDirectory(uint32_t firstBlock, ReaderMessages& messages);
    void SetLevels(uint32_t entry, int level, int steps);
    std::vector<uint32_t> FollowChain(uint32_t firstBlock) const;
    const std::vector<uint32_t>& Chain(uint32_t firstBlock, bool small, uint64_t upTo) const;
    bool ReadChain(uint32_t firstBlock, bool small, uint64_t offset, uint8_t* buffer, uint64_t size,
                   ReaderMessages& messages) const;

    const DocumentFile& mFile;
    unsigned mShift = 9;
    uint32_t mDepotBlockCount = 0;
    size_t mExtraDepotBlocksRead = 0;
    std::vector<uint32_t> mBigDepot;
    std::vector<uint32_t> mSmallDepot;
    std::vector<uint32_t> mSmallBlockList;
    std::vector<DirectoryEntry> mDirectory;
    StreamTable mStreams;

    // Chains walked so far, by first block and block kind.
    struct KnownChain {
        std::vector<uint32_t> blocks;
        uint32_t next = kEndOfChain;  // the block after the last known one
    };
    mutable std::map<std::pair<uint32_t, bool>, KnownChain> mChains;
};
