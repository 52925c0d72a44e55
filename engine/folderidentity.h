#pragma once
// FolderIdentity: which folder stands at a path (its device and inode), so
// that a folder renamed away and another moved into its place are told
// apart. A system without inode numbers (Windows) knows none: every check
// against an unknown identity passes.

#include <cstddef>
#include <cstdint>
#include <string>

struct FolderIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool known = false;

    // The folder now at path (links followed); unknown when it cannot be
    // looked at.
    static FolderIdentity At(const std::string& path);
    // Whether both are known and are two different folders.
    bool Differs(const FolderIdentity& other) const
    {
        return known && other.known && (device != other.device || inode != other.inode);
    }
};

// An index folder held open: the files named through it are that folder's,
// wherever it was moved, whatever folder took its path. Without a
// descriptor (Windows, or a folder that cannot be read) it holds nothing,
// and callers name the files by their paths. Calls answer 0 or an errno.
class FolderHandle {
public:
    FolderHandle() = default;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle() { Close(); }

    // Holds the folder now at path and answers its identity (the one at
    // the path when it cannot be held).
    FolderIdentity Open(const std::string& path);
    void Close();
    bool IsOpen() const { return mDescriptor >= 0; }
    // The descriptor of the folder held (-1 when none is).
    int Descriptor() const { return mDescriptor; }

    // Moves file from over file to in the folder.
    int Rename(const std::string& from, const std::string& to) const;
    // ENOENT when there is no such file.
    int Remove(const std::string& name) const;
    // Whether the folder holds a file of that name.
    bool Exists(const std::string& name) const;
    // Makes the folder name in the folder (owner-only).
    int MakeFolder(const std::string& name) const;
    // Makes name hold bytes only (created when missing), synced if asked.
    int Write(const std::string& name, const void* bytes, size_t size, bool sync) const;
    // Reads or writes size bytes of an existing file at offset (the write
    // synced).
    int ReadAt(const std::string& name, long long offset, void* bytes, size_t size) const;
    int WriteAt(const std::string& name, long long offset, const void* bytes, size_t size) const;
    // Makes the renames and removals in the folder durable.
    int Sync() const;

private:
    int mDescriptor = -1;
};
