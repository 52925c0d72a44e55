// wimbrelquery: a developer client of the index-server protocol.
//
//   wimbrelquery index FOLDER... --index DIR
//       makes DIR an index of the folders (or adds them to its locations),
//       starts culler on it, updates it while showing the progress, and stops
//       culler.
//   wimbrelquery search --index DIR QUERY... [--max N] [--wait]
//   wimbrelquery search --port PORT [--key KEY] QUERY... [--max N] [--wait]
//       searches the index and prints the ranked results and their count,
//       as culler answers them. Several words make one query. An index no
//       culler holds is read directly, read-only; else (or when its files
//       need culler's repair, it is being rebuilt or its disk is short) the
//       search goes through culler: the one `index` runs on it, the one
//       another program of the user runs on it (teller's, a Warden's,
//       Seeker's; logged in with its launcher's local login key), one started
//       for the search, or the one listening on PORT. An index being rebuilt
//       is refused, or waited for with --wait. A query with nothing to
//       search for is refused before any index is asked.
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
// names another. Every failure is told in one sentence (what failed, where,
// what to do), its details written to the log named there. Exit statuses:
// 0 done, 1 failure, 2 bad usage, 3 the index is being rebuilt, 4 its disk
// is full, 5 culler could not be started or reached, 128 + the signal when
// interrupted (kHelp).

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/net/loopbackpeer.h"
#include "foundation/net/netconnection.h"
#include "foundation/platform/failurewords.h"
#include "foundation/platform/fileexception.h"
#include "foundation/platform/indexfolder.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/platform/posix/filespecimp.h"
#include "foundation/platform/posix/sockettable.h"
#include "foundation/platform/privatetree.h"
#include "foundation/platform/thread.h"
#include "foundation/settings/settingsfile.h"
#include "foundation/text/utfconverter.h"
#include "indexer/crawlqueue.h"
#include "indexer/indexconfig.h"
#include "indexer/indexer.h"
#include "indexer/indexsearch.h"
#include "foundation/platform/indexmarks.h"
#include "indexer/searchrequest.h"
#include "indexer/wimbrelclient.h"
#include "indexer/wimbrelprotocol.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitRebuilding = 3;
constexpr int kExitDiskFull = 4;
constexpr int kExitUnreachable = 5;

// Bad input: reported with exit status 2.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure told in one sentence, with its exit status; details, when any,
// go to the log.
struct UserFailure : std::runtime_error {
    UserFailure(int exitStatus, const std::string& sentence, std::string failureDetails = {})
        : std::runtime_error(sentence), status(exitStatus), details(std::move(failureDetails))
    {
    }
    int status;
    std::string details;
};

struct Options {
    std::string command;
    std::vector<std::string> folders;
    std::string index;
    std::string query;
    std::string bin;
    bool binGiven = false;
    std::string key;
    int port = 0;
    int maxResults = 20;
    bool wait = false;
};

const char kUsage[] =
    "usage: wimbrelquery index FOLDER... --index DIR [--bin DIR]\n"
    "       wimbrelquery search --index DIR QUERY... [--max N] [--wait] [--bin DIR]\n"
    "       wimbrelquery search --port PORT [--key KEY] QUERY... [--max N] [--wait]\n"
    "       wimbrelquery --help\n";

const char kHelp[] =
    "\n"
    "index makes DIR an index of the folders (folders and files are both\n"
    "documents of the index) and brings it up to date; search finds documents\n"
    "and prints the best --max of them (20 unless given). --bin DIR runs the\n"
    "culler and gleaner of DIR (by default those beside wimbrelquery); --port\n"
    "asks the culler listening on that port of this machine (--key: its key).\n"
    "\n"
    "The query (several words are one query):\n"
    "  apple pear        documents holding both words\n"
    "  apple | pear      documents holding either word\n"
    "  apple -pear       documents holding apple and not pear\n"
    "  \"red apple\"       the words as a phrase, side by side\n"
    "  os.path  3.11     a word that punctuation cuts into pieces: its pieces\n"
    "                    as a phrase (os.path is \"os path\")\n"
    "  \"{5} red apple\"   the words at most 5 words apart\n"
    "  {5} red apple     every two of the words at most 5 words apart\n"
    "  app*  *ple  *pl*  words beginning, ending or containing so\n"
    "{N} counts the words that may stand between two of them: {0} is side\n"
    "by side, in either order. A star inside a word splits it in two: unb*able\n"
    "is unb* *able, a word beginning with unb and a word ending with able,\n"
    "anywhere. A | stands between two words or phrases, and the one after it\n"
    "cannot be excluded: | apple, apple | -pear and \"red | apple\" are not\n"
    "valid. A query with nothing to search for (a lone *, \"\", | or -word)\n"
    "is refused.\n"
    "Letters are compared without case and accents.\n"
    "\n"
    "An index found damaged is rebuilt from its folders; until every folder is\n"
    "indexed again its searches are refused. --wait makes search wait for the\n"
    "rebuild (it goes on meanwhile) and then answer.\n"
    "\n"
    "Exit status:\n"
    "    0  done\n"
    "    1  failure (the message says what failed and where its details are)\n"
    "    2  bad usage: command line, missing folder or index, query refused\n"
    "    3  the index was found damaged and is being rebuilt\n"
    "    4  the disk of the index is full: indexing stopped (a search still\n"
    "       prints what the index holds, with a notice that it is incomplete)\n"
    "    5  the index server (culler) could not be started or reached\n"
    "  130  interrupted by Ctrl-C (129 by a hang-up, 143 by SIGTERM): run\n"
    "       wimbrelquery index again to go on with an interrupted indexing\n";

// The culler that `index` runs on an index, for searches meanwhile.
constexpr char kRunningFileName[] = "wimbrelquery.running";

int Number(const std::string& text, const char* what)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value <= 0 || value > 65535)
        throw BadInput(std::string(what) + " must be a whole number from 1 to 65535, not \"" + text + "\"");
    return static_cast<int>(value);
}

// The edit distance of two short words.
size_t Distance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// An unknown command, with the nearest known one when it is close.
std::string UnknownCommand(const std::string& command)
{
    std::string nearest;
    size_t best = 3;  // more edits than that is another word
    for (const char* known : {"index", "search", "help"}) {
        const size_t distance = Distance(command, known);
        if (distance < best) {
            best = distance;
            nearest = known;
        }
    }
    return "unknown command \"" + command + "\"" + (nearest.empty() ? "" : ": did you mean " + nearest + "?") +
           "\n" + kUsage;
}

Options ParseOptions(int argc, char** argv)
{
    Options o;
    if (argc < 2)
        throw BadInput(std::string("give a command: index, search or --help\n") + kUsage);
    o.command = argv[1];
    if (o.command == "--help" || o.command == "-h" || o.command == "help") {
        o.command = "help";
        return o;
    }
    if (o.command != "index" && o.command != "search")
        throw BadInput(o.command.starts_with("-") ? "unknown option: " + o.command + "\n" + kUsage
                                                  : UnknownCommand(o.command));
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
        else if (arg == "--bin") {
            o.bin = next();
            o.binGiven = true;
        }
        else if (arg == "--key")
            o.key = next();
        else if (arg == "--port")
            o.port = Number(next(), "--port");
        else if (arg == "--max")
            o.maxResults = Number(next(), "--max");
        else if (arg == "--wait" && o.command == "search")
            o.wait = true;
        else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-')
            throw BadInput("unknown option: " + arg + "\n" + kUsage);
        else
            positional.push_back(arg);
    }
    // What is missing, said before the usage.
    std::vector<std::string> missing;
    if (o.command == "index" && positional.empty())
        missing.push_back("the folders to index");
    if (o.index.empty() && o.command == "index")
        missing.push_back("--index DIR, the folder of the index");
    if (o.index.empty() && o.command == "search" && o.port == 0)
        missing.push_back("--index DIR (or --port PORT)");
    if (o.command == "search" && positional.empty())
        missing.push_back("a query");
    if (!missing.empty())
        throw BadInput(o.command + " needs " + missing[0] + (missing.size() > 1 ? " and " + missing[1] : "") +
                       "\n" + kUsage);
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
    if (fs::is_directory(parent, error))
        return;
    // The nearest part of the path that exists, when it is no folder.
    for (fs::path part = parent; part.has_relative_path(); part = part.parent_path()) {
        if (!fs::exists(part, error))
            continue;
        if (!fs::is_directory(part, error))
            throw BadInput("--index " + index + " is inside " + part.string() + ", which is " +
                           (fs::is_regular_file(part, error) ? "a file, not a folder" : "not a folder"));
        break;
    }
    throw BadInput("the folder " + parent.string() + " that should hold the index " + index + " does not exist");
}

