// wimbrelquery: a developer client of the index-server protocol.
//
//   wimbrelquery index FOLDER... --index DIR
//       makes DIR an index of the folders (or adds them to its locations),
//       starts culler on it, updates it while showing the progress, and stops
//       culler.
//   wimbrelquery search --index DIR QUERY... [--max N]
//   wimbrelquery search --port PORT [--key KEY] QUERY... [--max N]
//       searches the index through culler (the one `index` runs on it, one
//       started for the search, or the one listening on PORT) and prints the
//       ranked results and their count. Several words make one query.
//   wimbrelquery --help
//
// While `index` runs it keeps its culler's port and login key in the index
// folder ("wimbrelquery.running", readable by its owner only), so that a
// search meanwhile goes to that culler.
//
// culler and gleaner are taken from this program's folder unless --bin DIR
// names another. Exit status: 0 done, 1 failure (culler, connection),
// 2 bad input (command line, missing folder or index, query culler refused).

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    "       wimbrelquery search --index DIR QUERY... [--max N] [--bin DIR]\n"
    "       wimbrelquery search --port PORT [--key KEY] QUERY... [--max N]\n"
    "       wimbrelquery --help\n";

const char kHelp[] =
    "\n"
    "index makes DIR an index of the folders (folders and files are both\n"
    "documents of the index) and brings it up to date; search finds documents.\n"
    "\n"
    "The query (several words are one query):\n"
    "  apple pear        documents holding both words\n"
    "  apple | pear      documents holding either word\n"
    "  apple -pear       documents holding apple and not pear\n"
    "  \"red apple\"       the words as a phrase, side by side\n"
    "  \"{5} red apple\"   the words at most 5 words apart\n"
    "  app*  *ple        words beginning or ending so\n"
    "Letters are compared without case and accents.\n";

// The culler that `index` runs on an index, for searches meanwhile.
constexpr char kRunningFileName[] = "wimbrelquery.running";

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
    if (o.command == "--help" || o.command == "-h" || o.command == "help") {
        o.command = "help";
        return o;
    }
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
    if (positional.empty() || (o.index.empty() && (o.command == "index" || o.port == 0)))
        throw BadInput(kUsage);
    if (o.command == "index") {
        o.folders = positional;
    } else {
        for (const std::string& word : positional)
            o.query += (o.query.empty() ? "" : " ") + word;
    }
    if (o.bin.empty()) {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        o.bin = n > 0 ? fs::path(std::string(self, static_cast<size_t>(n))).parent_path().string() : ".";
    }
    return o;
}

// An --index that can be an index folder: a folder, or a name in an existing folder.
void CheckIndexPath(const std::string& index)
{
    std::error_code error;
    const fs::path path = fs::absolute(index, error);
    if (fs::exists(path, error) && !fs::is_directory(path, error))
        throw BadInput("--index " + index + " is not a folder");
    const fs::path parent = path.parent_path();
    if (!fs::is_directory(parent, error))
        throw BadInput("the folder " + parent.string() + " that should hold the index " + index + " does not exist");
}

// What `index` keeps of its culler in the index folder.
struct RunningCuller {
    long pid = 0;
    int port = 0;
    std::string key;
};

std::string RunningFile(const std::string& index) { return (fs::absolute(index) / kRunningFileName).string(); }

void WriteRunningCuller(const std::string& index, const RunningCuller& running)
{
    const std::string path = RunningFile(index);
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;  // searches meanwhile then start their own culler, and wait for the index
    const std::string text =
        std::to_string(running.pid) + "\n" + std::to_string(running.port) + "\n" + running.key + "\n";
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!whole)
        unlink(path.c_str());
}

// The culler `index` runs on this index, when it still runs and still holds it.
bool ReadRunningCuller(const std::string& index, RunningCuller& running)
{
    std::ifstream in(RunningFile(index));
    if (!(in >> running.pid >> running.port >> running.key) || running.pid <= 0 || running.port <= 0 ||
        running.port > 65535 || kill(static_cast<pid_t>(running.pid), 0) != 0)
        return false;
    std::ifstream config(fs::absolute(index) / "Config");
    std::stringstream text;
    text << config.rdbuf();
    return text.str().find("<IndexerPID>" + std::to_string(running.pid) + "</IndexerPID>") != std::string::npos;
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
        // A total is an estimate: never shown below what is done.
        if (status.itemsTotal >= 0)
            line += " of " + std::to_string(std::max(status.itemsTotal, status.itemsDone));
        if (line != shown) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            shown = line;
        }
    });
    std::printf("done: %d documents (folders and files) in the index\n", end.documents);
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
    CheckIndexPath(o.index);
    std::error_code error;
    for (const std::string& folder : o.folders)
        if (!fs::is_directory(folder, error))
            throw BadInput("no folder " + folder);
    for (const std::string& folder : o.folders)
        AddLocation(folder, o.index);
    // The culler may start crawling as soon as it runs: the log is measured
    // before, so every line of this run is counted.
    const fs::path log = fs::absolute(o.index) / kCrawlerLogName;
    const std::uintmax_t logStart = FileSize(log);
    const std::string key = NewLocalLoginKey();
    CullerLaunch culler;
    WimbrelClient client;
    const unsigned short port = culler.Start(o.bin + "/culler", Params(o, key));
    client.Open(port);
    if (!client.Login(key))
        throw std::runtime_error("culler refused the local login key");
    WriteRunningCuller(o.index, RunningCuller{culler.Pid(), port, key});
    struct Forget {
        std::string path;
        ~Forget() { unlink(path.c_str()); }
    } forget{RunningFile(o.index)};
    std::printf("indexing into %s:", o.index.c_str());
    for (const std::string& folder : o.folders)
        std::printf(" %s", folder.c_str());
    std::printf("\n");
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
    RunningCuller running;
    if (o.port != 0) {
        client.Open(static_cast<unsigned short>(o.port));
    } else {
        CheckIndexPath(o.index);
        std::error_code error;
        if (!fs::exists(fs::path(o.index) / "Config", error))
            throw BadInput("no index at " + o.index);
        if (ReadRunningCuller(o.index, running)) {
            // Indexing goes on: the culler that holds the index answers.
            key = running.key;
            client.Open(static_cast<unsigned short>(running.port));
        } else {
            key = NewLocalLoginKey();
            client.Open(culler.Start(o.bin + "/culler", Params(o, key)));
        }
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
        if (options.command == "help") {
            std::printf("%s%s", kUsage, kHelp);
            return 0;
        }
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
