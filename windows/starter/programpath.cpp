#include "starter/programpath.h"

#include <string>

#include "windows/platform/win32.h"

namespace {

std::string Narrow(const std::wstring& wide)
{
    const int count =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(count > 0 ? count : 0), '\0');
    if (count > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), count, nullptr,
                            nullptr);
    return out;
}

}  // namespace

// On Windows the running program's file is asked of the system; argv[0] is
// what the caller typed and may lack the folder or the ".exe".
std::string ResolveProgramPath(const std::string& argv0)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return argv0;
        if (length < path.size()) {
            path.resize(length);
            return Narrow(path);
        }
        if (path.size() >= 32768)
            return argv0;
        path.resize(path.size() * 2);
    }
}
