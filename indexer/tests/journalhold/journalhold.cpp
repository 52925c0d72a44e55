// Preloaded into culler by the process tests: holds the first creation of an
// index's rollback journal (the first page a commit overwrites) once the
// test has armed the hold, until the test lets it go; or, named by the
// test, the N-th creation, rename or removal of a file of one program, or
// its end through _exit or _Exit.
//
//   WIMBREL_TEST_HOLD_JOURNAL=FOLDER   the hold is armed while FOLDER holds
//                                      "armed"; held, the process leaves
//                                      "held" there (its process ID in it)
//                                      and waits for "release"
//   FOLDER/at                          "PROGRAM CALL NAME N": hold program
//                                      PROGRAM before its N-th CALL (create,
//                                      open of a file it does not create,
//                                      through fopen too, opendir, rename,
//                                      link or unlink; "rename|link" for
//                                      either) of a file named NAME (for
//                                      rename and link, the file renamed or
//                                      linked; "PREFIX*" for any name that
//                                      begins so), or before its exit (CALL
//                                      exit, NAME the program's own name);
//                                      "+N" counts only the calls
//                                      made while the hold is armed; without
//                                      it, the first journal made by any
//                                      program

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr char kJournalSuffix[] = ".journal";
constexpr useconds_t kPollMicroseconds = 10000;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

const char* BaseName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// NAME exactly, or any name beginning with what precedes a final "*".
bool NameMatches(const std::string& pattern, const char* name)
{
    if (!pattern.empty() && pattern.back() == '*')
        return std::strncmp(name, pattern.data(), pattern.size() - 1) == 0;
    return pattern == name;
}

// The hold the test named in FOLDER/at, read once.
struct Point {
    bool named = false;
    std::string program, call, name;
    long count = 0;
    bool whileArmed = false;
};

const Point& NamedPoint(const std::string& gate)
{
    static const Point point = [&] {
        Point p;
        std::ifstream at(gate + "/at");
        std::string count;
        if (at >> p.program >> p.call >> p.name >> count) {
            p.whileArmed = count[0] == '+';
            p.count = std::atol(count.c_str() + (p.whileArmed ? 1 : 0));
            p.named = p.count > 0;
        }
        return p;
    }();
    return point;
}

void Hold(const std::string& gate)
{
    const int errorBefore = errno;
    const std::string pid = std::to_string(getpid()) + "\n";
    const std::string temporary = gate + "/held." + std::to_string(getpid());
    const int mark = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (mark >= 0) {
        if (write(mark, pid.data(), pid.size()) < 0) {
        }
        close(mark);
    }
    static const auto next = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
    next(temporary.c_str(), (gate + "/held").c_str());
    while (!Exists(gate + "/release"))
        usleep(kPollMicroseconds);
    errno = errorBefore;
}

void HoldIfArmed(const char* call, const char* path)
{
    static std::atomic<bool> done{false};
    static std::atomic<long> seen{0};
    // The look at the gate's files opens files too.
    static thread_local bool inside = false;
    const char* folder = getenv("WIMBREL_TEST_HOLD_JOURNAL");
    if (!folder || !path || done.load() || inside)
        return;
    struct Inside {
        Inside() { inside = true; }
        ~Inside() { inside = false; }
    } mark;
    const std::string gate(folder);
    const Point& point = NamedPoint(gate);
    if (point.named) {
        if (("|" + point.call + "|").find("|" + std::string(call) + "|") == std::string::npos ||
            !NameMatches(point.name, BaseName(path)) ||
            point.program != program_invocation_short_name ||
            (point.whileArmed && !Exists(gate + "/armed")) || seen.fetch_add(1) + 1 != point.count)
            return;
    } else {
        const size_t length = strlen(path);
        if (strcmp(call, "create") != 0 || length < sizeof kJournalSuffix - 1 ||
            strcmp(path + length - (sizeof kJournalSuffix - 1), kJournalSuffix) != 0)
            return;
    }
    if (!Exists(gate + "/armed") || done.exchange(true))
        return;
    Hold(gate);
}

