#pragma once
// Secrets given by file: a login key or password kept in a file that only its
// owner can read, so that it never appears on a command line.

#include <string>

// Longest secret file read.
inline constexpr long kMaxSecretFileSize = 4096;

// Reads the first line of the file at path (its line end removed) into
// secret, and the line after it, when asked, into *nextLine (empty when there
// is none). The file must be a regular file, not a symbolic link, owned by the
// running user, with no permission for group or others, and at most
// kMaxSecretFileSize bytes. False with a reason (never the secret) otherwise.
bool ReadSecretFile(const std::string& path, std::string& secret, std::string& reason,
                    std::string* nextLine = nullptr);

// The first line of bytes into first, the line after it into *next when
// given; their line ends ("\n", "\r\n" or "\r") removed.
inline void SplitSecretLines(const std::string& bytes, std::string& first, std::string* next)
{
    const size_t end = bytes.find_first_of("\r\n");
    first = bytes.substr(0, end);
    if (!next)
        return;
    next->clear();
    if (end == std::string::npos)
        return;
    const size_t start = end + (bytes.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    const size_t stop = bytes.find_first_of("\r\n", start);
    *next = bytes.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

// Writes the secret to a new file at path, mode 0600 (replacing a file of
// this user there, never following a link). False with a reason otherwise.
bool WriteSecretFile(const std::string& path, const std::string& secret, std::string& reason);

// Creates the file at path when it is missing, mode 0600, and takes every
// permission of group and others off an existing one of this user (never
// following a link), for files that hold no secret but private data, such as
// the log. False with a reason otherwise.
bool KeepFilePrivate(const std::string& path, std::string& reason);
