/*
 * Moves bytes between memory and the engine's files, and detects pages that changed behind its
 * back. WriteAt and SetFileLength announce each change to a GuardedFile, and to its change guard
 * if one is set, before touching the file. GuardedFile marks the affected pages dirty, so that
 * UpdateSums later recomputes sums for those instead of the whole file. PagedFile loads pages on
 * demand and compares them with sums from a CPageSumSource. SumsFile provides such a source per
 * slot from a separate checksum file, which has to be opened before a source is requested.
 */
#include "engine/qie_io.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "engine/qie.h"
#include "foundation/core/exceptions.h"

namespace qie {

namespace {

// Passed to ContextualException to say whether the file failed while reading or writing.
constexpr int kFileWhenRead = 8;
constexpr int kFileWhenWrite = 9;

void SwapAll(int32_t* values, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        values[i] = static_cast<int32_t>(Swap32(static_cast<uint32_t>(values[i])));
}

} // namespace

MappedBytes::~MappedBytes()
{
    Unmap();
}

// Returns false, with nothing mapped, when the range is empty, negative, past the file's end or
// cannot be mapped, and always on Windows, so callers need another way to read the bytes.
bool MappedBytes::Map(const CFileSpec& spec, long long offset, long long count)
{
    // Dropping the old mapping first means a failed call leaves the object empty rather than
    // showing the previous range.
    Unmap();
#ifdef _WIN32
    (void)spec;
    (void)offset;
    (void)count;
    return false;
#else
    if (offset < 0 || count <= 0)
        return false;
    const int fd = open(spec.FullPath8bit().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    const long long pageSize = sysconf(_SC_PAGESIZE);
    // mmap accepts only page-aligned offsets, so the mapping starts at the page boundary below.
    // With 4096-byte pages, offset 5000 and count 100 give start 4096 and length 1004, and mData
    // points 904 bytes into the mapping.
    const long long start = offset / pageSize * pageSize;
    const long long length = offset + count - start;
    void* base = MAP_FAILED;
    // Mapped past the file's end, a page would fault on reading.
    if (fstat(fd, &status) == 0 && offset + count <= status.st_size)
        base = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd,
                    static_cast<off_t>(start));
    // The mapping outlives its descriptor, so the descriptor can be closed whether or not mmap
    // succeeded.
    close(fd);
    if (base == MAP_FAILED)
        return false;
    mBase = base;
    mLength = static_cast<size_t>(length);
    mData = static_cast<const unsigned char*>(base) + (offset - start);
    return true;
#endif
}

void MappedBytes::Unmap()
{
#ifndef _WIN32
    // munmap needs the page-aligned base and the full length, not mData, which may point inside
    // the first page.
    if (mBase)
        munmap(mBase, mLength);
#endif
    mBase = nullptr;
    mLength = 0;
    mData = nullptr;
}

// The extra word rounds up and keeps the size above zero, which mmap requires: 0 bits give 8
// bytes, 64 bits give 16.
BitTable::BitTable(size_t bits) : mBytes((bits / 64 + 1) * sizeof(uint64_t))
{
#ifndef _WIN32
    // Anonymous pages arrive zeroed, so the table starts with its bits clear, just as the
    // value-initialised array below does.
    void* base = mmap(nullptr, mBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (base != MAP_FAILED) {
        mWords = static_cast<uint64_t*>(base);
        mMapped = true;
        return;
    }
#endif
    mWords = new uint64_t[mBytes / sizeof(uint64_t)]();
}

BitTable::~BitTable()
{
#ifndef _WIN32
    // Memory must go back the way it came: mapped words through munmap, heap words through
    // delete[].
    if (mMapped) {
        munmap(mWords, mBytes);
        return;
    }
#endif
    delete[] mWords;
}

void Prefault(void* data, size_t bytes)
{
#if !defined(_WIN32) && defined(MADV_POPULATE_WRITE)
    const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounds inward so that only pages lying wholly inside the buffer are populated. With
    // 4096-byte pages, 10000 bytes at address 5000 give begin 8192 and end 12288, a single page. A
    // buffer holding no whole page is left alone.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + pageSize - 1) / pageSize * pageSize;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / pageSize * pageSize;
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE); // a hint: failure only costs the faults
#else
    (void)data;
    (void)bytes;
#endif
}

// One empty slot is made per page, a partial last page included; nothing is read until Page asks
// for it. sums may be null, and then pages are served without a comparison.
PagedFile::PagedFile(CFile& file, const ustring& name, CPageSumSource* sums, long long length)
    : mFile(file), mName(name), mSums(sums), mLength(length),
      mPages(static_cast<size_t>((length + kPageSize - 1) / kPageSize))
{
}

void PagedFile::Damaged() const
{
    // The engine's damage (kErrDamaged) on its open (kWhenOpen), see qie.h.
    throw HierarchicalException(kClassEngine, CQIE::kErrDamaged, CQIE::kWhenOpen, 0, &mName);
}

// Returns the page from its slot, loading it on first use. The caller must pass a page within
// mLength, as Read ensures. The pointer stays good while the slot keeps its buffer, and later
// loads don't move it.
const unsigned char* PagedFile::Page(long long page)
{
    auto& slot = mPages[static_cast<size_t>(page)];
    if (slot)
        return slot.get();
    auto bytes = std::make_unique<unsigned char[]>(static_cast<size_t>(kPageSize));
    // The sum is taken over the full page, so the part past the file's end must hold zeros, as it
    // did when the sum was made.
    std::memset(bytes.get(), 0, static_cast<size_t>(kPageSize));
    const long long start = page * kPageSize;
    const long long available = std::min(kPageSize, mLength - start);
    if (!ReadAt(mFile, start, bytes.get(), available))
        Damaged();
    uint32_t sum = 0;
    // A page for which the source has no sum is accepted as read; only a sum that exists and
    // differs counts as damage.
    if (mSums && mSums->Sum(page, sum) && CCachedFile::PageSum(bytes.get()) != sum)
        Damaged();
    // The page is kept only after its check, so one that failed is read and compared again on the
    // next request.
    slot = std::move(bytes);
    return slot.get();
}

// Copies a range that may cross pages, one page's share at a time. A range reaching past mLength
// is reported as damage, since it comes from an offset the file cannot satisfy.
void PagedFile::Read(long long offset, void* out, size_t count)
{
    if (offset < 0 || offset + static_cast<long long>(count) > mLength)
        Damaged();
    auto* to = static_cast<unsigned char*>(out);
    while (count > 0) {
        const long long page = offset / kPageSize;
        const size_t within = static_cast<size_t>(offset % kPageSize);
        // Stops at the page's end: with 100 bytes left in the page and 250 wanted, the first pass
        // copies 100 and the next starts at position 0 of the following page.
        const size_t n = std::min(count, static_cast<size_t>(kPageSize) - within);
        std::memcpy(to, Page(page) + within, n);
        to += n;
        offset += static_cast<long long>(n);
        count -= n;
    }
}

int32_t PagedFile::Int32(long long offset, bool swap)
{
    int32_t value = 0;
    Int32s(offset, swap, &value, 1);
    return value;
}

void PagedFile::Int32s(long long offset, bool swap, int32_t* values, size_t count)
{
    Read(offset, values, count * 4);
    if (swap)
        SwapAll(values, count);
}

// ---------------------------------------------------------------------------
// Sums file

namespace {

constexpr uint32_t kSumsVersion1 = 1;
constexpr uint32_t kSumsVersion2 = 2;
constexpr size_t kEntryBytes2 = 24;

// A group's checksum covers the stamp, its slot and number, then its sums,
// so that a group left from another flush never verifies.
uint64_t GroupChecksum(int32_t stamp, int slot, uint32_t group, const unsigned char* sums, size_t bytes)
{
    std::vector<unsigned char> prefix;
    PutLittle(prefix, static_cast<uint32_t>(stamp), 4);
    PutLittle(prefix, static_cast<uint32_t>(slot), 4);
    PutLittle(prefix, group, 4);
    // The hash of the 12 prefix bytes seeds the hash of the sums, so both are covered without
    // copying them into one buffer.
    return Fnv1a(sums, bytes, Fnv1a(prefix.data(), prefix.size()));
}

} // namespace

// Binds a slot number to its SumsFile, so that a PagedFile can ask for a sum by page alone.
class SumsFile::SlotSource : public CPageSumSource {
public:
    SlotSource(SumsFile& owner, int slot) : mOwner(owner), mSlot(slot) {}
    bool Sum(long long page, uint32_t& sum) override { return mOwner.Sum(mSlot, page, sum); }

private:
    SumsFile& mOwner;
    int mSlot;
};

SumsFile::SumsFile() = default;

SumsFile::~SumsFile() = default;

// Also destroys the sources handed out by Source, so no PagedFile may go on using one after this,
// nor after a new Open, which calls it.
void SumsFile::Close()
{
    if (mFile)
        mFile->Close();
    mFile.reset();
    mVersion = 0;
    mEntries.clear();
    mGroups.clear();
    mBadGroups.clear();
    mSources.clear();
}

// Accepts the file only if its stamp matches the caller's, because sums from another flush
// describe other contents. Version 1 is read and checked whole; for version 2 only the directory
// is, and Group checks the sums as they are needed.
bool SumsFile::Open(const CFileSpec& spec, int32_t stamp, int slotCount)
{
    Close();
    mEntries.assign(static_cast<size_t>(slotCount), Entry{});
    mGroups.assign(static_cast<size_t>(slotCount), {});
    mBadGroups.assign(static_cast<size_t>(slotCount), {});
    mStamp = stamp;
    if (!spec.Exist())
        return false;
    mFile = std::make_unique<CFile>(spec);
    mFile->Open(CBasicFile::kReadPrivileges);
    const long long length = mFile->GetLength();
    unsigned char head[16];
    // 24 bytes is the smallest file either version can have: a 16-byte head and an 8-byte
    // checksum.
    if (length < 24 || !ReadAt(*mFile, 0, head, 16) || GetLittle(head, 4) != kMagic ||
        static_cast<int32_t>(GetLittle(head + 8, 4)) != stamp) {
        Close();
        return false;
    }
    const uint64_t count = GetLittle(head + 12, 4);
    const uint32_t version = static_cast<uint32_t>(GetLittle(head + 4, 4));
    if (version == kSumsVersion1) {
        // One checksum over the whole file: read whole.
        std::vector<unsigned char> bytes(static_cast<size_t>(length));
        if (!ReadAt(*mFile, 0, bytes.data(), length) ||
            Fnv1a(bytes.data(), bytes.size() - 8) != GetLittle(bytes.data() + bytes.size() - 8, 8)) {
            Close();
            return false;
        }
        const size_t end = bytes.size() - 8;
        size_t at = 16;
        for (uint64_t e = 0; e < count && at + 16 <= end; ++e) {
            const uint64_t slot = GetLittle(bytes.data() + at, 4);
            const long long fileLength = static_cast<long long>(GetLittle(bytes.data() + at + 4, 8));
            const uint64_t pages = GetLittle(bytes.data() + at + 12, 4);
            at += 16;
            // Entries here follow one another with varying lengths, so after one that doesn't fit
            // the next can't be located and reading stops. Entries already taken stay usable.
            if (slot >= static_cast<uint64_t>(slotCount) || pages > (end - at) / 4)
                break;
            std::vector<uint32_t> sums(static_cast<size_t>(pages));
            for (uint64_t p = 0; p < pages; ++p)
                sums[static_cast<size_t>(p)] = static_cast<uint32_t>(GetLittle(bytes.data() + at + 4 * p, 4));
            at += static_cast<size_t>(pages) * 4;
            mEntries[static_cast<size_t>(slot)] = Entry{true, fileLength, static_cast<uint32_t>(pages), 0};
            // The whole sum list becomes group 0, which is why Group, Sum and All treat version 1
            // separately.
            mGroups[static_cast<size_t>(slot)].assign(1, std::move(sums));
        }
        mFile->Close();
        mFile.reset();
        mVersion = 1;
        return true;
    }
    // The head and the fixed-size entries, followed by their checksum: 2 entries end at 16 + 48 =
    // 64, the checksum at 72, and no group may start before that.
    const long long directory = 16 + static_cast<long long>(count) * static_cast<long long>(kEntryBytes2);
    if (version != kSumsVersion2 || count > static_cast<uint64_t>(slotCount) || directory + 8 > length) {
        Close();
        return false;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(directory + 8));
    if (!ReadAt(*mFile, 0, bytes.data(), directory + 8) ||
        Fnv1a(bytes.data(), static_cast<size_t>(directory)) != GetLittle(bytes.data() + directory, 8)) {
        Close();
        return false;
    }
    for (uint64_t e = 0; e < count; ++e) {
        const unsigned char* at = bytes.data() + 16 + e * kEntryBytes2;
        const uint64_t slot = GetLittle(at, 4);
        const Entry entry{true, static_cast<long long>(GetLittle(at + 4, 8)), static_cast<uint32_t>(GetLittle(at + 12, 4)),
                          static_cast<long long>(GetLittle(at + 16, 8))};
        const uint64_t groups = (entry.pages + kGroupSums - 1) / kGroupSums;
        // Fixed-size entries can be skipped singly: one with an unknown slot or with groups
        // outside the file leaves its slot without sums, and the rest still load.
        if (slot >= static_cast<uint64_t>(slotCount) || entry.offset < directory + 8 ||
            entry.offset + static_cast<long long>(entry.pages) * 4 + static_cast<long long>(groups) * 8 > length)
            continue;
        mEntries[static_cast<size_t>(slot)] = entry;
        mGroups[static_cast<size_t>(slot)].assign(static_cast<size_t>(groups), {});
        mBadGroups[static_cast<size_t>(slot)].assign(static_cast<size_t>(groups), false);
    }
    // mFile stays open from here on, because Group reads from it later.
    mVersion = 2;
    return true;
}

// Makes one group's sums available, reading and checking them on first use. A group that fails is
// remembered as bad and not read again until the next Open, so its pages have no sum while other
// groups still work.
bool SumsFile::Group(int slot, uint32_t group)
{
    const Entry& entry = mEntries[static_cast<size_t>(slot)];
    auto& groups = mGroups[static_cast<size_t>(slot)];
    if (mVersion == 1)
        return !groups.empty();
    if (group >= groups.size() || mBadGroups[static_cast<size_t>(slot)][group])
        return false;
    if (!groups[group].empty())
        return true;
    const uint32_t first = group * kGroupSums;
    // The last group may be short: with pages equal to kGroupSums + 5, group 1 holds 5 sums.
    const uint32_t n = std::min(kGroupSums, entry.pages - first);
    std::vector<unsigned char> bytes(static_cast<size_t>(n) * 4 + 8);
    // Each earlier group takes kGroupSums sums plus an 8-byte checksum. This has to agree with the
    // order in which Encode writes them.
    const long long at = entry.offset + static_cast<long long>(first) * 4 + static_cast<long long>(group) * 8;
    bool good = mFile && ReadAt(*mFile, at, bytes.data(), static_cast<long long>(bytes.size())) &&
                GroupChecksum(mStamp, slot, group, bytes.data(), static_cast<size_t>(n) * 4) ==
                    GetLittle(bytes.data() + static_cast<size_t>(n) * 4, 8);
    if (!good) {
        mBadGroups[static_cast<size_t>(slot)][group] = true;
        return false;
    }
    auto& sums = groups[group];
    sums.resize(n);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(sums.data(), bytes.data(), static_cast<size_t>(n) * 4);
    } else {
        for (uint32_t i = 0; i < n; ++i)
            sums[i] = static_cast<uint32_t>(GetLittle(bytes.data() + 4 * i, 4));
    }
    return true;
}

