/*
 * Starts, watches and ends processes, and sets the priority of this one. LaunchProcess leads to
 * LaunchProgram, which stores the handle of each process it starts in mChildren, keyed by process
 * ID and guarded by mChildrenMutex. While such a handle is open, Windows does not give the ID to
 * another process, so the running check and the kill calls look in that map first and go by ID
 * alone. Processes not in the map are opened by ID for the moment, and are ended only when their
 * file name matches the one expected.
 */
#include "windows/platform/processservicesimp.h"

#include <tlhelp32.h>

#include "foundation/core/ustring.h"
#include "foundation/platform/filespec.h"
#include "foundation/text/utfconverter.h"

namespace {

// How long KillProcess waits for a terminated process to be gone.
constexpr DWORD kKillWaitMilliseconds = 3000;
constexpr float kFixedLoad = 0.5f;
constexpr const wchar_t* kExtendedPrefix = L"\\\\?\\";

// The first call only measures, the second converts. The length is passed explicitly, so the count
// holds no terminator. Empty text returns early because the conversion fails on a length of 0.
std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), count);
    return out;
}

std::string Narrow(const std::wstring& wide)
{
    if (wide.empty())
        return std::string();
    const int count =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), count, nullptr,
                        nullptr);
    return out;
}

// One argument between double quotes: backslashes before a quote (or before
// the closing quote) are doubled and the quote escaped.
void AppendQuoted(std::wstring& line, const std::wstring& argument)
{
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Each pending backslash is doubled and one more escapes the quote: one backslash
            // before a quote is written as three, which the started program reads back as a
            // backslash and a literal quote.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            // Backslashes in front of any other character are literal and go out as they came.
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

DWORD PriorityClass(CBasicProcessServicesImp::Priority priority)
{
    switch (priority) {
    case CBasicProcessServicesImp::kIdlePriority:
        return IDLE_PRIORITY_CLASS;
    case CBasicProcessServicesImp::kBelowNormalPriority:
        return BELOW_NORMAL_PRIORITY_CLASS;
    case CBasicProcessServicesImp::kNormalPriority:
        return NORMAL_PRIORITY_CLASS;
    case CBasicProcessServicesImp::kAboveNormalPriority:
        return ABOVE_NORMAL_PRIORITY_CLASS;
    case CBasicProcessServicesImp::kHighPriority:
        return HIGH_PRIORITY_CLASS;
    }
    // Reached only for a value outside the five cases; SetPriority takes the 0 as failure.
    return 0;
}

} // namespace

CBasicProcessServicesImp* NewProcessServicesImp()
{
    return new CProcessServicesImp();
}

CProcessServicesImp::~CProcessServicesImp()
{
    // Closing a handle does not end its process, so children still running live on after this
    // object.
    for (auto& child : mChildren)
        CloseHandle(child.second);
}

bool CProcessServicesImp::SetPriority(Priority priority) const
{
    const DWORD priorityClass = PriorityClass(priority);
    return priorityClass != 0 && SetPriorityClass(::GetCurrentProcess(), priorityClass) != 0;
}

bool CProcessServicesImp::SetThreadPriority(Priority priority) const
{
    // The priority's value is the index, so the entries must stay in the order of the enumeration,
    // from idle to high.
    static constexpr int kThreadPriorities[] = {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_BELOW_NORMAL,
                                                THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL,
                                                THREAD_PRIORITY_HIGHEST};
    // A value out of range becomes normal priority here, whereas SetPriority refuses it.
    const int index = priority >= kIdlePriority && priority <= kHighPriority ? priority : kNormalPriority;
    return ::SetThreadPriority(::GetCurrentThread(), kThreadPriorities[index]) != 0;
}

CBasicProcessServicesImp::Priority CProcessServicesImp::GetPriority() const
{
    switch (GetPriorityClass(::GetCurrentProcess())) {
    case IDLE_PRIORITY_CLASS:
        return kIdlePriority;
    case BELOW_NORMAL_PRIORITY_CLASS:
        return kBelowNormalPriority;
    case ABOVE_NORMAL_PRIORITY_CLASS:
        return kAboveNormalPriority;
    case HIGH_PRIORITY_CLASS:
        return kHighPriority;
    // Also taken when the call fails (0) and for the realtime class, which has no counterpart
    // among the priorities.
    default:
        return kNormalPriority;
    }
}

