// Index crash driver: creates an index in FOLDER and runs the steps of
// indexcrashplan.h on it, printing "begin N" before step N and "done N" once
// its flush has returned ("done 0" once the new set is open), then
// "calls TOTAL". With KILL_AT it kills itself with SIGKILL just before the
// KILL_AT-th call that writes to the file system (open, write, truncate,
// sync, rename, unlink, folder creation or removal), counted from main.
//
//   indexcrashdriver FOLDER [KILL_AT]
//
// With --compact first, it builds an index of kCompactDocs documents with
// every tenth removed (calls not counted), prints "ready", then compacts it
// step by step, flushing every few steps, prints "compacted" after the
// close, and "calls TOTAL" (the calls counted during the compaction).
//
//   indexcrashdriver --compact FOLDER [KILL_AT]
//
// The calls are counted by defining the C library's functions here: this
// program's own calls and those of the libraries linked into it reach these
// definitions, which count and pass on to the C library's.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/qie.h"
#include "engine/tools/indexcrashplan.h"
#include "foundation/core/exceptions.h"
#include "foundation/text/utfconverter.h"

namespace {

bool gCounting = false;
long gCalls = 0;
long gKillAt = 0;

void Count()
{
    if (!gCounting)
        return;
    if (++gCalls == gKillAt)
        raise(SIGKILL);
}

template <class Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void Say(const std::string& line)
{
    static auto realWrite = Next<ssize_t (*)(int, const void*, size_t)>("write");
    const std::string text = line + "\n";
    realWrite(STDOUT_FILENO, text.data(), text.size());
}

int AddDocument(CQIE& engine, int docID)
{
    ustring text;
    CUTFConverter::ConvertUTF8toUTF16(indexcrash::DocText(docID), text);
    const unsigned short* fields[indexcrash::kFieldCount] = {text.data(), nullptr, nullptr, nullptr};
    int lengths[indexcrash::kFieldCount] = {static_cast<int>(text.size()), 0, 0, 0};
    return engine.AddDoc(fields, lengths);
}

void SetRecord(CQIE& engine, int docID, int revision)
{
    const std::string record = indexcrash::DocRecord(docID, revision);
    engine.SetDocData(docID, record.data(), static_cast<int>(record.size()));
}

int Run(const std::string& folder)
{
    CQIE engine;
    unsigned major = 1, minor = 0;
    engine.Open(indexcrash::kSignature1, indexcrash::kSignature2, major, minor, folder.c_str(), "Index", true,
                indexcrash::kFieldCount, -1, nullptr, nullptr, false);
    engine.SetTempBufSize(indexcrash::kTempBufSize);
    engine.SetNormalCacheSettings(indexcrash::kCacheBlockSize, indexcrash::kCacheBlocks, indexcrash::kCacheBlockSize,
                                  indexcrash::kCacheBlocks);
    Say("done 0");
    int step = 0;
    int issued = 0;
    std::vector<bool> removed;
    for (const indexcrash::Step& s : indexcrash::Steps()) {
        ++step;
        Say("begin " + std::to_string(step));
        for (int i = 0; i < s.added; ++i) {
            const int id = AddDocument(engine, issued);
            if (id != issued)
                throw std::runtime_error("unexpected document ID " + std::to_string(id));
            SetRecord(engine, id, 0);
            ++issued;
            removed.push_back(false);
        }
        for (int id : s.removed) {
            engine.RemoveDoc(id);
            removed[static_cast<size_t>(id)] = true;
        }
        for (const auto& [id, revision] : s.recordChanges)
            if (!removed[static_cast<size_t>(id)])
                SetRecord(engine, id, revision);
        if (s.closeInsteadOfFlush) {
            engine.Close();
        } else {
            engine.Flush(true);
        }
        Say("done " + std::to_string(step));
        if (s.commitAfter)
            engine.Commit(nullptr);
    }
    return 0;
}

int RunCompaction(const std::string& folder)
{
    CQIE engine;
    unsigned major = 1, minor = 0;
    engine.Open(indexcrash::kSignature1, indexcrash::kSignature2, major, minor, folder.c_str(), "Index", true,
                indexcrash::kFieldCount, -1, nullptr, nullptr, false);
    engine.SetNormalCacheSettings(indexcrash::kCacheBlockSize, indexcrash::kCacheBlocks, indexcrash::kCacheBlockSize,
                                  indexcrash::kCacheBlocks);
    for (int i = 0; i < indexcrash::kCompactDocs; ++i) {
        AddDocument(engine, i);
        SetRecord(engine, i, 0);
    }
    engine.Commit(nullptr);
    for (int id : indexcrash::CompactRemoved())
        engine.RemoveDoc(id);
    engine.Flush(true);
    Say("ready");
    gCounting = true;
    int steps = 0;
    while (engine.PartialCompact())
        if (++steps % indexcrash::kCompactFlushEvery == 0)
            engine.Flush(true);
    engine.Close();
    gCounting = false;
    Say("compacted");
    return 0;
}

} // namespace

// ---- Counted calls of the C library ----

extern "C" {

int open(const char* path, int flags, ...)
{
    static auto real = Next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    Count();
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    static auto real = Next<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    Count();
    return real(dir, path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t count)
{
    static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    Count();
    return real(fd, data, count);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset)
{
    static auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    Count();
    return real(fd, data, count, offset);
}

int ftruncate(int fd, off_t length)
{
    static auto real = Next<int (*)(int, off_t)>("ftruncate");
    Count();
    return real(fd, length);
}

int fsync(int fd)
{
    static auto real = Next<int (*)(int)>("fsync");
    Count();
    return real(fd);
}

int fdatasync(int fd)
{
    static auto real = Next<int (*)(int)>("fdatasync");
    Count();
    return real(fd);
}

int rename(const char* from, const char* to)
{
    static auto real = Next<int (*)(const char*, const char*)>("rename");
    Count();
    return real(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    static auto real = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    Count();
    return real(fromDir, from, toDir, to, flags);
}

int unlink(const char* path)
{
    static auto real = Next<int (*)(const char*)>("unlink");
    Count();
    return real(path);
}

int rmdir(const char* path)
{
    static auto real = Next<int (*)(const char*)>("rmdir");
    Count();
    return real(path);
}

int mkdir(const char* path, mode_t mode)
{
    static auto real = Next<int (*)(const char*, mode_t)>("mkdir");
    Count();
    return real(path, mode);
}

} // extern "C"

int main(int argc, char** argv)
{
    const bool compact = argc > 1 && std::string(argv[1]) == "--compact";
    if (compact) {
        --argc;
        ++argv;
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: indexcrashdriver [--compact] FOLDER [KILL_AT]\n");
        return 2;
    }
    if (argc == 3)
        gKillAt = std::atol(argv[2]);
    try {
        if (compact) {
            RunCompaction(argv[1]);
        } else {
            gCounting = true;
            Run(argv[1]);
            gCounting = false;
        }
    } catch (const HierarchicalException& e) {
        gCounting = false;
        std::fprintf(stderr, "indexcrashdriver: %s\n", FormatHierarchicalException(e).c_str());
        return 1;
    } catch (const std::exception& e) {
        gCounting = false;
        std::fprintf(stderr, "indexcrashdriver: %s\n", e.what());
        return 1;
    }
    Say("calls " + std::to_string(gCalls));
    return 0;
}
