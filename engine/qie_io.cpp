#include "engine/qie_io.h"

#include <cerrno>

#include "foundation/core/exceptions.h"

namespace qie {

namespace {

constexpr int kFileWhenWrite = 9;

void SwapAll(int32_t* values, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        values[i] = static_cast<int32_t>(Swap32(static_cast<uint32_t>(values[i])));
}

} // namespace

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

void WriteAt(CFile& file, long long offset, const void* data, long long count)
{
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
    file.SetEOF(guard ? guard->AllowedLength(length) : length);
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
