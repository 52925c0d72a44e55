// Where words occur: the occurrence buffer, temporary blocks, map blocks,
// occurrence chunks and the holes log.
//
// Compact integers (CompactLong, CompactLongLong): big-endian base-128
// groups, every byte but the last with bit 7 set.
//
// Occurrence pairs (in .data chunks and .temp groups): document delta
// (CompactLong; the first pair holds the document ID itself) and position
// delta (CompactLong; the position itself when the document changed), in
// ascending document order and, within a document, ascending position.
//
// .temp body: blocks, one per buffer flush:
//   block length  int32: bytes of the block including this 8-byte header
//                 (version 1: the body offset where the block ends)
//   merged bytes  int32: bytes of the group area a commit has merged
//                 (versions 1 and 2: the group count)
//   groups        word ID (CompactLong), group length (CompactLong), pairs
//
// .map body: one block per word, at the offset its word record holds:
//   size          CompactLong (int32 before version 3): payload size, one of
//                 the size classes (first block size, then x growth / 100)
//   used          int32: payload bytes in use
//   last chunk    int64 (int32 in version 1): offset of the last chunk; only
//                 when size >= the last-chunk threshold
//   payload       chunk references: chunk length (CompactLong) and offset
//                 delta from the previous chunk (CompactLongLong)
//
// .data body: chunks of occurrence pairs, appended at the data end.
//
// .holes body: one int32 cursor per size class, then the hole log: entries of
// block size (CompactLong) and block offset (CompactLong) of given-up blocks.

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/qie.h"
#include "engine/qie_io.h"

using namespace qie;

namespace {

// LoadOccurrenceSet refuses a .holes file that claims more classes than this, before it sizes the
// cursor list from the stored count.
constexpr int kMaxSizeClasses = 64;

// One unsigned number that sorts as OrderMapRefs does: the set in the high half, then the offset
// with its sign bit flipped so that signed order survives the unsigned comparison. Offset -1 (no
// map) becomes 0x7FFFFFFF and offset 0 becomes 0x80000000, so in each set the words without a map
// come first.
uint64_t MapRefKey(const CQIE::MapRef& ref)
{
    return (static_cast<uint64_t>(static_cast<uint8_t>(ref.set)) << 32) |
           (static_cast<uint32_t>(ref.offset) ^ 0x80000000u);
}

void AppendCompactLong(std::vector<unsigned char>& out, unsigned int value)
{
    unsigned char bytes[CQIE::kMaxCompactLong];
    unsigned char length = 0;
    CQIE::CompactLong(value, bytes, length);
    out.insert(out.end(), bytes, bytes + length);
}

void AppendCompactLongLong(std::vector<unsigned char>& out, unsigned long long value)
{
    unsigned char bytes[CQIE::kMaxCompactLongLong];
    unsigned char length = 0;
    CQIE::CompactLongLong(value, bytes, length);
    out.insert(out.end(), bytes, bytes + length);
}

// Decodes a compact integer of at most maxLength bytes from at most
// `available` bytes; 0 when it does not end inside them.
template <typename T>
unsigned char BoundedUncompact(const unsigned char* bytes, size_t available, size_t maxLength, T& value)
{
    // Starts from zero because the loop shifts into value. When 0 is returned, value holds
    // whatever was decoded so far and must not be used.
    value = 0;
    const size_t limit = std::min(available, maxLength);
    for (size_t i = 0; i < limit; ++i) {
        // Each byte adds its low seven bits below those already read: 0x82 0x2C gives 2, then 2 *
        // 128 + 44 = 300.
        value = (value << 7) | (bytes[i] & 0x7F);
        if ((bytes[i] & 0x80) == 0)
            return static_cast<unsigned char>(i + 1);
    }
    // Reached when the bytes run out or when maxLength bytes all have bit 7 set. No valid integer
    // takes 0 bytes, so callers can use 0 as the failure mark.
    return 0;
}

// Calls visit(chunk length, offset delta) for each chunk reference of a map
// block's payload; false when one does not end inside it.
template <class Visit>
bool ForEachChunkReference(const std::vector<unsigned char>& payload, Visit&& visit)
{
    // An empty payload is valid and visits nothing. References before a broken one have already
    // been visited when false is returned, so a caller has to discard what it gathered.
    size_t pos = 0;
    while (pos < payload.size()) {
        unsigned int length = 0;
        unsigned long long delta = 0;
        const unsigned char a = CQIE::BoundedUncompactLong(payload.data() + pos, payload.size() - pos, length);
        // The second integer is decoded only when the first one ended, so b == 0 alone tells that
        // either of them was cut short.
        const unsigned char b =
            a == 0 ? 0 : CQIE::BoundedUncompactLongLong(payload.data() + pos + a, payload.size() - pos - a, delta);
        if (b == 0)
            return false;
        // The cast back to signed undoes the unsigned cast made in AddChunk, so a delta below zero
        // would come back unchanged too.
        visit(length, static_cast<int64_t>(delta));
        pos += static_cast<size_t>(a) + b;
    }
    return true;
}

// For headers that are put together in memory and written as raw bytes: the swap has to be done
// here, since Write gets bytes and not numbers.
void StoreInOrder32(unsigned char* p, int32_t value, bool swap)
{
    Store32(p, swap ? static_cast<int32_t>(Swap32(static_cast<uint32_t>(value))) : value);
}

} // namespace

// ---------------------------------------------------------------------------
// Compact integers

void CQIE::CompactLong(unsigned int value, unsigned char* out, unsigned char& length)
{
    // The size comes first because the groups are filled in from the last byte back, lowest seven
    // bits first. For 300 the size is 2: out[1] = 300 & 0x7F = 0x2C, then value is 2 and out[0] =
    // 2 | 0x80 = 0x82. out needs room for kMaxCompactLong bytes.
    length = GetCompactLongSize(value);
    for (int i = length - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>((value & 0x7F) | (i == length - 1 ? 0 : 0x80));
        value >>= 7;
    }
}

// The same encoding for 64 bits, where a value with its top bit set takes ten bytes; out needs
// room for kMaxCompactLongLong.
void CQIE::CompactLongLong(unsigned long long value, unsigned char* out, unsigned char& length)
{
    length = GetCompactLongLongSize(value);
    for (int i = length - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>((value & 0x7F) | (i == length - 1 ? 0 : 0x80));
        value >>= 7;
    }
}

// Knows nothing of where the buffer ends: the caller must be sure that the whole integer is
// readable. Unlike BoundedUncompactLong it reports no failure; after kMaxCompactLong bytes it
// stops and returns what it has, even if the last byte still has bit 7 set.
void CQIE::UncompactLong(const unsigned char* bytes, unsigned int& value, unsigned char& length)
{
    value = 0;
    length = 0;
    do {
        value = (value << 7) | (bytes[length] & 0x7F);
    } while ((bytes[length++] & 0x80) != 0 && length < kMaxCompactLong);
}

