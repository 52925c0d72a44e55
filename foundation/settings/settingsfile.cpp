#include "foundation/settings/settingsfile.h"

#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "foundation/net/xmlhelper.h"
#include "foundation/platform/file.h"
#include "foundation/platform/fileexception.h"
#include "foundation/platform/filespec.h"
#include "foundation/text/convertutf.h"

namespace {

constexpr long long kMaxSettingsFileSize = 64LL * 1024 * 1024;  // larger is not a settings file
constexpr const char* kTemporarySuffix = ".tmp";
constexpr const char* kDamagedSuffix = ".damaged";

}  // namespace

SettingsFileRead ReadSettingsFile(const CFileSpec& file, std::string& text)
{
    text.clear();
#ifndef _WIN32
    // Only a regular file is read: a link is not followed, and a FIFO or a
    // device could block the reader or never end. What stands at the path
    // is looked at once (a link's target only when it is a link: a link to
    // nothing is a missing file).
    const std::string path = file.FullPath8bit();
    struct stat entry {};
    if (lstat(path.c_str(), &entry) != 0)
        return SettingsFileRead::kMissing;
    if (S_ISLNK(entry.st_mode))
        return access(path.c_str(), F_OK) == 0 ? SettingsFileRead::kFailed : SettingsFileRead::kMissing;
    if (!S_ISREG(entry.st_mode))
        return SettingsFileRead::kFailed;
    // Never through a link put in the file's place since, and never waiting
    // on a FIFO or a device.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? SettingsFileRead::kMissing : SettingsFileRead::kFailed;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxSettingsFileSize) {
        close(fd);
        return SettingsFileRead::kFailed;
    }
    std::string content(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = read(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != content.size())
        return SettingsFileRead::kFailed;
    text = std::move(content);
    return SettingsFileRead::kRead;
#else
    if (!file.Exist())
        return SettingsFileRead::kMissing;
    if (file.IsFolder(true) || !file.IsRealFile(false))
        return SettingsFileRead::kFailed;
    try {
        CFile in(file);
        in.Open(CBasicFile::kReadPrivileges);
        long long length = in.GetLength();
        if (length < 0 || length > kMaxSettingsFileSize) {
            in.Close();
            return SettingsFileRead::kFailed;
        }
        std::string content(static_cast<size_t>(length), '\0');
        long long done = 0;
        while (done < length) {
            long long n = in.Read(content.data() + done, length - done);
            if (n <= 0)
                break;
            done += n;
        }
        in.Close();
        if (done != length)
            return SettingsFileRead::kFailed;
        text = std::move(content);
        return SettingsFileRead::kRead;
    } catch (...) {
        text.clear();
        return file.Exist() ? SettingsFileRead::kFailed : SettingsFileRead::kMissing;
    }
#endif
}

SettingsFolderLock::SettingsFolderLock(const CFileSpec& folder)
{
#ifndef _WIN32
    mFd = open(folder.FullPath8bit().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mFd < 0)
        return;
    while (flock(mFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(mFd);
            mFd = -1;
            return;
        }
    }
#else
    (void)folder;
#endif
}

SettingsFolderLock::~SettingsFolderLock()
{
#ifndef _WIN32
    if (mFd >= 0)
        close(mFd);
#endif
}

void WriteSettingsFile(const CFileSpec& file, const std::string& text, unsigned int mode,
                       const SettingsFolderLock* lock)
{
    // A folder in the file's place is the user's: nothing is written there.
    if (file.Exist() && file.IsFolder(true))
        ThrowFileError(EISDIR, kFileWhenOpen);
    if (lock && lock->Held()) {
        CFileSpec folder;
        if (file.GetContainer(&folder))
            CFileSpec(folder, file.FileName8bit() + kTemporarySuffix, false).DeleteOrTrashWithoutError();
    }
    WriteFileReplacing(file, text, mode, kTemporarySuffix);
}

bool KeepDamagedSettingsFileAside(const CFileSpec& file)
{
    try {
        // Only a file is moved aside, never a folder.
        if (!file.Exist() || file.IsFolder(true))
            return false;
        std::string name;
        file.GetFileName8bit(&name);
        CFile damaged(file);
        damaged.Rename(name + kDamagedSuffix, true, false);
        return true;
    } catch (...) {
        return false;
    }
}

mxml_node_t* LoadSettingsTree(const std::string& text, const char* rootName)
{
    mxml_node_t* holder = XMLHelper::LoadUnderHolder(text.c_str());
    if (!holder)
        return nullptr;
    // As a document: the declaration holds every top-level node.
    mxml_node_t* document = XMLHelper::NewXML(nullptr);
    if (!document) {
        mxmlDelete(holder);
        return nullptr;
    }
    while (mxml_node_t* node = mxmlGetFirstChild(holder)) {
        mxmlRemove(node);
        // Declarations, document types and comments at the top are dropped.
        const bool markup = mxmlGetType(node) == MXML_ELEMENT &&
                            (mxmlGetElement(node)[0] == '?' || mxmlGetElement(node)[0] == '!');
        if (markup)
            mxmlDelete(node);
        else
            mxmlAdd(document, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, node);
    }
    mxmlDelete(holder);
    return XMLHelper::RepairAndExtractRoot(document, rootName);
}

std::string ValidUTF8(const std::string& text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    std::string out;
    out.reserve(text.size());
    while (p < end) {
        const bool surrogate = p[0] == 0xED && p + 1 < end && p[1] >= 0xA0;
        if ((*p < 0x80 && *p != 0) || (!surrogate && *p >= 0x80 && isLegalUTF8Sequence(p, end))) {
            const size_t length = *p < 0x80 ? 1 : static_cast<size_t>(trailingBytesForUTF8[*p]) + 1;
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        } else {
            out += '?';
            ++p;
        }
    }
    return out;
}
