#pragma once
// 'file' errors: every failure of file, folder and path code is thrown as a
// ContextualException of class "file" carrying the system error number, a
// what number chosen from it and a when number naming the operation.

#include <string>

#include "foundation/core/exceptions.h"

// When numbers of file operations.
enum FileOperationWhen {
    kFileWhenCreate = 1,
    kFileWhenOpen = 2,
    kFileWhenClose = 3,
    kFileWhenDelete = 4,
    kFileWhenStatus = 5,
    kFileWhenGetPosition = 6,
    kFileWhenSetPosition = 7,
    kFileWhenRead = 8,
    kFileWhenWrite = 9,
    kFileWhenRename = 10,
    kFileWhenMakeAlias = 12,
    kFileWhenSetEOF = 13,
    kFileWhenDiskSpace = 16,
};

// What numbers of file errors.
enum FileErrorWhat {
    kFileWhatNameTooLong = 1,
    kFileWhatNotFound = 2,
    kFileWhatNotFolder = 3,
    kFileWhatAccess = 5,
    // A folder meant to be private (the runtime folder) is another user's,
    // a symbolic link or not a folder.
    kFileWhatNotPrivate = 6,
    kFileWhatOther = 100,
};

// The what number of a system error number.
int FileErrorWhatFor(int err);
// The system's words for the error number of a 'file' error.
std::string FileErrorText(long long err);

class CFileExceptionHandler {
public:
    // Does nothing for err 0; otherwise throws the 'file' error.
    void ThrowFileException(int err, int when) const;
};

// The same, for code that is not a CFileExceptionHandler.
void ThrowFileError(int err, int when);