// The 64-bit twin of UncompactLong, with the same demand on the caller and the same silent stop at
// kMaxCompactLongLong bytes.
void CQIE::UncompactLongLong(const unsigned char* bytes, unsigned long long& value, unsigned char& length)
{
    value = 0;
    length = 0;
    do {
        value = (value << 7) | (bytes[length] & 0x7F);
    } while ((bytes[length++] & 0x80) != 0 && length < kMaxCompactLongLong);
}

// Returns the bytes consumed, or 0 when the integer does not end within both available and
// kMaxCompactLong. This is the decoder for bytes that come from a file and may be damaged.
unsigned char CQIE::BoundedUncompactLong(const unsigned char* bytes, size_t available, unsigned int& value)
{
    return BoundedUncompact(bytes, available, kMaxCompactLong, value);
}

unsigned char CQIE::BoundedUncompactLongLong(const unsigned char* bytes, size_t available, unsigned long long& value)
{
    return BoundedUncompact(bytes, available, kMaxCompactLongLong, value);
}

// Zero still takes one byte. 127 fits in one, 128 needs two because 128 >> 7 is 1. CompactLong and
// the map header arithmetic both rely on this size, so the two must agree.
unsigned char CQIE::GetCompactLongSize(unsigned int value)
{
    unsigned char size = 1;
    while (size < kMaxCompactLong && (value >> (7 * size)) != 0)
        ++size;
    return size;
}

unsigned char CQIE::GetCompactLongLongSize(unsigned long long value)
{
    unsigned char size = 1;
    // Stops at nine so that the largest shift is 56; going on to ten in the same loop would lead
    // to a shift by 70, which is undefined for a 64-bit value.
    while (size < 9 && (value >> (7 * size)) != 0)
        ++size;
    // Nine groups hold 63 bits, so a tenth byte is needed only for bit 63.
    if (size == 9 && (value >> 63) != 0)
        size = 10;
    return size;
}

// ---------------------------------------------------------------------------
// Orderings

bool CQIE::OrderMapRefs(const MapRef& a, const MapRef& b)
{
    // The set decides first, because offsets of different sets point into different files and
    // cannot be compared. MapRefKey has to keep the same order.
    return a.set != b.set ? a.set < b.set : a.offset < b.offset;
}

bool CQIE::OrderMapRefPatterns(const MapRefPattern& a, const MapRefPattern& b)
{
    return OrderMapRefs(a.ref, b.ref);
}

bool CQIE::OrderDataBlocks(const DataBlock& a, const DataBlock& b)
{
    return a.set != b.set ? a.set < b.set : a.offset < b.offset;
}

// The low mFieldBits of a position are the field and are shifted out, so occurrences at one word
// number in different fields count as equal. With mFieldBits 3, positions 41 and 42 both give word
// number 5. A sort that must keep such occurrences in their order has to be stable.
bool CQIE::OrderOccurrencesByDocIDAndWordNumber(const Occurrence& a, const Occurrence& b) const
{
    if (a.docID != b.docID)
        return a.docID < b.docID;
    return (a.position >> mFieldBits) < (b.position >> mFieldBits);
}

// ---------------------------------------------------------------------------
// Encoding of occurrence pairs

void CQIE::EncodeOccurrences(const Occurrence* occurrences, size_t count, std::vector<unsigned char>& out,
                             const Occurrence* previous)
{
    // With previous given, the pairs continue a list that ends with it; without it, the first pair
    // stands alone. DecodeOccurrences always begins without a predecessor, so bytes encoded after
    // a previous can be decoded only together with the bytes before them.
    bool first = previous == nullptr;
    int32_t previousDoc = previous ? previous->docID : 0;
    int32_t previousPosition = previous ? previous->position : 0;
    for (size_t i = 0; i < count; ++i) {
        const Occurrence& o = occurrences[i];
        const bool sameDoc = !first && o.docID == previousDoc;
        // The occurrences (7,16), (7,40), (9,8) become 7 16, 0 24, 2 8: six bytes, with the
        // position written in full again when the document changes. Input out of order gives
        // negative differences, which the unsigned cast turns into long integers that still decode
        // to the same values.
        AppendCompactLong(out, static_cast<unsigned int>(o.docID - (first ? 0 : previousDoc)));
        AppendCompactLong(out, static_cast<unsigned int>(sameDoc ? o.position - previousPosition : o.position));
        previousDoc = o.docID;
        previousPosition = o.position;
        first = false;
    }
}

// Appends to out without clearing it, and tells through ascending whether the pairs of this call
// never went back; pairs already in out are not compared. When it throws, out keeps the pairs
// decoded up to then and ascending is not set.
void CQIE::DecodeOccurrences(const unsigned char* bytes, size_t length, std::vector<Occurrence>& out, bool* ascending)
{
    bool rising = true; // each pair after the one before it
    size_t at = 0;
    int32_t doc = 0;
    int32_t position = 0;
    bool first = true;
    // A pair takes two bytes at least; the list still grows geometrically.
    if (out.capacity() - out.size() < length / 2)
        out.reserve(std::max(out.size() + length / 2, 2 * out.capacity()));
    const auto add = [&](unsigned int docDelta, unsigned int positionDelta) __attribute__((always_inline)) {
        // Added as unsigned numbers, so that a wrapped negative delta from EncodeOccurrences
        // returns to its value without signed overflow.
        const int32_t newDoc = static_cast<int32_t>(static_cast<uint32_t>(doc) + docDelta);
        const int32_t newPosition = (!first && newDoc == doc)
                                        ? static_cast<int32_t>(static_cast<uint32_t>(position) + positionDelta)
                                        : static_cast<int32_t>(positionDelta);
        // Compares whole positions, field bits included, and lets an equal position pass as
        // rising.
        rising = rising && (first || newDoc > doc || (newDoc == doc && newPosition >= position));
        position = newPosition;
        doc = newDoc;
        first = false;
        out.push_back(Occurrence{doc, position});
    };
    // While two longest integers fit, no bound is checked byte by byte.
    const size_t fastEnd = length >= 2 * kMaxCompactLong ? length - 2 * kMaxCompactLong : 0;
    // Lists no longer than two of the longest integers have fastEnd 0 and skip this loop. Past
    // fastEnd the remaining bytes may be fewer than two longest integers, and UncompactUnchecked
    // would read beyond the end, so the last pairs are left to the checked loop below.
    while (at < fastEnd) {
        unsigned int docDelta = 0;
        unsigned int positionDelta = 0;
        const unsigned char* p = UncompactUnchecked(bytes + at, kMaxCompactLong, docDelta);
        const unsigned char* q = p ? UncompactUnchecked(p, kMaxCompactLong, positionDelta) : nullptr;
        // Null here means an integer longer than kMaxCompactLong, as the buffer cannot end inside
        // this loop.
        if (q == nullptr)
            throw std::length_error("occurrence pair cut short");
        at = static_cast<size_t>(q - bytes);
        add(docDelta, positionDelta);
    }
    // A list that ends after a document delta, with no position behind it, is an error like one
    // that ends inside an integer: the second decode then has 0 bytes available and returns 0.
    while (at < length) {
        unsigned int docDelta = 0;
        unsigned int positionDelta = 0;
        const unsigned char a = BoundedUncompactLong(bytes + at, length - at, docDelta);
        if (a == 0)
            throw std::length_error("occurrence pair cut short");
        at += a;
        const unsigned char b = BoundedUncompactLong(bytes + at, length - at, positionDelta);
        if (b == 0)
            throw std::length_error("occurrence pair cut short");
        at += b;
        add(docDelta, positionDelta);
    }
    if (ascending)
        *ascending = rising;
}

