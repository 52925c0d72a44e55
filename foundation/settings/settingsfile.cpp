#include "foundation/settings/settingsfile.h"

#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"

namespace {

constexpr long long kMaxSettingsFileSize = 64LL * 1024 * 1024;  // larger is not a settings file
constexpr const char* kTemporarySuffix = ".tmp";
constexpr const char* kDamagedSuffix = ".damaged";

}  // namespace

SettingsFileRead ReadSettingsFile(const CFileSpec& file, std::string& text)
{
    text.clear();
    if (!file.Exist())
        return SettingsFileRead::kMissing;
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
}

void WriteSettingsFile(const CFileSpec& file, const std::string& text, unsigned int mode)
{
    CFileSpec folder;
    std::string name;
    file.GetContainer(&folder);
    file.GetFileName8bit(&name);
    CFileSpec temporary(folder, name + kTemporarySuffix, true);
    CFile out(temporary);
    out.Create(mode);
    try {
        out.Open(CBasicFile::kWritePrivileges);
        out.Write(text.data(), static_cast<long long>(text.size()));
        out.Flush();
        out.Close();
        out.ReplaceFile(file, false);
    } catch (...) {
        CFile(temporary).DeleteOrTrashWithoutError();
        throw;
    }
}

bool KeepDamagedSettingsFileAside(const CFileSpec& file)
{
    try {
        std::string name;
        file.GetFileName8bit(&name);
        CFile damaged(file);
        damaged.Rename(name + kDamagedSuffix, true, false);
        return true;
    } catch (...) {
        return false;
    }
}
