// The word dictionary.
//
// .words body: word records one after another; a word's ID is the offset of
// its record in the body (the first word has ID 0):
//   length     CompactLong, byte length n of the word
//   word       n bytes of UTF-8, no terminator, never a zero byte
//   map offset int32 in the file's byte order: offset of the word's map block
//              in the .map body of its set, -1 while it has none
// Words with an ID below the compaction boundary keep their maps in the
// compaction set. In memory the whole body is one image, map offsets in host
// order.
//
// .toc body: the sorted word IDs (in word order: bytes compared as unsigned,
// the shorter of two equal prefixes first), then the IDs of the words created
// since the last merge (fewer than 100, in creation order).

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/qie.h"
#include "engine/qie_io.h"

using namespace qie;

namespace {

// A record takes the length bytes, the word and these four bytes, so a 3-byte word at ID 0 fills 1
// + 3 + 4 = 8 bytes and the next word gets ID 8.
constexpr int kMapOffsetBytes = 4;

// Gives the order the sorted IDs are kept in. Only the common prefix goes to memcmp, and a tie
// there is settled by length: "ab" against "abc" gives -1. CompareKey has to agree with this
// order, or the binary search in FindWord would miss words.
int CompareBytes(const unsigned char* a, uint32_t lengthA, const unsigned char* b, uint32_t lengthB)
{
    const int order = std::memcmp(a, b, std::min(lengthA, lengthB));
    if (order != 0)
        return order < 0 ? -1 : 1;
    if (lengthA == lengthB)
        return 0;
    return lengthA < lengthB ? -1 : 1;
}

// Key against a dictionary word: 0 also when the word begins with the key and
// a trailing wildcard is on.
int CompareKey(const unsigned char* key, uint32_t keyLength, const unsigned char* word, uint32_t wordLength,
               bool trailing)
{
    // With a trailing wildcard the key "car" compares equal to "car" and "card" alike. Such words
    // stand next to each other in the sorted order, so FindWord can search for the first and walk
    // on until the result is no longer 0.
    const int order = std::memcmp(key, word, std::min(keyLength, wordLength));
    if (order != 0)
        return order < 0 ? -1 : 1;
    if (keyLength < wordLength)
        return trailing ? 0 : -1;
    if (keyLength > wordLength)
        return 1;
    return 0;
}

// The test for words that cannot be narrowed down by order: every word when there is a leading
// wildcard, and the unsorted new words in all cases.
bool Matches(const unsigned char* key, uint32_t keyLength, const unsigned char* word, uint32_t wordLength,
             bool leading, bool trailing)
{
    if (!leading && !trailing)
        return keyLength == wordLength && std::memcmp(key, word, keyLength) == 0;
    // Has to come before the suffix test below, whose wordLength - keyLength would wrap around for
    // a key longer than the word.
    if (keyLength > wordLength)
        return false;
    if (!leading)
        return std::memcmp(key, word, keyLength) == 0;
    if (!trailing)
        return std::memcmp(key, word + (wordLength - keyLength), keyLength) == 0;
    // An empty key between two wildcards matches every word. std::search alone would reject an
    // empty word here, because its result and the end of the word would be the same pointer.
    if (keyLength == 0)
        return true;
    return std::search(word, word + wordLength, key, key + keyLength) != word + wordLength;
}

// FNV-1a over the bytes, with a last step that mixes high bits into the low ones. Both ends of the
// result are used: the low bits choose the slot and the high 32 bits are the tag kept in it.
uint64_t HashWord(const unsigned char* word, uint32_t length)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (uint32_t i = 0; i < length; ++i)
        hash = (hash ^ word[i]) * 0x100000001b3ULL;
    return hash ^ (hash >> 29);
}

// Must be a power of two: tables only ever double from here, and WordHashSlot uses size - 1 as a
// bit mask.
constexpr size_t kMinWordHashSize = 1024;
// Work between two chances for waiting reads while a document's additions
// are prepared: words placed in the hash, chain heads set.
constexpr size_t kPrepareWordsPart = 16384;
constexpr size_t kPrepareHeadsPart = 1u << 20;
// A slot holds the high half of the word's hash and its ID; a tag equal to
// the high half of kEmptyWordSlot never occurs with ID -1.
constexpr uint64_t kEmptyWordSlot = 0xFFFFFFFFFFFFFFFFULL;
constexpr uint64_t kWordHashTagMask = 0xFFFFFFFF00000000ULL;

// Adds a found word's map and ID to whichever of the lists the caller asked for.
void RecordFoundWord(CQIE& engine, int32_t id, std::vector<CQIE::MapRef>* mapRefs, std::vector<int>* wordIDs)
{
    // Either list may be null. When both are given they grow in step, one entry per word found.
    if (mapRefs) {
        CQIE::MapRef ref{};
        engine.GetMap(id, ref, nullptr, nullptr);
        mapRefs->push_back(ref);
    }
    if (wordIDs)
        wordIDs->push_back(id);
}

} // namespace

