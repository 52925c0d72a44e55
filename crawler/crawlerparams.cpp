// The crawler's launch files, in the private runtime folder (the shared
// temporary container):
//   "WimbrelCrawlerParams"  written by the indexer, read and deleted here:
//                           line 1 the port (decimal, 0 any), line 2 the
//                           source kind, line 3 the index folder, line 4
//                           (missing from older indexers) the process ID of
//                           the launcher, the indexer itself.
//   "WimbrelCrawlerResult"  written here once the port is bound: exactly 2
//                           bytes, the port in host byte order; written as
//                           "WimbrelCrawlerResultTemp" (created exclusively,
//                           mode 0600) and renamed into place.
// Both go through LaunchFiles, which refuses links and other users' files.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crawler/crawler.h"
#include "crawler/languageidentifier.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/platform/processservices.h"

namespace {

constexpr char kLanguageSupportFolder[] = "/../Resources/XpdfLanguageSupport";
constexpr char kLanguageMapsFolder[] = "/../Resources/maps utf8";
constexpr char kApplicationSupportFolder[] = "Wimbrel";
constexpr char kLanguageSupportName[] = "XpdfLanguageSupport";

std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.resize(4);
    return lines;
}

// The launcher the params' fourth line names; 0 when none.
int NamedLauncherOf(const std::vector<std::string>& lines)
{
    // Not a number: no launcher named.
    const long launcher = std::strtol(lines[3].c_str(), nullptr, 10);
    return launcher > 0 && launcher <= INT_MAX ? static_cast<int>(launcher) : 0;
}

// The lines of the parameters file; false when there is none. It is deleted
// unless it names a launcher that runs and for which ownLauncher answers
// false (*left): such a file is another launch's, written once this
// crawler's launcher was gone. A file that is a link, another user's, not a
// plain file or oversized is refused (thrown) and deleted as well.
bool ReadParamsFile(std::vector<std::string>& lines, const std::function<bool(int)>& ownLauncher, bool* left)
{
    *left = false;
    std::string text;
    try {
        if (LaunchFiles::Read(CrawlerCommand::paramsFileName, &text)) {
            lines = LinesOf(text);
            const int named = NamedLauncherOf(lines);
            *left = named > 0 && ownLauncher && !ownLauncher(named) &&
                    CProcessServices::GetProcessServices()->IsProcessRunning(named);
            if (*left)
                return true;
        }
    } catch (...) {
        // Refused: taken away below.
    }
    if (!LaunchFiles::Take(CrawlerCommand::paramsFileName, &text))
        return false;
    lines = LinesOf(text);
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

std::string Crawler::LanguageMapsFolderOf(const std::string& bundlePath)
{
#ifdef _WIN32
    const size_t slash = bundlePath.find_last_of("/\\");
#else
    const size_t slash = bundlePath.rfind('/');
#endif
    const std::string beside = bundlePath.substr(0, slash == std::string::npos ? 0 : slash) + kLanguageMapsFolder;
    return FolderExists(beside) ? beside : InstalledLanguageMapsFolder();
}

void Crawler::ReadParams()
{
    mConfiguredPort = 0;
    mNamedLauncher = 0;
    try {
        WithHierarchicalExceptions([&] {
            std::vector<std::string> lines;
            bool left = false;
            if (!ReadParamsFile(lines, mLauncherRunning, &left))
                return;
            if (left) {
                // Only for its log: this crawler ends at once.
                mIndexFolder = lines[2];
                mNamedLauncher = NamedLauncherOf(lines);
                return;
            }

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
            mLanguageMapsFolder = DecodePathUTF8(LanguageMapsFolderOf(mBundlePath));
            try {
                WithHierarchicalExceptions([&] { mExtractor.SetXPDFLanguageSupport(mLanguageSupportFolder); });
            } catch (const HierarchicalException&) {
                LogException("Crawler::ReadParams exception in SetXPDFLanguageSupport:", nullptr);
            }
            try {
                WithHierarchicalExceptions([&] { mExtractor.SetMguesserMapsPath(mLanguageMapsFolder); });
            } catch (const HierarchicalException&) {
                LogException("Crawler::ReadParams exception in SetMguesserMapsPath:", nullptr);
            }

            // Not a number, or out of range: any free port.
            const long port = std::strtol(lines[0].c_str(), nullptr, 10);
            mConfiguredPort = port > 0 && port <= 0xffff ? static_cast<unsigned short>(port) : 0;
            mSourceKind = lines[1];
            mIndexFolder = lines[2];
            mNamedLauncher = NamedLauncherOf(lines);
        });
    } catch (const HierarchicalException&) {
        LogException("Crawler::ReadParams exception:", nullptr);
    }
}

void Crawler::WriteResultFile()
{
    try {
        WithHierarchicalExceptions([&] {
            // A stale file of an earlier launch goes first.
            LaunchFiles::Remove(CrawlerCommand::resultFileName);
            const uint16_t port = mListeningPort.load();
            std::string bytes(sizeof port, '\0');
            std::memcpy(bytes.data(), &port, sizeof port);
            LaunchFiles::Write(CrawlerCommand::resultFileName, CrawlerCommand::resultTempFileName, bytes);
        });
    } catch (const HierarchicalException& e) {
        LogException("Crawler::WriteResultFile exception:", Log(), &e);
    }
}
