// Test helper: writes its arguments after the first, one per line in UTF-8,
// to the file named by the first, then sleeps the seconds given by the
// environment variable WIMBREL_ARGDUMP_SLEEP (none: ends at once).

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main()
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr || count < 2)
        return 2;
    FILE* out = _wfopen(arguments[1], L"wb");
    if (out == nullptr)
        return 3;
    for (int i = 2; i < count; ++i) {
        char text[4096];
        const int length = WideCharToMultiByte(CP_UTF8, 0, arguments[i], -1, text, sizeof text, nullptr, nullptr);
        if (length > 0)
            std::fprintf(out, "%s\n", text);
    }
    std::fclose(out);
    if (const char* seconds = std::getenv("WIMBREL_ARGDUMP_SLEEP"))
        Sleep(static_cast<DWORD>(std::atoi(seconds)) * 1000);
    return 0;
}