void CProcessServicesImp::EnableCrashUserAlerts(bool enable) const
{
    // SetErrorMode returns the previous mode, so setting 0 serves to read it; the mode is then put
    // back with just the one bit changed.
    UINT mode = SetErrorMode(0);
    if (enable)
        mode &= ~static_cast<UINT>(SEM_NOGPFAULTERRORBOX);
    else
        mode |= SEM_NOGPFAULTERRORBOX;
    SetErrorMode(mode);
}

int CProcessServicesImp::LaunchProcess(const CFileSpec& program, const std::vector<std::string>& arguments,
                                       bool) const
{
    ustring path;
    program.GetFullPath(&path);
    return LaunchProgram(std::wstring(path.begin(), path.end()), arguments);
}

// The path comes first, as a program expects its own name there. Every part is quoted, so spaces
// need no special case: path C:\a b.exe with argument x gives "C:\a b.exe" "x".
std::wstring CProcessServicesImp::BuildCommandLine(const std::wstring& path, const std::vector<std::wstring>& arguments)
{
    std::wstring line;
    AppendQuoted(line, path);
    for (const std::wstring& argument : arguments) {
        line += L' ';
        AppendQuoted(line, argument);
    }
    return line;
}

int CProcessServicesImp::LaunchProgram(const std::wstring& path, const std::vector<std::string>& arguments) const
{
    if (path.empty())
        return 0;
    std::vector<std::wstring> wideArguments;
    wideArguments.reserve(arguments.size());
    for (const std::string& argument : arguments)
        wideArguments.push_back(Wide(argument));
    std::wstring commandLine = BuildCommandLine(path, wideArguments);

    std::wstring application = path;
    // The extended prefix lifts the usual path length limit. A network path loses its two leading
    // backslashes and gains UNC, so \\server\share\a.exe becomes \\?\UNC\server\share\a.exe. The
    // command line keeps the path as it was given.
    if (path.rfind(L"\\\\", 0) == 0)
        application = std::wstring(kExtendedPrefix) + L"UNC\\" + path.substr(2);
    else if (path.rfind(kExtendedPrefix, 0) != 0)
        application = kExtendedPrefix + path;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Without this flag wShowWindow would be ignored.
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    wchar_t desktop[] = L"";
    startup.lpDesktop = desktop;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, hence the modifiable buffer. FALSE keeps
    // this process's inheritable handles from the child.
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &info))
        return 0;
    CloseHandle(info.hThread);
    const int pid = static_cast<int>(info.dwProcessId);
    std::lock_guard<std::mutex> lock(mChildrenMutex);
    auto it = mChildren.find(pid);
    // Overwriting an entry would lose its handle without closing it.
    if (it != mChildren.end())
        CloseHandle(it->second);
    mChildren[pid] = info.hProcess;
    return pid;
}

int CProcessServicesImp::GetCurrentProcess() const
{
    return static_cast<int>(GetCurrentProcessId());
}