// False means there is no usable sum, not that the page is damaged; PagedFile then skips its
// comparison.
bool SumsFile::Sum(int slot, long long page, uint32_t& sum)
{
    if (slot < 0 || static_cast<size_t>(slot) >= mEntries.size())
        return false;
    const Entry& entry = mEntries[static_cast<size_t>(slot)];
    if (!entry.present || page < 0 || page >= entry.pages)
        return false;
    const uint32_t group = mVersion == 1 ? 0 : static_cast<uint32_t>(page / kGroupSums);
    if (!Group(slot, group))
        return false;
    const size_t within = mVersion == 1 ? static_cast<size_t>(page) : static_cast<size_t>(page % kGroupSums);
    sum = mGroups[static_cast<size_t>(slot)][group][within];
    return true;
}

// Collects the slot's sums in page order, loading groups as needed. On false, sums may already
// hold the groups before the bad one and must not be used.
bool SumsFile::All(int slot, std::vector<uint32_t>& sums)
{
    sums.clear();
    const Entry& entry = mEntries[static_cast<size_t>(slot)];
    if (!entry.present)
        return false;
    const auto& groups = mGroups[static_cast<size_t>(slot)];
    const uint32_t count = mVersion == 1 ? 1 : static_cast<uint32_t>(groups.size());
    for (uint32_t g = 0; g < count; ++g) {
        if (!Group(slot, g))
            return false;
        sums.insert(sums.end(), groups[g].begin(), groups[g].end());
    }
    return sums.size() == entry.pages;
}

