/*
 * Turns argv[0] into an absolute program path. A name with a slash is resolved against the current
 * directory, so a chdir before the call changes the result.
 */
#include "starter/programpath.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>

std::string ResolveProgramPath(const std::string& argv0)
{
    if (argv0.find('/') != std::string::npos) {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(argv0, error);
        return error ? argv0 : absolute.lexically_normal().string();
    }
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return argv0;
    // readlink writes no terminating zero; the length bounds the string.
    return std::string(path, static_cast<size_t>(length));
}