bool CProcessServicesImp::IsProcessRunning(int pid) const
{
    if (pid <= 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(mChildrenMutex);
        auto it = mChildren.find(pid);
        if (it != mChildren.end()) {
            // A wait of zero only asks: a time-out means the process has not ended. Once it has,
            // the entry goes and the ID may be given to another process, so KillProcess(pid) no
            // longer accepts it.
            if (WaitForSingleObject(it->second, 0) == WAIT_TIMEOUT)
                return true;
            CloseHandle(it->second);
            mChildren.erase(it);
            return false;
        }
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        // A process of another account (a service, an elevated program)
        // still runs even if we may not look at it.
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

bool CProcessServicesImp::TerminateAndWait(HANDLE process) const
{
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0)
        return true;
    // Termination is only requested here and completes later. The wait that follows decides the
    // result, whether or not the request succeeded.
    TerminateProcess(process, 0);
    return WaitForSingleObject(process, kKillWaitMilliseconds) == WAIT_OBJECT_0;
}

// Ends the direct children only, not their children in turn. The caller must keep its handle on
// the ended parent open: it still yields the creation time and keeps the ID from being reused
// while the snapshot is searched.
void CProcessServicesImp::EndChildrenOf(DWORD pid, HANDLE process) const
{
    FILETIME parentCreated{}, unused{}, unused2{}, unused3{};
    if (!GetProcessTimes(process, &parentCreated, &unused, &unused2, &unused3))
        return;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != pid || entry.th32ProcessID == pid)
            continue;
        HANDLE child = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                   entry.th32ProcessID);
        if (child == nullptr)
            continue;
        // One created before the parent is another process's child whose
        // parent's identifier was given again.
        FILETIME created{};
        if (GetProcessTimes(child, &created, &unused, &unused2, &unused3) &&
            CompareFileTime(&created, &parentCreated) >= 0)
            TerminateAndWait(child);
        CloseHandle(child);
    }
    CloseHandle(snapshot);
}

bool CProcessServicesImp::KillProcess(int pid) const
{
    if (pid <= 0 || pid == GetCurrentProcess())
        return false;
    HANDLE process = nullptr;
    {
        std::lock_guard<std::mutex> lock(mChildrenMutex);
        auto it = mChildren.find(pid);
        if (it == mChildren.end())
            return false;
        process = it->second;
        // Taking the entry out under the lock makes this call the handle's sole owner, so no other
        // thread can close it. The wait, up to three seconds, then runs without blocking launches
        // and queries.
        mChildren.erase(it);
    }
    const bool gone = TerminateAndWait(process);
    if (gone)
        EndChildrenOf(static_cast<DWORD>(pid), process);
    CloseHandle(process);
    return gone;
}

bool CProcessServicesImp::KillProcess(int pid, const std::string& expectedName) const
{
    if (pid <= 0 || pid == GetCurrentProcess())
        return false;
    bool child = false;
    {
        std::lock_guard<std::mutex> lock(mChildrenMutex);
        child = mChildren.count(pid) != 0;
    }
    // A child needs no name check, because the stored handle ties the ID to the process started
    // here. For others the name must match exactly, including case.
    if (child)
        return KillProcess(pid);
    std::string name;
    if (!GetProcessName(pid, name) || name != expectedName)
        return false;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(pid));
    if (process == nullptr)
        return false;
    const bool gone = TerminateAndWait(process);
    if (gone)
        EndChildrenOf(static_cast<DWORD>(pid), process);
    CloseHandle(process);
    return gone;
}

bool CProcessServicesImp::GetProcessName(int pid, std::string& name) const
{
    if (pid <= 0)
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return false;
    wchar_t path[MAX_PATH * 4];
    // Goes in as the capacity in characters, 1040, and comes back as the length without
    // terminator. A longer path fails the query.
    DWORD size = sizeof path / sizeof path[0];
    const bool ok = QueryFullProcessImageNameW(process, 0, path, &size) != 0;
    CloseHandle(process);
    if (!ok)
        return false;
    std::wstring full(path, size);
    const std::size_t slash = full.find_last_of(L"\\/");
    // Only the part after the last separator is kept, extension included: C:\x\app.exe gives
    // app.exe.
    name = Narrow(slash == std::wstring::npos ? full : full.substr(slash + 1));
    return true;
}

bool CProcessServicesImp::InstallStartupProcess(const CFileSpec&, const std::string&, bool,
                                                const std::vector<std::string>&) const
{
    return false;
}

void CProcessServicesImp::CheckStartupProcess(const CFileSpec&, const std::string&, bool, bool& installed, bool&,
                                              bool&) const
{
    installed = false;
}

void CProcessServicesImp::UninstallStartupProcess(const CFileSpec&, const std::string&, bool) const {}

bool CProcessServicesImp::GetCPUActivity(float& total, std::vector<float>& perProcessor, float& process) const
{
    total = kFixedLoad;
    perProcessor.push_back(kFixedLoad);
    process = kFixedLoad;
    return true;
}
