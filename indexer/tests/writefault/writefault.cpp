// Preloaded into culler by the process tests: while the folder named by
// WIMBREL_TEST_FAIL_WRITES holds "failing", every write of culler to a file
// of its index (a name that begins with "Index": its set, its marks) fails
// with EIO, as on a disk that fails, and so does every open of one for
// writing; the first that fails leaves "failed" in the folder.
//
// In gleaner, a listing or a status of one path fails, as when the crawler
// is out of descriptors or the disk fails, with the error number named:
//   WIMBREL_TEST_FAIL_LISTING="ERRNO PATH"   opendir of PATH
//   WIMBREL_TEST_FAIL_LSTAT="ERRNO PATH"     lstat of PATH (the walk's first
//                                            look at an entry)
//   WIMBREL_TEST_FAIL_STAT="ERRNO PATH"      stat of PATH (links followed)
//   WIMBREL_TEST_FAIL_OPEN="ERRNO PATH"      openat of PATH (a file read)
//   WIMBREL_TEST_FAIL_ACCESS="ERRNO PATH"    access of PATH (whether an
//                                            entry listed is still there)
//   WIMBREL_TEST_FAIL_READ="ERRNO@AFTER PATH" or "ERRNO@FROM-TO PATH"
//                                            read, pread or fread of PATH's
//                                            bytes from AFTER on, or from
//                                            FROM up to TO (those before it
//                                            are read, and those after TO)

#include <atomic>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

constexpr char kIndexPrefix[] = "Index";

template <typename F>
F Next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool IsIndexFile(const char* path)
{
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    return strncmp(name, kIndexPrefix, sizeof kIndexPrefix - 1) == 0;
}