// ---------------------------------------------------------------------------
// Loading and flushing one set's files

void CQIE::LoadOccurrenceSet(OccurrenceSet& set)
{
    // A new file has no fields worth reading, so it starts from the kNew defaults;
    // FlushOccurrenceSet later stores the values at the same offsets they are read from here.
    const ustring mapName = FileName(ustring{'.', 'm', 'a', 'p'});
    set.firstBlockSize = kNewFirstBlockSize;
    set.growthPercentage = kNewGrowthPercentage;
    set.lastChunkThreshold = kNewLastChunkThreshold;
    set.mapEnd = 0;
    if (!set.mapInfo.isNew) {
        set.firstBlockSize = CachedGet32(*set.map, 32);
        set.growthPercentage = CachedGet32(*set.map, 36);
        set.lastChunkThreshold = CachedGet32(*set.map, 40);
        set.mapEnd = CachedGet32(*set.map, 44);
        // A growth of 100 or less would not enlarge a block, and the loop in AddChunk that looks
        // for a large enough size would never end.
        if (set.firstBlockSize <= 0 || set.growthPercentage <= 100 || set.lastChunkThreshold < 0 || set.mapEnd < 0)
            Fail(kErrDamaged, kWhenOpen, mapName);
    }

    set.dataEnd = 0;
    if (!set.dataInfo.isNew) {
        // Version 1 stores the data end in 32 bits, later versions in 64. The file may be longer
        // than header plus data end, but not shorter, or chunks would be missing.
        set.dataEnd = set.dataInfo.major >= 2 ? CachedGet64(*set.data, 32) : CachedGet32(*set.data, 32);
        if (set.dataEnd < 0 || set.dataInfo.headerLength + set.dataEnd > set.data->GetLength())
            Fail(kErrDamaged, kWhenOpen, FileName(ustring{'.', 'd', 'a', 't', 'a'}));
    }

    set.holeLogLength = 0;
    int classCount = kNewSizeClassCount;
    std::vector<int32_t> cursors;
    if (!set.holesInfo.isNew) {
        set.holeLogLength = CachedGet32(*set.holes, 32);
        classCount = CachedGet32(*set.holes, 36);
        const ustring holesName = FileName(ustring{'.', 'h', 'o', 'l', 'e', 's'});
        // Checked before the cursors are read: the count sizes the list, and header, cursors and
        // log must all lie inside the file. The 4LL makes the sum 64 bits wide, so large stored
        // values cannot wrap round the test.
        if (set.holeLogLength < 0 || classCount < 1 || classCount > kMaxSizeClasses ||
            set.holesInfo.headerLength + classCount * 4LL + set.holeLogLength > set.holes->GetLength())
            Fail(kErrDamaged, kWhenOpen, holesName);
        cursors.resize(static_cast<size_t>(classCount));
        set.holes->SetCursorPos(set.holesInfo.headerLength, basic_binstream::kFromStart);
        set.holes->ReadMultipleInt32(reinterpret_cast<char*>(cursors.data()), static_cast<unsigned>(classCount), true);
        // A cursor is a byte position in the hole log. One equal to the log length is fine and
        // means that its class has seen every entry.
        for (int32_t cursor : cursors)
            if (cursor < 0 || cursor > set.holeLogLength)
                Fail(kErrDamaged, kWhenOpen, holesName);
    } else {
        cursors.assign(static_cast<size_t>(classCount), 0);
    }
    // The queues are built first because BuildHolesQueues sets every cursor to 0; the stored
    // cursors are put in afterwards.
    BuildHolesQueues(set, classCount);
    for (size_t i = 0; i < cursors.size(); ++i)
        set.holesQueues[i].cursor = cursors[i];
}

// Computes the block size of each class by the same truncating step as AddChunk, so that
// RecycleHole finds an exact match. With a first size of 16 and a growth of 150 the classes are
// 16, 24, 36, 54, 81. Changing the rounding in one place only would leave holes that no request
// matches.
void CQIE::BuildHolesQueues(OccurrenceSet& set, int classCount)
{
    set.holesQueues.assign(static_cast<size_t>(classCount), HolesQueue{0, 0});
    long long size = set.firstBlockSize;
    for (int i = 0; i < classCount; ++i) {
        // Classes past the 32-bit range can never be used by any block.
        set.holesQueues[static_cast<size_t>(i)].blockSize =
            size > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(size);
        // Once past the 32-bit range the size stays as it is. That keeps the product within 64
        // bits, and all later classes get -1 too, which equals no block size.
        size = size > std::numeric_limits<int32_t>::max() ? size : size * set.growthPercentage / 100;
    }
}

// Writes the in-memory ends, log length and cursors back to the headers; until then AddHole,
// RecycleHole and CreateNewOccurrencesBlock have changed them only in the set. All three files get
// the same mStamp at offset 28.
void CQIE::FlushOccurrenceSet(OccurrenceSet& set)
{
    // The order must stay that of the reads at 32, 36, 40 and 44 in LoadOccurrenceSet.
    const int32_t mapFields[4] = {set.firstBlockSize, set.growthPercentage, set.lastChunkThreshold, set.mapEnd};
    set.map->SetCursorPos(32, basic_binstream::kFromStart);
    set.map->WriteMultipleInt32(reinterpret_cast<const char*>(mapFields), 4);
    CachedPut32(*set.map, 28, mStamp);
    set.map->Flush(false);

    if (set.dataInfo.major >= 2)
        CachedPut64(*set.data, 32, set.dataEnd);
    else
        CachedPut32(*set.data, 32, static_cast<int32_t>(set.dataEnd));
    CachedPut32(*set.data, 28, mStamp);
    set.data->Flush(false);

    CachedPut32(*set.holes, 28, mStamp);
    CachedPut32(*set.holes, 32, set.holeLogLength);
    CachedPut32(*set.holes, 36, static_cast<int32_t>(set.holesQueues.size()));
    std::vector<int32_t> cursors;
    // The number of cursors equals the class count stored just above, so the log that follows them
    // keeps its place.
    for (const HolesQueue& queue : set.holesQueues)
        cursors.push_back(queue.cursor);
    set.holes->SetCursorPos(set.holesInfo.headerLength, basic_binstream::kFromStart);
    set.holes->WriteMultipleInt32(reinterpret_cast<const char*>(cursors.data()), static_cast<unsigned>(cursors.size()));
    set.holes->Flush(false);
}

// ---------------------------------------------------------------------------
// The occurrence buffer and temporary blocks

void CQIE::AddOccurrenceToTemp(int wordID, int docID, int position)
{
    // The flush comes before the item is added, so the buffer does not grow past
    // mTempBufferCapacity. FlushTempBlock enters Locked again from inside this one, so Locked has
    // to allow nesting.
    Locked(kWhenBufferOccurrence, [&] {
        MarkChanged();
        if (mTempBuffer.size() >= mTempBufferCapacity)
            FlushTempBlock();
        BufferTempItem(TempItem{wordID, docID, position});
    });
}

