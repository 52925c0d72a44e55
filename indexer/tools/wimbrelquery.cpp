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
// The runs on one index share one culler: the run that starts it keeps its
// port and login key in the index folder ("wimbrelquery.running", readable
// by its owner only), so that a search meanwhile goes to that culler; every
// run holds a shared lock on "wimbrelquery.users" while it uses it, and the
// last to leave stops it. Starts and ends are taken one at a time under the
// lock of "wimbrelquery.lock". An `index` run starts a culler of its own
// once no other runs (it changes the index's locations first).
//
// culler and gleaner are taken from this program's folder unless --bin DIR
// names another. Exit status: 0 done, 1 failure (culler, connection),
// 2 bad input (command line, missing folder or index, query culler refused).

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Whether pid is a culler (its executable and the program its command line
// names) holding a file of that index open: a PID read back may since have
// gone to another program of the user.
bool IsCullerOfIndex(long pid, const std::string& index)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    std::string executable = fs::read_symlink(proc + "/exe", error).string();
    if (error)
        return false;
    constexpr std::string_view kDeleted = " (deleted)";
    if (executable.size() > kDeleted.size() && executable.ends_with(kDeleted))
        executable.resize(executable.size() - kDeleted.size());
    std::ifstream commandLine(proc + "/cmdline");
    std::string program;
    std::getline(commandLine, program, '\0');
    if (fs::path(executable).filename() != "culler" || fs::path(program).filename() != "culler")
        return false;
    const std::string folder = fs::weakly_canonical(fs::absolute(index), error).string() + "/";
    if (error)
        return false;
    for (const fs::directory_entry& entry : fs::directory_iterator(proc + "/fd", error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored).string().starts_with(folder))
            return true;
    }
    return false;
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
    return text.str().find("<IndexerPID>" + std::to_string(running.pid) + "</IndexerPID>") != std::string::npos &&
           IsCullerOfIndex(running.pid, index);
}

// Another run holds the index longer than a run waits.
struct IndexBusy : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr char kStartLockFileName[] = "wimbrelquery.lock";
constexpr char kUsersFileName[] = "wimbrelquery.users";
// How long a run waits for the others' starts and ends, and an `index` run
// for the searches before it to end.
constexpr double kIndexWaitSeconds = 120;
constexpr double kIndexPollSeconds = 0.02;
// How long the last run waits for a culler another run started to stop.
constexpr double kOtherCullerStopSeconds = 120;

// An advisory lock (flock) on a file of the index folder.
class IndexFileLock {
public:
    IndexFileLock(const std::string& index, const char* name)
    {
        const std::string path = (fs::absolute(index) / name).string();
        mFd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mFd < 0)
            throw std::runtime_error("cannot open " + path);
    }
    ~IndexFileLock() { close(mFd); }
    IndexFileLock(const IndexFileLock&) = delete;
    IndexFileLock& operator=(const IndexFileLock&) = delete;

    // LOCK_EX or LOCK_SH within seconds (0: one try); false when not had.
    bool Lock(int operation, double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (flock(mFd, operation | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return false;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            CThread::Sleep(kIndexPollSeconds);
        }
        return true;
    }
    void Unlock() { flock(mFd, LOCK_UN); }

private:
    int mFd = -1;
};

