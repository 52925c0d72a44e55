// CFileSpecIteratorImp: the Windows folder enumerator. Lists a folder's
// entries through FindFirstFileW/FindNextFileW ("." and ".." left out), or
// the drive roots for the volumes-list item.

#include <vector>

#include "foundation/platform/filespeciterator.h"
#include "foundation/platform/mutex.h"
#include "windows/platform/filespecimp.h"
#include "windows/platform/win32.h"

namespace {

// The constructor picks one of two modes. For the volumes-list item it copies all drive roots into
// mDrives, and Next hands them out by index. For a folder it only prepares mPattern, and the
// search runs inside Next. A missing item or one that is no folder leaves mPattern empty, so the
// first Next returns false.
class CFileSpecIteratorImp : public CBasicFileSpecIteratorImp {
public:
    explicit CFileSpecIteratorImp(const CFileSpec& folder)
    {
        const CFileSpecImp* imp = folder.GetImp();
        if (imp && imp->IsVolumesEnumerator()) {
            // Called with no buffer, this returns the size needed; a failure gives 0, which leaves
            // a one-character buffer and no drives.
            const DWORD size = GetLogicalDriveStringsW(0, nullptr);
            std::vector<wchar_t> buffer(size + 1);
            const DWORD length = GetLogicalDriveStringsW(static_cast<DWORD>(buffer.size()), buffer.data());
            // The buffer holds null-terminated roots one after another. For "C:\" and "D:\" length
            // is 8, and start goes 0, 4, 8, where the loop ends.
            for (DWORD start = 0; start < length && buffer[start];) {
                DWORD end = start;
                while (end < length && buffer[end])
                    ++end;
                mDrives.push_back(FromWide(buffer.data() + start, end - start));
                start = end + 1;
            }
            mVolumes = true;
            return;
        }
        if (!imp || !folder.Exist() || !folder.IsFolder(true))
            return;
        mFolder = imp->Path();
        // Next appends each name directly to mFolder, so it must end in exactly one backslash:
        // "C:\dir" gains one, "C:\" stays as it is.
        if (!mFolder.empty() && mFolder.back() != '\\')
            mFolder += '\\';
        ustring pattern = mFolder;
        pattern += '*';
        pattern += '.';
        pattern += '*';
        GetExtendedLengthPath(pattern);
        mPattern = ToWide(pattern);
    }

    ~CFileSpecIteratorImp() override
    {
        if (mSearch != INVALID_HANDLE_VALUE)
            FindClose(mSearch);
    }

    bool Next(CFileSpec* out) override
    {
        CMutexLocker lock(mMutex);
        if (mVolumes) {
            if (mNextDrive >= mDrives.size())
                return false;
            *out = CFileSpec(mDrives[mNextDrive++], false);
            return true;
        }
        if (mPattern.empty() || mEnded)
            return false;
        WIN32_FIND_DATAW entry;
        for (;;) {
            // The search opens on the first call to Next, so the listing reflects the folder at
            // that time rather than at construction.
            if (mSearch == INVALID_HANDLE_VALUE) {
                mSearch = FindFirstFileW(mPattern.c_str(), &entry);
                if (mSearch == INVALID_HANDLE_VALUE) {
                    // mSearch is still invalid here; without this flag the next call would start
                    // the search again.
                    mEnded = true;
                    return false;
                }
            } else if (!FindNextFileW(mSearch, &entry)) {
                mEnded = true;
                return false;
            }
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..")
                continue;
            *out = CFileSpec(mFolder + FromWide(name), false);
            return true;
        }
    }

private:
    CMutex mMutex;
    ustring mFolder;
    std::wstring mPattern;
    HANDLE mSearch = INVALID_HANDLE_VALUE;
    bool mEnded = false;
    bool mVolumes = false;
    std::vector<ustring> mDrives;
    size_t mNextDrive = 0;
};

}  // namespace

CBasicFileSpecIteratorImp* NewFileSpecIteratorImp(const CFileSpec& folder) { return new CFileSpecIteratorImp(folder); }
