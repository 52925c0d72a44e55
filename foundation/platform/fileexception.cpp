#include "foundation/platform/fileexception.h"

#include <cerrno>

int FileErrorWhatFor(int err)
{
    switch (err) {
    case ENAMETOOLONG:
        return kFileWhatNameTooLong;
    case ENOENT:
        return kFileWhatNotFound;
    case ENOTDIR:
        return kFileWhatNotFolder;
    case EACCES:
    case EROFS:
    case EAGAIN:
        return kFileWhatAccess;
    default:
        return kFileWhatOther;
    }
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
