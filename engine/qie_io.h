#pragma once
// Byte-order and whole-transfer helpers for the engine's plain files and
// in-memory images. Internal to the engine.

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "engine/cachedfile.h"
#include "foundation/core/ustring.h"
#include "foundation/platform/file.h"

namespace qie {

// An allocator whose vectors grow without zeroing (for numbers written
// before they are read).
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using ScratchVector = std::vector<T, UninitializedAllocator<T>>;

inline constexpr int kBigEndian = 0;
inline constexpr int kLittleEndian = 1;
inline constexpr int kNativeOrder = 3;

inline constexpr int HostOrder()
{
    return std::endian::native == std::endian::big ? kBigEndian : kLittleEndian;
}

inline bool Swaps(CFile::Endianness order)
{
    return static_cast<int>(order) != HostOrder();
}

inline uint16_t Swap16(uint16_t v)
{
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

inline uint32_t Swap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

inline uint64_t Swap64(uint64_t v)
{
    return (static_cast<uint64_t>(Swap32(static_cast<uint32_t>(v))) << 32) | Swap32(static_cast<uint32_t>(v >> 32));
}

inline int32_t Load32(const unsigned char* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void Store32(unsigned char* p, int32_t v)
{
    std::memcpy(p, &v, 4);
}

// FNV-1a over bytes, from hash on (the offset basis by default).
inline uint64_t Fnv1a(const unsigned char* bytes, size_t count, uint64_t hash = 0xcbf29ce484222325ULL)
{
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    size_t i = 0;
    // Eight bytes a turn: a loop test for eight steps.
    for (; i + 8 <= count; i += 8) {
        hash = (hash ^ bytes[i]) * kPrime;
        hash = (hash ^ bytes[i + 1]) * kPrime;
        hash = (hash ^ bytes[i + 2]) * kPrime;
        hash = (hash ^ bytes[i + 3]) * kPrime;
        hash = (hash ^ bytes[i + 4]) * kPrime;
        hash = (hash ^ bytes[i + 5]) * kPrime;
        hash = (hash ^ bytes[i + 6]) * kPrime;
        hash = (hash ^ bytes[i + 7]) * kPrime;
    }
    for (; i < count; ++i)
        hash = (hash ^ bytes[i]) * kPrime;
    return hash;
}

// width bytes of value, little-endian, appended to out.
inline void PutLittle(std::vector<unsigned char>& out, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A little-endian value of width bytes.
inline uint64_t GetLittle(const unsigned char* in, int width)
{
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

// One compact integer (7 bits a byte, high bit set on all but the last)
// with at least maxLength bytes readable; the byte after it, or null when
// it is longer than maxLength.
inline const unsigned char* UncompactUnchecked(const unsigned char* p, int maxLength, unsigned int& value)
{
    unsigned int v = p[0];
    if (v < 0x80) {
        value = v;
        return p + 1;
    }
    v &= 0x7F;
    for (int i = 1; i < maxLength; ++i) {
        const unsigned int b = p[i];
        v = (v << 7) | (b & 0x7F);
        if (b < 0x80) {
            value = v;
            return p + i + 1;
        }
    }
    return nullptr;
}

// A plain file of the set: its writes and changes of length ask its guard
// first (the rollback journal), when it has one.
//
// Page sums (as for the cached files, cachedfile.h), when on: sums describe
// the file as it was sumsLength bytes long when they were last made; the
// pages written since are listed in dirty, and a page about to be written in
// part for the first time since is checked against its sum first, so that
// damage is never taken over.
class GuardedFile : public CFile {
public:
    using CFile::CFile;
    CFileChangeGuard* guard = nullptr;

    bool sumsOn = false;
    std::vector<uint32_t> sums;
    long long sumsLength = 0;
    std::vector<bool> dirty; // by page number

    // The sums of the file as it is now (no check is possible).
    void RebuildSums();
    // True when every page matches its sum and the length is the one summed.
    bool Verify();
    // Makes the sums follow the writes and the length since the last time.
    void UpdateSums();
    // Before bytes [offset, offset + count) are written.
    void BeforeWrite(long long offset, long long count);
    // Before the file's end moves to length: the pages between the two ends change.
    void BeforeLengthChange(long long length);

private:
    // One page as it is on disk, zeros past the file's end.
    void ReadPage(long long page, unsigned char* buffer);
    bool IsDirty(long long page) const;
    void MarkDirty(long long page);
};

// A plain file of a read-only open, read a page at a time where it is
// needed, each page read once and checked against its sum when first read
// (sums: null when the file has none). Reads outside [0, length) and pages
// that do not match are damage: they throw the engine's kErrDamaged (named
// after the file).
class PagedFile {
public:
    static constexpr long long kPageSize = CCachedFile::kSumPageSize;

    PagedFile(CFile& file, const ustring& name, CPageSumSource* sums, long long length);
    PagedFile(const PagedFile&) = delete;
    PagedFile& operator=(const PagedFile&) = delete;

    long long Length() const { return mLength; }
    void Read(long long offset, void* out, size_t count);
    int32_t Int32(long long offset, bool swap);
    void Int32s(long long offset, bool swap, int32_t* values, size_t count);
    [[noreturn]] void Damaged() const;

private:
    const unsigned char* Page(long long page);

    CFile& mFile;
    ustring mName;
    CPageSumSource* mSums;
    long long mLength;
    std::vector<std::unique_ptr<unsigned char[]>> mPages; // by page number, null until read
};

// The page sums file beside a set (layout in qie_files.cpp). Version 2 is
// read a group of sums at a time, each group checked when first needed;
// version 1 (one checksum over everything) is read whole.
class SumsFile {
public:
    static constexpr uint32_t kMagic = 0x53454951; // "QIES" as little-endian bytes
    static constexpr uint32_t kGroupSums = 1024;   // sums a group of version 2

    struct Entry {
        bool present = false;
        long long length = 0;
        uint32_t pages = 0;
        long long offset = 0; // version 2: where its first group starts
    };
    struct Written {
        int slot;
        long long length;
        const std::vector<uint32_t>* sums;
    };

    SumsFile();
    ~SumsFile();
    SumsFile(const SumsFile&) = delete;
    SumsFile& operator=(const SumsFile&) = delete;

    // Reads what the file says of each slot when it is of this stamp and
    // its header verifies; false otherwise (the sums are then made again).
    bool Open(const CFileSpec& spec, int32_t stamp, int slotCount);
    void Close();
    const Entry& Find(int slot) const { return mEntries[static_cast<size_t>(slot)]; }
    // One sum; false when its group does not verify (or it has none).
    bool Sum(int slot, long long page, uint32_t& sum);
    // Every sum of a slot; false when a group does not verify.
    bool All(int slot, std::vector<uint32_t>& sums);
    // The sums of one slot's file as a source for its pages.
    CPageSumSource* Source(int slot);
    // The bytes of a version 2 file.
    static std::vector<unsigned char> Encode(int32_t stamp, const std::vector<Written>& entries);

private:
    bool Group(int slot, uint32_t group);

    std::unique_ptr<CFile> mFile;
    int mVersion = 0;
    int32_t mStamp = 0;
    std::vector<Entry> mEntries;
    // By slot: the groups read, each empty until read (and then the sums of
    // a version 2 group, or all the sums of a version 1 entry); a group that
    // does not verify is marked in mBadGroups.
    std::vector<std::vector<std::vector<uint32_t>>> mGroups;
    std::vector<std::vector<bool>> mBadGroups;
    class SlotSource;
    std::vector<std::unique_ptr<SlotSource>> mSources;
};

// Bytes of a file mapped read-only, in place of a copy: a set reads its
// words and their order there. The pages are filled when mapped (the open
// checks every record anyway), not one fault at a time. Map is false where
// mapping is not available or fails (the caller then reads a copy).
class MappedBytes {
public:
    MappedBytes() = default;
    ~MappedBytes();
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;

    // Maps count bytes of the file from offset on.
    bool Map(const CFileSpec& spec, long long offset, long long count);
    void Unmap();
    const unsigned char* Data() const { return mData; }

private:
    void* mBase = nullptr;
    size_t mLength = 0;
    const unsigned char* mData = nullptr;
};

// A bit per position, all clear at first, in memory the system hands over
// filled at once rather than a page per first touch (where each such touch
// is slow, as on virtual machines, a large table built so costs tens of
// milliseconds).
class BitTable {
public:
    explicit BitTable(size_t bits);
    ~BitTable();
    BitTable(const BitTable&) = delete;
    BitTable& operator=(const BitTable&) = delete;

    void Set(size_t bit) { mWords[bit / 64] |= uint64_t{1} << (bit % 64); }
    bool Test(size_t bit) const { return (mWords[bit / 64] >> (bit % 64)) & 1; }

private:
    uint64_t* mWords = nullptr;
    size_t mBytes = 0;
    bool mMapped = false;
};

// Gives the whole pages of [data, data + bytes) their memory at once, not
// one fault at a time, for a buffer about to be filled; nothing where the
// system cannot.
void Prefault(void* data, size_t bytes);

// Reads count bytes at offset; false when the file ends first.
bool ReadAt(CFile& file, long long offset, void* buffer, long long count);
// Writes every byte at offset or throws.
void WriteAt(CFile& file, long long offset, const void* data, long long count);
// Sets the end of a plain file.
void SetFileLength(CFile& file, long long length);

// 32- and 64-bit fields in the given byte order.
bool GetInt32(CFile& file, bool swap, long long offset, int32_t& value);
bool GetInt64(CFile& file, bool swap, long long offset, int64_t& value);
void PutInt32(CFile& file, bool swap, long long offset, int32_t value);
void PutInt64(CFile& file, bool swap, long long offset, int64_t value);
// Several consecutive 32-bit fields in one transfer.
bool GetInt32s(CFile& file, bool swap, long long offset, int32_t* values, size_t count);
void PutInt32s(CFile& file, bool swap, long long offset, const int32_t* values, size_t count);

// The same through a block cache (its CFile's byte order applies).
int32_t CachedGet32(CCachedFile& file, long long offset);
int64_t CachedGet64(CCachedFile& file, long long offset);
void CachedPut32(CCachedFile& file, long long offset, int32_t value);
void CachedPut64(CCachedFile& file, long long offset, int64_t value);

} // namespace qie
