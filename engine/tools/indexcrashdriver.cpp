// Index crash driver: creates an index in FOLDER and runs the steps of
// indexcrashplan.h on it, printing "begin N" before step N and "done N" once
// its flush has returned ("done 0" once the new set is open), then
// "calls TOTAL". With KILL_AT it kills itself with SIGKILL just before the
// KILL_AT-th call that writes to the file system (open, write, truncate,
// sync, rename, unlink, folder creation or removal), counted from main.
//
//   indexcrashdriver FOLDER [KILL_AT [journal|files]]
//
// With "journal" or "files" the kill is a power cut that loses what was not
// synced: before dying the driver undoes every write, cut and creation of
// that kind of file (the journal, or the other files of the set) made since
// the file (for contents) or its folder (for names) was last synced, while
// the other kind keeps everything, the worst orders for a rollback journal.
//
// With --compact first, it builds an index of kCompactDocs documents with
// every tenth removed (calls not counted), prints "ready", then compacts it
// step by step, flushing every few steps, prints "compacted" after the
// close, and "calls TOTAL" (the calls counted during the compaction).
//
//   indexcrashdriver --compact FOLDER [KILL_AT [journal|files]]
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
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/qie.h"
#include "engine/tools/indexcrashplan.h"
#include "foundation/core/exceptions.h"
#include "foundation/text/utfconverter.h"

