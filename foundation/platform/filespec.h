#pragma once
// CFileSpec: the path object of the whole system. It owns one platform
// implementation behind CBasicFileSpecImp and forwards to it.
//
// Paths are UTF-16 strings; 8-bit paths are UTF-8 (on Linux any bytes, see
// pathcoding.h). No normalisation is applied. Status questions are cached
// per object and throw 'file' errors (fileexception.h) when the item is
// missing. A CFileSpec is not shared between threads without the caller's own
// lock: its caches change in const operations.

#include <string>

#include "foundation/core/binstream.h"
#include "foundation/core/ustring.h"

class CFileSpec;
class CFileSpecImp;

class CBasicFileSpec {
public:
    // The standard containers by which programs name their folders.
    enum StdContainerEnum : int {
        kStdTemporary = 0,
        kStdHome = 1,
        kStdLogs = 2,
        kStdApplicationSupport = 3,
        kStdLibrary = 4,
        kStdPreferences = 5,
        kStdBootVolume = 6,
        kStdVolume = 7,
        kStdServerURL = 8,
        kStdVolumesList = 9,
        kStdLocalLibrary = 10,
        kStdSharedTemporary = 11,
        kStdSharedApplicationSupport = 12,
    };
};

// The platform side of a CFileSpec.
class CBasicFileSpecImp {
public:
    virtual ~CBasicFileSpecImp() = default;

    virtual void SetupFromFile() = 0;
    virtual void SetFileTypeCreator(unsigned long type, unsigned long creator);
    virtual unsigned int GetFileLabel() const;
    virtual void SetFileLabel(unsigned int label);
    virtual bool IsEqualTo(const CFileSpec& other) const = 0;
    virtual void GetFullPath(ustring* out) const = 0;
    virtual void GetFullPath8bit(std::string* out) const = 0;
    virtual void GetFileName(ustring* out) const = 0;
    virtual void GetFileName8bit(std::string* out) const = 0;
    virtual void GetDisplayFileName(ustring* out) const = 0;
    virtual void GetFileTypeCreator(unsigned long* type, unsigned long* creator) const;
    // False at the top of the tree (out is then emptied).
    virtual bool GetContainer(CFileSpecImp* out) const = 0;
    virtual void GetVolume(CFileSpecImp* out) const = 0;
    virtual bool Exist() const = 0;
    virtual long long GetFileSize() const = 0;
    virtual long long GetAvailableDiskSpace() const = 0;
    virtual long GetFileModifDateUTC() const = 0;
    virtual long GetFileAccessDateUTC() const = 0;
    virtual long GetFileAttributesModifDateUTC() const = 0;
    virtual long GetFileCreationDateUTC() const = 0;
    virtual bool IsFolder(bool followLinks) const = 0;
    virtual bool IsVolume() const;
    virtual bool IsRealFile(bool followLinks) const = 0;
    virtual bool IsAlias() const = 0;
    virtual bool IsDiskImage() const = 0;
    virtual bool IsVisible() const = 0;
    virtual bool IsOpaqueFolder() const;
    virtual bool HasOtherThanDFork() const = 0;
    virtual void ResolveAlias() = 0;
    virtual void MountDiskImage() = 0;
    virtual void GetVolumeInfo(std::string& mountPoint, std::string& diskImagePath, std::string& serverURL) const = 0;
    // The path as one UTF-16 string.
    virtual void WriteToStream(basic_binstream& stream) = 0;
    virtual void ReadFromStream(basic_binstream& stream) = 0;
    // Relative to base: the part after base's path when the path lies under
    // it, else the full path; a relative text read is joined to base.
    virtual void WriteToStream(basic_binstream& stream, const CFileSpec& base) = 0;
    virtual void ReadFromStream(basic_binstream& stream, const CFileSpec& base) = 0;
    virtual bool Changed() const;

protected:
    bool mChanged = false;
};

// Creates the platform implementation (defined by the platform layer).
CBasicFileSpecImp* NewFileSpecImp();
CBasicFileSpecImp* NewFileSpecImp(const CBasicFileSpecImp& other);
CBasicFileSpecImp* NewFileSpecImp(const ustring& path, bool makeUnique);
CBasicFileSpecImp* NewFileSpecImp(const CFileSpec& container, const ustring& name, bool makeUnique);
CBasicFileSpecImp* NewFileSpecImp(CBasicFileSpec::StdContainerEnum container, const ustring& name, bool makeUnique);
CBasicFileSpecImp* NewFileSpecImp(const CFileSpecImp& other);
// The implementation as the platform class, or null.
CFileSpecImp* AsFileSpecImp(CBasicFileSpecImp* imp);