// Adds the item and links it into the chain of its word: last[word] is the index of its newest
// item, prev[i] the index of the item before i of the same word, and -1 ends a chain. Items of
// words 5, 9, 5 give prev -1, -1, 0 with last[5] = 2 and last[9] = 1. The word ID is used as an
// index and must not be negative.
void CQIE::BufferTempItem(const TempItem& item)
{
    // The buffer's room is taken with its first item: an engine that only
    // searches never maps it.
    if (mTempBuffer.capacity() < mTempBufferCapacity) {
        mTempBuffer.reserve(mTempBufferCapacity);
        mTempChains.prev.reserve(mTempBufferCapacity);
    }
    const size_t word = static_cast<size_t>(item.wordID);
    std::vector<int32_t>& last = mTempChains.last;
    // Grows by at least half, so that rising word IDs do not cause a resize each; new entries are
    // -1, an empty chain.
    if (word >= last.size())
        last.resize(std::max(word + 1, last.size() + last.size() / 2), -1);
    // prev and the buffer must keep the same length, one link for each item. If the item cannot be
    // added, its link is taken off again, and last is changed only when both are in.
    mTempChains.prev.push_back(last[word]);
    try {
        mTempBuffer.push_back(item);
    } catch (...) {
        mTempChains.prev.pop_back();
        throw;
    }
    last[word] = static_cast<int32_t>(mTempBuffer.size() - 1);
}

// Removes the first count items, those a written block now holds. Items buffered while that block
// was being built stay, and since their indexes shift down, every chain is built anew.
void CQIE::DropBufferedItems(size_t count)
{
    // Has to run over the items before they are erased: it clears just the last entries in use,
    // without a walk over the whole table. An entry left behind would point to an item that is
    // gone or to the wrong one.
    for (const TempItem& item : mTempBuffer)
        mTempChains.last[static_cast<size_t>(item.wordID)] = -1;
    mTempChains.prev.clear();
    if (count >= mTempBuffer.size()) {
        mTempBuffer.clear();
        return;
    }
    mTempBuffer.erase(mTempBuffer.begin(), mTempBuffer.begin() + static_cast<long>(count));
    // The items left are linked again (prev holds room for them all).
    for (size_t i = 0; i < mTempBuffer.size(); ++i) {
        int32_t& last = mTempChains.last[static_cast<size_t>(mTempBuffer[i].wordID)];
        mTempChains.prev.push_back(last);
        last = static_cast<int32_t>(i);
    }
}

// Leaves the buffer empty. A block that WriteTempBlockInParts has begun is finished first; it
// covers only the items there were when it began, so items added since go into a second block.
void CQIE::FlushTempBlock()
{
    Locked(kWhenFlushTempBlock, [&] {
        if (mTempBuild.running) {
            TempBlockStep(0);
            WriteTempBlock();
        }
        if (mTempBuffer.empty())
            return;
        BeginTempBlock();
        TempBlockStep(0);
        WriteTempBlock();
    });
}

// Does the work of a flush in steps of about mBlockPartItems items and calls LetReadsIn between
// them. A build that is already running is carried on and not started again.
void CQIE::WriteTempBlockInParts()
{
    if (!mTempBuild.running) {
        if (mTempBuffer.empty())
            return;
        BeginTempBlock();
    }
    // The buffer stays whole, and searched, until the block is written.
    while (!TempBlockStep(mBlockPartItems))
        LetReadsIn();
    WriteTempBlock();
}

// Fixes the number of items the block will hold. Later items are appended behind them, so the
// indexes the build keeps into mTempBuffer stay valid from step to step.
void CQIE::BeginTempBlock()
{
    TempBlockBuild& build = mTempBuild;
    build = TempBlockBuild{};
    build.running = true;
    build.items = mTempBuffer.size();
    // The table length must be a power of two, because slotOf masks the hash with length - 1. Word
    // -1 marks a free slot.
    build.slots.assign(4096, TempBlockBuild::Slot{-1, 0});
    build.groupOf.resize(build.items);
}

