// wimbrelquery: a developer client of the index-server protocol.
//
//   wimbrelquery index FOLDER... --index DIR
//       makes DIR an index of the folders (or adds them to its locations),
//       starts culler on it, updates it while showing the progress, and stops
//       culler.
//   wimbrelquery search --index DIR QUERY [--max N]
//   wimbrelquery search --port PORT [--key KEY] QUERY [--max N]
//       searches the index through culler (started for the search, or the one
//       listening on PORT) and prints the ranked results and their count.
//
// culler and gleaner are taken from this program's folder unless --bin DIR
// names another. Exit status: 0 done, 1 failure (culler, connection),
// 2 bad input (command line, missing folder or index, query culler refused).

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/platform/thread.h"
#include "foundation/text/utfconverter.h"
#include "indexer/crawlqueue.h"
#include "indexer/indexconfig.h"
#include "indexer/indexer.h"
#include "indexer/wimbrelclient.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;

// Bad input: reported with exit status 2.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string command;
    std::vector<std::string> folders;
    std::string index;
    std::string query;
    std::string bin;
    std::string key;
    int port = 0;
    int maxResults = 20;
};

const char kUsage[] =
    "usage: wimbrelquery index FOLDER... --index DIR [--bin DIR]\n"
    "       wimbrelquery search --index DIR QUERY [--max N] [--bin DIR]\n"
    "       wimbrelquery search --port PORT [--key KEY] QUERY [--max N]\n";

int Number(const std::string& text, const char* what)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value <= 0 || value > 65535)
        throw BadInput(std::string("bad ") + what + ": " + text);
    return static_cast<int>(value);
}

Options ParseOptions(int argc, char** argv)
{
    Options o;
    if (argc < 2)
        throw BadInput(kUsage);
    o.command = argv[1];
    if (o.command != "index" && o.command != "search")
        throw BadInput(kUsage);
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                throw BadInput(arg + " needs a value\n" + kUsage);
            return argv[++i];
        };
        if (arg == "--index")
            o.index = next();
        else if (arg == "--bin")
            o.bin = next();
        else if (arg == "--key")
            o.key = next();
        else if (arg == "--port")
            o.port = Number(next(), "port");
        else if (arg == "--max")
            o.maxResults = Number(next(), "--max");
        else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-')
            throw BadInput("unknown option: " + arg + "\n" + kUsage);
        else
            positional.push_back(arg);
    }
    if (positional.empty() || (o.command == "search" && positional.size() > 1) ||
        (o.index.empty() && (o.command == "index" || o.port == 0)))
        throw BadInput(kUsage);
    if (o.command == "index")
        o.folders = positional;
    else
        o.query = positional[0];
    if (o.bin.empty()) {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        o.bin = n > 0 ? fs::path(std::string(self, static_cast<size_t>(n))).parent_path().string() : ".";
    }
    return o;
}

ustring U16(const std::string& text)
{
    ustring out;
    CUTFConverter::ConvertUTF8toUTF16(text, out);
    return out;
}

// Makes the index's settings hold folder as an enabled location.
void AddLocation(const std::string& folder, const std::string& index)
{
    std::error_code error;
    if (!fs::is_directory(folder, error))
        throw BadInput("no folder " + folder);
    const ustring path = U16(fs::canonical(folder).string());
    IndexConfigFile file(CFileSpec(fs::absolute(index).string(), false));
    IndexConfig config;
    std::vector<ResumeItem> queue;
    if (file.Read(config, queue) == IndexConfigFile::ReadResult::kDamaged)
        throw std::runtime_error("the settings of the index " + index + " are damaged");
    for (const IndexedLocation& location : config.mSettings.mLocations)
        if (location.mPath == path && location.mEnabled)
            return;
    IndexedLocation location;
    location.mEnabled = true;
    location.mPath = path;
    location.mName = path;
    location.mFileTypes = kAllFileTypes;
    config.mSettings.mLocations.push_back(location);
    file.Write(config, queue, false);
}

IndexerParams Params(const Options& o, const std::string& key)
{
    IndexerParams params;
    params.crawlerPath = o.bin + "/gleaner";
    params.indexPath = fs::absolute(o.index).string();
    params.localLoginKey = key;
    return params;
}

const char* StateName(int state)
{
    switch (state) {
    case kIndexStateIdle: return "idle";
    case kIndexStateNames: return "listing files";
    case kIndexStateContents: return "reading contents";
    case kIndexStateUpdate: return "updating";
    case kIndexStateDiskFull: return "disk full";
    default: return "busy";
    }
}