CPageSumSource* SumsFile::Source(int slot)
{
    // Growing the table moves only the owning pointers, so sources already handed out stay where
    // they are.
    if (mSources.size() < mEntries.size())
        mSources.resize(mEntries.size());
    auto& source = mSources[static_cast<size_t>(slot)];
    if (!source)
        source = std::make_unique<SlotSource>(*this, slot);
    return source.get();
}

// Builds a version 2 file in memory: head, directory, directory checksum, then each entry's
// groups. The groups follow in the order of entries, since the directory's offsets are computed
// ahead on that assumption.
std::vector<unsigned char> SumsFile::Encode(int32_t stamp, const std::vector<Written>& entries)
{
    std::vector<unsigned char> bytes;
    PutLittle(bytes, kMagic, 4);
    PutLittle(bytes, kSumsVersion2, 4);
    PutLittle(bytes, static_cast<uint32_t>(stamp), 4);
    PutLittle(bytes, entries.size(), 4);
    // The first group comes right after the directory checksum. For 2 entries that is 72; if the
    // first has 5 sums in a single group, it takes 20 + 8 bytes and the second starts at 100.
    long long offset = 16 + static_cast<long long>(entries.size() * kEntryBytes2) + 8;
    for (const Written& entry : entries) {
        const size_t pages = entry.sums->size();
        PutLittle(bytes, static_cast<uint32_t>(entry.slot), 4);
        PutLittle(bytes, static_cast<uint64_t>(entry.length), 8);
        PutLittle(bytes, pages, 4);
        PutLittle(bytes, static_cast<uint64_t>(offset), 8);
        offset += static_cast<long long>(pages) * 4 + static_cast<long long>((pages + kGroupSums - 1) / kGroupSums) * 8;
    }
    // Covers the head and directory alone, so Open can verify them without reading any group.
    PutLittle(bytes, Fnv1a(bytes.data(), bytes.size()), 8);
    for (const Written& entry : entries) {
        const std::vector<uint32_t>& sums = *entry.sums;
        for (size_t first = 0; first < sums.size(); first += kGroupSums) {
            const size_t start = bytes.size();
            const size_t n = std::min<size_t>(kGroupSums, sums.size() - first);
            for (size_t i = 0; i < n; ++i)
                PutLittle(bytes, sums[first + i], 4);
            PutLittle(bytes,
                      GroupChecksum(stamp, entry.slot, static_cast<uint32_t>(first / kGroupSums), bytes.data() + start,
                                    n * 4),
                      8);
        }
    }
    return bytes;
}