// Carries the build on by about itemBudget items (0: to the end) and returns true when the block
// is encoded. The phases are grouping by word, sorting the words, placing the items and encoding;
// phase and cursor in mTempBuild remember where to go on. The budget is not strict: the sort is
// done in one go, and a word's group is not split.
bool CQIE::TempBlockStep(size_t itemBudget)
{
    return Locked(kWhenFlushTempBlock, [&] {
        // Items are ordered by the map location of their words; items of one
        // word keep the order they were added in. Words without a map yet
        // share one location: they are grouped by word, so that each becomes
        // one group (one chunk when merged) instead of one per run. Only the
        // distinct words are sorted; the items follow their word.
        TempBlockBuild& build = mTempBuild;
        using Slot = TempBlockBuild::Slot;
        const size_t limit = itemBudget == 0 ? std::numeric_limits<size_t>::max() : itemBudget;
        size_t done = 0;
        const auto slotOf = [&](int32_t word) -> Slot& {
            std::vector<Slot>& slots = build.slots;
            size_t at = (static_cast<uint32_t>(word) * 2654435761u) & (slots.size() - 1);
            // Linear probing: the search ends at the word or at a free slot, and there is always a
            // free one because the table is kept at most half full.
            while (slots[at].word != -1 && slots[at].word != word)
                at = (at + 1) & (slots.size() - 1);
            return slots[at];
        };
        while (build.phase != TempBlockBuild::kDone && done < limit) {
            switch (build.phase) {
            case TempBlockBuild::kGrouping: {
                // The smaller of what is left and what is allowed is taken before the addition, so
                // an unlimited budget cannot overflow the sum.
                const size_t end = build.cursor + std::min(build.items - build.cursor, limit - done);
                for (size_t i = build.cursor; i < end; ++i) {
                    const int32_t word = mTempBuffer[i].wordID;
                    Slot* slot = &slotOf(word);
                    // The first item of a word: its map location is looked up once here and kept
                    // in the group, not asked for again for each item.
                    if (slot->word == -1) {
                        MapRef ref{};
                        GetMap(word, ref, nullptr, nullptr);
                        // Doubles the table before more than half of it would be taken. With 4096
                        // slots that happens at the 2049th word, as 2 * 2049 = 4098.
                        if (2 * (build.groups.size() + 1) > build.slots.size()) {
                            std::vector<Slot> old(build.slots.size() * 2, Slot{-1, 0});
                            old.swap(build.slots);
                            for (const Slot& s : old)
                                if (s.word != -1)
                                    slotOf(s.word) = s;
                            // The slot found before lay in the old table, so it has to be looked
                            // up again in the new one.
                            slot = &slotOf(word);
                        }
                        *slot = Slot{word, static_cast<uint32_t>(build.groups.size())};
                        build.groups.push_back(TempBlockBuild::WordGroup{MapRefKey(ref), word, 0, 0});
                    }
                    build.groupOf[i] = slot->group;
                    ++build.groups[slot->group].count;
                }
                done += end - build.cursor;
                build.cursor = end;
                if (build.cursor == build.items) {
                    // Assigning an empty vector gives the memory back, which clear() would not do.
                    // The table is not needed after grouping.
                    build.slots = std::vector<Slot>();
                    build.phase = TempBlockBuild::kSorting;
                }
                break;
            }
            case TempBlockBuild::kSorting: {
                // Group numbers are sorted, not the groups: groupOf refers to groups by their
                // index, so they have to stay where they are.
                std::vector<uint32_t> sorted(build.groups.size());
                for (uint32_t g = 0; g < sorted.size(); ++g)
                    sorted[g] = g;
                std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) {
                    const TempBlockBuild::WordGroup& x = build.groups[a];
                    const TempBlockBuild::WordGroup& y = build.groups[b];
                    return x.location != y.location ? x.location < y.location : x.word < y.word;
                });
                // Turns the counts into start positions in sorted order: groups with 3, 1 and 2
                // items start at 0, 3 and 4.
                uint32_t placed = 0;
                for (const uint32_t g : sorted) {
                    build.groups[g].next = placed;
                    placed += build.groups[g].count;
                }
                build.order.resize(build.items);
                build.cursor = 0;
                done += build.groups.size();
                build.phase = TempBlockBuild::kOrdering;
                break;
            }
            case TempBlockBuild::kOrdering: {
                const size_t end = build.cursor + std::min(build.items - build.cursor, limit - done);
                // Each item takes the next free place of its group. As items are visited in buffer
                // order, those of one word stay in the order they were added, with no sort of the
                // items themselves.
                for (size_t i = build.cursor; i < end; ++i)
                    build.order[build.groups[build.groupOf[i]].next++] = static_cast<uint32_t>(i);
                done += end - build.cursor;
                build.cursor = end;
                if (build.cursor == build.items) {
                    build.groupOf = std::vector<uint32_t>();
                    build.groups = std::vector<TempBlockBuild::WordGroup>();
                    // The header is left as zeros here, because the length and the group count are
                    // known only at the end; WriteTempBlock fills it in.
                    build.block.assign(kTempBlockHeader, 0);
                    build.block.reserve(build.items * 3 + kTempBlockHeader);
                    build.cursor = 0;
                    build.phase = TempBlockBuild::kEncoding;
                }
                break;
            }
            case TempBlockBuild::kEncoding: {
                // A group at a time: the occurrences of one word.
                std::vector<Occurrence> run;
                std::vector<unsigned char> pairs;
                while (build.cursor < build.items && done < limit) {
                    const std::vector<uint32_t>& order = build.order;
                    size_t i = build.cursor;
                    const int32_t word = mTempBuffer[order[i]].wordID;
                    run.clear();
                    // Items of one word lie next to each other in order, so the run ends at the
                    // first other word.
                    for (; i < order.size() && mTempBuffer[order[i]].wordID == word; ++i) {
                        const TempItem& item = mTempBuffer[order[i]];
                        run.push_back(Occurrence{item.docID, item.position});
                    }
                    pairs.clear();
                    // Encoded into a separate buffer first, as the group's length in bytes has to
                    // stand before its pairs. No previous is passed: every group starts with a
                    // full document ID and can be decoded alone.
                    EncodeOccurrences(run.data(), run.size(), pairs);
                    AppendCompactLong(build.block, static_cast<unsigned int>(word));
                    AppendCompactLong(build.block, static_cast<unsigned int>(pairs.size()));
                    build.block.insert(build.block.end(), pairs.begin(), pairs.end());
                    ++build.groupCount;
                    done += i - build.cursor;
                    build.cursor = i;
                }
                if (build.cursor == build.items) {
                    build.order = std::vector<uint32_t>();
                    build.phase = TempBlockBuild::kDone;
                }
                break;
            }
            case TempBlockBuild::kDone:
                break;
            }
        }
        return build.phase == TempBlockBuild::kDone;
    });
}

// Appends the finished block to the .temp body and then drops its items from the buffer.
// TempBlockStep must have returned true before. If it throws before the write is done, the build
// is discarded but the items stay buffered, so a later flush can build the block again.
void CQIE::WriteTempBlock()
{
    Locked(kWhenFlushTempBlock, [&] {
        TempBlockBuild& build = mTempBuild;
        std::vector<unsigned char>& block = build.block;
        MarkChanged();
        const bool swap = Swaps(mTempInfo.order);
        const int64_t start = mTempDataSize;
        const int64_t end = start + static_cast<int64_t>(block.size());
        // The header field has 32 bits. Version 1 stores in it the offset where the block ends, so
        // there the whole body must stay within that range, not just this block.
        if (static_cast<int64_t>(block.size()) > std::numeric_limits<int32_t>::max() ||
            (mTempInfo.major < 2 && end > std::numeric_limits<int32_t>::max())) {
            build = TempBlockBuild{};
            throw std::length_error("temporary block too large");
        }
        StoreInOrder32(block.data(), mTempInfo.major < 2 ? static_cast<int32_t>(end) : static_cast<int32_t>(block.size()),
                       swap);
        // From version 3 on the field counts merged bytes, and nothing of a new block is merged
        // yet; before that it holds the number of groups.
        StoreInOrder32(block.data() + 4, mTempInfo.major >= 3 ? 0 : build.groupCount, swap);
        try {
            mTemp->SetCursorPos(mTempInfo.headerLength + start, basic_binstream::kFromStart);
            mTemp->Write(reinterpret_cast<const char*>(block.data()), static_cast<long long>(block.size()));
        } catch (...) {
            build = TempBlockBuild{};
            throw;
        }
        // The body's end moves only after the write has succeeded, so a failed write leaves
        // mTempDataSize at the old end and the next block is written over the remains.
        mTempDataSize = end;
        if (mTempInfo.major >= 2)
            CachedPut64(*mTemp, 32, mTempDataSize);
        else
            CachedPut32(*mTemp, 32, static_cast<int32_t>(mTempDataSize));
        // Only the items counted by BeginTempBlock are in the block; any added since must stay in
        // the buffer.
        DropBufferedItems(build.items);
        build = TempBlockBuild{};
    });
}

// ---------------------------------------------------------------------------
// Maps

void CQIE::GetMap(int wordID, MapRef& ref, unsigned char* word, int* nextWordID)
{
    // A word ID is the byte offset of its record in the word image: compact length, the word's
    // bytes, then a 32-bit map offset. word and nextWordID may be null when they are not wanted;
    // an ID whose record does not fit in the available bytes fails.
    Locked(kWhenGetMap, [&] {
        const size_t size = WordImageBytes();
        if (wordID < 0 || static_cast<size_t>(wordID) >= size)
            Fail(kErrWordReference, kWhenGetMap);
        // The bytes from the record on: the image's, or the record alone.
        size_t available = size - static_cast<size_t>(wordID);
        const unsigned char* record =
            mWordsPages ? WordRecord(wordID, available) : WordImageData() + wordID;
        unsigned int length = 0;
        const unsigned char lengthSize = BoundedUncompactLong(record, available, length);
        // Summed as size_t, so that a damaged length near the 32-bit limit does not wrap to a
        // small record size and pass the test.
        const size_t recordSize = static_cast<size_t>(lengthSize) + length + 4;
        if (lengthSize == 0 || recordSize > available)
            Fail(kErrWordReference, kWhenGetMap);
        // Which set holds the word's map depends on the ID alone: IDs below mCompactionBoundary
        // belong to set 1. CreateMapForWord applies the same rule.
        ref.set = wordID < mCompactionBoundary ? 1 : 0;
        ref.offset = Load32(record + lengthSize + length);
        if (word) {
            // The caller's buffer needs room for the word and the zero put behind it.
            std::memcpy(word, record + lengthSize, length);
            word[length] = 0;
        }
        if (nextWordID)
            *nextWordID = static_cast<int>(static_cast<size_t>(wordID) + recordSize);
    });
}

