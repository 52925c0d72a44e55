/*
 * Gives tests a scratch folder and direct access to files through the system, so they can inspect
 * or damage an index without the engine's caches taking part. Failures show in different ways:
 * some helpers throw, some return a plain value such as -1 or an empty list, and some record a
 * test failure and go on.
 */
#include "engine/tests/support/testfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

ScratchFolder::ScratchFolder()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/wimbrel-engine-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed");
    mPath = buffer.data();
}

ScratchFolder::~ScratchFolder()
{
    // The overload with an error code reports failure without throwing a filesystem error out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
}

std::vector<unsigned char> ReadRaw(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteRaw(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteRawAt(const std::string& path, long long offset, const void* data, size_t count)
{
    // Opened without O_CREAT or O_TRUNC: the file must exist, and bytes outside the written range
    // stay as they are.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open failed: " + path);
    const ssize_t written = ::pwrite(fd, data, count, offset);
    ::close(fd);
    if (written != static_cast<ssize_t>(count))
        throw std::runtime_error("pwrite failed: " + path);
}

long long RawLength(const std::string& path)
{
    struct stat st {};
    // -1 tells a missing file from an empty one, whose length is 0.
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return st.st_size;
}

bool RawExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

void RemoveRaw(const std::string& path)
{
    ::unlink(path.c_str());
}

std::vector<std::string> ListFolder(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so names are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
}

uint32_t BigEndian32(const unsigned char* p)
{
    // Bytes 01 02 03 04 give 0x01020304 here and 0x04030201 in LittleEndian32. Widening to
    // unsigned first keeps a high top byte out of a sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t LittleEndian32(const unsigned char* p)
{
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

HierarchicalException CatchLevels(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const HierarchicalException& e) {
        return e;
    }
    ADD_FAILURE() << "no HierarchicalException was thrown";
    // The test is already marked as failed; the empty exception merely lets the caller go on.
    return HierarchicalException();
}

const HierarchicalException::Level* FirstLevel(const HierarchicalException& e, unsigned long classCode)
{
    // The result points into e's levels, so e must outlive it.
    for (const auto& level : e.Levels())
        if (level.classCode == classCode)
            return &level;
    return nullptr;
}

long long BytesReadByProcess()
{
    std::ifstream io("/proc/self/io");
    std::string name;
    long long value = 0;
    // rchar is a running total that also counts reads served from the page cache, so callers
    // compare two readings.
    while (io >> name >> value)
        if (name == "rchar:")
            return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

void FlipRawBits(const std::string& path, long long offset, unsigned char mask)
{
    // at() throws for an offset past the end, before anything is written. Mask 0x04 turns 0x41
    // into 0x45, and a second flip restores it.
    unsigned char byte = ReadRaw(path).at(static_cast<size_t>(offset));
    byte ^= mask;
    WriteRawAt(path, offset, &byte, 1);
}
