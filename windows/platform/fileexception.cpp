// 'file' errors from Win32 error values.

#include "foundation/platform/fileexception.h"

#include "windows/platform/win32.h"

// Sorts a Win32 error into the program's own kinds; a code not listed becomes kFileWhatOther, and
// ThrowFileError keeps the raw value beside the kind.
int FileErrorWhatFor(int err)
{
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
        return kFileWhatNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_ALREADY_EXISTS:
        return kFileWhatAccess;
    case ERROR_BUFFER_OVERFLOW:
        return kFileWhatNameTooLong;
    case ERROR_BAD_PATHNAME:
        return kFileWhatNotFolder;
    default:
        return kFileWhatOther;
    }
}

std::string FileErrorText(long long err)
{
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(err), 0, text, sizeof text, nullptr);
    std::string message(text, length);
    // System messages usually end in a line break, which would split a log line. If no text is
    // found, length is 0 and error 12345 reads "Windows error 12345".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message.empty() ? "Windows error " + std::to_string(err) : message;
}

void CFileExceptionHandler::ThrowFileException(int err, int when) const { ThrowFileError(err, when); }

// Returns normally for 0, so a result can be passed without testing it first.
void ThrowFileError(int err, int when)
{
    if (err == 0)
        return;
    throw ContextualException(kClassFile, FileErrorWhatFor(err), when, err);
}
