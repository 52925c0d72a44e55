// Secret files on Windows: read only when a plain file (no folder, no
// reparse point) of at most kMaxSecretFileSize bytes; written under a
// temporary name with a security descriptor that lets only the writing user
// in, then moved into place.

#include "starter/secretfile.h"

#include "windows/platform/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace {

// The first conversion call only measures, the second fills. Empty input returns early because the
// API treats a length of 0 as an error.
std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(count > 0 ? count : 0), L'\0');
    if (count > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), count);
    return out;
}

// Gives the system's message without its closing full stop and line break, so "Access is
// denied.\r\n" becomes "Access is denied"; a code with no message gives "error " and its number.
std::string ErrorText(DWORD error)
{
    char* text = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, which the
    // system sets to memory that LocalFree must release.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 && text ? std::string(text, length) : "error " + std::to_string(error);
    if (text)
        LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message;
}

// "D:P(A;;FA;;;OW)": protected, full access for the owner only.
class OwnerOnlyAttributes {
public:
    OwnerOnlyAttributes()
    {
        mAttributes.nLength = sizeof mAttributes;
        mAttributes.bInheritHandle = FALSE;
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                             &mAttributes.lpSecurityDescriptor, nullptr);
    }
    ~OwnerOnlyAttributes()
    {
        if (mAttributes.lpSecurityDescriptor)
            LocalFree(mAttributes.lpSecurityDescriptor);
    }
    OwnerOnlyAttributes(const OwnerOnlyAttributes&) = delete;
    OwnerOnlyAttributes& operator=(const OwnerOnlyAttributes&) = delete;
    SECURITY_ATTRIBUTES* Get() { return mAttributes.lpSecurityDescriptor ? &mAttributes : nullptr; }

private:
    SECURITY_ATTRIBUTES mAttributes{};
};

}  // namespace

bool ReadSecretFile(const std::string& path, std::string& secret, std::string& reason, std::string* nextLine)
{
    // Both outputs are emptied first, so a failed read can't leave an earlier secret in them.
    secret.clear();
    if (nextLine)
        nextLine->clear();
    if (path.empty()) {
        reason = "no file named";
        return false;
    }
    // OPEN_REPARSE_POINT opens a link itself instead of its target, so the attribute test below
    // can see it. BACKUP_SEMANTICS is needed to open a folder at all; without it a folder would
    // fail here with a system error instead of "is not a regular file".
    const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = ErrorText(GetLastError());
        return false;
    }
    // The checks ask the open handle, not the path, so they describe the same file that is read
    // below even if the path is changed meanwhile.
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = GetFileInformationByHandle(file, &info) != FALSE;
    if (!ok)
        reason = ErrorText(GetLastError());
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        reason = "is a link", ok = false;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        reason = "is not a regular file", ok = false;
    else if (info.nFileSizeHigh != 0 || info.nFileSizeLow > static_cast<DWORD>(kMaxSecretFileSize))
        reason = "is too large", ok = false;
    std::string bytes;
    if (ok) {
        // One byte beyond the limit, so that a read of too much shows: exactly kMaxSecretFileSize
        // bytes pass, one more is refused.
        char buffer[kMaxSecretFileSize + 1];
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            reason = ErrorText(GetLastError());
            ok = false;
        } else if (got > static_cast<DWORD>(kMaxSecretFileSize)) {
            reason = "is too large";
            ok = false;
        } else {
            bytes.assign(buffer, got);
        }
        // Runs after a failed read too. Unlike a plain memset, SecureZeroMemory isn't dropped by
        // the compiler when the buffer is no longer used.
        SecureZeroMemory(buffer, sizeof buffer);
    }
    CloseHandle(file);
    if (!ok)
        return false;
    SplitSecretLines(bytes, secret, nextLine);
    SecureZeroMemory(bytes.data(), bytes.size());
    return true;
}

// The old file stays whole until the finished temporary one is moved over it; when a step fails,
// `reason` is set and the target isn't replaced.
bool WriteSecretFile(const std::string& path, const std::string& secret, std::string& reason)
{
    const std::wstring target = Wide(path);
    const std::wstring temporary = Wide(path + ".tmp");
    // CREATE_NEW below fails on an existing name, so a leftover from an interrupted write would
    // block the next one. A new file also takes the descriptor given at creation, which an
    // existing one would not.
    DeleteFileW(temporary.c_str());
    OwnerOnlyAttributes attributes;
    const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, attributes.Get(), CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = ErrorText(GetLastError());
        return false;
    }
    std::string text = secret + "\n";
    DWORD written = 0;
    // A short write counts as a failure, so a truncated secret is never moved into place.
    const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    if (!ok)
        reason = ErrorText(GetLastError());
    SecureZeroMemory(text.data(), text.size());
    // Must come before the move: the file was opened with no sharing, so renaming it while the
    // handle is open would fail.
    CloseHandle(file);
    if (!ok || !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // A failed write has already set its reason; only a failed move is looked up here, before
        // DeleteFileW can change the last error.
        if (ok)
            reason = ErrorText(GetLastError());
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

// The file lives in the user's own folder, whose access list already keeps
// other users out.
bool KeepFilePrivate(const std::string&, std::string&) { return true; }
