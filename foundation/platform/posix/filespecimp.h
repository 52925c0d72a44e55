#pragma once
// CFileSpecImp: the POSIX file specification. Holds the full path as UTF-16
// and two status caches (stat and lstat); see filespec.h for the contract.
//
// Standard containers map to the XDG base folders; the shared temporary
// container is the user's private runtime folder ($XDG_RUNTIME_DIR/wimbrel,
// else /tmp/wimbrel-<uid>), created mode 0700 and refused when it is a link
// or belongs to another user.

#include <sys/stat.h>

#include "foundation/platform/fileexception.h"
#include "foundation/platform/filespec.h"

class CFileSpecImp : public CBasicFileSpecImp, public CFileExceptionHandler {
public:
    CFileSpecImp();
    CFileSpecImp(const CFileSpecImp& other);
    CFileSpecImp(const ustring& path, bool makeUnique);
    CFileSpecImp(const CFileSpecImp* container, const ustring& name, bool makeUnique);
    CFileSpecImp(CBasicFileSpec::StdContainerEnum container, const ustring& name, bool makeUnique);
    CFileSpecImp& operator=(const CFileSpecImp&) = delete;
    ~CFileSpecImp() override;

    void SetupFromFile() override;
    bool IsEqualTo(const CFileSpec& other) const override;
    void GetFullPath(ustring* out) const override;
    void GetFullPath8bit(std::string* out) const override;
    void GetFileName(ustring* out) const override;
    void GetFileName8bit(std::string* out) const override;
    void GetDisplayFileName(ustring* out) const override;
    bool GetContainer(CFileSpecImp* out) const override;
    // The deepest mount point that holds the path, "/" when none.
    void GetVolume(CFileSpecImp* out) const override;
    bool Exist() const override;
    long long GetFileSize() const override;
    long long GetAvailableDiskSpace() const override;
    long GetFileModifDateUTC() const override;
    long GetFileAccessDateUTC() const override;
    long GetFileAttributesModifDateUTC() const override;
    long GetFileCreationDateUTC() const override;
    bool IsFolder(bool followLinks) const override;
    bool IsRealFile(bool followLinks) const override;
    bool IsAlias() const override;
    bool IsDiskImage() const override;
    bool IsVisible() const override;
    bool HasOtherThanDFork() const override;
    // Resolves every symbolic link along the path.
    void ResolveAlias() override;
    void MountDiskImage() override;
    void GetVolumeInfo(std::string& mountPoint, std::string& diskImagePath, std::string& serverURL) const override;
    void WriteToStream(basic_binstream& stream) override;
    void ReadFromStream(basic_binstream& stream) override;
    void WriteToStream(basic_binstream& stream, const CFileSpec& base) override;
    void ReadFromStream(basic_binstream& stream, const CFileSpec& base) override;

    virtual void Assign(const ustring& path);
    virtual void GetVolumesMountPoint(ustring* out) const;
    // Resolves a chain of symbolic links at path, in place.
    virtual void ResolveAlias(ustring& path);
    virtual bool HasCaseUnsensitiveExtension(const char* extension) const;

    // True for the file spec that stands for the list of mounted volumes.
    bool IsVolumesEnumerator() const { return mVolumesList; }

    void MakeFileSpecInContainer(const CFileSpecImp* container, const ustring& name, bool makeUnique);
    // Makes name usable in container: "." and ".." become "_" and "__", '/'
    // and NUL become '_', and a name longer than the folder's limit less
    // reserve (in bytes, as the system counts them) is shortened on character
    // boundaries, keeping its extension when the stem can absorb the cut.
    static void ValidateFileName(const CFileSpecImp* container, ustring& name, short reserve);
    const struct stat& GetStat(bool followLinks) const;

    const ustring& Path() const { return mPath; }
    std::string Path8bit() const;

private:
    void TakeOver(const CFileSpecImp& other);
    void SetPath(const ustring& path);
    void RefreshFor(bool& askedBefore) const;

    ustring mPath;
    bool mVolumesList = false;
    mutable struct stat mStat {};
    mutable struct stat mLinkStat {};
    mutable bool mStatValid = false;
    mutable bool mLinkStatValid = false;
    mutable bool mAskedSize = false;
    mutable bool mAskedModif = false;
    mutable bool mAskedAccess = false;
    mutable bool mAskedAttrib = false;
};

// The folders behind the standard containers, as UTF-8 paths.
std::string HomeFolder();
std::string StandardContainerFolder(CBasicFileSpec::StdContainerEnum container);