// An existing --index folder must hold an index, or be empty (or hold what
// a first run that failed left): a folder of documents is not made an index.
void CheckNotDocumentsFolder(const std::string& index)
{
    std::error_code error;
    const std::string document = DocumentInIndexFolder(fs::absolute(index, error).string());
    if (!document.empty())
        throw BadInput("--index " + index + " holds files (" + document +
                       ") but no index: name a new or empty folder for the index; the folders to index come before "
                       "--index");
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
    // Most runs find no such file: looked for before a stream is made (the
    // first stream of a process sets up its locale, 40,000 instructions).
    const std::string path = RunningFile(index);
    if (access(path.c_str(), F_OK) != 0)
        return false;
    std::ifstream in(path);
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
        : mPath((fs::absolute(index) / name).string()), mFd(OpenFile(mPath))
    {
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

    // Whether the file is still the one at its path: false once the index
    // folder was deleted, or moved away and another made in its place.
    bool Current() const
    {
        struct stat held {}, named {};
        if (fstat(mFd, &held) != 0)
            return true;
        if (lstat(mPath.c_str(), &named) != 0)
            return errno != ENOENT && errno != ENOTDIR;
        return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }
    // Takes the file now at the path instead, unlocked.
    void Reopen()
    {
        const int fd = OpenFile(mPath);
        close(mFd);
        mFd = fd;
    }

private:
    static int OpenFile(const std::string& path)
    {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw fs::filesystem_error("cannot open the lock file", path, std::error_code(errno, std::generic_category()));
        return fd;
    }

    std::string mPath;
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
// One rebuilding the index quits once the rebuild has ended: it is waited for.
bool StopOtherCuller(long pid, const std::string& index)
{
    kill(static_cast<pid_t>(pid), SIGTERM);
    const auto limit = std::chrono::duration<double>(kOtherCullerStopSeconds);
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool told = false;
    while (!ProcessEnded(pid)) {
        if (IndexMarkedRebuilding(fs::absolute(index).string())) {
            deadline = std::chrono::steady_clock::now() + limit;
            if (!told)
                std::fprintf(stderr, "wimbrelquery: the index %s is being rebuilt; waiting for the rebuild to end\n",
                             index.c_str());
            told = true;
        } else if (std::chrono::steady_clock::now() >= deadline) {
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

// Makes the index's settings hold folder as an enabled location; the
// caller holds the Config's lock.
void AddLocation(const std::string& folder, const std::string& index, const IndexConfigLock& held)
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
    file.Write(config, queue, false, &held);
}

IndexerParams Params(const Options& o, const std::string& key)
{
    IndexerParams params;
    params.crawlerPath = o.bin + "/gleaner";
    params.indexPath = fs::absolute(o.index).string();
    params.localLoginKey = key;
    // The culler and its crawler end with this run, however it ends.
    params.launcherPID = static_cast<int>(getpid());
    return params;
}

// ---- What the user is told ----

// The log of this run's failures: wimbrelquery.log in the index folder, else
// one of this user's in the temporary folder.
std::string gLogPath;
bool gLogInTemp = false;

void ChooseLogPath(const Options& o)
{
    std::error_code error;
    if (!o.index.empty() && fs::is_directory(o.index, error)) {
        gLogPath = (fs::absolute(o.index) / "wimbrelquery.log").string();
        return;
    }
    const char* temp = getenv("TMPDIR");
    gLogPath = std::string(temp && *temp ? temp : "/tmp") + "/wimbrelquery-" + std::to_string(getuid()) + ".log";
    gLogInTemp = true;
}

// Opens a log to append to as the index files are opened: no link, no FIFO
// or device (never waited on), only a regular file of this user's, made
// private; -1 otherwise.
int OpenOwnLog(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() || st.st_nlink != 1 ||
        ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Appends the details of a failure to the log; false when they could not be written.
bool LogDetails(const std::string& details)
{
    if (details.empty() || gLogPath.empty())
        return false;
    int fd = OpenOwnLog(gLogPath);
    if (fd < 0 && gLogInTemp) {
        // The shared folder's name is taken by something not this user's: a
        // private name of this run's own.
        std::string unique = gLogPath.substr(0, gLogPath.size() - 4) + "-XXXXXX.log";
        fd = mkostemps(unique.data(), 4, O_APPEND | O_CLOEXEC);
        if (fd >= 0)
            gLogPath = unique;
    }
    if (fd < 0)
        return false;
    const std::time_t now = std::time(nullptr);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    const std::string text = std::string(stamp) + " wimbrelquery (pid " + std::to_string(getpid()) + "): " +
                             details + (details.back() == '\n' ? "" : "\n");
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return whole;
}

std::string IndexName(const Options& o)
{
    if (!o.index.empty())
        return "the index " + fs::absolute(o.index).lexically_normal().string();
    return "the index server on port " + std::to_string(o.port);
}

// Where culler logs what happened to the index.
std::string CullerLog(const Options& o)
{
    return o.index.empty() ? std::string("its log")
                           : "its log at " + (fs::absolute(o.index) / kIndexerLogName).lexically_normal().string();
}

HierarchicalException FailureOfLevels(const std::vector<HierarchicalException::Level>& levels)
{
    HierarchicalException failure;
    for (const HierarchicalException::Level& l : levels)
        failure.AddLevel(l.classCode, static_cast<long>(l.what), static_cast<long>(l.when), static_cast<long>(l.err),
                         &l.name);
    return failure;
}

bool IsDiskFullError(long long err) { return err == ENOSPC || err == EDQUOT; }
bool IsNoRightsError(long long err) { return err == EACCES || err == EPERM || err == EROFS; }

bool HasNoRightsLevel(const std::vector<HierarchicalException::Level>& levels)
{
    return std::any_of(levels.begin(), levels.end(),
                       [](const HierarchicalException::Level& l) { return IsNoRightsError(l.err); });
}

UserFailure NoRights(const Options& o, const std::string& details)
{
    const fs::path index = fs::absolute(o.index).lexically_normal();
    std::error_code error;
    if (!o.index.empty() && !fs::exists(index, error))
        return UserFailure(kExitFailure,
                           "wimbrelquery may not create the index folder " + index.string() +
                               ": give yourself the right to write in " + index.parent_path().string() +
                               ", or name another folder with --index",
                           details);
    const std::string folder = o.index.empty() ? std::string("the index folder") : "the folder " + index.string();
    return UserFailure(kExitFailure,
                       "wimbrelquery may not write in " + folder +
                           ": give yourself the right to write there, or name another folder with --index",
                       details);
}

std::string DetailsOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HierarchicalException& e) {
        return FailureInWords(e);
    } catch (const ContextualException& e) {
        return FailureInWords(HierarchicalException(e.mClassCode, e.mWhat, e.mWhen, static_cast<long>(e.mErr),
                                                    static_cast<const std::string*>(nullptr)));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

UserFailure DiskFull(const Options& o, const std::string& details)
{
    return UserFailure(kExitDiskFull,
                       "the disk of " + IndexName(o) + " is full: free space on it and run wimbrelquery again",
                       details);
}

// The connection to a server closed or refused.
struct LostConnection : UserFailure {
    using UserFailure::UserFailure;
};

// A failure to talk to culler once it runs.
LostConnection ConnectionLost(const Options& o, const std::string& details)
{
    if (o.index.empty())
        return LostConnection(kExitUnreachable,
                              "no index server answers on port " + std::to_string(o.port) +
                                  ": check that it runs and that the port is its query port",
                              details);
    return LostConnection(kExitUnreachable,
                          "the connection to culler of " + IndexName(o) + " failed: see " + CullerLog(o) +
                              ", then run wimbrelquery again",
                          details);
}

// A reply beyond what a client takes of a server (the client library's
// limits): the limit it passed (kXMLTooLarge..., 0 when not told) is named.
std::string TooLargeReply(const Options& o, long limit)
{
    constexpr uint64_t kMB = 1024 * 1024;
    const std::string server =
        o.index.empty() ? "the server on port " + std::to_string(o.port) : "culler of " + IndexName(o);
    const std::string body = std::to_string(kXMLServerReplyLimits.maxBodySize / kMB) + " MB as sent";
    const std::string text = std::to_string(kXMLServerReplyLimits.maxTextSize / kMB) + " MB of text";
    std::string passed;
    switch (limit) {
    case kXMLTooLargeBody:
        passed = body;
        break;
    case kXMLTooLargeText:
        passed = text;
        break;
    case kXMLTooLargeTree:
        passed = std::to_string(kXMLServerReplyLimits.maxTreeSize / kMB) + " MB of parsed tree";
        break;
    case kXMLTooLargeForBudget:
        passed = std::to_string(kXMLDefaultReceiveBudget / kMB) + " MB for the replies being received";
        break;
    default:
        passed = body + ", " + text;
        break;
    }
    return server + " sent a reply larger than wimbrelquery takes (" + passed + "): it was refused; check that " +
           (o.index.empty() ? "the port is an index server's query port" : "the index is a Wimbrel index");
}

// A server that took the connection (and greeted), then sent nothing in time.
UserFailure Stalled(const Options& o, const std::string& details)
{
    const std::string server =
        o.index.empty() ? "the index server on port " + std::to_string(o.port) : "culler of " + IndexName(o);
    return UserFailure(kExitUnreachable,
                       server + " stopped answering (nothing came in the time allowed): it is stalled or overloaded; "
                                "run wimbrelquery again later, or restart that server",
                       details);
}

// One step of the conversation with culler: its failures are told as such.
template <typename Step>
auto Talk(const Options& o, Step step) -> decltype(step())
{
    try {
        return step();
    } catch (const UserFailure&) {
        throw;
    } catch (const BadInput&) {
        throw;
    } catch (const IndexDiskFull&) {
        throw;
    } catch (const ContextualException& e) {
        if (e.mClassCode == kClassXML && e.mWhat == kXMLWhatTooLarge)
            throw UserFailure(kExitUnreachable, TooLargeReply(o, static_cast<long>(e.mErr)),
                              DetailsOf(std::current_exception()));
        if (e.mClassCode == kClassNet && e.mWhat == kNetWhatTimedOut)
            throw Stalled(o, DetailsOf(std::current_exception()));
        throw ConnectionLost(o, DetailsOf(std::current_exception()));
    } catch (const HierarchicalException& e) {
        long level = 0;
        if (e.FindLevel(kClassXML, kXMLWhatTooLarge, 0, 0, &level))
            throw UserFailure(kExitUnreachable, TooLargeReply(o, static_cast<long>(e.Levels()[static_cast<size_t>(level)].err)),
                              DetailsOf(std::current_exception()));
        if (e.FindLevel(kClassNet, kNetWhatTimedOut, 0, 0, nullptr))
            throw Stalled(o, DetailsOf(std::current_exception()));
        throw ConnectionLost(o, DetailsOf(std::current_exception()));
    } catch (...) {
        throw ConnectionLost(o, DetailsOf(std::current_exception()));
    }
}

// The login key goes only to a socket of this user's own over loopback:
// another user's program listening on the port gets nothing.
void RefuseKeyUnlessOwnSocket(const Options& o, WimbrelClient& client)
{
    if (JudgeLoopbackPeer(client.Connection()) != LoopbackPeer::kOwnUser)
        throw UserFailure(kExitUnreachable, "what listens for " + IndexName(o) +
                                                " is not a program of this user's on this machine, so the login key "
                                                "was not sent: check the port and who runs the server on it");
}

// The private folder of the launch files is not this user's own: the
// shared one was not, and the user's own one is not either.
UserFailure LaunchFolderRefused(const std::string& details)
{
    const std::string folder = OwnRuntimeFolderPath();
    return UserFailure(kExitUnreachable,
                       "the folder of the launch files " + folder +
                           " is another user's, a link or not a folder, so culler cannot be started: remove it, "
                           "and run wimbrelquery again",
                       details);
}

// Whether a culler could not start because another culler holds the index
// (its files are locked while it has them open).
bool IndexHeldByAnother(const std::vector<HierarchicalException::Level>& levels)
{
    return std::any_of(levels.begin(), levels.end(), [](const HierarchicalException::Level& l) {
        return l.classCode == kClassFile && (l.err == EWOULDBLOCK || l.err == EAGAIN);
    });
}

bool OtherCullerHolds(const Options& o);
void AwaitCullerWithoutLauncher(const Options& o);
UserFailure HeldByOtherProgram(const Options& o, const std::string& details);

// A culler that was never run (its log holds nothing of it): the sentence
// says why, and where culler is taken from when it cannot be run.
UserFailure CullerNotRun(const Options& o, const std::string& why)
{
    const std::string advice =
        access((o.bin + "/culler").c_str(), X_OK) == 0
            ? std::string("run wimbrelquery again")
        : o.binGiven ? std::string("give with --bin the folder that holds culler and gleaner")
                     : "culler and gleaner belong beside wimbrelquery in " + o.bin + ", or give their folder with --bin";
    return UserFailure(kExitUnreachable, "culler could not be started on " + IndexName(o) + " (" + why + "): " + advice);
}

// The failure as the user is told it.
UserFailure Explain(const Options& o, const std::exception_ptr& failure)
{
    const std::string what = o.command == "index" ? "index into " : "search ";
    const UserFailure unexpected(kExitFailure,
                                 "wimbrelquery could not " + what + IndexName(o) +
                                     ": run it again, and if it fails again see the details",
                                 DetailsOf(failure));
    try {
        std::rethrow_exception(failure);
    } catch (const UserFailure& e) {
        return e;
    } catch (const IndexBusy& e) {
        return UserFailure(kExitFailure, std::string(e.what()) + ": run wimbrelquery again once it has ended");
    } catch (const IndexDiskFull& e) {
        return UserFailure(kExitDiskFull,
                           "indexing into " + IndexName(o) +
                               " stopped because its disk is full: free space on it and run wimbrelquery index again",
                           e.what());
    } catch (const CullerStartError& e) {
        if (!e.ran)
            return CullerNotRun(o, e.what());
        if (!e.levels.empty() && IsDiskFullFailure(FailureOfLevels(e.levels)))
            return DiskFull(o, e.what());
        if (IndexHeldByAnother(e.levels) && OtherCullerHolds(o))
            return HeldByOtherProgram(o, e.what());
        if (HasNoRightsLevel(e.levels))
            return NoRights(o, e.what());
        // A culler that reported no failure of its own: what was seen of it.
        const std::string seen = e.levels.empty() ? std::string(" (") + e.what() + ")" : std::string();
        return UserFailure(kExitUnreachable,
                           "culler could not start on " + IndexName(o) + seen + ": see " + CullerLog(o) +
                               ", then run wimbrelquery again",
                           e.what());
    } catch (const HierarchicalException& e) {
        if (IsDiskFullFailure(e))
            return DiskFull(o, FailureInWords(e));
        if (e.FindLevel(kClassFile, kFileWhatNotPrivate, 0, 0, nullptr))
            return LaunchFolderRefused(unexpected.details);
        if (HasNoRightsLevel(e.Levels()))
            return NoRights(o, FailureInWords(e));
    } catch (const ContextualException& e) {
        if (IsDiskFullError(e.mErr))
            return DiskFull(o, unexpected.details);
        if (e.mClassCode == kClassFile && e.mWhat == kFileWhatNotPrivate)
            return LaunchFolderRefused(unexpected.details);
        if (IsNoRightsError(e.mErr))
            return NoRights(o, unexpected.details);
    } catch (const fs::filesystem_error& e) {
        if (IsDiskFullError(e.code().value()))
            return DiskFull(o, e.what());
        if (IsNoRightsError(e.code().value()))
            return NoRights(o, e.what());
    } catch (...) {
    }
    return unexpected;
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
            const bool running = ReadRunningCuller(mIndex, mRunning);
            // Also while its culler was looked for.
            if (TakeReplacedFolder())
                continue;
            if (running) {
                if (!own) {
                    Use();
                    Talk(o, [&] { client.Open(static_cast<unsigned short>(mRunning.port)); });
                    return mRunning.key;
                }
                // A culler no run uses any more (its run was killed) is stopped.
                if (!mUsers.Lock(LOCK_EX, 0)) {
                    mStartLock.Unlock();
                    if (std::chrono::steady_clock::now() >= deadline)
                        throw IndexBusy("the index is busy: another wimbrelquery still uses it");
                    CThread::Sleep(kIndexPollSeconds * 10);
                    continue;
                }
                unlink(RunningFile(mIndex).c_str());
                StopOtherCuller(mRunning.pid, mIndex);
                mUsers.Unlock();
            }
            try {
                if (prepare)
                    prepare();
                // Also while it waited in prepare (for a killed run's culler).
                if (TakeReplacedFolder())
                    continue;
                const std::string key = NewLocalLoginKey();
                const unsigned short port = mLaunch.Start(o.bin + "/culler", Params(o, key));
                // Replaced while the culler started: the culler may hold
                // either folder. It is stopped, and the run starts again on
                // the new folder's locks.
                if (TakeReplacedFolder()) {
                    mLaunch.Stop();
                    continue;
                }
                mRunning = RunningCuller{mLaunch.Pid(), port, key};
                WriteRunningCuller(mIndex, mRunning);
                Use();
                Talk(o, [&] { client.Open(port); });
                return key;
            } catch (...) {
                mStartLock.Unlock();
                throw;
            }
        }
    }

    // Ends this run's use; the last run stops the culler. False when it had
    // to be killed.
    bool Leave()
    {
        if (!mJoined)
            return true;
        mJoined = false;
        bool ordered = mStartLock.Lock(LOCK_EX, kIndexWaitSeconds);
        mUsers.Unlock();
        bool last = ordered && mUsers.Lock(LOCK_EX, 0);
        // The culler this run started ends with it: the runs that still use
        // it are let finish first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kIndexWaitSeconds);
        while (ordered && !last && mLaunch.Pid() > 0 && !ProcessEnded(mLaunch.Pid()) &&
               std::chrono::steady_clock::now() < deadline) {
            mStartLock.Unlock();
            CThread::Sleep(kIndexPollSeconds * 5);
            ordered = mStartLock.Lock(LOCK_EX, kIndexWaitSeconds);
            last = ordered && mUsers.Lock(LOCK_EX, 0);
        }
        bool stopped = true;
        if (last && IndexMarkedRebuilding(fs::absolute(mIndex).string())) {
            // It quits once the rebuild has ended (and its last client has
            // left): runs meanwhile join it.
            const long pid = mLaunch.Pid() > 0 ? mLaunch.Pid() : mRunning.pid;
            if (mLaunch.Pid() > 0 || IsCullerOfIndex(pid, mIndex))
                kill(static_cast<pid_t>(pid), SIGTERM);
            mUsers.Unlock();
        } else if (last) {
            // A running file in a folder made in place of this run's names
            // another run's culler.
            if (mStartLock.Current())
                unlink(RunningFile(mIndex).c_str());
            stopped = mLaunch.Pid() > 0 ? mLaunch.Stop()
                                        : !IsCullerOfIndex(mRunning.pid, mIndex) ||
                                              StopOtherCuller(mRunning.pid, mIndex);
            mUsers.Unlock();
        }
        // Still used after the wait: it lives on until this process ends.
        if (mLaunch.Pid() > 0 && !ProcessEnded(mLaunch.Pid()))
            mLaunch.Release();
        if (ordered)
            mStartLock.Unlock();
        return stopped;
    }

    // The culler this run joined, when another run started it (0 for one
    // of its own, or none).
    long JoinedOthers() const { return mJoined && mLaunch.Pid() <= 0 ? mRunning.pid : 0; }

    // Whether the index folder is still the one this run joined: false once
    // it was deleted, or moved away (and another perhaps made in its place).
    bool FolderKept() const { return mStartLock.Current(); }

private:
    // The index folder was moved away and a new one made in its place
    // while this run held the start lock: the runs of the new one are
    // ordered by its own lock files, taken instead (the start lock let go).
    bool TakeReplacedFolder()
    {
        std::error_code error;
        if ((mStartLock.Current() && mUsers.Current()) || !fs::is_directory(fs::absolute(mIndex), error))
            return false;
        mStartLock.Unlock();
        mStartLock.Reopen();
        mUsers.Reopen();
        return true;
    }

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

// The time left as a person reads it.
std::string TimeLeft(double seconds)
{
    const long long whole = static_cast<long long>(seconds + 0.5);
    if (whole < 60)
        return "about " + std::to_string(std::max(1LL, whole)) + " s left";
    if (whole < 3600)
        return "about " + std::to_string((whole + 30) / 60) + " min left";
    return "about " + std::to_string(whole / 3600) + " h " + std::to_string((whole % 3600 + 30) / 60) + " min left";
}

// Asks for an update and shows its progress until it ends. The statuses are
// samples: a phase can end between two of them, so each phase that ended
// is said to be done, and its last sample is never the last line. A sample
// before any work of its phase (none done yet) shows nothing, and a phase
// that showed nothing is not said done: the last line counts the documents.
// On a terminal the progress is one line, rewritten, with the count and an
// estimate of the time left; it is cleared at the end.
WimbrelClient::Status UpdateWithProgress(WimbrelClient& client)
{
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    std::string shown;
    int phase = kIndexStateIdle;
    bool phaseShown = false;
    auto phaseStart = std::chrono::steady_clock::now();
    int phaseFirstDone = 0;
    auto endPhase = [&] {
        if (phase != kIndexStateIdle && phaseShown && !terminal)
            std::printf("%s: done\n", StateName(phase));
        phase = kIndexStateIdle;
        phaseShown = false;
    };
    const WimbrelClient::Status end = client.UpdateAndWait([&](const WimbrelClient::Status& status) {
        // Idle, or between two sessions (no counts): nothing to show.
        if (status.status == kIndexStateIdle || status.itemsDone < 0)
            return;
        if (status.status != phase) {
            endPhase();
            phaseStart = std::chrono::steady_clock::now();
            phaseFirstDone = status.itemsDone;
        }
        phase = status.status;
        if (status.itemsDone == 0)
            return;
        std::string line = StateName(status.status);
        if (status.itemsDone >= 0)
            line += ": " + std::to_string(status.itemsDone) + " items done";
        // A total is an estimate: never shown below what is done.
        const int total = std::max(status.itemsTotal, status.itemsDone);
        if (status.itemsTotal >= 0)
            line += " of " + std::to_string(total);
        if (terminal) {
            // The rate of this phase so far gives the time left.
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart).count();
            const int done = status.itemsDone - phaseFirstDone;
            if (status.itemsTotal >= 0 && done > 0 && elapsed >= 1 && total > status.itemsDone)
                line += ", " + TimeLeft(elapsed / done * (total - status.itemsDone));
            std::printf("\r%s\033[K", line.c_str());
            std::fflush(stdout);
            phaseShown = true;
            return;
        }
        if (line != shown) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            shown = line;
            phaseShown = true;
        }
    });
    endPhase();
    if (terminal)
        std::printf("\r\033[K");
    return end;
}

// The crawler's log in the index folder, and the start of its line naming a
// file that could not be read (as the crawler writes it).
const char kCrawlerLogName[] = "WimbrelCrawler.log";
const char kUnreadableFileLine[] = "No content, the file cannot be read: ";
const char kUnreadableFolderLine[] = "Not indexed, the folder cannot be read: ";

std::uintmax_t FileSize(const fs::path& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// What could not be read, as the crawler logged it.
struct Unreadable {
    int files = 0;
    int folders = 0;
};

// For each marker, the different lines holding it (after their time) that a
// log got from offset on (from the start when the log was trimmed
// meanwhile).
std::vector<int> CountLogLines(const fs::path& log, std::uintmax_t offset, const std::vector<const char*>& markers)
{
    std::vector<std::set<std::string>> lines(markers.size());
    std::ifstream in(log, std::ios::binary);
    if (in && offset <= FileSize(log))
        in.seekg(static_cast<std::streamoff>(offset));
    for (std::string line; in && std::getline(in, line);)
        for (size_t i = 0; i < markers.size(); ++i)
            if (line.find(markers[i]) != std::string::npos) {
                const size_t time = line.find(": ");
                lines[i].insert(time == std::string::npos ? line : line.substr(time + 2));
            }
    std::vector<int> counts;
    for (const std::set<std::string>& found : lines)
        counts.push_back(static_cast<int>(found.size()));
    return counts;
}

// Counts the unreadable-file and -folder lines the crawler logged (a folder
// is met by each walk of an update: each is counted once).
Unreadable CountUnreadable(const fs::path& log, std::uintmax_t offset)
{
    const std::vector<int> counts = CountLogLines(log, offset, {kUnreadableFileLine, kUnreadableFolderLine});
    return Unreadable{counts[0], counts[1]};
}

// The end of culler's log lines naming what a run gave up because the
// crawler died there again and again (as culler writes them).
const char kContentsGivenUpLine[] = "its contents are ignored until it changes";
const char kWalkGivenUpLine[] = "this walk is given up";

// The folders the index's settings hold (every run's), as paths.
std::vector<std::string> IndexFolders(const std::string& index)
{
    IndexConfigFile file(CFileSpec(fs::absolute(index).string(), false));
    IndexConfig config;
    std::vector<ResumeItem> queue;
    std::vector<std::string> folders;
    try {
        if (file.Read(config, queue) != IndexConfigFile::ReadResult::kRead)
            return folders;
    } catch (...) {
        return folders;
    }
    for (const IndexedLocation& location : config.mSettings.mLocations) {
        if (!location.mEnabled)
            continue;
        std::string path;
        CUTFConverter::ConvertUTF16toUTF8(location.mPath, path);
        folders.push_back(path);
    }
    return folders;
}

std::string Plural(int count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Prints the run's last count: "done" only when the run indexed everything
// it asked the crawler for; else "ended", and what was given up.
void PrintRunEnd(const WimbrelClient::Status& end, const fs::path& log, std::uintmax_t offset)
{
    const std::vector<int> givenUp = CountLogLines(log, offset, {kContentsGivenUpLine, kWalkGivenUpLine});
    const bool whole = givenUp[0] == 0 && givenUp[1] == 0;
    // The culler this run started counted every file it met since.
    std::printf("%s: %d documents (folders and files) in the index", whole ? "done" : "ended", end.documents);
    if (end.filesAdded >= 0 && end.filesChanged >= 0 && end.filesRemoved >= 0)
        std::printf("; files added %d, changed %d, removed %d", end.filesAdded, end.filesChanged, end.filesRemoved);
    std::printf("\n");
    if (!whole)
        std::printf("not indexed, the crawler died on them: the contents of %s and the rest of %s, named in %s\n",
                    Plural(givenUp[0], "file", "files").c_str(), Plural(givenUp[1], "walk", "walks").c_str(),
                    log.string().c_str());
}

int RunIndex(const Options& o)
{
    CheckIndexPath(o.index);
    CheckNotDocumentsFolder(o.index);
    std::error_code error;
    for (const std::string& folder : o.folders)
        if (!fs::is_directory(folder, error))
            throw BadInput("no folder " + folder);
    // Nothing is made for a culler that cannot be run.
    if (const std::string culler = o.bin + "/culler"; access(culler.c_str(), X_OK) != 0) {
        const std::string reason = CannotRunReason(errno);
        throw CullerNotRun(o, "cannot run " + culler + ": " + reason);
    }
    const bool fresh = !fs::exists(fs::path(o.index) / kConfigFileName, error);
    fs::create_directories(fs::absolute(o.index));
    ChooseLogPath(o);
    // The culler may start crawling as soon as it runs: the log is measured
    // before, so every line of this run is counted.
    const fs::path log = fs::absolute(o.index) / kCrawlerLogName;
    const fs::path cullerLog = fs::absolute(o.index) / kIndexerLogName;
    std::uintmax_t logStart = 0, cullerLogStart = 0;
    SharedCuller culler(o.index);
    WimbrelClient client;
    const std::string key = culler.Join(o, client, true, [&] {
        // Waited for before the lock, which its last Config write takes.
        AwaitCullerWithoutLauncher(o);
        // The Config is its running culler's alone: a run it would refuse
        // changes nothing of it. Locked from the look to the last write, a
        // culler that starts meanwhile names itself before the look or
        // after the write.
        const IndexConfigLock configLock(CFileSpec(fs::absolute(o.index).string(), false));
        if (!configLock.Held())
            std::fprintf(stderr,
                         "wimbrelquery: warning: %s; a culler starting or writing the Config meanwhile may be "
                         "left out of it or undo this run's folders\n",
                         configLock.Failure().c_str());
        if (OtherCullerHolds(o))
            throw HeldByOtherProgram(o, "the index's Config names its running culler");
        for (const std::string& folder : o.folders)
            AddLocation(folder, o.index, configLock);
        logStart = FileSize(log);
        cullerLogStart = FileSize(cullerLog);
    });
    RefuseKeyUnlessOwnSocket(o, client);
    if (!Talk(o, [&] { return client.Login(key); }))
        throw ConnectionLost(o, "culler refused the local login key");
    std::printf("indexing into %s%s:", fresh ? "the new index " : "", o.index.c_str());
    for (const std::string& folder : o.folders)
        std::printf(" %s", folder.c_str());
    std::printf("\n");
    // What culler indexed went into files no longer at the index's path
    // (the folder there, if any, is another): said so, also when the
    // update failed, culler finding its files gone or taken.
    auto checkFolderKept = [&] {
        if (std::error_code gone; (!fs::exists(fs::absolute(o.index), gone) && !gone) || !culler.FolderKept())
            throw UserFailure(kExitFailure, IndexName(o) +
                                                " was deleted or moved while this run indexed into it, so nothing of "
                                                "the run is there: run wimbrelquery index again to make it anew");
    };
    WimbrelClient::Status end;
    try {
        Talk(o, [&] { end = UpdateWithProgress(client); });
    } catch (...) {
        checkFolderKept();
        throw;
    }
    checkFolderKept();
    PrintRunEnd(end, cullerLog, cullerLogStart);
    client.Connection().Disconnect();
    if (!culler.Leave())
        throw UserFailure(kExitFailure,
                          "culler of " + IndexName(o) + " did not stop in time and was killed: see " + CullerLog(o) +
                              "; the next run goes on with the index");
    const Unreadable unreadable = CountUnreadable(log, logStart);
    std::string line = "could not be read: " + Plural(unreadable.files, "file", "files");
    if (unreadable.folders)
        line += " and " + Plural(unreadable.folders, "folder", "folders") + " (not indexed inside)";
    if (unreadable.files || unreadable.folders)
        line += ", named in " + log.string();
    std::printf("%s\n", line.c_str());
    // Every folder the index holds, those of earlier runs too.
    const std::vector<std::string> folders = IndexFolders(o.index);
    std::printf("folders in the index:");
    for (const std::string& folder : folders)
        std::printf(" %s", folder.c_str());
    std::printf("\n");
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

// Waits until culler has rebuilt its index, showing the rebuild's progress;
// the search's answer then.
WimbrelClient::Results WaitForRebuild(const Options& o, WimbrelClient& client, bool statusAllowed)
{
    std::fprintf(stderr, "wimbrelquery: %s was found damaged and is being rebuilt; waiting for the rebuild\n",
                 IndexName(o).c_str());
    std::string shown;
    for (;;) {
        CThread::Sleep(0.5);
        if (statusAllowed) {
            const WimbrelClient::Status status = Talk(o, [&] { return client.GetStatus(); });
            if (status.status == kIndexStateDiskFull)
                throw IndexDiskFull("the rebuild stopped: the disk is full");
            std::string line = std::string("rebuilding: ") + StateName(status.status);
            if (status.itemsDone >= 0)
                line += ", " + std::to_string(status.itemsDone) + " items done";
            if (line != shown) {
                std::fprintf(stderr, "%s\n", line.c_str());
                shown = line;
            }
            if (status.rebuilding)
                continue;
        }
        const WimbrelClient::Results results = Talk(o, [&] { return client.Search(o.query, o.maxResults); });
        if (results.error != WimbrelProtocol::errorIndexRebuilding)
            return results;
    }
}

// Whether the index's disk has less room than culler wants beside it (the
// larger need, as for an index on the boot volume). The index's size is
// measured only when the room is below the most culler ever wants.
bool DiskShort(const std::string& index)
{
    std::error_code error;
    const fs::space_info room = fs::space(index, error);
    if (error)
        return true;
    if (static_cast<long long>(room.available) >= MinimumFreeSpace(std::numeric_limits<long long>::max(), true))
        return false;
    long long size = 0;
    for (const auto& entry : fs::directory_iterator(index, error))
        if (entry.is_regular_file(error))
            size += static_cast<long long>(entry.file_size(error));
    return error || static_cast<long long>(room.available) < MinimumFreeSpace(size, true);
}

// Takes the start lock shared, in lock; false when it could not be had in
// time. A folder this user cannot write has none: no run of this user
// starts a culler there.
bool LockStartShared(const Options& o, std::unique_ptr<IndexFileLock>& lock)
{
    try {
        lock = std::make_unique<IndexFileLock>(o.index, kStartLockFileName);
    } catch (const std::runtime_error&) {
        return true;
    }
    return lock->Lock(LOCK_SH, kIndexWaitSeconds);
}

// A shared lock on the index's table of contents, which a culler holds
// exclusively for as long as it has the index open (its Config stops naming
// it before its last commit). Held, no culler writes the files while they
// are read: one that starts meanwhile waits for them.
class IndexReadLock {
public:
    explicit IndexReadLock(const std::string& index)
    {
        const std::string toc = (fs::path(index) / (std::string(kIndexBaseName) + ".toc")).string();
        mFd = open(toc.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (mFd >= 0 && flock(mFd, LOCK_SH | LOCK_NB) != 0)
            mHeldByWriter = errno == EWOULDBLOCK;
    }
    ~IndexReadLock()
    {
        if (mFd >= 0)
            close(mFd);
    }
    IndexReadLock(const IndexReadLock&) = delete;
    IndexReadLock& operator=(const IndexReadLock&) = delete;

    // A culler has the files open (without a table of contents, the index
    // has never been written: nothing is held).
    bool HeldByWriter() const { return mHeldByWriter; }

private:
    int mFd = -1;
    bool mHeldByWriter = false;
};

// What a direct search read with: the index opened read-only and its
// answer, left to the end of the process when the search is told.
struct DirectRead {
    ReadOnlyIndex reader;
    WimbrelClient::Tree answer{nullptr};
};

// Searches an index no culler holds by reading it directly, read-only;
// false when the search must go through culler (a culler holds the index,
// also one that stops, or started meanwhile, or the files need culler's
// repair).
bool SearchDirectly(const Options& o, std::unique_ptr<DirectRead>& told, WimbrelClient::Results& results)
{
    const std::string index = fs::absolute(o.index).string();
    // While this run holds the start lock (shared: direct searches read
    // together) no other run starts a culler.
    std::unique_ptr<IndexFileLock> startLock;
    if (!LockStartShared(o, startLock))
        return false;
    RunningCuller running;
    if (ReadRunningCuller(o.index, running))
        return false;
    // The Config read here is the one the index opens with: a culler that
    // starts meanwhile names itself in it, which the last check sees.
    std::string config;
    const bool configRead = ReadIndexConfig(index, config);
    const int namedPID = configRead ? NamedIndexerPID(config) : 0;
    if (RunningIndexerPID(namedPID) != 0)
        return false;
    // A rebuild goes on only in culler, and a disk that is short makes
    // culler tell that the index is incomplete.
    if (IndexMarkedRebuilding(index) || DiskShort(index))
        return false;
    const IndexReadLock readLock(index);
    if (readLock.HeldByWriter())
        return false;
    // An index made before its files were owner-only is made private, as
    // culler does when it opens one.
    MakeFolderTreePrivate(index);
    // Closed here unless the search is told.
    auto read = std::make_unique<DirectRead>();
    try {
        ReadOnlyIndex& reader = read->reader;
        if (configRead)
            reader.Open(index, config);
        else
            reader.Open(index);
        // A search culler logs goes through it.
        if (reader.LogsQueries())
            return false;
        read->answer.node = reader.Search(o.query, o.maxResults, true);
        results = WimbrelClient::ParseSearchAnswer(read->answer.node);
    } catch (...) {
        // Files culler must repair or recover first (or settings it must
        // read again): it answers.
        return false;
    }
    // A culler another program started meanwhile may have changed what was
    // read (a Config unchanged names the same process).
    std::string after;
    if (ReadIndexConfig(index, after) &&
        RunningIndexerPID(configRead && after == config ? namedPID : NamedIndexerPID(after)) != 0)
        return false;
    told = std::move(read);
    return true;
}

// ---- A culler another program of the user runs on the index ----

// How far up its parents the program that launched a culler is looked for
// (culler, Warden, client).
constexpr int kMaxLauncherDepth = 4;
// How long a port of that culler is given to greet.
constexpr int kOtherCullerGreetSeconds = 10;
// How long a search waits for that culler to listen while it starts (it
// holds the index first), and how often it looks.
constexpr double kOtherCullerStartSeconds = 30;
constexpr double kOtherCullerPollSeconds = 0.05;
// A culler names itself in the index's Config as soon as it holds the index.
constexpr double kOtherCullerNamedSeconds = 5;
// How long an index run waits for a culler whose launcher is gone to end.
constexpr double kLauncherlessCullerSeconds = 10;

std::string ProcFile(long pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

long ParentOf(long pid)
{
    std::ifstream in(ProcFile(pid, "status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("PPid:", 0) == 0)
            return std::strtol(line.c_str() + 5, nullptr, 10);
    return 0;
}

std::string ProgramName(long pid)
{
    std::ifstream in(ProcFile(pid, "comm"));
    std::string name;
    std::getline(in, name);
    return name;
}

bool OwnedByThisUser(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_uid == getuid();
}

std::vector<std::string> CommandLine(long pid)
{
    std::ifstream in(ProcFile(pid, "cmdline"), std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(in, argument, '\0');)
        arguments.push_back(argument);
    return arguments;
}

// The local login key a client's settings file holds ("" when none).
std::string ClientLoginKey(const char* settingsName)
{
    const CFileSpec spec(CBasicFileSpec::kStdPreferences, std::string(settingsName), false);
    std::string text;
    if (!OwnedByThisUser(spec.FullPath8bit()) || ReadSettingsFile(spec, text) != SettingsFileRead::kRead)
        return "";
    mxml_node_t* root = LoadSettingsTree(text, "Preferences");
    std::string key;
    if (root)
        XMLHelper::GetString(root, "localLoginKey", key, true);
    if (root)
        mxmlDelete(root);
    return key;
}

// The key a Warden was started with (-localloginkey KEY, or @FILE while the
// file lasts).
std::string WardenLoginKey(long pid)
{
    const std::vector<std::string> arguments = CommandLine(pid);
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] != "-localloginkey")
            continue;
        if (arguments[i + 1].rfind("@", 0) != 0)
            return arguments[i + 1];
        const std::string path = arguments[i + 1].substr(1);
        std::ifstream in(path);
        std::string key;
        if (OwnedByThisUser(path) && std::getline(in, key))
            return key;
    }
    return "";
}

// The local login key the culler was given by whoever launched it: teller's
// or Seeker's own (which their Warden passes on), or a Warden's.
std::string LauncherLoginKey(long cullerPID)
{
    long pid = ParentOf(cullerPID);
    for (int depth = 0; pid > 1 && depth < kMaxLauncherDepth; ++depth, pid = ParentOf(pid)) {
        if (!OwnedByThisUser(ProcFile(pid, "")))
            break;
        const std::string name = ProgramName(pid);
        if (name == "teller")
            return ClientLoginKey("com.velmor.Teller.prefs");
        if (name == "seeker")
            return ClientLoginKey("com.velmor.Seeker.prefs");
        if (name == "warden") {
            if (std::string key = WardenLoginKey(pid); !key.empty())
                return key;
        }
    }
    return "";
}

// The program that launched culler pid, as "teller (process N)"; "" when
// it is not known (gone, or not this user's).
std::string LauncherOf(long cullerPID)
{
    const long parent = ParentOf(cullerPID);
    if (parent <= 1 || !OwnedByThisUser(ProcFile(parent, "")))
        return "";
    const std::string name = ProgramName(parent);
    return name.empty() ? "" : name + " (process " + std::to_string(parent) + ")";
}

// The culler of this user's that holds the index, 0 when none does.
long HoldingCuller(const Options& o)
{
    const long pid = o.index.empty() ? 0 : RunningIndexerPID(fs::absolute(o.index).string());
    return pid > 0 && OwnedByThisUser(ProcFile(pid, "")) && IsCullerOfIndex(pid, o.index) ? pid : 0;
}

bool OtherCullerHolds(const Options& o) { return HoldingCuller(o) != 0; }

// The launcher a run's launch of culler pid put in its environment, 0 when
// none (a culler started otherwise, or not this user's).
long LauncherInEnvironmentOf(long cullerPID)
{
    std::ifstream in(ProcFile(cullerPID, "environ"), std::ios::binary);
    const std::string prefix = std::string(kCullerLauncherVariable) + "=";
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry.rfind(prefix, 0) == 0)
            return std::strtol(entry.c_str() + prefix.size(), nullptr, 10);
    return 0;
}

// Whether culler pid was started by a run that is gone: its launcher is no
// longer its parent (it was handed to the process that takes orphans). A
// culler started without a launcher, or whose launcher is still its parent,
// never ends by itself.
bool LauncherGoneOf(long cullerPID)
{
    const long launcher = LauncherInEnvironmentOf(cullerPID);
    return launcher > 0 && ParentOf(cullerPID) != launcher;
}

// A culler whose launcher is gone (a run killed after it started its culler
// and before it wrote it down) ends by itself within a second or two: it is
// waited for, for a while, rather than taken for another program's.
void AwaitCullerWithoutLauncher(const Options& o)
{
    const long pid = HoldingCuller(o);
    if (pid <= 0 || !LauncherGoneOf(pid))
        return;
    std::fprintf(stderr, "wimbrelquery: culler (process %ld) of %s, whose launcher is gone, is ending; waiting for it\n",
                 pid, IndexName(o).c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLauncherlessCullerSeconds);
    while (HoldingCuller(o) == pid && std::chrono::steady_clock::now() < deadline)
        CThread::Sleep(kOtherCullerPollSeconds);
}

// Whether the culler a run wrote down, holding the index, is still used by
// other runs: it stays for them, and a search joins it, though the run that
// started it is gone (killed, or left after waiting for them).
bool RunningCullerInUse(const Options& o)
{
    try {
        std::unique_ptr<IndexFileLock> startLock;
        if (!LockStartShared(o, startLock) || !startLock)
            return false;
        RunningCuller running;
        if (!ReadRunningCuller(o.index, running) || running.pid != HoldingCuller(o))
            return false;
        // Only a run that holds the start lock takes the users' lock
        // exclusively: tried here, it fails while any run uses the culler.
        IndexFileLock users(o.index, kUsersFileName);
        if (!users.Lock(LOCK_EX, 0))
            return true;
        users.Unlock();
    } catch (const std::exception&) {
    }
    return false;
}

// The index is held by the culler of another program (not a wimbrelquery
// run's): said naming that culler and its program.
UserFailure HeldByOtherProgram(const Options& o, const std::string& details)
{
    const long pid = HoldingCuller(o);
    const std::string what = o.command == "index" ? "index into it" : "search it";
    // Its launcher has ended (a killed teller, Seeker or warden): it was
    // handed to the process that takes orphans, and there is no program to quit.
    const long parent = pid > 0 ? ParentOf(pid) : 0;
    if (pid > 0 && (parent <= 1 || !OwnedByThisUser(ProcFile(parent, "")) || ProgramName(parent) == "systemd"))
        return UserFailure(kExitUnreachable,
                           IndexName(o) + " is held by culler (process " + std::to_string(pid) +
                               "), left running by the program that launched it, which has ended, and an index "
                               "takes one culler at a time: run wimbrelquery again once that culler has ended (one "
                               "left by teller or Seeker ends by itself; one left by a warden ends when the next "
                               "warden quits), or stop it (kill " +
                               std::to_string(pid) + ") first, to " + what,
                           details);
    const std::string launcher = pid > 0 ? LauncherOf(pid) : "";
    const std::string program = launcher.empty() ? std::string("that program") : launcher.substr(0, launcher.find(' '));
    const std::string holder = "culler (process " + std::to_string(pid) + ") of " +
                               (launcher.empty() ? std::string("another program") : launcher);
    return UserFailure(kExitUnreachable,
                       IndexName(o) + " is held by " + holder +
                           ", and an index takes one culler at a time: quit " + program +
                           " (or stop that culler), then run wimbrelquery again to " + what,
                       details);
}

// Opens client on the culler another program of this user (teller, a
// Warden, Seeker) runs on the index, with the key to log in with ("" when
// none is known); false when no such culler holds the index. A culler that
// is starting holds the index before it listens: it is waited for. With
// awaitHolder (the index's files were found locked) a culler that holds
// them is waited for a moment until its Config names it.
bool OpenOtherCuller(const Options& o, WimbrelClient& client, std::string& key, bool awaitHolder = false)
{
    const std::string index = fs::absolute(o.index).string();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(kOtherCullerStartSeconds);
    const auto named = start + std::chrono::duration<double>(kOtherCullerNamedSeconds);
    long pid = 0;
    for (;;) {
        {
            // While this run holds the start lock no wimbrelquery run starts
            // a culler of its own (it would be taken for another program's).
            std::unique_ptr<IndexFileLock> startLock;
            if (!LockStartShared(o, startLock))
                return false;
            RunningCuller running;
            if (ReadRunningCuller(o.index, running))
                return false;
            pid = RunningIndexerPID(index);
        }
        if (pid > 0 && OwnedByThisUser(ProcFile(pid, "")) && IsCullerOfIndex(pid, o.index)) {
            for (const unsigned short port : ListeningPorts(pid)) {
                try {
                    client.Open(port, kOtherCullerGreetSeconds);
                    key = LauncherLoginKey(pid);
                    return true;
                } catch (...) {
                    client.Connection().Disconnect();
                }
            }
        } else if (!awaitHolder || std::chrono::steady_clock::now() >= named) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        CThread::Sleep(kOtherCullerPollSeconds);
    }
    throw UserFailure(kExitUnreachable, IndexName(o) + " is held by culler (process " + std::to_string(pid) +
                                            ") of another program, which does not answer: see " + CullerLog(o) +
                                            ", then run the search again");
}

// The query as a sentence names it: "the empty query" when it holds
// nothing but blanks and quotes, else quoted (in single quotes when it
// holds double quotes and no single quote).
std::string QueryName(const std::string& query)
{
    if (query.find_first_not_of(" \t\"") == std::string::npos)
        return "the empty query";
    const bool single = query.find('"') != std::string::npos && query.find('\'') == std::string::npos;
    const char quote = single ? '\'' : '"';
    return "the query " + std::string(1, quote) + query + quote;
}

// The sentence of a query refused for what it holds.
std::string RefusedQuery(const Options& o, int error)
{
    if (error == WimbrelProtocol::errorNothingToFind)
        return QueryName(o.query) +
               " has nothing to search for: give at least one word that is not excluded (a lone *, \"\", | or "
               "-word finds nothing)";
    return "the index refused " + QueryName(o.query) + ": " + SearchErrorText(error);
}

// Refuses, before any index is asked, a query that does not parse, holds
// more words than a search takes, or has nothing to search for.
void CheckQuery(const Options& o)
{
    SearchQuery query;
    query.text = U16(o.query);
    bool syntaxError = false;
    const std::vector<Wimbrel::Query> queries{BuildEngineQuery(query, syntaxError)};
    if (syntaxError)
        throw BadInput(QueryName(o.query) + " is not valid: see wimbrelquery --help for the query language");
    const int refusal = SearchRefusal(queries);
    if (refusal == WimbrelProtocol::errorTooBroad)
        throw BadInput("the query has " + std::to_string(queries[0].words.size()) + " words, more than the " +
                       std::to_string(kMaxSearchWords) + " a search takes: shorten it");
    if (refusal != 0)
        throw BadInput(RefusedQuery(o, refusal));
}

// Prints the search's answer, or throws its refusal; the status.
int PrintSearchResults(const Options& o, const WimbrelClient::Results& results, bool incomplete)
{
    switch (results.error) {
    case 0:
        break;
    case WimbrelProtocol::errorIndexRebuilding:
        throw UserFailure(kExitRebuilding, IndexName(o) +
                                               " was found damaged and is being rebuilt from its folders: run the "
                                               "search again with --wait, or run wimbrelquery index on it");
    case WimbrelProtocol::errorDiskFull:
        throw UserFailure(kExitDiskFull, "the disk of " + IndexName(o) +
                                             " is full, so it cannot search what it indexed last: free space on it "
                                             "and run wimbrelquery index again");
    case WimbrelProtocol::errorRequestFailed:
        throw UserFailure(kExitFailure, "culler of " + IndexName(o) + " could not carry out the search: see " +
                                            CullerLog(o) + ", then run the search again");
    default:
        throw BadInput(RefusedQuery(o, results.error));
    }
    PrintResults(results);
    if (incomplete) {
        std::fprintf(stderr,
                     "wimbrelquery: notice: %s is incomplete: its indexing stopped because its disk is full; free "
                     "space on it and run wimbrelquery index again\n",
                     IndexName(o).c_str());
        return kExitDiskFull;
    }
    return 0;
}

// Whether culler pid, which closed the connection of a run that joined it,
// has ended: one whose launcher is gone is quitting, and is waited for.
bool QuittingCullerEnded(long pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kOtherCullerStopSeconds);
    while (!ProcessEnded(pid)) {
        if (!LauncherGoneOf(pid) || std::chrono::steady_clock::now() >= deadline)
            return false;
        CThread::Sleep(kIndexPollSeconds);
    }
    return true;
}

int RunSearch(const Options& o)
{
    CheckQuery(o);
    std::unique_ptr<SharedCuller> culler;
    WimbrelClient client;
    std::string key = o.key;
    bool heldByOther = false;
    // With a key, the login, the search and the status go in one trip.
    WimbrelClient::LoggedInSearch answers;
    bool asked = false;
    auto ask = [&] {
        if (!key.empty()) {
            RefuseKeyUnlessOwnSocket(o, client);
            answers = Talk(o, [&] { return client.LoginSearchAndStatus(key, o.query, o.maxResults); });
        }
        asked = true;
    };
    if (o.port != 0) {
        ChooseLogPath(o);
        Talk(o, [&] { client.Open(static_cast<unsigned short>(o.port)); });
    } else {
        CheckIndexPath(o.index);
        std::error_code error;
        if (!fs::exists(fs::path(o.index) / kConfigFileName, error)) {
            if (error == std::errc::permission_denied)
                throw BadInput("this user may not read the index at " + o.index +
                               ": its folder's rights keep others out (an index is its owner's alone); ask its "
                               "owner, or search an index of your own");
            throw BadInput("no index at " + o.index);
        }
        ChooseLogPath(o);
        WimbrelClient::Results results;
        std::unique_ptr<DirectRead> read;
        if (SearchDirectly(o, read, results)) {
            const int status = PrintSearchResults(o, results, IndexMarkedIncomplete(fs::absolute(o.index).string()));
            // The index was only read: it is left open, and the memory
            // unfreed, for the end of the process to close and free.
            std::fflush(nullptr);
            std::_Exit(status);
        }
        // The culler of a killed run ends by itself: not another program's.
        // One that rebuilds the index stays until the rebuild has ended, and
        // serves the runs meanwhile.
        // One still used by other runs is joined.
        if (!IndexMarkedRebuilding(fs::absolute(o.index).string()) && !RunningCullerInUse(o))
            AwaitCullerWithoutLauncher(o);
        heldByOther = OpenOtherCuller(o, client, key);
        for (int attempt = 1; !heldByOther && !asked; ++attempt) {
            // The culler that indexes it, or another search's, or one of its own.
            culler = std::make_unique<SharedCuller>(o.index);
            try {
                key = culler->Join(o, client, false, nullptr);
                ask();
            } catch (const CullerStartError& e) {
                // Another program's culler took the index meanwhile: the
                // search goes through it once it answers.
                if (!IndexHeldByAnother(e.levels))
                    throw;
                culler.reset();
                heldByOther = OpenOtherCuller(o, client, key, true);
                if (!heldByOther)
                    throw;
            } catch (const LostConnection&) {
                // Another run's culler that quit as it was joined (its
                // launcher gone, its last user left): once it has ended, the
                // search is made again, through a culler of its own.
                const long joined = culler->JoinedOthers();
                client.Connection().Disconnect();
                culler->Leave();
                culler.reset();
                if (attempt > 1 || joined <= 0 || !QuittingCullerEnded(joined))
                    throw;
            }
        }
    }
    if (!asked)
        ask();
    const bool admin = answers.admin;
    // Another program's culler may know another key: its search answer counts anyway.
    if (!key.empty() && !admin && !heldByOther)
        throw UserFailure(kExitFailure, "culler of " + IndexName(o) + " refused the login key: check the key");
    WimbrelClient::Results results =
        key.empty() ? Talk(o, [&] { return client.Search(o.query, o.maxResults); }) : answers.results;
    bool statusCurrent = !key.empty();
    if (results.error == WimbrelProtocol::errorIndexRebuilding && o.wait) {
        results = WaitForRebuild(o, client, admin);
        statusCurrent = false;
    }
    // An index whose indexing stopped for lack of room holds part of its documents.
    bool incomplete = false;
    if (results.error == 0 && admin) {
        const WimbrelClient::Status status = Talk(o, [&] {
            if (!statusCurrent)
                return client.GetStatus();
            if (!answers.statusGiven)
                throw std::runtime_error("culler refused GetIndexStatus");
            return answers.status;
        });
        incomplete = status.status == kIndexStateDiskFull;
    }
    if (results.error == 0 && !o.index.empty())
        incomplete |= IndexMarkedIncomplete(fs::absolute(o.index).string());
    client.Connection().Disconnect();
    if (culler)
        culler->Leave();
    return PrintSearchResults(o, results, incomplete);
}

// What an interrupted run says; set before the handlers are.
std::string gInterruptedText;

void OnInterruption(int signal)
{
    [[maybe_unused]] const ssize_t written = write(2, gInterruptedText.data(), gInterruptedText.size());
    _exit(128 + signal);
}

// Ctrl-C, a hang-up or SIGTERM end the run at once and say so; the culler
// it started (and its crawler) see it gone and stop.
void EndRunOnInterruption(const Options& o)
{
    gInterruptedText = o.command == "index"
                           ? "wimbrelquery: interrupted: the indexing into " + o.index +
                                 " stops with this run; run wimbrelquery index again to go on\n"
                           : "wimbrelquery: interrupted: the search stops with this run\n";
    struct sigaction action = {};
    action.sa_handler = OnInterruption;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        options = ParseOptions(argc, argv);
        if (options.command == "help") {
            std::printf("%s%s", kUsage, kHelp);
            return 0;
        }
        EndRunOnInterruption(options);
        return options.command == "index" ? RunIndex(options) : RunSearch(options);
    } catch (const BadInput& e) {
        std::fprintf(stderr, "wimbrelquery: %s\n", e.what());
        return kExitBadInput;
    } catch (...) {
        const UserFailure failure = Explain(options, std::current_exception());
        bool logged = LogDetails(failure.details);
        if (!logged && !failure.details.empty()) {
            // A log the index folder cannot take goes to this user's own.
            const std::string first = gLogPath;
            ChooseLogPath(Options());
            logged = gLogPath != first && LogDetails(failure.details);
        }
        if (logged)
            std::fprintf(stderr, "wimbrelquery: %s (details in %s)\n", failure.what(), gLogPath.c_str());
        else
            std::fprintf(stderr, "wimbrelquery: %s\n", failure.what());
        return failure.status;
    }
}