// Whether a process has ended (a zombie has).
bool ProcessEnded(long pid)
{
    if (kill(static_cast<pid_t>(pid), 0) != 0)
        return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Stops a culler another run started: SIGTERM, then SIGKILL after the limit.
bool StopOtherCuller(long pid)
{
    kill(static_cast<pid_t>(pid), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kOtherCullerStopSeconds);
    while (!ProcessEnded(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(static_cast<pid_t>(pid), SIGKILL);
            return false;
        }
        CThread::Sleep(kIndexPollSeconds);
    }
    return true;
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

// The culler of an index as one run uses it: joined (started when none runs)
// and left, the last run to leave stopping it.
class SharedCuller {
public:
    explicit SharedCuller(const std::string& index)
        : mIndex(index), mStartLock(index, kStartLockFileName), mUsers(index, kUsersFileName)
    {
    }
    ~SharedCuller() { Leave(); }
    SharedCuller(const SharedCuller&) = delete;
    SharedCuller& operator=(const SharedCuller&) = delete;

    // Opens client on the index's culler, starting one when none runs; an
    // own culler (an `index` run) is started once no other runs, after
    // prepare. The login key.
    std::string Join(const Options& o, WimbrelClient& client, bool own, const std::function<void()>& prepare)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kIndexWaitSeconds);
        for (;;) {
            if (!mStartLock.Lock(LOCK_EX, kIndexWaitSeconds))
                throw IndexBusy("the index is busy: another wimbrelquery is starting or stopping its culler");
            if (!ReadRunningCuller(mIndex, mRunning))
                break;
            if (!own) {
                Use();
                client.Open(static_cast<unsigned short>(mRunning.port));
                return mRunning.key;
            }
            // A culler no run uses any more (its run was killed) is stopped.
            if (mUsers.Lock(LOCK_EX, 0)) {
                unlink(RunningFile(mIndex).c_str());
                StopOtherCuller(mRunning.pid);
                mUsers.Unlock();
                break;
            }
            mStartLock.Unlock();
            if (std::chrono::steady_clock::now() >= deadline)
                throw IndexBusy("the index is busy: another wimbrelquery still uses it");
            CThread::Sleep(kIndexPollSeconds * 10);
        }
        try {
            if (prepare)
                prepare();
            const std::string key = NewLocalLoginKey();
            const unsigned short port = mLaunch.Start(o.bin + "/culler", Params(o, key));
            mRunning = RunningCuller{mLaunch.Pid(), port, key};
            WriteRunningCuller(mIndex, mRunning);
            Use();
            client.Open(port);
            return key;
        } catch (...) {
            mStartLock.Unlock();
            throw;
        }
    }

    // Ends this run's use; the last run stops the culler. False when it had
    // to be killed.
    bool Leave()
    {
        if (!mJoined)
            return true;
        mJoined = false;
        const bool ordered = mStartLock.Lock(LOCK_EX, kIndexWaitSeconds);
        mUsers.Unlock();
        bool stopped = true;
        if (ordered && mUsers.Lock(LOCK_EX, 0)) {
            unlink(RunningFile(mIndex).c_str());
            stopped = mLaunch.Pid() > 0 ? mLaunch.Stop()
                                        : !IsCullerOfIndex(mRunning.pid, mIndex) || StopOtherCuller(mRunning.pid);
            mUsers.Unlock();
        }
        // A culler this run started and others still use lives on without it.
        if (mLaunch.Pid() > 0 && !ProcessEnded(mLaunch.Pid()))
            mLaunch.Release();
        if (ordered)
            mStartLock.Unlock();
        return stopped;
    }

private:
    // Holds the users' lock (taken at once: only a run that holds the start
    // lock takes it exclusively), then lets the start lock go.
    void Use()
    {
        const bool shared = mUsers.Lock(LOCK_SH, kIndexWaitSeconds);
        mStartLock.Unlock();
        if (!shared)
            throw IndexBusy("the index is busy: its culler is being stopped");
        mJoined = true;
    }

    std::string mIndex;
    IndexFileLock mStartLock;
    IndexFileLock mUsers;
    CullerLaunch mLaunch;
    RunningCuller mRunning;
    bool mJoined = false;
};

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

// Asks for an update and shows its progress until it ends. The statuses are
// samples: a phase can end between two of them, so each phase that ended
// is said to be done, and its last sample is never the last line.
void UpdateWithProgress(WimbrelClient& client)
{
    std::string shown;
    int phase = kIndexStateIdle;
    auto endPhase = [&] {
        if (phase != kIndexStateIdle)
            std::printf("%s: done\n", StateName(phase));
        phase = kIndexStateIdle;
    };
    const WimbrelClient::Status end = client.UpdateAndWait([&](const WimbrelClient::Status& status) {
        if (status.status == kIndexStateIdle)
            return;
        if (status.status != phase)
            endPhase();
        phase = status.status;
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
    endPhase();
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
    fs::create_directories(fs::absolute(o.index), error);
    // The culler may start crawling as soon as it runs: the log is measured
    // before, so every line of this run is counted.
    const fs::path log = fs::absolute(o.index) / kCrawlerLogName;
    std::uintmax_t logStart = 0;
    SharedCuller culler(o.index);
    WimbrelClient client;
    const std::string key = culler.Join(o, client, true, [&] {
        for (const std::string& folder : o.folders)
            AddLocation(folder, o.index);
        logStart = FileSize(log);
    });
    if (!client.Login(key))
        throw std::runtime_error("culler refused the local login key");
    std::printf("indexing into %s:", o.index.c_str());
    for (const std::string& folder : o.folders)
        std::printf(" %s", folder.c_str());
    std::printf("\n");
    UpdateWithProgress(client);
    client.Connection().Disconnect();
    if (!culler.Leave())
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
    std::unique_ptr<SharedCuller> culler;
    WimbrelClient client;
    std::string key = o.key;
    if (o.port != 0) {
        client.Open(static_cast<unsigned short>(o.port));
    } else {
        CheckIndexPath(o.index);
        std::error_code error;
        if (!fs::exists(fs::path(o.index) / "Config", error))
            throw BadInput("no index at " + o.index);
        // The culler that indexes it, or another search's, or one of its own.
        culler = std::make_unique<SharedCuller>(o.index);
        key = culler->Join(o, client, false, nullptr);
    }
    if (!key.empty() && !client.Login(key))
        throw std::runtime_error("culler refused the login key");
    const WimbrelClient::Results results = client.Search(o.query, o.maxResults);
    client.Connection().Disconnect();
    if (culler)
        culler->Leave();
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
    } catch (const IndexBusy& e) {
        std::fprintf(stderr, "wimbrelquery: %s\n", e.what());
    } catch (const HierarchicalException& e) {
        std::fprintf(stderr, "wimbrelquery: %s\n", FormatHierarchicalException(e).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wimbrelquery: %s\n", e.what());
    }
    return kExitFailure;
}