// Asks for an update and shows its progress until it ends.
void UpdateWithProgress(WimbrelClient& client)
{
    std::string shown;
    const WimbrelClient::Status end = client.UpdateAndWait([&](const WimbrelClient::Status& status) {
        if (status.status == kIndexStateIdle)
            return;
        std::string line = StateName(status.status);
        if (status.itemsDone >= 0)
            line += ": " + std::to_string(status.itemsDone) + " items done";
        if (status.itemsTotal >= 0)
            line += " of " + std::to_string(status.itemsTotal);
        if (line != shown) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            shown = line;
        }
    });
    std::printf("indexed: %d documents in the index\n", end.documents);
}

// The crawler's log in the index folder, and the start of its line naming a
// file that could not be read (as the crawler writes it).
const char kCrawlerLogName[] = "WimbrelCrawler.log";
const char kUnreadableFileLine[] = "No content, the file cannot be read: ";

std::uintmax_t FileSize(const fs::path& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Counts the unreadable-file lines the crawler logged from offset on (from
// the start when the log was trimmed meanwhile).
int CountUnreadableFiles(const fs::path& log, std::uintmax_t offset)
{
    std::ifstream in(log, std::ios::binary);
    if (!in)
        return 0;
    if (offset <= FileSize(log))
        in.seekg(static_cast<std::streamoff>(offset));
    int count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(kUnreadableFileLine) != std::string::npos;
    return count;
}

int RunIndex(const Options& o)
{
    std::error_code error;
    for (const std::string& folder : o.folders)
        if (!fs::is_directory(folder, error))
            throw BadInput("no folder " + folder);
    for (const std::string& folder : o.folders)
        AddLocation(folder, o.index);
    const std::string key = NewLocalLoginKey();
    CullerLaunch culler;
    WimbrelClient client;
    client.Open(culler.Start(o.bin + "/culler", Params(o, key)));
    if (!client.Login(key))
        throw std::runtime_error("culler refused the local login key");
    std::printf("indexing into %s:", o.index.c_str());
    for (const std::string& folder : o.folders)
        std::printf(" %s", folder.c_str());
    std::printf("\n");
    const fs::path log = fs::absolute(o.index) / kCrawlerLogName;
    const std::uintmax_t logStart = FileSize(log);
    UpdateWithProgress(client);
    if (!culler.Stop())
        throw std::runtime_error("culler did not stop in time");
    const int unreadable = CountUnreadableFiles(log, logStart);
    std::printf("no content: %d file%s could not be read%s%s\n", unreadable, unreadable == 1 ? "" : "s",
                unreadable ? ", named in " : "", unreadable ? log.string().c_str() : "");
    return 0;
}

void PrintResults(const WimbrelClient::Results& results)
{
    int rank = 0;
    for (const WimbrelClient::Hit& hit : results.hits)
        // Paths come in the link form; shown as the real names.
        std::printf("%3d. %6.3f  %s%s%s\n", ++rank, static_cast<double>(hit.rank), LinkTextToPath(hit.path).c_str(),
                    hit.title.empty() ? "" : "  -- ", hit.title.c_str());
    std::printf("%d document%s found", results.total, results.total == 1 ? "" : "s");
    if (results.total > static_cast<int>(results.hits.size()))
        std::printf(" (%zu shown)", results.hits.size());
    std::printf("\n");
}

int RunSearch(const Options& o)
{
    CullerLaunch culler;
    WimbrelClient client;
    std::string key = o.key;
    if (o.port != 0) {
        client.Open(static_cast<unsigned short>(o.port));
    } else {
        std::error_code error;
        if (!fs::exists(fs::path(o.index) / "Config", error))
            throw BadInput("no index at " + o.index);
        key = NewLocalLoginKey();
        client.Open(culler.Start(o.bin + "/culler", Params(o, key)));
    }
    if (!key.empty() && !client.Login(key))
        throw std::runtime_error("culler refused the login key");
    const WimbrelClient::Results results = client.Search(o.query, o.maxResults);
    culler.Stop();
    if (results.error != 0)
        throw BadInput("culler refused the query \"" + o.query + "\": " + SearchErrorText(results.error));
    PrintResults(results);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = ParseOptions(argc, argv);
        return options.command == "index" ? RunIndex(options) : RunSearch(options);
    } catch (const BadInput& e) {
        std::fprintf(stderr, "wimbrelquery: %s\n", e.what());
        return kExitBadInput;
    } catch (const HierarchicalException& e) {
        std::fprintf(stderr, "wimbrelquery: %s\n", FormatHierarchicalException(e).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wimbrelquery: %s\n", e.what());
    }
    return kExitFailure;
}
