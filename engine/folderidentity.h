#pragma once
// FolderIdentity: which folder stands at a path (its device and inode), so
// that a folder renamed away and another moved into its place are told
// apart. A system without inode numbers (Windows) knows none: every check
// against an unknown identity passes.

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
