// CFolderImp: the POSIX folder.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/platform/fileexception.h"
#include "foundation/platform/folder.h"

namespace {

// Owner-only, like the files made in them.
constexpr mode_t kFolderMode = 0700;

// Makes and removes a single folder, turning a failed system call into a file exception that
// carries errno. mkdir needs an existing parent and fails with EEXIST on a taken name; rmdir
// removes only an empty folder, so contents must go first.
class CFolderImp : public CBasicFolderImp, public CFileExceptionHandler {
public:
    explicit CFolderImp(const CFileSpec& spec) : CBasicFolderImp(spec) {}

    void Create() override
    {
        if (mkdir(mSpec.FullPath8bit().c_str(), kFolderMode) != 0)
            ThrowFileException(errno, kFileWhenCreate);
    }

    void Delete() override
    {
        if (rmdir(mSpec.FullPath8bit().c_str()) != 0)
            ThrowFileException(errno, kFileWhenDelete);
    }
};

}  // namespace

CBasicFolderImp* NewFolderImp(const CFileSpec& spec) { return new CFolderImp(spec); }
