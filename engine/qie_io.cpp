#include "engine/qie_io.h"

#include <algorithm>
#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "foundation/core/exceptions.h"

namespace qie {

namespace {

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

bool MappedBytes::Map(const CFileSpec& spec, long long offset, long long count)
{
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
    const long long start = offset / pageSize * pageSize;
    const long long length = offset + count - start;
    void* base = MAP_FAILED;
    // Mapped past the file's end, a page would fault on reading.
    if (fstat(fd, &status) == 0 && offset + count <= status.st_size)
        base = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd,
                    static_cast<off_t>(start));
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
    if (mBase)
        munmap(mBase, mLength);
#endif
    mBase = nullptr;
    mLength = 0;
    mData = nullptr;
}

BitTable::BitTable(size_t bits) : mBytes((bits / 64 + 1) * sizeof(uint64_t))
{
#ifndef _WIN32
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
    if (mMapped) {
        munmap(mWords, mBytes);
        return;
    }
#endif
    delete[] mWords;
}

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

void GuardedFile::BeforeWrite(long long offset, long long count)
{
    if (!sumsOn || count <= 0)
        return;
    constexpr long long kPage = CCachedFile::kSumPageSize;
    const long long first = offset / kPage;
    const long long last = (offset + count - 1) / kPage;
    std::vector<unsigned char> page(kPage);
    for (long long p = first; p <= last; ++p) {
        if (IsDirty(p))
            continue;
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
    const long long allowed = guard ? guard->AllowedLength(length) : length;
    if (auto* guarded = dynamic_cast<GuardedFile*>(&file))
        guarded->BeforeLengthChange(allowed);
    file.SetEOF(allowed);
}

bool GetInt32(CFile& file, bool swap, long long offset, int32_t& value)
{
    return GetInt32s(file, swap, offset, &value, 1);
}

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
    std::vector<int32_t> copy(values, values + count);
    SwapAll(copy.data(), count);
    WriteAt(file, offset, copy.data(), static_cast<long long>(count) * 4);
}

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