// ---------------------------------------------------------------------------

bool ReadAt(CFile& file, long long offset, void* buffer, long long count)
{
    file.SetCursorPos(offset, basic_binstream::kFromStart);
    char* bytes = static_cast<char*>(buffer);
    long long done = 0;
    while (done < count) {
        const long long got = file.Read(bytes + done, count - done);
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

// Null for a plain CFile as well as for a GuardedFile without a guard, so callers need only one
// test.
static CFileChangeGuard* GuardOf(CFile& file)
{
    auto* guarded = dynamic_cast<GuardedFile*>(&file);
    return guarded ? guarded->guard : nullptr;
}

void GuardedFile::ReadPage(long long page, unsigned char* buffer)
{
    constexpr long long kPage = CCachedFile::kSumPageSize;
    std::memset(buffer, 0, kPage);
    const long long start = page * kPage;
    const long long available = std::min(kPage, GetLength() - start);
    if (available > 0 && !ReadAt(*this, start, buffer, available))
        throw ContextualException(kClassFile, kWhatOther, kFileWhenRead, EIO);
}

bool GuardedFile::IsDirty(long long page) const
{
    return static_cast<size_t>(page) < dirty.size() && dirty[static_cast<size_t>(page)];
}

void GuardedFile::MarkDirty(long long page)
{
    if (static_cast<size_t>(page) >= dirty.size())
        dirty.resize(static_cast<size_t>(page) + 1, false);
    dirty[static_cast<size_t>(page)] = true;
}

// Takes the present contents as correct and switches the tracking on; until then BeforeWrite,
// BeforeLengthChange and UpdateSums do nothing.
void GuardedFile::RebuildSums()
{
    constexpr long long kPage = CCachedFile::kSumPageSize;
    sumsLength = GetLength();
    sums.assign(static_cast<size_t>((sumsLength + kPage - 1) / kPage), 0);
    std::vector<unsigned char> page(kPage);
    for (size_t p = 0; p < sums.size(); ++p) {
        ReadPage(static_cast<long long>(p), page.data());
        sums[p] = CCachedFile::PageSum(page.data());
    }
    dirty.clear();
    sumsOn = true;
}

// Compares the file with the sums as last computed. After a write it can match again only once
// UpdateSums has run. A mismatch returns false, while a failed read throws.
bool GuardedFile::Verify()
{
    constexpr long long kPage = CCachedFile::kSumPageSize;
    if (GetLength() != sumsLength || sums.size() != static_cast<size_t>((sumsLength + kPage - 1) / kPage))
        return false;
    // A run of pages per read (the last one zero past the file's end).
    constexpr size_t kPagesPerRead = 16;
    std::vector<unsigned char> pages(kPagesPerRead * kPage);
    for (size_t first = 0; first < sums.size(); first += kPagesPerRead) {
        const size_t count = std::min(kPagesPerRead, sums.size() - first);
        const long long start = static_cast<long long>(first) * kPage;
        const long long whole = static_cast<long long>(count) * kPage;
        const long long available = std::min(whole, sumsLength - start);
        // The buffer is reused between runs, so the tail must be cleared or the last page's sum
        // would include bytes of an earlier run.
        std::memset(pages.data() + available, 0, static_cast<size_t>(whole - available));
        if (!ReadAt(*this, start, pages.data(), available))
            throw ContextualException(kClassFile, kWhatOther, kFileWhenRead, EIO);
        for (size_t p = 0; p < count; ++p)
            if (CCachedFile::PageSum(pages.data() + p * kPage) != sums[first + p])
                return false;
    }
    return true;
}

void GuardedFile::UpdateSums()
{
    if (!sumsOn)
        return;
    constexpr long long kPage = CCachedFile::kSumPageSize;
    const long long length = GetLength();
    // Pages from the shorter of the two ends on changed with the length.
    const size_t kept = std::min(sums.size(), static_cast<size_t>(std::min(sumsLength, length) / kPage));
    sums.resize(static_cast<size_t>((length + kPage - 1) / kPage));
    std::vector<unsigned char> page(kPage);
    for (size_t p = 0; p < sums.size(); ++p) {
        if (p < kept && !IsDirty(static_cast<long long>(p)))
            continue;
        ReadPage(static_cast<long long>(p), page.data());
        sums[p] = CCachedFile::PageSum(page.data());
    }
    sumsLength = length;
    dirty.clear();
}

// Checks pages that a write will change only in part, then marks them dirty. Without the check,
// UpdateSums would compute a new sum over damaged remaining bytes and the damage would pass as
// good.
void GuardedFile::BeforeWrite(long long offset, long long count)
{
    if (!sumsOn || count <= 0)
        return;
    constexpr long long kPage = CCachedFile::kSumPageSize;
    const long long first = offset / kPage;
    const long long last = (offset + count - 1) / kPage;
    std::vector<unsigned char> page(kPage);
    for (long long p = first; p <= last; ++p) {
        // A dirty page no longer matches its stored sum, so comparing it again would report damage
        // that isn't there.
        if (IsDirty(p))
            continue;
        // A page overwritten completely keeps none of its old bytes and needs no check. For offset
        // P/2 and count 2P, page 1 is whole, while pages 0 and 2 are read and compared.
        const bool whole = offset <= p * kPage && offset + count >= (p + 1) * kPage;
        if (!whole && p < static_cast<long long>(sums.size()) && p * kPage < sumsLength) {
            ReadPage(p, page.data());
            if (CCachedFile::PageSum(page.data()) != sums[static_cast<size_t>(p)]) {
                ustring name;
                GetFileSpec().GetFileName(&name);
                throw HierarchicalException(kClassCache, CCachedFile::kDamagedPage, CCachedFile::kWhenWrite, 0,
                                            &name);
            }
        }
        MarkDirty(p);
    }
}

// Marks the pages between the old and new ends, whichever is larger. Cutting a file and growing it
// back before UpdateSums leaves the length unchanged, so only these marks reveal that the tail was
// altered.
void GuardedFile::BeforeLengthChange(long long length)
{
    if (!sumsOn)
        return;
    constexpr long long kPage = CCachedFile::kSumPageSize;
    const long long current = GetLength();
    const long long last = (std::max(current, length) + kPage - 1) / kPage;
    for (long long p = std::min(current, length) / kPage; p < last; ++p)
        MarkDirty(p);
}

// The order matters: the page check needs the old bytes, and the guard saves and syncs the range
// before it is overwritten. A failure part way throws and leaves the bytes already written in
// place.
void WriteAt(CFile& file, long long offset, const void* data, long long count)
{
    auto* guarded = dynamic_cast<GuardedFile*>(&file);
    if (guarded)
        guarded->BeforeWrite(offset, count);
    if (CFileChangeGuard* guard = GuardOf(file)) {
        guard->Save(offset, count);
        guard->Sync();
    }
    file.SetCursorPos(offset, basic_binstream::kFromStart);
    const char* bytes = static_cast<const char*>(data);
    long long done = 0;
    while (done < count) {
        const long long put = file.Write(bytes + done, count - done);
        if (put <= 0)
            throw ContextualException(kClassFile, kWhatOther, kFileWhenWrite, ENOSPC);
        done += put;
    }
}

void SetFileLength(CFile& file, long long length)
{
    CFileChangeGuard* guard = GuardOf(file);
    // The guard may settle on another length than the one asked for, so the dirty marks and the
    // file both use its answer.
    const long long allowed = guard ? guard->AllowedLength(length) : length;
    if (auto* guarded = dynamic_cast<GuardedFile*>(&file))
        guarded->BeforeLengthChange(allowed);
    file.SetEOF(allowed);
}

bool GetInt32(CFile& file, bool swap, long long offset, int32_t& value)
{
    return GetInt32s(file, swap, offset, &value, 1);
}

// Leaves value untouched when the read fails.
bool GetInt64(CFile& file, bool swap, long long offset, int64_t& value)
{
    uint64_t raw = 0;
    if (!ReadAt(file, offset, &raw, 8))
        return false;
    value = static_cast<int64_t>(swap ? Swap64(raw) : raw);
    return true;
}

void PutInt32(CFile& file, bool swap, long long offset, int32_t value)
{
    PutInt32s(file, swap, offset, &value, 1);
}

void PutInt64(CFile& file, bool swap, long long offset, int64_t value)
{
    uint64_t raw = static_cast<uint64_t>(value);
    if (swap)
        raw = Swap64(raw);
    WriteAt(file, offset, &raw, 8);
}

// swap reverses each value's bytes after reading, for files whose byte order differs from the
// machine's. On failure the array may be partly overwritten with unswapped data.
bool GetInt32s(CFile& file, bool swap, long long offset, int32_t* values, size_t count)
{
    if (count == 0)
        return true;
    if (!ReadAt(file, offset, values, static_cast<long long>(count) * 4))
        return false;
    if (swap)
        SwapAll(values, count);
    return true;
}

void PutInt32s(CFile& file, bool swap, long long offset, const int32_t* values, size_t count)
{
    if (count == 0)
        return;
    if (!swap) {
        WriteAt(file, offset, values, static_cast<long long>(count) * 4);
        return;
    }
    // The caller's array is const, so the swap is done on a copy.
    std::vector<int32_t> copy(values, values + count);
    SwapAll(copy.data(), count);
    WriteAt(file, offset, copy.data(), static_cast<long long>(count) * 4);
}

// The four Cached helpers move the file's cursor and leave it after the value, so code that relies
// on the cursor must set it again.
int32_t CachedGet32(CCachedFile& file, long long offset)
{
    file.SetCursorPos(offset, basic_binstream::kFromStart);
    return file.ReadValue32();
}

int64_t CachedGet64(CCachedFile& file, long long offset)
{
    file.SetCursorPos(offset, basic_binstream::kFromStart);
    return file.ReadValue64();
}

void CachedPut32(CCachedFile& file, long long offset, int32_t value)
{
    file.SetCursorPos(offset, basic_binstream::kFromStart);
    file.WriteValue32(value);
}

void CachedPut64(CCachedFile& file, long long offset, int64_t value)
{
    file.SetCursorPos(offset, basic_binstream::kFromStart);
    file.WriteValue64(value);
}

} // namespace qie