// ---------------------------------------------------------------------------
// Sorted word IDs in chunks

void CQIE::SortedWordIDs::clear()
{
    mChunks.clear();
    mChunkStarts.clear();
    mSize = 0;
    mView = nullptr;
    mFetch = nullptr;
}

void CQIE::SortedWordIDs::assign(const int32_t* ids, size_t count)
{
    // Drops any earlier content first, so ids must not point into this object's own chunks. No
    // chunk made here is empty, which lower_bound needs because it reads the last entry of the
    // chunks it probes.
    clear();
    for (size_t done = 0; done < count; done += kChunk) {
        const size_t n = std::min(kChunk, count - done);
        mChunks.emplace_back(ids + done, ids + done + n);
    }
    mSize = count;
    renumber(0);
}

void CQIE::SortedWordIDs::view(const int32_t* ids, size_t count)
{
    // Keeps only the pointer, so the caller's array must outlive the view or the next change of
    // this object. A count of 0 leaves no view at all and the list behaves as one without chunks.
    clear();
    mView = count ? ids : nullptr;
    mSize = count;
}

void CQIE::SortedWordIDs::fetch(std::function<int32_t(size_t)> at, size_t count)
{
    // Entries are asked for one at a time through the function, and nothing read this way is kept
    // here.
    clear();
    mFetch = std::move(at);
    mSize = count;
}

void CQIE::SortedWordIDs::flatten(std::vector<int32_t>& out) const
{
    // Replaces out with the whole list in order, whichever of the three forms holds it.
    if (mFetch) {
        out.resize(mSize);
        for (size_t i = 0; i < mSize; ++i)
            out[i] = mFetch(i);
        return;
    }
    if (mView) {
        out.assign(mView, mView + mSize);
        return;
    }
    out.clear();
    out.reserve(mSize);
    for (const auto& chunk : mChunks)
        out.insert(out.end(), chunk.begin(), chunk.end());
}

// Recomputes where the chunks start, from fromChunk on. Chunk sizes 3, 5 and 4 give the starts 0,
// 3 and 8; renumber(1) begins at 0 + 3. The start of the chunk before fromChunk must still be
// right.
void CQIE::SortedWordIDs::renumber(size_t fromChunk)
{
    mChunkStarts.resize(mChunks.size());
    size_t position = fromChunk == 0 ? 0 : mChunkStarts[fromChunk - 1] + mChunks[fromChunk - 1].size();
    for (size_t c = fromChunk; c < mChunks.size(); ++c) {
        mChunkStarts[c] = position;
        position += mChunks[c].size();
    }
}

void CQIE::SortedWordIDs::locate(size_t position, size_t& chunk, size_t& inChunk) const
{
    // The chunk before the first one that starts beyond the position holds it. With starts 0, 3
    // and 8, position 7 gives chunk 1, entry 4. The position must be below mSize: with no chunks
    // the subtraction of 1 would wrap around.
    auto after = std::upper_bound(mChunkStarts.begin(), mChunkStarts.end(), position);
    chunk = static_cast<size_t>(after - mChunkStarts.begin()) - 1;
    inChunk = position - mChunkStarts[chunk];
}

int32_t CQIE::SortedWordIDs::at(size_t position) const
{
    if (mView)
        return mView[position];
    if (mFetch)
        return mFetch(position);
    size_t chunk = 0;
    size_t inChunk = 0;
    locate(position, chunk, inChunk);
    return mChunks[chunk][inChunk];
}

