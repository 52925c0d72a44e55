// The crawler's launch files, in the private runtime folder (the shared
// temporary container):
//   "WimbrelCrawlerParams"  written by the indexer, read and deleted here:
//                           line 1 the port (decimal, 0 any), line 2 the
//                           source kind, line 3 the index folder.
//   "WimbrelCrawlerResult"  written here once the port is bound: exactly 2
//                           bytes, the port in host byte order; written as
//                           "WimbrelCrawlerResultTemp" (created exclusively,
//                           mode 0600) and renamed into place.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crawler/crawler.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/pathcoding.h"

namespace {

// A parameters file is three short lines; anything much larger is not one.
constexpr long long kMaxParamsFileSize = 64 * 1024;

constexpr char kLanguageSupportFolder[] = "/../Resources/XpdfLanguageSupport";
constexpr char kLanguageMapsFolder[] = "/../Resources/maps utf8";
constexpr char kApplicationSupportFolder[] = "Wimbrel";
constexpr char kLanguageSupportName[] = "XpdfLanguageSupport";

bool IsSymbolicLink(const CFileSpec& spec)
{
    try {
        return CFileSpec(spec).IsAlias();
    } catch (...) {
        return false;
    }
}

// Deletes whatever is at spec, a link included (not its target).
void DeleteQuietly(const CFileSpec& spec)
{
    try {
        CFile(spec).Delete();
    } catch (...) {
    }
}

// The launch file of that name.
CFileSpec LaunchFile(const char* name) { return CFileSpec(CBasicFileSpec::kStdSharedTemporary, std::string(name), false); }

// Reads and deletes the parameters file; false when there is none to read.
// A link or an oversized file is refused (and deleted too).
bool TakeParamsFile(std::vector<std::string>& lines)
{
    const CFileSpec spec = LaunchFile(CrawlerCommand::paramsFileName);
    const bool link = IsSymbolicLink(spec);
    if (!link && !spec.Exist())
        return false;
    struct Deleter {
        const CFileSpec& spec;
        ~Deleter() { DeleteQuietly(spec); }
    } deleter{spec};
    if (link || !CFileSpec(spec).IsRealFile(false)) {
        Crawler::LogException("Crawler::ReadParams: the parameters file is not a plain file", nullptr);
        return false;
    }
    CFile file(spec);
    file.Open(CBasicFile::kReadPrivileges);
    std::string text(static_cast<size_t>(kMaxParamsFileSize) + 1, '\0');
    const long long length = file.Read(text.data(), kMaxParamsFileSize + 1);
    file.Close();
    if (length > kMaxParamsFileSize) {
        Crawler::LogException("Crawler::ReadParams: the parameters file is too large", nullptr);
        return false;
    }
    text.resize(static_cast<size_t>(length));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

bool FolderExists(const std::string& path)
{
    try {
        CFileSpec spec(path, false);
        return spec.Exist() && spec.IsFolder(true);
    } catch (...) {
        return false;
    }
}

}  // namespace

void Crawler::ReadParams()
{
    mConfiguredPort = 0;
    try {
        WithHierarchicalExceptions([&] {
            std::vector<std::string> lines;
            if (!TakeParamsFile(lines))
                return;

            std::string base = mBundlePath;
            const size_t slash = base.rfind('/');
            base.resize(slash == std::string::npos ? 0 : slash);
            std::string support = base + kLanguageSupportFolder;
            if (!FolderExists(support)) {
                const CFileSpec other(CFileSpec(CFileSpec(CBasicFileSpec::kStdApplicationSupport),
                                                std::string(kApplicationSupportFolder), false),
                                      std::string(kLanguageSupportName), false);
                if (FolderExists(other.FullPath8bit()))
                    support = other.FullPath8bit();
            }
            mLanguageSupportFolder = DecodePathUTF8(support);
            mLanguageMapsFolder = DecodePathUTF8(base + kLanguageMapsFolder);

            lines.resize(3);
            // Not a number, or out of range: any free port.
            const long port = std::strtol(lines[0].c_str(), nullptr, 10);
            mConfiguredPort = port > 0 && port <= 0xffff ? static_cast<unsigned short>(port) : 0;
            mSourceKind = lines[1];
            mIndexFolder = lines[2];
        });
    } catch (const HierarchicalException&) {
        LogException("Crawler::ReadParams exception:", nullptr);
    }
}

void Crawler::WriteResultFile()
{
    try {
        WithHierarchicalExceptions([&] {
            const CFileSpec result = LaunchFile(CrawlerCommand::resultFileName);
            const CFileSpec temporary = LaunchFile(CrawlerCommand::resultTempFileName);
            // A stale file of an earlier launch goes first.
            DeleteQuietly(result);
            DeleteQuietly(temporary);
            CFile file(temporary);
            file.Create(kPrivateFileMode);
            file.Open(CBasicFile::kWritePrivileges);
            const uint16_t port = mListeningPort.load();
            char bytes[sizeof port];
            std::memcpy(bytes, &port, sizeof port);
            file.Write(bytes, sizeof bytes);
            file.Close();
            file.Rename(std::string(CrawlerCommand::resultFileName), false, true);
        });
    } catch (const HierarchicalException& e) {
        LogException("Crawler::WriteResultFile exception:", Log(), &e);
    }
}