mode_t ModeOf(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...)
{
    static const auto next = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    HoldIfArmed((flags & O_CREAT) ? "create" : "open", path);
    return next(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...)
{
    static const auto next = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open64"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    HoldIfArmed((flags & O_CREAT) ? "create" : "open", path);
    return next(path, flags, mode);
}

// Opens relative to a folder (the gleaner's reads of a crawled item).
extern "C" int openat(int folder, const char* path, int flags, ...)
{
    static const auto next = reinterpret_cast<int (*)(int, const char*, int, ...)>(dlsym(RTLD_NEXT, "openat"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    HoldIfArmed((flags & O_CREAT) ? "create" : "open", path);
    return next(folder, path, flags, mode);
}

extern "C" int openat64(int folder, const char* path, int flags, ...)
{
    static const auto next = reinterpret_cast<int (*)(int, const char*, int, ...)>(dlsym(RTLD_NEXT, "openat64"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    HoldIfArmed((flags & O_CREAT) ? "create" : "open", path);
    return next(folder, path, flags, mode);
}

// The entries of fortified callers (a library built with _FORTIFY_SOURCE
// opening with flags not known when it was compiled).
extern "C" int __open_2(const char* path, int flags)
{
    static const auto next = reinterpret_cast<int (*)(const char*, int)>(dlsym(RTLD_NEXT, "__open_2"));
    HoldIfArmed((flags & O_CREAT) ? "create" : "open", path);
    return next(path, flags);
}

extern "C" int __open64_2(const char* path, int flags)
{
    static const auto next = reinterpret_cast<int (*)(const char*, int)>(dlsym(RTLD_NEXT, "__open64_2"));
    HoldIfArmed((flags & O_CREAT) ? "create" : "open", path);
    return next(path, flags);
}

// stdio's opens (counted as the calls above).
static const char* FopenCall(const char* mode)
{
    return mode && (strchr(mode, 'w') || strchr(mode, 'a')) ? "create" : "open";
}

extern "C" FILE* fopen(const char* path, const char* mode)
{
    static const auto next = reinterpret_cast<FILE* (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "fopen"));
    HoldIfArmed(FopenCall(mode), path);
    return next(path, mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode)
{
    static const auto next = reinterpret_cast<FILE* (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "fopen64"));
    HoldIfArmed(FopenCall(mode), path);
    return next(path, mode);
}

extern "C" DIR* opendir(const char* path)
{
    static const auto next = reinterpret_cast<DIR* (*)(const char*)>(dlsym(RTLD_NEXT, "opendir"));
    HoldIfArmed("opendir", path);
    return next(path);
}

extern "C" int rename(const char* from, const char* to)
{
    static const auto next = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
    HoldIfArmed("rename", from);
    return next(from, to);
}

// Renames relative to a folder (the engine's own index folder).
extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    static const auto next =
        reinterpret_cast<int (*)(int, const char*, int, const char*)>(dlsym(RTLD_NEXT, "renameat"));
    HoldIfArmed("rename", from);
    return next(fromFolder, from, toFolder, to);
}

extern "C" int link(const char* from, const char* to)
{
    static const auto next = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "link"));
    HoldIfArmed("link", from);
    return next(from, to);
}

// A program ending through _exit or _Exit (a return from main, or exit,
// ends through neither).
extern "C" void _exit(int status)
{
    static const auto next = reinterpret_cast<void (*)(int)>(dlsym(RTLD_NEXT, "_exit"));
    HoldIfArmed("exit", program_invocation_short_name);
    next(status);
    __builtin_unreachable();
}

extern "C" void _Exit(int status) noexcept
{
    static const auto next = reinterpret_cast<void (*)(int)>(dlsym(RTLD_NEXT, "_Exit"));
    HoldIfArmed("exit", program_invocation_short_name);
    next(status);
    __builtin_unreachable();
}

extern "C" int unlink(const char* path)
{
    static const auto next = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "unlink"));
    HoldIfArmed("unlink", path);
    return next(path);
}

extern "C" int unlinkat(int folder, const char* path, int flags)
{
    static const auto next = reinterpret_cast<int (*)(int, const char*, int)>(dlsym(RTLD_NEXT, "unlinkat"));
    if ((flags & AT_REMOVEDIR) == 0)
        HoldIfArmed("unlink", path);
    return next(folder, path, flags);
}