// Returns the first position for which less is false, or mSize when there is none. less must be
// true for a leading run of the entries and false for all after it.
template <class Less>
size_t CQIE::SortedWordIDs::lower_bound(Less&& less) const
{
    if (mView)
        return static_cast<size_t>(std::partition_point(mView, mView + mSize, [&](int32_t id) { return less(id); }) -
                                   mView);
    // The same search written out, because there is no array to hand to partition_point. It halves
    // the range at each step, so it makes few calls of mFetch even for a long list.
    if (mFetch) {
        size_t low = 0;
        size_t high = mSize;
        while (low < high) {
            const size_t middle = low + (high - low) / 2;
            if (less(mFetch(middle)))
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }
    // The first chunk whose last entry is not below the key holds the bound.
    size_t low = 0;
    size_t high = mChunks.size();
    while (low < high) {
        const size_t middle = (low + high) / 2;
        if (less(mChunks[middle].back()))
            low = middle + 1;
        else
            high = middle;
    }
    // Even the last entry of the last chunk is below the key.
    if (low == mChunks.size())
        return mSize;
    const auto& chunk = mChunks[low];
    auto found = std::partition_point(chunk.begin(), chunk.end(), [&](int32_t id) { return less(id); });
    return mChunkStarts[low] + static_cast<size_t>(found - chunk.begin());
}

// Visits entries in order until visit returns false or the list ends. visit must not change the
// list, since chunks and positions are held across the calls.
template <class Visit>
void CQIE::SortedWordIDs::for_each_from(size_t position, Visit&& visit) const
{
    if (position >= mSize)
        return;
    if (mView || mFetch) {
        for (; position < mSize; ++position)
            if (!visit(mView ? mView[position] : mFetch(position)))
                return;
        return;
    }
    size_t chunk = 0;
    size_t inChunk = 0;
    locate(position, chunk, inChunk);
    // Only the first chunk is entered part way; resetting inChunk makes the later ones start at
    // their first entry.
    for (; chunk < mChunks.size(); ++chunk, inChunk = 0)
        for (; inChunk < mChunks[chunk].size(); ++inChunk)
            if (!visit(mChunks[chunk][inChunk]))
                return;
}

// Inserts ids, which must already ascend in the order that before defines. An id goes in front of
// the first entry that is not before it, so an equal existing entry ends up behind the added one.
template <class Before>
void CQIE::SortedWordIDs::merge(const std::vector<int32_t>& ids, Before&& before)
{
    if (ids.empty())
        return;
    if (mView || mFetch) {
        // Changed: copied into chunks first.
        std::vector<int32_t> viewed;
        // Goes through a separate vector because assign drops the view or function before it
        // copies.
        flatten(viewed);
        assign(viewed.data(), viewed.size());
    }
    // With nothing to merge into, the ascending ids are the whole list already.
    if (mChunks.empty()) {
        assign(ids.data(), ids.size());
        return;
    }
    size_t firstTouched = mChunks.size();
    size_t chunk = 0;
    for (const int32_t id : ids) {
        // ids ascend, so the chunk to insert into never moves back: the
        // first chunk from here whose last entry is not before the id.
        if (chunk + 1 < mChunks.size() && before(mChunks[chunk].back(), id)) {
            // The last chunk is left out of the search, so an id beyond all entries still gets a
            // chunk and is appended to the last one.
            auto found = std::partition_point(mChunks.begin() + static_cast<long>(chunk) + 1, mChunks.end() - 1,
                                              [&](const std::vector<int32_t>& c) { return before(c.back(), id); });
            chunk = static_cast<size_t>(found - mChunks.begin());
        }
        auto& entries = mChunks[chunk];
        auto at = std::partition_point(entries.begin(), entries.end(), [&](int32_t e) { return before(e, id); });
        entries.insert(at, id);
        firstTouched = std::min(firstTouched, chunk);
        // Entries arrive one by one, so a chunk is split as soon as it reaches 2 * kChunk, into
        // two of kChunk each. chunk stays on the lower half; the next id moves on to the upper
        // half by the test at the top of the loop if it belongs there.
        if (entries.size() >= 2 * kChunk) {
            std::vector<int32_t> upper(entries.begin() + static_cast<long>(kChunk), entries.end());
            entries.resize(kChunk);
            // May move all chunks in memory, so entries must not be used after this.
            mChunks.insert(mChunks.begin() + static_cast<long>(chunk) + 1, std::move(upper));
            // The 0 only keeps both arrays the same length; renumber puts in the real start, as
            // firstTouched is not above this chunk.
            mChunkStarts.insert(mChunkStarts.begin() + static_cast<long>(chunk) + 1, 0);
        }
    }
    mSize += ids.size();
    // Chunks before the first touched one kept their sizes, so their starts still hold.
    renumber(firstTouched);
}

// ---------------------------------------------------------------------------
// Records

const unsigned char* CQIE::WordRecord(int32_t wordID, size_t& size) const
{
    // Records of a paged file are read at first use and then kept in mWordRecords, so a word
    // visited by many searches is read and checked once.
    auto found = mWordRecords.find(wordID);
    if (found == mWordRecords.end()) {
        if (wordID < 0 || static_cast<size_t>(wordID) >= mPagedWordBytes)
            mWordsPages->Damaged();
        const long long at = mWordsInfo.headerLength + static_cast<long long>(wordID);
        unsigned char head[5] = {0, 0, 0, 0, 0};
        // Near the end fewer than five bytes may be left: with 100 bytes of records and ID 97,
        // three are read, and the length must be decoded from those alone.
        const size_t available = std::min<size_t>(5, mPagedWordBytes - static_cast<size_t>(wordID));
        mWordsPages->Read(at, head, available);
        unsigned int length = 0;
        const unsigned char lengthSize = BoundedUncompactLong(head, available, length);
        const size_t recordSize = static_cast<size_t>(lengthSize) + length + kMapOffsetBytes;
        // Checked before the record is allocated, so a damaged length cannot ask for more memory
        // than the records take up in the file.
        if (lengthSize == 0 || recordSize > mPagedWordBytes - static_cast<size_t>(wordID))
            mWordsPages->Damaged();
        std::vector<unsigned char> record(recordSize);
        mWordsPages->Read(at, record.data(), recordSize);
        // The kept copy has its map offset in host order, like the in-memory image, so readers
        // need not know where a record came from.
        if (Swaps(mWordsInfo.order)) {
            unsigned char* offset = record.data() + recordSize - kMapOffsetBytes;
            Store32(offset, static_cast<int32_t>(Swap32(static_cast<uint32_t>(Load32(offset)))));
        }
        found = mWordRecords.emplace(wordID, std::move(record)).first;
    }
    size = found->second.size();
    return found->second.data();
}

// Finds a word's bytes and length from its ID. The ID must be the start of a record, which is not
// checked for the image. The result has no terminator and points into the image or the kept
// record, so it must not be used after the image has grown or been replaced.
const unsigned char* CQIE::WordBytes(int32_t wordID, uint32_t& length) const
{
    size_t recordSize = 0;
    const unsigned char* record = mWordsPages ? WordRecord(wordID, recordSize) : WordImageData() + wordID;
    // Lengths below 128 are their own single byte: a first byte of 5 means five bytes of word
    // starting at record + 1. Longer ones take the general decoder.
    if (record[0] < 0x80) {
        length = record[0];
        return record + 1;
    }
    unsigned int value = 0;
    unsigned char size = 0;
    UncompactLong(record, value, size);
    length = value;
    return record + size;
}

int CQIE::CompareWordIDs(int32_t a, int32_t b) const
{
    uint32_t lengthA = 0;
    uint32_t lengthB = 0;
    // Both pointers are in use together. With a paged file the second call may load another
    // record, and the bytes of the first must stay where they are through that.
    const unsigned char* wordA = WordBytes(a, lengthA);
    const unsigned char* wordB = WordBytes(b, lengthB);
    return CompareBytes(wordA, lengthA, wordB, lengthB);
}

void CQIE::WordRecordMapOffset(int32_t wordID, int32_t offset)
{
    // Mapped words cannot be written in place, so the image is copied to memory before the word's
    // address is taken.
    OwnWordImage();
    uint32_t length = 0;
    const unsigned char* word = WordBytes(wordID, length);
    // WordBytes gives a read-only pointer; its distance from the image start leads to the same
    // place in the writable buffer. Adding length steps over the word to its map offset.
    Store32(mWordImage.data() + (word - mWordImage.data()) + length, offset);
    // Keeps the lowest changed ID, since WriteWords writes from there to the end. It must be the
    // start of a record, because the byte-swapping write walks whole records from that point.
    if (mFirstChangedWordByte < 0 || wordID < mFirstChangedWordByte)
        mFirstChangedWordByte = wordID;
}

// ---------------------------------------------------------------------------
// Hash of the words for exact lookups

void CQIE::RebuildWordHash()
{
    const size_t count = mSortedWordIDs.size() + mNewWordIDs.size();
    size_t size = kMinWordHashSize;
    // Leaves the table at most half full: 511 words need 1024 slots and fit, 600 words need 1202
    // and get 2048.
    while (size < 2 * count + 2)
        size *= 2;
    mWordHash.assign(size, kEmptyWordSlot);
    mWordHashCount = 0;
    // Sorted words go in before the new ones, so if equal words exist the sorted one is found, as
    // it would be by a search of the arrays.
    mSortedWordIDs.for_each_from(0, [&](int32_t id) {
        InsertWordHash(id);
        return true;
    });
    for (const int32_t id : mNewWordIDs)
        InsertWordHash(id);
}

void CQIE::EnsureWordHash()
{
    // An empty table means not built yet, since a built one has at least kMinWordHashSize slots. A
    // table that is not empty must hold every word: FindWord trusts it without looking in the
    // arrays.
    if (mWordHash.empty())
        RebuildWordHash();
}

void CQIE::InsertWordHash(int32_t wordID)
{
    // Doubles the table before it would be more than half full: with 1024 slots the 512th word
    // still fits and the 513th makes it 2048. The calls below do not grow it again, as the old
    // entries fill at most a quarter of the new one.
    if (2 * (mWordHashCount + 1) > mWordHash.size()) {
        std::vector<uint64_t> old;
        old.swap(mWordHash);
        mWordHash.assign(std::max(kMinWordHashSize, old.size() * 2), kEmptyWordSlot);
        mWordHashCount = 0;
        for (const uint64_t entry : old)
            if (entry != kEmptyWordSlot)
                InsertWordHash(static_cast<int32_t>(entry));
    }
    PlaceWordHash(mWordHash, mWordHashCount, wordID);
}

// Works on a table passed in, so PrepareWordAdditions can fill a new one while mWordHash stays in
// use. The table must have a free slot, or the probing in WordHashSlot would not end.
void CQIE::PlaceWordHash(std::vector<uint64_t>& table, size_t& count, int32_t wordID) const
{
    uint32_t length = 0;
    const unsigned char* bytes = WordBytes(wordID, length);
    const uint64_t hash = HashWord(bytes, length);
    const size_t slot = WordHashSlot(table, bytes, length, hash);
    if (table[slot] != kEmptyWordSlot)
        return; // the first of equal words stays the one found
    // The upper half is the tag and the lower half the ID; the cast to unsigned keeps the ID from
    // spreading into the tag.
    table[slot] = (hash & kWordHashTagMask) | static_cast<uint32_t>(wordID);
    ++count;
}

// Grows the word hash and the chain heads ahead of a document's additions, in small parts with
// LetReadsIn between them, so that a single insertion need not do the whole work while reads wait.
void CQIE::PrepareWordAdditions(size_t words, size_t bytes)
{
    size_t inPart = 0;
    const auto step = [&](size_t work) {
        inPart += work;
        if (inPart >= kPrepareWordsPart) {
            inPart = 0;
            LetReadsIn();
        }
    };
    // Room is made for a part of a large document at a time: a word beyond
    // it grows the table itself, as before.
    const size_t known = mSortedWordIDs.size() + mNewWordIDs.size();
    // With 100000 known words and 200000 announced, room is made for 50000 + 16384 = 66384.
    words = std::min(words, known / 2 + kPrepareWordsPart);
    if (mWordHash.empty() || 2 * (mWordHashCount + words + 1) > mWordHash.size()) {
        // The words in the order the table had them (a new table: the
        // order RebuildWordHash takes), so the same one of equal words stays.
        std::vector<int32_t> ids;
        size_t size = kMinWordHashSize;
        if (mWordHash.empty()) {
            mSortedWordIDs.flatten(ids);
            ids.insert(ids.end(), mNewWordIDs.begin(), mNewWordIDs.end());
        } else {
            ids.reserve(mWordHashCount);
            for (const uint64_t entry : mWordHash)
                if (entry != kEmptyWordSlot)
                    ids.push_back(static_cast<int32_t>(entry));
            size = mWordHash.size();
        }
        // Starts from the present size, so the table never shrinks, and keeps it at most half full
        // with the announced words included.
        while (size < 2 * (ids.size() + words) + 2)
            size *= 2;
        std::vector<uint64_t> table(size, kEmptyWordSlot);
        size_t count = 0;
        for (const int32_t id : ids) {
            // The new table is filled aside. Reads let in by step still find the complete old one
            // in mWordHash.
            PlaceWordHash(table, count, id);
            step(1);
        }
        // Table and count change together, with no chance for reads in between.
        mWordHash.swap(table);
        mWordHashCount = count;
    }
    std::vector<int32_t>& last = mTempChains.last;
    const size_t image = WordImageBytes();
    // One entry for each byte of the word image, plus room for the announced bytes, capped like
    // the words: an image of 1000000 bytes with 2000000 announced gives 1000000 + 516384.
    const size_t heads = image + std::min(bytes, image / 2 + kPrepareWordsPart);
    if (last.size() < heads) {
        std::vector<int32_t> grown;
        // Growing by at least half keeps repeated calls with small documents from copying the
        // heads each time.
        grown.reserve(std::max(heads, last.size() + last.size() / 2));
        grown.insert(grown.end(), last.begin(), last.end());
        while (grown.size() < grown.capacity()) {
            const size_t part = std::min(grown.capacity() - grown.size(), kPrepareHeadsPart);
            grown.insert(grown.end(), part, -1);
            // Setting a head counts as a 64th of placing a word, so one full part of 1048576 heads
            // counts as 16384 and brings one LetReadsIn.
            step(part * kPrepareWordsPart / kPrepareHeadsPart);
        }
        last.swap(grown);
    }
}

int32_t CQIE::LookupWordHash(const unsigned char* word, uint32_t length) const
{
    // -1 here means only that there is no table, not that the word is absent; FindWord checks for
    // a built table before it relies on the answer.
    if (mWordHash.empty())
        return -1;
    const uint64_t entry = mWordHash[WordHashSlot(mWordHash, word, length, HashWord(word, length))];
    return entry == kEmptyWordSlot ? -1 : static_cast<int32_t>(entry);
}

// Probes from the slot the low hash bits name to the next ones, wrapping at the end, and returns
// the slot of the equal word or the first empty one. Emptying a single slot would therefore hide
// words placed beyond it.
size_t CQIE::WordHashSlot(const std::vector<uint64_t>& table, const unsigned char* word, uint32_t length,
                          uint64_t hash) const
{
    const uint64_t tag = hash & kWordHashTagMask;
    const size_t mask = table.size() - 1;
    size_t slot = static_cast<size_t>(hash) & mask;
    while (table[slot] != kEmptyWordSlot) {
        // Tags are compared first, so the bytes of a word are fetched only when the upper 32 hash
        // bits agree.
        if ((table[slot] & kWordHashTagMask) == tag) {
            uint32_t otherLength = 0;
            const unsigned char* other = WordBytes(static_cast<int32_t>(table[slot]), otherLength);
            if (otherLength == length && std::memcmp(other, word, length) == 0)
                break;
        }
        slot = (slot + 1) & mask;
    }
    return slot;
}

// ---------------------------------------------------------------------------
// Loading and writing

void CQIE::LoadWords()
{
    mWordImage.clear();
    mWordsMapped.Unmap();
    mMappedWordBytes = 0;
    mFirstChangedWordByte = -1;
    mCompactionBoundary = 0;
    mWordHash.clear();
    mWordHashCount = 0;
    if (mWordsInfo.isNew) {
        // A new set gets an empty but built table, so lookups use the hash from the first word on.
        RebuildWordHash();
        return;
    }
    const bool swap = Swaps(mWordsInfo.order);
    const ustring name = FileName(ustring{'.', 'w', 'o', 'r', 'd', 's'});
    int32_t fields[2] = {0, 0};
    if (mWordsPages)
        mWordsPages->Int32s(32, swap, fields, mWordsInfo.major >= 2 ? 2 : 1);
    else if (!GetInt32s(*mWords, swap, 32, fields, mWordsInfo.major >= 2 ? 2 : 1))
        Fail(kErrDamaged, kWhenOpen, name);
    const int32_t imageSize = fields[0];
    mCompactionBoundary = mWordsInfo.major >= 2 ? fields[1] : 0;
    // Added up as long long, so a damaged size near the int32 limit cannot wrap and pass the test.
    if (imageSize < 0 || mWordsInfo.headerLength + static_cast<long long>(imageSize) > mWords->GetLength() ||
        mCompactionBoundary < 0 || mCompactionBoundary > imageSize)
        Fail(kErrDamaged, kWhenOpen, name);
    if (mWordsPages) {
        // Records are read where needed, their pages checked then; an ID
        // that points outside the records is damage of the table.
        mPagedWordBytes = static_cast<size_t>(imageSize);
        for (const int32_t id : mNewWordIDs)
            if (id < 0 || id >= imageSize)
                Fail(kErrDamaged, kWhenOpen, FileName(ustring{'.', 't', 'o', 'c'}));
        return;
    }
    // In host order, the records are read where the file is mapped.
    if (!swap && mWordsMapped.Map(mWords->GetFileSpec(), mWordsInfo.headerLength, static_cast<long long>(imageSize))) {
        mMappedWordBytes = static_cast<size_t>(imageSize);
    } else {
        // A byte-swapped file needs a copy in memory, because its map offsets are turned to host
        // order in place below. A file that could not be mapped is read the same way.
        mWordImage.resize(static_cast<size_t>(imageSize));
        if (!ReadAt(*mWords, mWordsInfo.headerLength, mWordImage.data(), imageSize))
            Fail(kErrDamaged, kWhenOpen, name);
    }

    // Walk the records once: each must lie inside the image; note where
    // records start so that the .toc arrays can be checked.
    qie::BitTable starts(static_cast<size_t>(imageSize) + 1);
    size_t position = 0;
    const unsigned char* image = WordImageData();
    const size_t size = WordImageBytes();
    while (position < size) {
        starts.Set(position);
        unsigned char header[5] = {0, 0, 0, 0, 0};
        // The zero-filled copy keeps the decoder from reading past the image when the last record
        // is cut short.
        std::memcpy(header, image + position, std::min<size_t>(5, size - position));
        unsigned int length = 0;
        unsigned char lengthSize = 0;
        UncompactLong(header, length, lengthSize);
        // A word of three bytes at position 8 ends at 8 + 1 + 3 + 4 = 16, where the next record
        // must start. Since end lies beyond position, the walk always comes to an end.
        const size_t end = position + lengthSize + static_cast<size_t>(length) + kMapOffsetBytes;
        if (end > size || lengthSize == 0)
            Fail(kErrDamaged, kWhenOpen, name);
        if (swap) {
            unsigned char* offset = mWordImage.data() + end - kMapOffsetBytes;
            Store32(offset, static_cast<int32_t>(Swap32(static_cast<uint32_t>(Load32(offset)))));
        }
        position = end;
    }
    // Being inside the image is not enough: with records at 0 and 8, ID 4 would make WordBytes
    // take the middle of a word for a length. It returns true so that for_each_from goes on.
    auto checkIDs = [&](int32_t id) {
        if (id < 0 || id >= imageSize || !starts.Test(static_cast<size_t>(id)))
            Fail(kErrDamaged, kWhenOpen, FileName(ustring{'.', 't', 'o', 'c'}));
        return true;
    };
    mSortedWordIDs.for_each_from(0, checkIDs);
    for (const int32_t id : mNewWordIDs)
        checkIDs(id);
    // The hash serves the words' additions and their lookups while writing:
    // it is built at the first addition (EnsureWordHash). Until then, and in
    // a set opened read-only, words are found in the arrays (FindWord).

    if (mWordsInfo.major < 2 && mWritable) {
        // Version 1 had no boundary field: the image moves behind the longer
        // header at the next flush.
        OwnWordImage();
        MarkChanged();
        PutInt32(*mWords, swap, 8, 2);
        PutInt32(*mWords, swap, 16, 40);
        mWordsInfo.major = 2;
        // The two int32 fields from byte 32 on end at 40, where the records now begin.
        mWordsInfo.headerLength = 40;
        // Every record moves with the longer header, so the next WriteWords has to write the whole
        // image.
        mFirstChangedWordByte = 0;
    }
}

void CQIE::OwnWordImage()
{
    // Does nothing when no file is mapped. Otherwise the bytes are copied before the mapping goes,
    // and word pointers taken earlier are no longer valid.
    if (!mWordsMapped.Data())
        return;
    mWordImage.assign(mWordsMapped.Data(), mWordsMapped.Data() + mMappedWordBytes);
    mWordsMapped.Unmap();
    mMappedWordBytes = 0;
}

void CQIE::WriteWords()
{
    // Words still read where the file is mapped are what the file holds.
    if (mFirstChangedWordByte >= 0)
        OwnWordImage();
    const bool swap = Swaps(mWordsInfo.order);
    const int32_t imageSize = static_cast<int32_t>(WordImageBytes());
    // -1: the compacted files are to take the current ones' names.
    const int32_t fields[2] = {imageSize, mSwitchPending ? -1 : mCompactionBoundary};
    PutInt32s(*mWords, swap, 32, fields, mWordsInfo.major >= 2 ? 2 : 1);
    PutInt32(*mWords, swap, 28, mStamp);
    // Only the part from the first change on is written: an image of 1000 bytes first changed at
    // 800 writes 200. Records before that are the same in the file already.
    if (mFirstChangedWordByte >= 0 && mFirstChangedWordByte < imageSize) {
        const size_t from = static_cast<size_t>(mFirstChangedWordByte);
        const unsigned char* begin = mWordImage.data() + from;
        const size_t count = mWordImage.size() - from;
        if (!swap) {
            WriteAt(*mWords, mWordsInfo.headerLength + static_cast<long long>(from), begin, static_cast<long long>(count));
        } else {
            // Offsets are swapped in a copy, since the image in memory must stay in host order.
            std::vector<unsigned char> copy(begin, begin + count);
            size_t position = 0;
            while (position < count) {
                unsigned int length = 0;
                unsigned char lengthSize = 0;
                UncompactLong(copy.data() + position, length, lengthSize);
                unsigned char* offset = copy.data() + position + lengthSize + length;
                Store32(offset, static_cast<int32_t>(Swap32(static_cast<uint32_t>(Load32(offset)))));
                position += lengthSize + length + kMapOffsetBytes;
            }
            WriteAt(*mWords, mWordsInfo.headerLength + static_cast<long long>(from), copy.data(),
                    static_cast<long long>(count));
        }
    }
    // Ends the file right after the last record, so nothing from a longer earlier body stays
    // behind.
    SetFileLength(*mWords, mWordsInfo.headerLength + static_cast<long long>(imageSize));
    // Cleared last: if a write above leaves by an exception, the changed part stays marked for the
    // next one.
    mFirstChangedWordByte = -1;
}

// ---------------------------------------------------------------------------
// Operations

int CQIE::CreateWord(const unsigned char* word)
{
    // Appends a record and returns its ID. It does not look whether the word exists, so the caller
    // must have done that; a second copy would not be found through the hash.
    return Locked(kWhenCreateWord, [&] {
        OwnWordImage();
        const size_t length = std::strlen(reinterpret_cast<const char*>(word));
        unsigned char lengthBytes[5];
        unsigned char lengthSize = 0;
        CompactLong(static_cast<unsigned int>(length), lengthBytes, lengthSize);
        const size_t id = mWordImage.size();
        const size_t end = id + lengthSize + length + kMapOffsetBytes;
        // Tested before the dictionary is marked changed or grown, so a full one keeps its words
        // as they were. IDs are int32 offsets, which sets the limit.
        if (end > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw std::length_error("word dictionary full");
        // Must come before InsertWordHash, which would otherwise start a table holding this word
        // alone, and FindWord would then miss all the others.
        EnsureWordHash();
        MarkChanged();
        const int32_t wordID = static_cast<int32_t>(id);
        // A new record lies behind all the others, so an earlier change mark is lower already and
        // stays.
        if (mFirstChangedWordByte < 0)
            mFirstChangedWordByte = wordID;
        mWordImage.resize(end);
        unsigned char* record = mWordImage.data() + id;
        std::memcpy(record, lengthBytes, lengthSize);
        std::memcpy(record + lengthSize, word, length);
        Store32(record + lengthSize + length, -1);
        mNewWordIDs.push_back(wordID);
        mNewWordsChanged = true;
        // Has to follow the copying above, because the word is hashed from its record in the
        // image.
        InsertWordHash(wordID);
        // Keeps the unsorted list short, as it is searched word by word. SortWords takes Locked
        // again inside this call, so Locked must allow nesting.
        if (mNewWordIDs.size() >= static_cast<size_t>(kNewWordsBeforeSort))
            SortWords();
        return static_cast<int>(wordID);
    });
}

void CQIE::SortWords()
{
    Locked(kWhenSortWords, [&] {
        MarkChanged();
        // merge needs its IDs in ascending word order. Only the order of the IDs changes, not the
        // IDs or the records, so the hash stays valid.
        std::sort(mNewWordIDs.begin(), mNewWordIDs.end(),
                  [&](int32_t a, int32_t b) { return CompareWordIDs(a, b) < 0; });
        // An existing word equal to a new one stays after it.
        mSortedWordIDs.merge(mNewWordIDs, [&](int32_t existing, int32_t added) {
            return CompareWordIDs(existing, added) < 0;
        });
        mNewWordIDs.clear();
        mSortedWordsChanged = true;
        // The new list was emptied, so it has to be stored again along with the sorted one.
        mNewWordsChanged = true;
    });
}

int CQIE::FindWord(const unsigned char* word)
{
    return FindWord(word, false, false, nullptr, nullptr, nullptr);
}

// Without wildcards returns the word's ID or -1. With a wildcard it returns -1 even when words
// match; the matches are only in the lists, which are cleared first.
int CQIE::FindWord(const unsigned char* word, bool leadingWildcard, bool trailingWildcard, WimbrelProgress* progress,
                   std::vector<MapRef>* mapRefs, std::vector<int>* wordIDs)
{
    return Locked(kWhenFindWord, [&] {
        if (mapRefs)
            mapRefs->clear();
        if (wordIDs)
            wordIDs->clear();
        const uint32_t keyLength = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(word)));
        auto record = [&](int32_t id) { RecordFoundWord(*this, id, mapRefs, wordIDs); };
        // Called once per match of a wildcard search. On a cancel the lists may already hold some
        // of the matches.
        auto report = [&] {
            if (progress && !progress->SearchProgress(1))
                Fail(kErrCancelled, kWhenFindWord);
        };

        int result = -1;
        if (!leadingWildcard && !trailingWildcard && !mWordHash.empty()) {
            // Words are unique: the hash finds the one the arrays would.
            result = LookupWordHash(word, keyLength);
            if (result >= 0)
                record(result);
            return result;
        }
        if (!leadingWildcard) {
            // For "car" with a trailing wildcard over cab, car, card, cat the bound is position 1;
            // the walk below takes car and card and stops at cat.
            const size_t first = mSortedWordIDs.lower_bound([&](int32_t id) {
                uint32_t length = 0;
                const unsigned char* bytes = WordBytes(id, length);
                return CompareKey(word, keyLength, bytes, length, trailingWildcard) > 0;
            });
            mSortedWordIDs.for_each_from(first, [&](int32_t id) {
                uint32_t length = 0;
                const unsigned char* bytes = WordBytes(id, length);
                if (CompareKey(word, keyLength, bytes, length, trailingWildcard) != 0)
                    return false;
                record(id);
                if (!trailingWildcard) {
                    result = id;
                    return false;
                }
                report();
                return true;
            });
            if (result >= 0)
                return result;
        } else {
            // A leading wildcard gets no help from the order, so every sorted word is tested.
            mSortedWordIDs.for_each_from(0, [&](int32_t id) {
                uint32_t length = 0;
                const unsigned char* bytes = WordBytes(id, length);
                if (Matches(word, keyLength, bytes, length, leadingWildcard, trailingWildcard)) {
                    record(id);
                    report();
                }
                return true;
            });
        }
        // Words created since the last merge are not in the sorted list and have to be searched as
        // well.
        result = FindWordSequencially(word, leadingWildcard, trailingWildcard, progress, mapRefs, wordIDs, mNewWordIDs,
                                      static_cast<int>(mNewWordIDs.size()));
        // Puts the maps of sorted and new words into one order. After this mapRefs no longer runs
        // parallel to wordIDs.
        if (result == -1 && mapRefs && !mapRefs->empty())
            std::sort(mapRefs->begin(), mapRefs->end(), OrderMapRefs);
        return result;
    });
}

int CQIE::FindWordSequencially(const unsigned char* word, bool leadingWildcard, bool trailingWildcard,
                               WimbrelProgress* progress, std::vector<MapRef>* mapRefs, std::vector<int>* wordIDs,
                               const std::vector<int32_t>& idArray, int count)
{
    const uint32_t keyLength = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(word)));
    const bool wildcard = leadingWildcard || trailingWildcard;
    // A count larger than the array is cut to its size.
    const int n = std::min<int>(count, static_cast<int>(idArray.size()));
    for (int i = 0; i < n; ++i) {
        const int32_t id = idArray[static_cast<size_t>(i)];
        uint32_t length = 0;
        const unsigned char* bytes = WordBytes(id, length);
        if (!Matches(word, keyLength, bytes, length, leadingWildcard, trailingWildcard))
            continue;
        RecordFoundWord(*this, id, mapRefs, wordIDs);
        // An exact search ends at the first hit; a wildcard search goes through the rest and ends
        // with -1.
        if (!wildcard)
            return id;
        if (progress && !progress->SearchProgress(1))
            Fail(kErrCancelled, kWhenFindWord);
    }
    return -1;
}
