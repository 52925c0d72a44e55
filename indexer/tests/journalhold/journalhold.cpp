// Preloaded into culler by the process tests: holds the first creation of an
// index's rollback journal (the first page a commit overwrites) once the
// test has armed the hold, until the test lets it go.
//
//   WIMBREL_TEST_HOLD_JOURNAL=FOLDER   the hold is armed while FOLDER holds
//                                      "armed"; held, the process leaves
//                                      "held" there and waits for "release"
//   WIMBREL_TEST_HOLD_SUFFIX=END       holds the first creation of a file
//                                      whose path ends so instead (for
//                                      "/Config.temp": a program's first
//                                      write of an index's Config)

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kJournalSuffix[] = ".journal";
constexpr useconds_t kPollMicroseconds = 10000;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void HoldIfArmed(const char* path, int flags)
{
    static std::atomic<bool> done{false};
    const char* folder = getenv("WIMBREL_TEST_HOLD_JOURNAL");
    const char* given = getenv("WIMBREL_TEST_HOLD_SUFFIX");
    const char* suffix = given && *given ? given : kJournalSuffix;
    const size_t length = path ? strlen(path) : 0, suffixLength = strlen(suffix);
    if (!folder || (flags & O_CREAT) == 0 || length < suffixLength ||
        strcmp(path + length - suffixLength, suffix) != 0 || done.load())
        return;
    const std::string gate(folder);
    if (!Exists(gate + "/armed") || done.exchange(true))
        return;
    const int mark = open((gate + "/held").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (mark >= 0)
        close(mark);
    while (!Exists(gate + "/release"))
        usleep(kPollMicroseconds);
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
    HoldIfArmed(path, flags);
    return next(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...)
{
    static const auto next = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open64"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    HoldIfArmed(path, flags);
    return next(path, flags, mode);
}