// The header length follows from the file version and the payload size alone, so readers and
// writers get the same answer without it being stored. In version 3 a size of 200 gives 2 + 4 = 6
// bytes, or 14 when 200 reaches the last-chunk threshold.
int CQIE::CalcMapBlockHeaderLen(signed char set, int size)
{
    const OccurrenceSet& s = mSets[set];
    const int version = s.mapInfo.major;
    int length = (version >= 3 ? GetCompactLongSize(static_cast<unsigned int>(size)) : 4) + 4;
    if (size >= s.lastChunkThreshold)
        length += version >= 2 ? 8 : 4;
    return length;
}

// Reads and checks a block's header and gives the offset of its last chunk, from the header for
// large blocks and from the payload for small ones. AddChunk needs that offset to encode the next
// delta.
void CQIE::ReadMapHeader(signed char set, int32_t offset, int32_t& size, int32_t& used, int64_t& lastChunkOffset,
                         int& headerLength)
{
    Locked(kWhenGetMap, [&] {
        OccurrenceSet& s = mSets[set];
        CCachedFile& map = *s.map;
        const long long at = s.mapInfo.headerLength + static_cast<long long>(offset);
        int sizeField = 4;
        if (s.mapInfo.major >= 3) {
            unsigned char bytes[kMaxCompactLong] = {0, 0, 0, 0, 0};
            map.SetCursorPos(at, basic_binstream::kFromStart);
            // A short read is accepted, since a block near the file's end may have fewer than
            // kMaxCompactLong bytes behind its start; the decoder is then held to the bytes that
            // came.
            const long long got = map.Read(reinterpret_cast<char*>(bytes), kMaxCompactLong, false);
            unsigned int value = 0;
            const unsigned char length = BoundedUncompactLong(bytes, static_cast<size_t>(got), value);
            if (length == 0 || value > static_cast<unsigned int>(std::numeric_limits<int32_t>::max()))
                Fail(kErrDamagedMap, kWhenAddOccurrences);
            size = static_cast<int32_t>(value);
            sizeField = length;
        } else {
            size = CachedGet32(map, at);
        }
        used = CachedGet32(map, at + sizeField);
        if (size <= 0 || used < 0 || used > size)
            Fail(kErrDamagedMap, kWhenAddOccurrences);
        headerLength = CalcMapBlockHeaderLen(set, size);
        // Only the used bytes must lie inside the file, not the whole payload: CreateMapForWord
        // writes just the header of a new block, so the last block may reach past the file's end.
        if (at + headerLength + used > map.GetLength())
            Fail(kErrDamagedMap, kWhenAddOccurrences);
        if (size >= s.lastChunkThreshold) {
            lastChunkOffset = s.mapInfo.major >= 2 ? CachedGet64(map, at + sizeField + 4) : CachedGet32(map, at + sizeField + 4);
            return;
        }
        // Small blocks keep no last-chunk field: sum the deltas.
        std::vector<unsigned char> payload(static_cast<size_t>(used));
        map.SetCursorPos(at + headerLength, basic_binstream::kFromStart);
        map.Read(reinterpret_cast<char*>(payload.data()), used, true);
        // The first delta counts from 0, so the sum of all deltas is the last chunk's offset: 100
        // and 50 give 150.
        lastChunkOffset = 0;
        if (!ForEachChunkReference(payload, [&](unsigned int, int64_t delta) { lastChunkOffset += delta; }))
            Fail(kErrDamagedMap, kWhenAddOccurrences);
    });
}

// Lists (length, absolute offset) of each chunk in the order they were added. A word without a map
// (negative offset) gives an empty list and is no error.
void CQIE::ReadMapChunks(MapRef ref, std::vector<std::pair<int32_t, int64_t>>& chunks)
{
    Locked(kWhenGetMap, [&] {
        chunks.clear();
        if (ref.offset < 0)
            return;
        int32_t size = 0;
        int32_t used = 0;
        int64_t last = 0;
        int headerLength = 0;
        ReadMapHeader(ref.set, ref.offset, size, used, last, headerLength);
        OccurrenceSet& s = mSets[ref.set];
        std::vector<unsigned char> payload(static_cast<size_t>(used));
        s.map->SetCursorPos(s.mapInfo.headerLength + static_cast<long long>(ref.offset) + headerLength,
                            basic_binstream::kFromStart);
        s.map->Read(reinterpret_cast<char*>(payload.data()), used, true);
        int64_t offset = 0;
        const bool whole = ForEachChunkReference(payload, [&](unsigned int length, int64_t delta) {
            offset += delta;
            chunks.emplace_back(static_cast<int32_t>(length), offset);
        });
        if (!whole)
            Fail(kErrDamagedMap, kWhenReadOccurrences);
    });
}

// Makes an empty block for size payload bytes, in a recycled hole or else at the map's end, and
// points the word's record at it. The payload is not written: used is 0, and the caller has to
// copy any earlier references itself.
void CQIE::CreateMapForWord(int wordID, int size, long long lastChunkOffset, bool inCompactionSet, MapRef& ref)
{
    Locked(kWhenCreateMap, [&] {
        MarkChanged();
        const signed char set = (inCompactionSet || wordID < mCompactionBoundary) ? 1 : 0;
        OccurrenceSet& s = mSets[set];
        int offset = 0;
        const bool recycled = RecycleHole(set, size, offset);
        if (!recycled)
            offset = s.mapEnd;
        const int headerLength = CalcMapBlockHeaderLen(set, size);
        // The word record holds the offset in 32 bits, which limits the whole map body. A recycled
        // block needs no test, as it lies within space that was handed out before.
        if (!recycled && static_cast<long long>(offset) + headerLength + size > std::numeric_limits<int32_t>::max())
            throw std::length_error("occurrence map file full");

        // Enough for the longest header: five bytes of size, four of used and eight of last chunk
        // make 17.
        unsigned char header[24];
        size_t length = 0;
        const bool swap = Swaps(s.mapInfo.order);
        if (s.mapInfo.major >= 3) {
            unsigned char n = 0;
            CompactLong(static_cast<unsigned int>(size), header, n);
            length = n;
        } else {
            StoreInOrder32(header, size, swap);
            length = 4;
        }
        StoreInOrder32(header + length, 0, swap);
        length += 4;
        if (size >= s.lastChunkThreshold) {
            if (s.mapInfo.major >= 2) {
                uint64_t raw = static_cast<uint64_t>(lastChunkOffset);
                if (swap)
                    raw = Swap64(raw);
                std::memcpy(header + length, &raw, 8);
                length += 8;
            } else {
                StoreInOrder32(header + length, static_cast<int32_t>(lastChunkOffset), swap);
                length += 4;
            }
        }
        s.map->SetCursorPos(s.mapInfo.headerLength + static_cast<long long>(offset), basic_binstream::kFromStart);
        s.map->Write(reinterpret_cast<const char*>(header), static_cast<long long>(length));
        // Moves past the full payload, although only the header was written, so that the block can
        // fill up without running into the next one.
        if (!recycled)
            s.mapEnd = offset + headerLength + size;
        // Done after the block's header is written, so the record does not point to a block that
        // has none.
        WordRecordMapOffset(wordID, offset);
        ref.set = set;
        ref.offset = offset;
    });
}

