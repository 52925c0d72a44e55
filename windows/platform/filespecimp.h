#pragma once
// CFileSpecImp: the Windows file specification. Holds one absolute path with
// backslashes ("C:\dir\file", "\\server\share\dir" or "\dir" on the current
// drive), never in the extended-length form; every wide file call gets that
// form (GetExtendedLengthPath). A slash is read as a backslash, relative
// paths are made whole with GetFullPathNameW, and two paths are equal when
// they differ only in letter case.
//
// Win32 errors become 'file' errors: 2 -> what 2, 5 and 183 -> 5, 111 -> 1,
// 161 -> 3, anything else (-1 included) -> 100.

#include <string>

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
    ~CFileSpecImp() override = default;

    void SetupFromFile() override;
    bool IsEqualTo(const CFileSpec& other) const override;
    void GetFullPath(ustring* out) const override;
    void GetFullPath8bit(std::string* out) const override;
    void GetFileName(ustring* out) const override;
    void GetFileName8bit(std::string* out) const override;
    // "Label (D:)" for a drive root, "D:" when it has no label.
    void GetDisplayFileName(ustring* out) const override;
    // False for a root; out's path is then left as it was.
    bool GetContainer(CFileSpecImp* out) const override;
    // The drive root ("D:\") or the server ("\\srv").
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
    bool IsAlias() const override { return false; }
    bool IsDiskImage() const override { return false; }
    bool IsVisible() const override;
    bool HasOtherThanDFork() const override { return false; }
    void ResolveAlias() override {}
    void MountDiskImage() override {}
    void GetVolumeInfo(std::string& mountPoint, std::string& diskImagePath, std::string& serverURL) const override;
    void WriteToStream(basic_binstream& stream) override;
    void ReadFromStream(basic_binstream& stream) override;
    void WriteToStream(basic_binstream& stream, const CFileSpec& base) override;
    void ReadFromStream(basic_binstream& stream, const CFileSpec& base) override;

    // True where this names the list of all volumes (container 9).
    bool IsVolumesEnumerator() const { return mIsVolumesEnumerator; }

    // "\\?\" in front of path, or "\\?\UNC\" in place of a leading "\\".
    static void GetExtendedLengthPath(ustring& path);
    // The extended-length form of this path, ready for a wide call.
    std::wstring ExtendedPath() const;
    // True when the only backslash is the last character (C:\, \).
    bool IsRootPath() const;
    void MakeFileSpecInContainer(const CFileSpecImp* container, const ustring& name, bool makeUnique);
    // Replaces \ / : * ? " < > | by '_', "." and ".." by "_" and "__"; a
    // name that would make the path longer than 260 characters throws.
    static void ValidateFileName(const CFileSpecImp* container, ustring& name, short reserve);
    // 0 modification, 1 access, 2 attribute modification, 3 creation.
    long GetFileDate(int kind) const;

    const ustring& Path() const { return mPath; }

    // The call that connects a network share for container 8 (remote name,
    // password, user name). Tests put a recorder here; returns the former.
    using ShareConnector = void (*)(const std::string& remote, const std::string& password, const std::string& user);
    static ShareConnector SetShareConnector(ShareConnector connector);

private:
    void TakeOver(const CFileSpecImp& other);
    void ConnectServerURL(const ustring& url);

    bool mIsVolumesEnumerator = false;
    ustring mPath;
};

// Conversions between ustring and the wide strings of Win32 (both UTF-16).
std::wstring ToWide(const ustring& text);
ustring FromWide(const wchar_t* text, size_t length);
inline ustring FromWide(const std::wstring& text) { return FromWide(text.data(), text.size()); }
