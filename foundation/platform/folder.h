#pragma once
// CFolder: creates and deletes folders, with their contents when asked.
// A recursive delete never leaves the tree: symbolic links inside it are
// removed as links, whatever they point to.

#include "foundation/platform/filespec.h"

class CBasicFolderImp {
public:
    explicit CBasicFolderImp(const CFileSpec& spec) : mSpec(spec) {}
    virtual ~CBasicFolderImp() = default;

    CBasicFolderImp(const CBasicFolderImp&) = delete;
    CBasicFolderImp& operator=(const CBasicFolderImp&) = delete;

    virtual void Create() = 0;
    // Deletes the empty folder.
    virtual void Delete() = 0;

protected:
    CFileSpec mSpec;
};

// Creates the platform implementation (defined by the platform layer).
CBasicFolderImp* NewFolderImp(const CFileSpec& spec);

class CFolder {
public:
    explicit CFolder(const CFileSpec& spec);
    CFolder(const CFolder& other);
    CFolder& operator=(const CFolder& other);
    virtual ~CFolder();

    void Create() { mImp->Create(); }
    void Delete() { mImp->Delete(); }
    // With deleteContents every entry goes first, deepest first; with
    // deleteFolder the folder itself then. The first failure is thrown.
    void Delete(bool deleteFolder, bool deleteContents);
    // The same, reporting nothing and going on past failures.
    void DeleteOrTrashWithoutError(bool deleteFolder, bool deleteContents);

    const CFileSpec& GetFileSpec() const { return mSpec; }

private:
    CFileSpec mSpec;
    CBasicFolderImp* mImp;
};