class CFileSpec {
public:
    CFileSpec();
    CFileSpec(const CFileSpec& other);
    explicit CFileSpec(const CFileSpecImp& imp);
    CFileSpec(const std::string& path, bool makeUnique);
    CFileSpec(const ustring& path, bool makeUnique);
    CFileSpec(const CFileSpec& container, const std::string& name, bool makeUnique);
    CFileSpec(const CFileSpec& container, const ustring& name, bool makeUnique);
    CFileSpec(CBasicFileSpec::StdContainerEnum container, const std::string& name, bool makeUnique);
    CFileSpec(CBasicFileSpec::StdContainerEnum container, const ustring& name, bool makeUnique);
    explicit CFileSpec(CBasicFileSpec::StdContainerEnum container);
    CFileSpec& operator=(const CFileSpec& other);
    virtual ~CFileSpec();

    virtual void SetupFromFile() { mImp->SetupFromFile(); }
    virtual void SetFileTypeCreator(unsigned long type, unsigned long creator) { mImp->SetFileTypeCreator(type, creator); }
    virtual unsigned int GetFileLabel() const { return mImp->GetFileLabel(); }
    virtual void SetFileLabel(unsigned int label) { mImp->SetFileLabel(label); }
    virtual bool operator==(const CFileSpec& other) const { return mImp->IsEqualTo(other); }
    virtual long GetFileModifDateUTC() const { return mImp->GetFileModifDateUTC(); }
    virtual long GetFileAccessDateUTC() const { return mImp->GetFileAccessDateUTC(); }
    virtual long GetFileAttributesModifDateUTC() const { return mImp->GetFileAttributesModifDateUTC(); }
    virtual long GetFileCreationDateUTC() const { return mImp->GetFileCreationDateUTC(); }

    bool operator!=(const CFileSpec& other) const { return !(*this == other); }

    // The implementation as the platform class; null when it is of another kind.
    CFileSpecImp* GetImp() const;
    CBasicFileSpecImp* GetBasicImp() const { return mImp; }

    bool GetContainer(CFileSpec* out) const;
    // True when a container of this item, by path components with
    // "." and ".." applied, is folder. An item is not inside itself.
    bool IsInsideFolder(const CFileSpec& folder) const;
    void GetDisplayFileName(std::string* out) const;
    void GetDisplayFileName(ustring* out) const { mImp->GetDisplayFileName(out); }

    void MoveToTrash();
    void Delete();
    // Deletes the item when it exists; reports nothing.
    void DeleteOrTrashWithoutError() const;

    static void PercentEncodeURL(std::string& url);
    static void PercentDecodeURL(std::string& url);

    void GetFullPath(ustring* out) const { mImp->GetFullPath(out); }
    void GetFullPath8bit(std::string* out) const { mImp->GetFullPath8bit(out); }
    void GetFileName(ustring* out) const { mImp->GetFileName(out); }
    void GetFileName8bit(std::string* out) const { mImp->GetFileName8bit(out); }
    void GetFileTypeCreator(unsigned long* type, unsigned long* creator) const { mImp->GetFileTypeCreator(type, creator); }
    void GetVolume(CFileSpec* out) const;
    bool Exist() const { return mImp->Exist(); }
    long long GetFileSize() const { return mImp->GetFileSize(); }
    long long GetAvailableDiskSpace() const { return mImp->GetAvailableDiskSpace(); }
    bool IsFolder(bool followLinks = true) const { return mImp->IsFolder(followLinks); }
    bool IsVolume() const { return mImp->IsVolume(); }
    bool IsRealFile(bool followLinks = true) const { return mImp->IsRealFile(followLinks); }
    bool IsAlias() const { return mImp->IsAlias(); }
    bool IsDiskImage() const { return mImp->IsDiskImage(); }
    bool IsVisible() const { return mImp->IsVisible(); }
    bool IsOpaqueFolder() const { return mImp->IsOpaqueFolder(); }
    bool HasOtherThanDFork() const { return mImp->HasOtherThanDFork(); }
    void ResolveAlias() { mImp->ResolveAlias(); }
    void MountDiskImage() { mImp->MountDiskImage(); }
    void GetVolumeInfo(std::string& mountPoint, std::string& diskImagePath, std::string& serverURL) const
    {
        mImp->GetVolumeInfo(mountPoint, diskImagePath, serverURL);
    }
    bool Changed() const { return mImp->Changed(); }

    // Convenience forms that return the text.
    std::string FullPath8bit() const;
    ustring FullPath() const;
    std::string FileName8bit() const;

private:
    CBasicFileSpecImp* mImp;
};

basic_binstream& operator<<(basic_binstream& stream, const CFileSpec& spec);
basic_binstream& operator>>(basic_binstream& stream, CFileSpec& spec);

// The characters PercentEncodeURL leaves as they are.
extern const char CFileSpecURLReservedAndUnreservedCharacters[];
