// Preloaded into teller and the programs it starts by the process tests:
// refuses once, as held elsewhere (EWOULDBLOCK), the Nth exclusive flock a
// process takes on a file of a given name. So refused, a flock is one taken
// on a file that this process closed a moment before, whose lock goes only
// once another process has let go of it: one that reads this process's open
// files (/proc/PID/fd) holds each for that moment.
//
//   WIMBREL_TEST_REFUSE_FLOCK=NAME:N   (NAME: the file's name, without folder)

#include <dlfcn.h>
#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Refusal {
    std::string name;
    int at = 0;
};

Refusal ReadRefusal()
{
    Refusal refusal;
    const char* value = getenv("WIMBREL_TEST_REFUSE_FLOCK");
    const char* colon = value ? strrchr(value, ':') : nullptr;
    if (colon) {
        refusal.name.assign(value, static_cast<size_t>(colon - value));
        refusal.at = atoi(colon + 1);
    }
    return refusal;
}

// The name of the file open as fd, without its folder.
std::string NameOf(int fd)
{
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return std::string();
    target[length] = '\0';
    const char* slash = strrchr(target, '/');
    return slash ? slash + 1 : target;
}

}  // namespace

extern "C" int flock(int fd, int operation)
{
    static const auto next = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
    static const Refusal refusal = ReadRefusal();
    static std::atomic<int> seen{0};
    if (refusal.at > 0 && (operation & LOCK_EX) != 0 && NameOf(fd) == refusal.name && ++seen == refusal.at) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return next(fd, operation);
}