void CQIE::AddOccurrences(int wordID, Occurrence* occurrences, unsigned int count)
{
    Locked(kWhenAddOccurrences, [&] {
        // Without this an empty list would still get a chunk of length 0 and a reference to it.
        if (count == 0)
            return;
        std::vector<unsigned char> chunk;
        EncodeOccurrences(occurrences, count, chunk);
        AddChunk(wordID, chunk);
    });
}

// Appends the chunk to the data file and its reference to the word's map block, moving the map to
// a larger block when the reference does not fit. Older chunks are neither read nor rewritten. The
// bytes must be encoded without a previous occurrence, as GetOccurrences decodes each chunk alone.
void CQIE::AddChunk(int wordID, const std::vector<unsigned char>& chunk)
{
    Locked(kWhenAddOccurrences, [&] {
        MarkChanged();
        MapRef ref{};
        GetMap(wordID, ref, nullptr, nullptr);
        int32_t size = 0;
        int32_t used = 0;
        int64_t lastChunkOffset = 0;
        int headerLength = 0;
        const bool hadMap = ref.offset >= 0;
        if (hadMap)
            ReadMapHeader(ref.set, ref.offset, size, used, lastChunkOffset, headerLength);

        if (chunk.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw std::length_error("occurrence chunk too large");
        const int32_t chunkLength = static_cast<int32_t>(chunk.size());
        // Space for the chunk is taken first, because the reference needs its offset. GetMap sets
        // ref.set even for a word without a map, so the chunk goes to the set where
        // CreateMapForWord will put the block.
        const long long chunkOffset = CreateNewOccurrencesBlock(ref.set, chunkLength);

        std::vector<unsigned char> reference;
        AppendCompactLong(reference, static_cast<unsigned int>(chunkLength));
        // A word without a map has lastChunkOffset 0 here, so its first reference holds the
        // chunk's offset itself.
        AppendCompactLongLong(reference, static_cast<unsigned long long>(chunkOffset - lastChunkOffset));
        const int32_t referenceLength = static_cast<int32_t>(reference.size());
        lastChunkOffset = chunkOffset;

        if (!hadMap || used + referenceLength > size) {
            std::vector<unsigned char> payload;
            const OccurrenceSet& s = mSets[ref.set];
            long long newSize = s.firstBlockSize;
            if (hadMap) {
                // The block given up is logged with its old size and offset, and its payload is
                // read, before CreateMapForWord overwrites ref with the new place.
                AddHole(ref, size);
                payload.resize(static_cast<size_t>(used));
                s.map->SetCursorPos(s.mapInfo.headerLength + static_cast<long long>(ref.offset) + headerLength,
                                    basic_binstream::kFromStart);
                s.map->Read(reinterpret_cast<char*>(payload.data()), used, true);
                newSize = static_cast<long long>(size) * s.growthPercentage / 100;
            }
            // A growth too small for the new reference takes the next class again.
            while (newSize < used + referenceLength)
                newSize = newSize * s.growthPercentage / 100;
            if (newSize > std::numeric_limits<int32_t>::max())
                throw std::length_error("occurrence map block too large");
            size = static_cast<int32_t>(newSize);
            CreateMapForWord(wordID, size, chunkOffset, false, ref);
            // Has to be computed again: a larger size may take a longer size field or reach the
            // last-chunk threshold.
            headerLength = CalcMapBlockHeaderLen(ref.set, size);
            if (hadMap) {
                OccurrenceSet& n = mSets[ref.set];
                n.map->SetCursorPos(n.mapInfo.headerLength + static_cast<long long>(ref.offset) + headerLength,
                                    basic_binstream::kFromStart);
                n.map->Write(reinterpret_cast<const char*>(payload.data()), used);
            }
        }

        OccurrenceSet& s = mSets[ref.set];
        const long long block = s.mapInfo.headerLength + static_cast<long long>(ref.offset);
        const int sizeField = s.mapInfo.major >= 3 ? GetCompactLongSize(static_cast<unsigned int>(size)) : 4;
        // The new reference goes right behind the used bytes, and the used count that covers it is
        // raised after that.
        s.map->SetCursorPos(block + headerLength + used, basic_binstream::kFromStart);
        s.map->Write(reinterpret_cast<const char*>(reference.data()), referenceLength);
        used += referenceLength;
        CachedPut32(*s.map, block + sizeField, used);
        // The field exists only in blocks of this size; in a smaller block the same place already
        // belongs to the payload.
        if (size >= s.lastChunkThreshold) {
            if (s.mapInfo.major >= 2)
                CachedPut64(*s.map, block + sizeField + 4, lastChunkOffset);
            else
                CachedPut32(*s.map, block + sizeField + 4, static_cast<int32_t>(lastChunkOffset));
        }

        s.data->SetCursorPos(s.dataInfo.headerLength + chunkOffset, basic_binstream::kFromStart);
        s.data->Write(reinterpret_cast<const char*>(chunk.data()), chunkLength);
    });
}

// Takes length bytes at the data end, extends the file to cover them and returns their offset,
// counted from behind the header. The content is left to the caller.
long long CQIE::CreateNewOccurrencesBlock(signed char set, int length)
{
    return Locked(kWhenCreateOccurrencesBlock, [&] {
        MarkChanged();
        OccurrenceSet& s = mSets[set];
        const long long offset = s.dataEnd;
        // Version 1 stores the data end in 32 bits, so the limit is enforced here, before anything
        // changes; the narrowing cast in FlushOccurrenceSet depends on it.
        if (s.dataInfo.major < 2 && offset + length > std::numeric_limits<int32_t>::max())
            throw std::length_error("occurrence data file full");
        s.dataEnd += length;
        s.data->SetEOF(s.dataInfo.headerLength + s.dataEnd);
        s.data->SetCursorPos(s.dataInfo.headerLength + offset, basic_binstream::kFromStart);
        return offset;
    });
}

// ---------------------------------------------------------------------------
// Holes

void CQIE::AddHole(MapRef ref, int size)
{
    // Appends an entry to the log shared by all size classes. Nothing is removed from the log;
    // RecycleHole moves the cursors over it instead. The longer log length reaches the header with
    // the next FlushOccurrenceSet.
    Locked(kWhenAddHole, [&] {
        MarkChanged();
        OccurrenceSet& s = mSets[ref.set];
        std::vector<unsigned char> entry;
        AppendCompactLong(entry, static_cast<unsigned int>(size));
        AppendCompactLong(entry, static_cast<unsigned int>(ref.offset));
        // The log starts behind one 32-bit cursor per class, so the number of classes cannot
        // change while a log exists without moving it.
        const long long at = s.holesInfo.headerLength + static_cast<long long>(s.holesQueues.size()) * 4 + s.holeLogLength;
        s.holes->SetCursorPos(at, basic_binstream::kFromStart);
        s.holes->Write(reinterpret_cast<const char*>(entry.data()), static_cast<long long>(entry.size()));
        s.holeLogLength += static_cast<int32_t>(entry.size());
    });
}

// Finds a given-up block of exactly this size. Each class walks the shared log with its own cursor
// and passes over entries of other sizes. With (16 at 0), (24 at 40), (16 at 90) in the log, class
// 16 gets 0 and then 90, and class 24 gets 40.
bool CQIE::RecycleHole(signed char set, int size, int& offset)
{
    return Locked(kWhenRecycleHole, [&] {
        OccurrenceSet& s = mSets[set];
        auto queue = std::find_if(s.holesQueues.begin(), s.holesQueues.end(),
                                  [&](const HolesQueue& q) { return q.blockSize == size; });
        // A size that is no class has no cursor and is refused; the caller then takes new space.
        if (queue == s.holesQueues.end())
            return false;
        const long long log = s.holesInfo.headerLength + static_cast<long long>(s.holesQueues.size()) * 4;
        while (queue->cursor < s.holeLogLength) {
            unsigned char bytes[2 * kMaxCompactLong];
            // An entry is two compact integers at most; near the log's end fewer bytes are asked
            // for, so nothing behind the log is taken for part of an entry.
            const long long available = std::min<long long>(sizeof bytes, s.holeLogLength - queue->cursor);
            s.holes->SetCursorPos(log + queue->cursor, basic_binstream::kFromStart);
            s.holes->Read(reinterpret_cast<char*>(bytes), available, true);
            unsigned int entrySize = 0;
            unsigned int entryOffset = 0;
            const unsigned char a = BoundedUncompactLong(bytes, static_cast<size_t>(available), entrySize);
            const unsigned char b =
                a == 0 ? 0 : BoundedUncompactLong(bytes + a, static_cast<size_t>(available) - a, entryOffset);
            if (b == 0)
                Fail(kErrDamagedMap, kWhenRecycleHole);
            MarkChanged();
            // The cursor moves past the entry whether it matches or not. That is why a hole is
            // handed out only once, and why the set counts as changed even when no hole is found.
            queue->cursor += a + b;
            if (entrySize == static_cast<unsigned int>(size)) {
                offset = static_cast<int>(entryOffset);
                return true;
            }
        }
        return false;
    });
}

// ---------------------------------------------------------------------------
// Reading occurrences

void CQIE::GetOccurrences(MapRef ref, float* fieldWeights, std::vector<Occurrence>& out)
{
    // Collects a word's occurrences from all its chunks, ordered by document and word number. This
    // covers the .data chunks only, not what is still buffered or in .temp blocks.
    Locked(kWhenReadOccurrences, [&] {
        out.clear();
        std::vector<std::pair<int32_t, int64_t>> chunks;
        ReadMapChunks(ref, chunks);
        // Puts the reads in file order; the final order by document is made sure of at the end.
        std::sort(chunks.begin(), chunks.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        OccurrenceSet& s = mSets[ref.set];
        std::vector<unsigned char> bytes;
        std::vector<Occurrence> decoded;
        for (const auto& [length, offset] : chunks) {
            // Lengths and offsets come from the map file and are checked against the data end
            // before the buffer is sized from them.
            if (length < 0 || offset < 0 || offset + length > s.dataEnd)
                Fail(kErrDamagedMap, kWhenReadOccurrences);
            bytes.resize(static_cast<size_t>(length));
            s.data->SetCursorPos(s.dataInfo.headerLength + offset, basic_binstream::kFromStart);
            s.data->Read(reinterpret_cast<char*>(bytes.data()), length, true);
            decoded.clear();
            DecodeOccurrences(bytes.data(), bytes.size(), decoded);
            // The low bits of a position choose the field's weight. Fields with weight 0 are left
            // out, and a null fieldWeights keeps every occurrence.
            for (const Occurrence& o : decoded)
                if (!fieldWeights || fieldWeights[o.position & mFieldMask] != 0.0f)
                    out.push_back(o);
        }
        const auto before = [&](const Occurrence& a, const Occurrence& b) {
            return OrderOccurrencesByDocIDAndWordNumber(a, b);
        };
        // Chunks are mostly appended in document order: then nothing moves.
        if (!std::is_sorted(out.begin(), out.end(), before))
            std::stable_sort(out.begin(), out.end(), before);
    });
}

// ---------------------------------------------------------------------------
// Block size settings

void CQIE::GetBlockSizeSetting(BlockSizeSetting& setting)
{
    // The sizes are read from set 0 alone, because ApplyBlockSizeSetting gives every set the same
    // ones. The .holes files are not part of the setting.
    Locked(kWhenSettings, [&] {
        setting.tempBlockSize = mTemp->GetBlockSize();
        setting.tempBlockCount = mTemp->GetMaxBlocks();
        setting.dataBlockSize = mSets[0].data->GetBlockSize();
        setting.dataBlockCount = mSets[0].data->GetMaxBlocks();
        setting.mapBlockSize = mSets[0].map->GetBlockSize();
        setting.mapBlockCount = mSets[0].map->GetMaxBlocks();
    });
}

// Takes no lock of its own; both callers in this file hold one.
void CQIE::ApplyBlockSizeSetting(const BlockSizeSetting& setting)
{
    mTemp->ResetBlockSizeAndMaxBlocks(setting.tempBlockSize, setting.tempBlockCount);
    for (OccurrenceSet& s : mSets) {
        s.data->ResetBlockSizeAndMaxBlocks(setting.dataBlockSize, setting.dataBlockCount);
        s.map->ResetBlockSizeAndMaxBlocks(setting.mapBlockSize, setting.mapBlockCount);
    }
}

// Puts the current setting on a stack before applying the new one, so that calls can be nested;
// each needs its own DisableTemporaryBlockSizeSetting to return to the setting before it.
void CQIE::EnableTemporaryBlockSizeSetting(const BlockSizeSetting& setting)
{
    Locked(kWhenSettings, [&] {
        BlockSizeSetting current{};
        GetBlockSizeSetting(current);
        mBlockSizeStack.push_back(current);
        ApplyBlockSizeSetting(setting);
    });
}

void CQIE::DisableTemporaryBlockSizeSetting()
{
    Locked(kWhenSettings, [&] {
        // A call without a matching enable changes nothing.
        if (mBlockSizeStack.empty())
            return;
        const BlockSizeSetting previous = mBlockSizeStack.back();
        mBlockSizeStack.pop_back();
        ApplyBlockSizeSetting(previous);
    });
}
