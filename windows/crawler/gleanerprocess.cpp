// The crawler process on Windows: a console control event (Ctrl+C,
// Ctrl+Break, closing the console) asks the crawler to end; the launcher is
// watched through a handle on the parent process taken at the start.

#include "windows/platform/win32.h"

#include <cstdio>
#include <string>

#include "crawler/crawler.h"
#include "crawler/gleanerprocess.h"
#include "windows/platform/parentprocess.h"

namespace {

// The crawler of the process; never deleted.
Crawler* gCrawler = nullptr;

BOOL WINAPI OnConsoleControl(DWORD)
{
    if (gCrawler)
        gCrawler->Terminate();
    return TRUE;
}

// The program's own path in UTF-8 (argv holds it in the ANSI code page).
std::string ProgramPath(const char* fallback)
{
    std::wstring wide(32768, L'\0');
    const DWORD count = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
    if (count == 0 || count >= wide.size())
        return fallback;
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    std::string path(static_cast<size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(count), path.data(), size, nullptr, nullptr);
    return path;
}

}  // namespace

int RunGleaner(int argc, char* const* argv)
{
    (void)argc;
    gCrawler = new Crawler(ProgramPath(argv && argv[0] ? argv[0] : "Gleaner.exe").c_str());
    // Once the launcher has ended no indexer will connect any more. The
    // handle keeps its process ID from being given to another process.
    HANDLE launcher = OpenParentProcess();
    gCrawler->SetLauncherCheck(
        [launcher](int) { return launcher != nullptr && WaitForSingleObject(launcher, 0) == WAIT_TIMEOUT; });
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    if (!freopen("NUL", "a", stderr))
        fclose(stderr);

    gCrawler->Run();
    gCrawler->Shutdown();
    return 0;
}
