#pragma once
// CFileSpecIterator: lists the entries of a folder, in the order the system
// gives them ("." and ".." left out), or the mounted volumes for the
// volumes-list item. Next is serialised by the enumerator itself.

#include "foundation/platform/filespec.h"

class CBasicFileSpecIteratorImp {
public:
    virtual ~CBasicFileSpecIteratorImp() = default;
    // The next entry assigned to out; false at the end. 'file' error (when 5)
    // when the folder could not be listed.
    virtual bool Next(CFileSpec* out) = 0;
};

// Creates the platform enumerator (defined by the platform layer).
CBasicFileSpecIteratorImp* NewFileSpecIteratorImp(const CFileSpec& folder);

class CFileSpecIterator {
public:
    explicit CFileSpecIterator(const CFileSpec& folder);
    ~CFileSpecIterator();

    CFileSpecIterator(const CFileSpecIterator&) = delete;
    CFileSpecIterator& operator=(const CFileSpecIterator&) = delete;

    bool Next(CFileSpec* out) { return mImp->Next(out); }

private:
    CBasicFileSpecIteratorImp* mImp;
};
