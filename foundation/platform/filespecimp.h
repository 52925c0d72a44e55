#pragma once
// CFileSpecImp: a file path as this system holds it; see filespec.h for
// the contract. Declared once here: filespecimp.cpp beside this file holds
// what every system does alike (the factories, file names, paths written
// relative to a base), each system's file (posix/filespecimp.cpp, the
// Windows layer's filespecimp.cpp) its path rules, standard containers and
// file system calls.
//
// It holds one absolute path as UTF-16, with the system's separator
// (kSeparator).

#include <memory>
#include <string>

#include "foundation/platform/fileexception.h"
#include "foundation/platform/filespec.h"

class CFileSpecImp : public CBasicFileSpecImp, public CFileExceptionHandler {
public:
    // '/' or '\\'.
    static const unsigned short kSeparator;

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
    void ResolveAlias() override;
    void MountDiskImage() override;
    void GetVolumeInfo(std::string& mountPoint, std::string& diskImagePath, std::string& serverURL) const override;
    void WriteToStream(basic_binstream& stream) override;
    void ReadFromStream(basic_binstream& stream) override;
    void WriteToStream(basic_binstream& stream, const CFileSpec& base) override;
    void ReadFromStream(basic_binstream& stream, const CFileSpec& base) override;

    // The item of name in container; numbered ("name.1.ext", ...) until no
    // file has it when makeUnique.
    void MakeFileSpecInContainer(const CFileSpecImp* container, const ustring& name, bool makeUnique);
    // Makes name usable in container by the system's rules for file names,
    // leaving room for reserve more characters.
    static void ValidateFileName(const CFileSpecImp* container, ustring& name, short reserve);
    // True when the path ends in extension (with or without its dot), in
    // any letter case.
    bool HasCaseUnsensitiveExtension(const char* extension) const;

    // True for the item that stands for the list of mounted volumes.
    bool IsVolumesEnumerator() const { return mVolumesList; }
    const ustring& Path() const { return mPath; }
    std::string Path8bit() const;

private:
    // What the system keeps of the file's status between calls.
    struct Status;

    // Makes this the item of path, as a new one made from it would be.
    void Assign(const ustring& path);
    void TakeOver(const CFileSpecImp& other);

    ustring mPath;
    bool mVolumesList = false;
    mutable std::unique_ptr<Status> mStatus;
};
