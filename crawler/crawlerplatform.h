#pragma once
// What the crawler asks of its platform beyond the foundation's classes
// (crawler/posix/ for Linux, windows/crawler/ for Windows). Paths are UTF-8.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

class CLogFile;

// 0 when the file can be opened and (a regular file) read; else the system's
// error number, or kNotFileOrFolder for what is neither (a pipe, a device:
// reading it could wait for good), described by ReadErrorText.
inline constexpr int kNotFileOrFolder = -1;
int FileReadError(const std::string& path);
std::string ReadErrorText(int error);

// The file one extraction reads, opened at its start (without following a
// link in its place unless followLink: the walk follows none below its top)
// and held open until it ends. While it lasts, an ItemFile opens its path
// only while the path still names that same file. One at a time on a
// thread, whose readers run on that thread.
class ReadItem {
public:
    ReadItem(const std::string& path, bool followLink);
    ~ReadItem();
    ReadItem(const ReadItem&) = delete;
    ReadItem& operator=(const ReadItem&) = delete;
    // As FileReadError's.
    int Error() const { return mError; }
    // Looked at again once read: 0 while the path still names the file
    // found at the start, else why not, as Error's.
    int Recheck() const;
    // The error of the first read of its file by an ItemFile that failed
    // since it began (what was read of the file is then short); 0 when none.
    int ReadFailure() const;
    // Whether an ItemFile of its file handed it over (Release,
    // ReleaseDescriptor) to a reader that reads it by itself, whose failed
    // reads ReadFailure does not tell.
    bool HandedOver() const;

private:
    int mError = 0;
};

// The path the importers (which follow no link) are given for path: for
// the ReadItem's path, the file a followed link led to when it began; for
// another (a preview), where a link there leads; else path itself.
std::string ItemReadPath(const std::string& path);

// A crawled file opened for reading: only a regular file is opened (a pipe
// or a device put in its place is not waited on), and while it is the
// ReadItem's path, only the file the ReadItem found there.
class ItemFile {
public:
    ItemFile() = default;
    ~ItemFile();
    ItemFile(const ItemFile&) = delete;
    ItemFile& operator=(const ItemFile&) = delete;
    // 0, or the error as FileReadError's.
    int Open(const std::string& path);
    long long Length() const { return mLength; }
    // Up to count bytes at offset; fewer only at the end; -1 on an error
    // (which, the file being the ReadItem's, its ReadFailure then tells).
    long long ReadAt(long long offset, char* buffer, long long count);
    // The open file as a stdio stream, which then owns it (null on failure).
    std::FILE* Release(const char* mode);
#ifndef _WIN32
    // The open file's descriptor, which the caller then owns (-1: none).
    int ReleaseDescriptor();
#endif

private:
#ifdef _WIN32
    void* mHandle = nullptr;
#else
    int mFd = -1;
#endif
    long long mLength = 0;
    bool mItem = false;  // the ReadItem's file
};

// Why path is not found, looked for as CFileSpec::Exist does: the system's
// error number, 0 when it is there.
int PresenceError(const std::string& path);

// The path with every symbolic link in it followed; empty when it cannot be
// told (a part missing, no permission, or on Windows).
std::string RealPath(const std::string& path);
// Whether a symbolic link now stands in path below the folder top, or in
// top's own place, realTop being top's real path as the walk began (the walk
// follows no link below it): path is then somewhere else than where it was
// listed. Path being top itself, a link there counts only when it no longer
// leads to realTop (a top walked as a link). With top empty, or not above path, only path's last part is
// looked at. False when it cannot be told (a part missing, no permission).
bool LinkBelow(const std::string& top, const std::string& realTop, const std::string& path);

// Up to size bytes from the start of the file; false when it cannot be read.
bool ReadFileStart(const std::string& path, unsigned char* bytes, size_t size, size_t* got);

// The user extended attribute name of the file, at most maxBytes long;
// false when it is missing, too large or the platform has none.
bool ReadUserAttribute(const std::string& path, const std::string& name, size_t maxBytes, std::vector<char>& bytes);

// The system's MIME type for a file name or for leading bytes (one of them
// null or empty); empty when it knows none.
std::string GuessSystemMimeType(const char* name, const unsigned char* bytes, size_t length);

// Removes the Word reader's temporary files ("Thresher." and six characters)
// that an earlier crawler left in the runtime folder.
void RemoveStaleWordTemporaryFiles(CLogFile& log);

// Logs, once at the start, which readers this platform's crawler lacks.
void LogMissingExtractors(CLogFile& log);

// The current folder; empty when unknown.
std::string CurrentFolder();
// Whether a path names its file from a root ("/..." here, "C:\..." or
// "\\server\..." on Windows).
bool IsWholePath(const std::string& path);
