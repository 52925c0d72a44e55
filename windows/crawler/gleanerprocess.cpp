// The crawler process on Windows: a console control event (Ctrl+C,
// Ctrl+Break, closing the console) asks the crawler to end; the launcher is
// watched through a handle: on the process the params name (the indexer
// itself), taken at the first look once they are read and only when that
// process is the parent and started no later than this one, or on the
// parent, taken at the start, when they name none.

#include "windows/platform/win32.h"

#include <cstdio>
#include <mutex>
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

// The launcher the params name: its ID and a handle on it (null when it
// was gone, or a later process had taken the ID, at the first look).
std::mutex gNamedLauncherMutex;
int gNamedLauncherID = 0;
HANDLE gNamedLauncher = nullptr;

bool NamedLauncherRuns(int pid)
{
    std::lock_guard<std::mutex> lock(gNamedLauncherMutex);
    if (pid != gNamedLauncherID) {
        if (gNamedLauncher != nullptr)
            CloseHandle(gNamedLauncher);
        gNamedLauncher = OpenNamedLauncher(static_cast<DWORD>(pid));
        gNamedLauncherID = pid;
    }
    return gNamedLauncher != nullptr && WaitForSingleObject(gNamedLauncher, 0) == WAIT_TIMEOUT;
}

}  // namespace

int RunGleaner(int argc, char* const* argv)
{
    (void)argc;
    gCrawler = new Crawler(ProgramPath(argv && argv[0] ? argv[0] : "Gleaner.exe").c_str());
    // Once the launcher has ended no indexer will connect any more. The
    // handles keep its process ID from being given to another process.
    HANDLE parent = OpenParentProcess();
    // Params naming another process are another launch's, written once this
    // crawler's launcher had ended: they are left to that launch's crawler.
    const DWORD parentID = ParentProcessID();
    gCrawler->SetLauncherCheck([parent, parentID](int named) {
        if (named > 0)
            return static_cast<DWORD>(named) == parentID && NamedLauncherRuns(named);
        return parent != nullptr && WaitForSingleObject(parent, 0) == WAIT_TIMEOUT;
    });
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    if (!freopen("NUL", "a", stderr))
        fclose(stderr);

    gCrawler->Run();
    gCrawler->Shutdown();
    return 0;
}
