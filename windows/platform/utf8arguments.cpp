/*
 * Splits the process's wide command line, converts each argument to UTF-8 and, when the count
 * matches main's, points argv at the copies.
 */
#include "windows/platform/utf8arguments.h"

#include "windows/platform/win32.h"

#include <shellapi.h>

namespace {

std::string UTF8(const wchar_t* wide)
{
    const int length = static_cast<int>(wcslen(wide));
    if (length == 0)
        return std::string();
    const int count = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), count, nullptr, nullptr);
    return out;
}

}  // namespace

CUTF8Arguments::CUTF8Arguments(int argc, char**& argv)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return;
    if (count == argc) {
        for (int i = 0; i < count; ++i)
            mArguments.push_back(UTF8(wide[i]));
        // Pointers are taken only once all strings are in place: a growing vector moves its
        // strings, and a short one holds its characters inside itself.
        for (std::string& argument : mArguments)
            mPointers.push_back(argument.data());
        mPointers.push_back(nullptr);
        argv = mPointers.data();
    }
    LocalFree(wide);
}