// Whether the write to fd (or, fd < 0, the open of path for writing) fails.
bool Fails(int fd, const char* path = nullptr)
{
    static thread_local bool inside = false;
    const char* folder = getenv("WIMBREL_TEST_FAIL_WRITES");
    if (!folder || inside || strcmp(program_invocation_short_name, "culler") != 0)
        return false;
    struct Inside {
        Inside() { inside = true; }
        ~Inside() { inside = false; }
    } mark;
    const int errorBefore = errno;
    const std::string gate(folder);
    bool fails = false;
    if (access((gate + "/failing").c_str(), F_OK) == 0) {
        if (path) {
            fails = IsIndexFile(path);
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            char target[PATH_MAX];
            const ssize_t length = readlink(link, target, sizeof target - 1);
            if (length > 0) {
                target[length] = '\0';
                fails = IsIndexFile(target);
            }
        }
        if (fails && access((gate + "/failed").c_str(), F_OK) != 0) {
            const int mark = open((gate + "/failed").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (mark >= 0)
                close(mark);
        }
    }
    errno = errorBefore;
    return fails;
}

// The bytes a read fails on: from from up to to.
struct ByteRange {
    long long from = 0;
    long long to = LLONG_MAX;
};

// The error number that a call on path fails with in gleaner, as the
// variable named tells ("ERRNO PATH", or "ERRNO@AFTER PATH" or
// "ERRNO@FROM-TO PATH" with the bytes then in range); 0 when it goes on.
int PathFault(const char* variable, const char* path, ByteRange* range = nullptr)
{
    const char* fault = getenv(variable);
    if (!fault || !path || strcmp(program_invocation_short_name, "gleaner") != 0)
        return 0;
    char* rest = nullptr;
    const long err = strtol(fault, &rest, 10);
    if (range && rest && *rest == '@') {
        range->from = strtoll(rest + 1, &rest, 10);
        if (*rest == '-')
            range->to = strtoll(rest + 1, &rest, 10);
    }
    return rest && *rest == ' ' && strcmp(rest + 1, path) == 0 ? static_cast<int>(err) : 0;
}

// How many of count bytes at offset a read of fd reads before it fails as
// WIMBREL_TEST_FAIL_READ tells (err set); count when it does not fail.
size_t ReadBeforeFault(int fd, off64_t offset, size_t count, int& err)
{
    err = 0;
    if (!getenv("WIMBREL_TEST_FAIL_READ") || strcmp(program_invocation_short_name, "gleaner") != 0)
        return count;
    const int errorBefore = errno;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    errno = errorBefore;
    if (length <= 0)
        return count;
    target[length] = '\0';
    ByteRange range;
    const int fault = PathFault("WIMBREL_TEST_FAIL_READ", target, &range);
    if (!fault || offset + static_cast<off64_t>(count) <= range.from || offset >= range.to)
        return count;
    err = fault;
    return offset < range.from ? static_cast<size_t>(range.from - offset) : 0;
}

// A read of count bytes of fd at offset (read(n) reads n of them) that
// reads what comes before the fault, or fails with it.
template <typename Read>
ssize_t ReadUnlessFailing(int fd, off64_t offset, size_t count, Read read)
{
    int err = 0;
    const size_t before = ReadBeforeFault(fd, offset, count, err);
    if (!err)
        return read(count);
    if (before > 0)
        return read(before);
    errno = err;
    return -1;
}

bool ForWriting(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

mode_t ModeOf(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// An open for writing that is to fail fails with EIO; any other goes on.
int OpenUnlessFailing(int (*next)(const char*, int, ...), const char* path, int flags, mode_t mode)
{
    if (ForWriting(flags) && Fails(-1, path)) {
        errno = EIO;
        return -1;
    }
    return next(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...)
{
    static const auto next = Next<int (*)(const char*, int, ...)>("open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return OpenUnlessFailing(next, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...)
{
    static const auto next = Next<int (*)(const char*, int, ...)>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return OpenUnlessFailing(next, path, flags, mode);
}

extern "C" ssize_t write(int fd, const void* data, size_t count)
{
    static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    if (Fails(fd)) {
        errno = EIO;
        return -1;
    }
    return next(fd, data, count);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t count, off_t offset)
{
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (Fails(fd)) {
        errno = EIO;
        return -1;
    }
    return next(fd, data, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t count, off64_t offset)
{
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (Fails(fd)) {
        errno = EIO;
        return -1;
    }
    return next(fd, data, count, offset);
}

extern "C" ssize_t writev(int fd, const struct iovec* vectors, int count)
{
    static const auto next = Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (Fails(fd)) {
        errno = EIO;
        return -1;
    }
    return next(fd, vectors, count);
}

extern "C" int openat(int folder, const char* path, int flags, ...)
{
    static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    if (const int err = PathFault("WIMBREL_TEST_FAIL_OPEN", path)) {
        errno = err;
        return -1;
    }
    return next(folder, path, flags, mode);
}

extern "C" DIR* opendir(const char* path)
{
    static const auto next = Next<DIR* (*)(const char*)>("opendir");
    if (const int err = PathFault("WIMBREL_TEST_FAIL_LISTING", path)) {
        errno = err;
        return nullptr;
    }
    return next(path);
}

extern "C" int stat(const char* path, struct stat* status)
{
    static const auto next = Next<int (*)(const char*, struct stat*)>("stat");
    if (const int err = PathFault("WIMBREL_TEST_FAIL_STAT", path)) {
        errno = err;
        return -1;
    }
    return next(path, status);
}

extern "C" int lstat(const char* path, struct stat* status)
{
    static const auto next = Next<int (*)(const char*, struct stat*)>("lstat");
    if (const int err = PathFault("WIMBREL_TEST_FAIL_LSTAT", path)) {
        errno = err;
        return -1;
    }
    return next(path, status);
}

extern "C" int access(const char* path, int mode)
{
    static const auto next = Next<int (*)(const char*, int)>("access");
    if (const int err = PathFault("WIMBREL_TEST_FAIL_ACCESS", path)) {
        errno = err;
        return -1;
    }
    // Only the first look at the path fails.
    static std::atomic<bool> failedOnce{false};
    if (const int err = PathFault("WIMBREL_TEST_FAIL_ACCESS_ONCE", path); err && !failedOnce.exchange(true)) {
        errno = err;
        return -1;
    }
    return next(path, mode);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    static const auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return ReadUnlessFailing(fd, offset, count, [&](size_t n) { return next(fd, buffer, n, offset); });
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    static const auto next = Next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return ReadUnlessFailing(fd, offset, count, [&](size_t n) { return next(fd, buffer, n, offset); });
}

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
    if (!getenv("WIMBREL_TEST_FAIL_READ"))
        return next(fd, buffer, count);
    const int errorBefore = errno;
    const off64_t at = lseek64(fd, 0, SEEK_CUR);
    errno = errorBefore;
    if (at < 0)
        return next(fd, buffer, count);
    return ReadUnlessFailing(fd, at, count, [&](size_t n) { return next(fd, buffer, n); });
}

namespace {

// An fread that reads the whole items before the fault, then fails with it
// (the stream's error set).
size_t FreadUnlessFailing(size_t (*next)(void*, size_t, size_t, FILE*), void* buffer, size_t size, size_t count,
                          FILE* stream)
{
    if (!getenv("WIMBREL_TEST_FAIL_READ") || size == 0 || count == 0)
        return next(buffer, size, count, stream);
    const int errorBefore = errno;
    const off64_t at = ftello64(stream);
    const int fd = fileno(stream);
    errno = errorBefore;
    if (at < 0 || fd < 0)
        return next(buffer, size, count, stream);
    int err = 0;
    const size_t before = ReadBeforeFault(fd, at, size * count, err);
    if (!err)
        return next(buffer, size, count, stream);
    const size_t items = before / size;
    const size_t got = items > 0 ? next(buffer, size, items, stream) : 0;
    if (got == items) {
        stream->_flags |= _IO_ERR_SEEN;
        errno = err;
    }
    return got;
}

}  // namespace

extern "C" size_t fread(void* buffer, size_t size, size_t count, FILE* stream)
{
    static const auto next = Next<size_t (*)(void*, size_t, size_t, FILE*)>("fread");
    return FreadUnlessFailing(next, buffer, size, count, stream);
}

extern "C" size_t fread_unlocked(void* buffer, size_t size, size_t count, FILE* stream)
{
    static const auto next = Next<size_t (*)(void*, size_t, size_t, FILE*)>("fread_unlocked");
    return FreadUnlessFailing(next, buffer, size, count, stream);
}