namespace {

bool gCounting = false;
long gCalls = 0;
long gKillAt = 0;

template <class Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// ---- Power cut: what a crash of the machine would lose ----

enum class Loss { kNone, kJournal, kFiles };
Loss gLoss = Loss::kNone;

struct Undo {
    enum Kind { kWrite, kCut, kCreate } kind;
    std::string path;
    long long offset = 0;     // write: where; cut: the new length
    long long oldLength = 0;  // the file's length before
    std::string oldBytes;     // the bytes overwritten or cut off
};
std::vector<Undo> gUndo;
std::map<int, std::string> gPaths; // open descriptors

const auto gOpen = Next<int (*)(const char*, int, ...)>("open");
const auto gPwrite = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
const auto gFtruncate = Next<int (*)(int, off_t)>("ftruncate");
const auto gUnlink = Next<int (*)(const char*)>("unlink");

bool Loses(const std::string& path)
{
    const bool journal = path.size() > 8 && path.compare(path.size() - 8, 8, ".journal") == 0;
    const bool setFile = path.find("/Index.") != std::string::npos;
    return (gLoss == Loss::kJournal && journal) || (gLoss == Loss::kFiles && setFile && !journal);
}

std::string Folder(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

long long LengthOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

std::string BytesOf(const std::string& path, long long offset, long long count)
{
    std::string bytes;
    if (count <= 0)
        return bytes;
    const int fd = gOpen(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    bytes.resize(static_cast<size_t>(count));
    const ssize_t got = pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    close(fd);
    return bytes;
}

void BeforeWrite(int fd, long long offset, size_t count)
{
    const auto found = gPaths.find(fd);
    if (gLoss == Loss::kNone || found == gPaths.end() || !Loses(found->second))
        return;
    if (offset < 0)
        offset = lseek(fd, 0, SEEK_CUR);
    const long long length = LengthOf(found->second);
    gUndo.push_back({Undo::kWrite, found->second, offset, length,
                     BytesOf(found->second, offset, std::min<long long>(static_cast<long long>(count), length - offset))});
}

void BeforeCut(int fd, long long length)
{
    const auto found = gPaths.find(fd);
    if (gLoss == Loss::kNone || found == gPaths.end() || !Loses(found->second))
        return;
    const long long old = LengthOf(found->second);
    gUndo.push_back({Undo::kCut, found->second, length, old, BytesOf(found->second, length, old - length)});
}

void Synced(int fd)
{
    const auto found = gPaths.find(fd);
    if (found == gPaths.end())
        return;
    struct stat st {};
    const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    std::erase_if(gUndo, [&](const Undo& undo) {
        return folder ? undo.kind == Undo::kCreate && Folder(undo.path) == found->second
                      : undo.kind != Undo::kCreate && undo.path == found->second;
    });
}

// The machine stops: what was not synced is lost, newest first.
[[noreturn]] void PowerCut()
{
    for (auto undo = gUndo.rbegin(); undo != gUndo.rend(); ++undo) {
        if (undo->kind == Undo::kCreate) {
            gUnlink(undo->path.c_str());
            continue;
        }
        const int fd = gOpen(undo->path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (undo->kind == Undo::kWrite) {
            gPwrite(fd, undo->oldBytes.data(), undo->oldBytes.size(), static_cast<off_t>(undo->offset));
            gFtruncate(fd, static_cast<off_t>(undo->oldLength));
        } else {
            gFtruncate(fd, static_cast<off_t>(undo->oldLength));
            gPwrite(fd, undo->oldBytes.data(), undo->oldBytes.size(), static_cast<off_t>(undo->offset));
        }
        close(fd);
    }
    raise(SIGKILL);
    std::abort();
}

void Count()
{
    if (!gCounting)
        return;
    if (++gCalls == gKillAt) {
        if (gLoss != Loss::kNone)
            PowerCut();
        raise(SIGKILL);
    }
}

int Opened(const char* path, int flags, int fd, bool existed)
{
    if (fd < 0 || gLoss == Loss::kNone)
        return fd;
    gPaths[fd] = path;
    if ((flags & O_CREAT) && !existed && Loses(path))
        gUndo.push_back({Undo::kCreate, path, 0, 0, {}});
    if ((flags & O_TRUNC) && existed && Loses(path))
        gUndo.push_back({Undo::kCut, path, 0, LengthOf(path), BytesOf(path, 0, LengthOf(path))});
    return fd;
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
            if (s.commitWithoutFlushMidway && i == s.added / 2)
                engine.CommitWithoutFlush();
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

// What a sync of fd answers. The disk is not asked: a kill leaves every
// write in the page cache, and a power cut is played from what the driver
// saw synced, so the disk's own sync would only slow each run.
static int SyncAnswer(int fd)
{
    return fcntl(fd, F_GETFD) == -1 ? -1 : 0;
}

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
    const bool existed = access(path, F_OK) == 0;
    return Opened(path, flags, real(path, flags, mode), existed);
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
    // A file named through a folder held open (the index folder) loses its
    // writes as one opened by its path.
    const auto folder = gPaths.find(dir);
    if (folder == gPaths.end() || path[0] == '/')
        return real(dir, path, flags, mode);
    const std::string full = folder->second + "/" + path;
    const bool existed = access(full.c_str(), F_OK) == 0;
    return Opened(full.c_str(), flags, real(dir, path, flags, mode), existed);
}

ssize_t write(int fd, const void* data, size_t count)
{
    static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    Count();
    BeforeWrite(fd, -1, count);
    return real(fd, data, count);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset)
{
    static auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    Count();
    BeforeWrite(fd, offset, count);
    return real(fd, data, count, offset);
}

int ftruncate(int fd, off_t length)
{
    static auto real = Next<int (*)(int, off_t)>("ftruncate");
    Count();
    BeforeCut(fd, length);
    return real(fd, length);
}

int fsync(int fd)
{
    Count();
    const int result = SyncAnswer(fd);
    if (result == 0)
        Synced(fd);
    return result;
}

int fdatasync(int fd)
{
    Count();
    const int result = SyncAnswer(fd);
    if (result == 0)
        Synced(fd);
    return result;
}

int rename(const char* from, const char* to)
{
    static auto real = Next<int (*)(const char*, const char*)>("rename");
    Count();
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    static auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
    Count();
    return real(fromDir, from, toDir, to);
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

int unlinkat(int dir, const char* path, int flags)
{
    static auto real = Next<int (*)(int, const char*, int)>("unlinkat");
    Count();
    return real(dir, path, flags);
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
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: indexcrashdriver [--compact] FOLDER [KILL_AT [journal|files]]\n");
        return 2;
    }
    if (argc >= 3)
        gKillAt = std::atol(argv[2]);
    if (argc == 4)
        gLoss = std::string(argv[3]) == "journal" ? Loss::kJournal : Loss::kFiles;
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
