// Test helper: writes its arguments after the first, one per line in UTF-8,
// to the file named by the first, then sleeps the seconds given by the
// environment variable WIMBREL_ARGDUMP_SLEEP (none: ends at once). With
// WIMBREL_ARGDUMP_SUSPENDED_CHILD it first starts a copy of itself left
// suspended, as a launcher killed while it creates a process leaves it, and
// writes "child <pid>" after its arguments. With WIMBREL_ARGDUMP_OWN_ID it
// writes "self <pid>", its own process ID, last.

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
    if (const wchar_t* childOut = _wgetenv(L"WIMBREL_ARGDUMP_SUSPENDED_CHILD"); childOut && *childOut) {
        std::wstring line = L"argdump.exe \"" + std::wstring(childOut) + L"\"";
        SetEnvironmentVariableW(L"WIMBREL_ARGDUMP_SUSPENDED_CHILD", nullptr);
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | DETACHED_PROCESS, nullptr,
                            nullptr, &startup, &info))
            return 4;
        std::fprintf(out, "child %lu\n", static_cast<unsigned long>(info.dwProcessId));
    }
    if (const wchar_t* own = _wgetenv(L"WIMBREL_ARGDUMP_OWN_ID"); own && *own)
        std::fprintf(out, "self %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
    std::fclose(out);
    if (const char* seconds = std::getenv("WIMBREL_ARGDUMP_SLEEP"))
        Sleep(static_cast<DWORD>(std::atoi(seconds)) * 1000);
    return 0;
}
