#include "client/servertrust.h"

#include <map>
#include <mutex>

#include "foundation/net/sslconnection.h"
#include "foundation/net/ssltrust.h"
#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/folder.h"
#include "foundation/settings/settingsfile.h"

namespace {

constexpr const char* kKnownServersFileName = "KnownServers";
// Records keyed by the ID a server stated, from earlier versions.
constexpr const char* kStatedIDKeyPrefix = "starter ";

std::mutex& FileMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string CleanKey(const std::string& key)
{
    std::string clean;
    for (const char c : key)
        if (c != '\t' && c != '\n' && c != '\r')
            clean += c;
    return clean;
}

// The file's folder, made when missing. Its lock is held from each change's
// read to its write: another program of the user (a second Seeker, teller)
// may be recording a server at the same moment.
CFileSpec KnownServersFolder()
{
    CFileSpec folder;
    try {
        if (CFileSpec(ServerTrust::KnownServersPath(), false).GetContainer(&folder) && !folder.Exist())
            CFolder(folder).Create();
    } catch (...) {
        // Not held then; the write says whether the file could be written.
    }
    return folder;
}

// False when a file is there but could not be read (a link, not a regular
// file, unreadable): no change is written over it then.
// REQUIRES: FileMutex() held.
bool ReadRecords(std::map<std::string, std::string>& records)
{
    records.clear();
    std::string content;
    const SettingsFileRead read = ReadSettingsFile(CFileSpec(ServerTrust::KnownServersPath(), false), content);
    if (read != SettingsFileRead::kRead)
        return read == SettingsFileRead::kMissing;
    size_t at = 0;
    while (at < content.size()) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(at, end - at);
        at = end + 1;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || tab + 1 == line.size() || line.rfind(kStatedIDKeyPrefix, 0) == 0)
            continue;
        records[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return true;
}

// REQUIRES: FileMutex() held.
std::map<std::string, std::string> ReadRecords()
{
    std::map<std::string, std::string> records;
    ReadRecords(records);
    return records;
}

// REQUIRES: FileMutex() and the folder's settings lock held.
bool WriteRecords(const std::map<std::string, std::string>& records)
{
    std::string content;
    for (const auto& [key, fingerprint] : records)
        content += key + "\t" + fingerprint + "\n";
    return WriteFileReplacing(ServerTrust::KnownServersPath(), content, kPrivateFileMode, true);
}

}  // namespace

namespace ServerTrust {

std::string KnownServersPath()
{
    const std::string trusted = CSSLConnection::TrustedCertificatesPath();
    return trusted.substr(0, trusted.rfind('/') + 1) + kKnownServersFileName;
}

std::string RememberedFingerprint(const std::vector<std::string>& keys)
{
    std::lock_guard<std::mutex> lock(FileMutex());
    const std::map<std::string, std::string> records = ReadRecords();
    for (const std::string& key : keys) {
        const auto found = records.find(CleanKey(key));
        if (found != records.end())
            return found->second;
    }
    return std::string();
}

bool Remember(const std::vector<std::string>& keys, const std::string& fingerprint)
{
    std::lock_guard<std::mutex> lock(FileMutex());
    const SettingsFolderLock folderLock(KnownServersFolder());
    std::map<std::string, std::string> records;
    if (!ReadRecords(records))
        return false;
    bool changed = false;
    for (const std::string& key : keys) {
        std::string& entry = records[CleanKey(key)];
        changed = changed || entry != fingerprint;
        entry = fingerprint;
    }
    return !changed || WriteRecords(records);
}

bool Forget(const std::vector<std::string>& keys)
{
    std::lock_guard<std::mutex> lock(FileMutex());
    const SettingsFolderLock folderLock(KnownServersFolder());
    std::map<std::string, std::string> records;
    if (!ReadRecords(records))
        return false;
    size_t erased = 0;
    for (const std::string& key : keys)
        erased += records.erase(CleanKey(key));
    return erased == 0 || WriteRecords(records);
}

WBCertificateState Judge(const std::vector<std::string>& keys, const std::string& fingerprint, bool verified)
{
    if (verified)
        return kWBCertificateVerified;
    std::lock_guard<std::mutex> lock(FileMutex());
    const std::map<std::string, std::string> records = ReadRecords();
    bool known = false;
    for (const std::string& key : keys) {
        const auto found = records.find(CleanKey(key));
        if (found == records.end())
            continue;
        if (found->second != fingerprint)
            return kWBCertificateChanged;
        known = true;
    }
    return known ? kWBCertificateSame : kWBCertificateFirstUse;
}

}  // namespace ServerTrust
