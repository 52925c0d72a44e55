/*
 * Sorts system error numbers into the what numbers of 'file' errors, gives their text and throws
 * them; ThrowFileException simply forwards to ThrowFileError.
 */
#include "foundation/platform/fileexception.h"

#include <cerrno>
#include <cstring>

int FileErrorWhatFor(int err)
{
    switch (err) {
    case ENAMETOOLONG:
        return kFileWhatNameTooLong;
    case ENOENT:
        return kFileWhatNotFound;
    case ENOTDIR:
        return kFileWhatNotFolder;
    // EAGAIN belongs here because a lock asked for without waiting fails with it when another
    // holder has the file.
    case EACCES:
    case EROFS:
    case EAGAIN:
        return kFileWhatAccess;
    default:
        return kFileWhatOther;
    }
}

std::string FileErrorText(long long err)
{
    char text[256] = {};
    // The GNU strerror_r returns its text, which may not be the buffer.
    return strerror_r(static_cast<int>(err), text, sizeof text);
}

void CFileExceptionHandler::ThrowFileException(int err, int when) const
{
    ThrowFileError(err, when);
}

void ThrowFileError(int err, int when)
{
    if (err == 0)
        return;
    throw ContextualException(kClassFile, FileErrorWhatFor(err), when, err);
}
