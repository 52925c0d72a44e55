// CFileSpecIteratorImp: the POSIX folder enumerator.

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "foundation/platform/filespeciterator.h"
#include "foundation/platform/mutex.h"
#include "foundation/platform/posix/filespecimp.h"
#include "foundation/platform/posix/mountinfo.h"

namespace {

// Walks either the entries of one folder or, for the volumes enumerator, a list of mount points
// taken once in the constructor. The constructor records a failed open in mError instead of
// throwing it, and Next then throws it on each call. Next holds mMutex throughout, so threads
// sharing one iterator each take a different entry from the same directory stream or volume index.
// The stream stays open until the destructor closes it.
class CFileSpecIteratorImp : public CBasicFileSpecIteratorImp, public CFileExceptionHandler {
public:
    explicit CFileSpecIteratorImp(const CFileSpec& folder)
    {
        const CFileSpecImp* imp = folder.GetImp();
        if (imp && imp->IsVolumesEnumerator()) {
            // "/" first, then the disks and shares by name.
            mVolumes = true;
            mVolumePaths.push_back("/");
            std::vector<std::string> others;
            for (const MountEntry& m : ReadMountTable())
                if (m.mountPoint != "/" && IsBrowsableMount(m))
                    others.push_back(m.mountPoint);
            std::sort(others.begin(), others.end());
            mVolumePaths.insert(mVolumePaths.end(), others.begin(), others.end());
            return;
        }
        if (!folder.IsFolder(true)) {
            mError = ENOTDIR;
            return;
        }
        mFolder = folder.FullPath8bit();
        mDir = opendir(mFolder.c_str());
        if (!mDir)
            mError = errno;
    }

    ~CFileSpecIteratorImp() override
    {
        if (mDir)
            closedir(mDir);
    }

    bool Next(CFileSpec* out) override
    {
        CMutexLocker lock(mMutex);
        if (mVolumes) {
            if (mNextVolume >= mVolumePaths.size())
                return false;
            *out = CFileSpec(mVolumePaths[mNextVolume++], false);
            return true;
        }
        if (!mDir)
            ThrowFileException(mError ? mError : EBADF, kFileWhenStatus);
        for (;;) {
            // readdir returns null both at the end and on failure, and leaves errno alone at the
            // end. Without this reset an older errno would turn a normal end into an exception.
            errno = 0;
            const struct dirent* entry = readdir(mDir);
            if (!entry) {
                if (errno != 0)
                    ThrowFileException(errno, kFileWhenStatus);
                return false;
            }
            const std::string name = entry->d_name;
            if (name == ".") {
                // "." is never handed out; it marks the start of the listing. Meeting it a second
                // time means the stream has come round again, so the enumeration ends instead of
                // repeating entries.
                if (mSawDot)
                    return false;
                mSawDot = true;
                continue;
            }
            if (name == "..")
                continue;
            // The root already ends in a slash: "/" and "etc" give "/etc", while "/home" and "ann"
            // give "/home/ann".
            const std::string separator = !mFolder.empty() && mFolder.back() == '/' ? "" : "/";
            *out = CFileSpec(mFolder + separator + name, false);
            return true;
        }
    }

private:
    CMutex mMutex;
    std::string mFolder;
    DIR* mDir = nullptr;
    int mError = 0;
    bool mSawDot = false;
    bool mVolumes = false;
    std::vector<std::string> mVolumePaths;
    size_t mNextVolume = 0;
};

}  // namespace

CBasicFileSpecIteratorImp* NewFileSpecIteratorImp(const CFileSpec& folder) { return new CFileSpecIteratorImp(folder); }
