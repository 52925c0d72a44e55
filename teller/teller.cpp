/*
 * Runs an interactive console session that launches or joins search sources, searches them and
 * lets an administrator manage them. ParseCommandLine fills the settings, Run asks for what is
 * still open, sets up the search center, launches what the chosen product needs and hands over to
 * Menu. While the menu waits for a choice, ReadLine keeps calling Idle, which lets the library
 * work and then takes source changes, connection retries, progress and results from it. Those
 * steps share the lists of connected sources, the pending connections and the result counters. An
 * input that ends is thrown as EndOfInput up to Run, which then releases the library objects and
 * returns the exit status.
 */
#include "teller/teller.h"

#ifdef _WIN32
#include "windows/platform/win32.h"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "client/protocolmanager.h"
#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/thread.h"
#include "foundation/settings/preferences.h"
#include "foundation/settings/startersettings.h"

namespace {

#ifdef _WIN32
// The single-user starter and the single-index indexer, beside Teller.
constexpr char kStarterProgram[] = "Drover.exe";
constexpr char kIndexerProgram[] = "Binder.exe";
constexpr char kCrawlerProgram[] = "Gleaner.exe";
constexpr char kSeparators[] = "\\/";
#else
constexpr char kStarterProgram[] = "warden";
constexpr char kIndexerProgram[] = "culler";
constexpr char kCrawlerProgram[] = "gleaner";
constexpr char kSeparators[] = "/";
#endif
constexpr char kLocalHost[] = "127.0.0.1";

// One turn of the idle loop: ReadLine waits this long for input before it calls Idle again, so
// library events are taken about ten times a second while nobody types.
constexpr double kKeyWaitSeconds = 0.1;
// The launch error of an indexer whose index folder's parent is missing.
constexpr int kIndexerNoParentFolder = 2006;
// The launch error of an indexer whose index another indexer holds.
constexpr int kIndexerIndexHeld = 2007;
// How long a connection asked for waits for the source's last connection to end.
constexpr int64_t kConnectRetrySeconds = 10;

// The clock of the launch and connection deadlines. It counts in seconds: WaitForLaunch adds its
// limit in seconds to it directly.
int64_t Now()
{
    return CDateTimeServices::GetDateTimeServices()->GetCurrentTime();
}

// Prompts end without a newline or go into a pipe, where stdout may hold them back, so this runs
// before a read that blocks and before a switch to stderr.
void Flush()
{
    std::fflush(stdout);
}

// ParseCommandLine asks this after its branches with a value have failed, so a match means the
// option came last on the command line and its value is missing.
bool IsValueOption(const std::string& option)
{
    for (const char* name : {"-index", "-product", "-mode", "-starter", "-indexer", "-crawler", "-acceptcertificate"})
        if (option == name)
            return true;
    return false;
}

bool IsQuote(char c)
{
    return c == '"' || c == '\'';
}

// The first of the sources whose infos hold that administration handle: the
// source and the handle, into the pointers that are not null.
template <class Handle>
bool FindAdminHandle(const std::vector<WBSourceRef>& sources, Handle WBSourceInfos::*field, WBSourceRef* source,
                     Handle* handle)
{
    // The order of the list decides which source wins. When none holds the handle, the caller's
    // variables are left as they were, so the return value must be checked before they are used.
    for (WBSourceRef candidate : sources) {
        WBSourceInfos infos;
        WBGetSourceInfos(candidate, &infos);
        if (infos.*field) {
            if (source)
                *source = candidate;
            if (handle)
                *handle = infos.*field;
            return true;
        }
    }
    return false;
}

}  // namespace

#ifdef _WIN32
// A macro and not a constant, because the usage lines and the question of AskProduct join it to
// the string literals around it, which works for literals only.
#define TELLER_STARTER_NAME "Drover"
#else
#define TELLER_STARTER_NAME "warden"
#endif

// ParseCommandLine prints these lines until it meets the null pointer, so that entry must stay the
// last one.
const char* const Teller::kUsageLines[] = {
    "usage: teller [options...]\n",
    "  -product \"-\" | \"+\" | \"s\" # -: single index: teller starts its indexer\n",
    "                           # +: multi-indices: teller starts this user's " TELLER_STARTER_NAME "\n",
    "                           # s: server: teller joins the running warden\n",
    "  -mode \"c\" | \"a\"          # c: client: search and update\n",
    "                           # a: admin: also add folders, share, quit the\n",
    "                           #    sources, and start a stopped index\n",
    "  -starter path            # path to the starter executable\n",
    "  -indexer path            # path to the indexer executable\n",
    "  -crawler path            # path to the crawler executable\n",
    "  -index path              # the index folder of \"-\" (made when none is there)\n",
    "  -acceptcertificate sha256 # accept a changed server certificate\n",
    "Without -product or -mode, teller asks for it first.\n",
    nullptr,
};

// Run has released everything already when it returns normally. This covers an object whose Run
// was never reached or was left by another exception.
Teller::~Teller()
{
    Release();
}

// Can be called twice: each pointer is null after its release, so the second call does nothing.
// The search goes before the center it was made from, and the notification registered under this
// object is withdrawn while the center still exists.
void Teller::Release()
{
    if (mSearch)
        WBReleaseSearch(mSearch);
    mSearch = nullptr;
    if (mSearchCenter) {
        WBUnregisterSourceNotification(mSearchCenter, this);
        WBReleaseSearchCenter(mSearchCenter);
    }
    mSearchCenter = nullptr;
}

// Returns true when the run may go on. Otherwise the usage has been printed and exitCode is set: 1
// with a problem, 0 for plain help. Problems are collected rather than reported at the first one,
// so a single try shows them together. exitCode is not touched on true.
bool Teller::ParseCommandLine(int argc, const char* const* argv, int* exitCode)
{
    // Kept for ProgramFolder, which falls back on it when the system does not tell where the
    // executable is.
    mProgramPath = argc > 0 && argv[0] ? argv[0] : "";
    if (argc <= 1)
        std::printf("For command line usage:\n    teller -h\n\n");
    bool bad = false;  // a value too long
    bool help = false;
    std::vector<std::string> problems;
    // A branch that takes a value moves i one further to step over it. The value is taken as it
    // stands, even if it looks like an option: "-index -mode a" makes "-mode" the index path and
    // then reports "a" as unknown.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        // The limit is that of a typed line, so a path from the command line can be no longer than
        // one given at a prompt. -product and -mode need no such check, since they accept only a
        // few fixed values.
        const bool valueTooLong = value.size() > ConsoleInput::kMaxLineBytes;
        if (option == "-index" && hasValue) {
            mIndexPath = value;
            bad |= valueTooLong;
            ++i;
        } else if (option == "-product" && hasValue) {
            if (value == "-" || value == "+" || value == "s") {
                // The three flags are set together, so a repeated -product replaces the earlier
                // choice and exactly one of them is true afterwards.
                mSingleIndex = value == "-";
                mMultiIndex = value == "+";
                mServerMode = value == "s";
                mProductGiven = true;
            } else {
                problems.push_back("-product takes -, + or s, not " + value);
            }
            ++i;
        } else if (option == "-mode" && hasValue) {
            if (value == "c" || value == "a") {
                mAdminMode = value == "a";
                mModeGiven = true;
            } else {
                problems.push_back("-mode takes c or a, not " + value);
            }
            ++i;
        } else if ((option == "-starter" || option == "-indexer" || option == "-crawler") && hasValue) {
            // Picks the member that belongs to the option; the reference lets the three options
            // share one assignment.
            std::string& path = option == "-starter" ? mStarterPath : option == "-indexer" ? mIndexerPath : mCrawlerPath;
            path = value;
            bad |= valueTooLong;
            ++i;
        } else if (option == "-acceptcertificate" && hasValue) {
            mAcceptedCertificate = value;
            bad |= valueTooLong;
            ++i;
        } else if (option == "-h" || option == "--help") {
            help = true;
        } else if (IsValueOption(option)) {
            problems.push_back(option + " needs a value");
        } else {
            problems.push_back("unknown option: " + option);
            // A value typed after it is its own, not another unknown option.
            if (hasValue && (value[0] != '-' || value == "-"))
                ++i;
        }
    }
    if (bad)
        problems.push_back("a value is longer than " + std::to_string(ConsoleInput::kMaxLineBytes) + " bytes");
    // From here on bad stands for a problem of whatever kind, not only for a value that is too
    // long.
    bad = !problems.empty();
    if (!bad && !help)
        return true;
    // Problems go to stderr and the usage to stdout, so a script can tell them apart. With both -h
    // and a problem, both are printed and the exit code is 1.
    for (const std::string& problem : problems)
        std::fprintf(stderr, "teller: %s\n", problem.c_str());
    std::fflush(stderr);
    for (const char* const* line = kUsageLines; *line; ++line)
        std::fputs(*line, stdout);
    Flush();
    *exitCode = bad ? 1 : 0;
    return false;
}

// Undoes what a terminal adds to a path dragged into it. The space goes first, since the closing
// quote is the last character only without it: "'/a b' " becomes "'/a b'" and then "/a b". One
// space and one matching pair of quotes are removed, and a lone quote stays because of the size
// check.
void Teller::CleanPath(std::string& path)
{
    if (!path.empty() && path.back() == ' ')
        path.pop_back();
    if (path.size() >= 2 && IsQuote(path.front()) && path.back() == path.front())
        path = path.substr(1, path.size() - 2);
}

// Turns an indexing status into a whole line with its newline. A status it does not know gives an
// empty string.
std::string Teller::ProgressLine(uint32_t status, int64_t done, int64_t total)
{
    char line[160];
    // Rounded down, so 100 % appears only when done has reached total: 199 of 200 gives 19900 /
    // 200 = 99. A total of 0 is replaced by 1 to avoid a division by zero.
    const int64_t percent = done * 100 / (total == 0 ? 1 : total);
    switch (status) {
    case 0:
        return "Indexer is not connected\n";
    case kIndexingStatusDiskFull:
        return "Indexing stopped: the disk of the index is full; free space on it, then update the index\n";
    case 100:
        return "Indexer is on idle\n";
    case 200:
        std::snprintf(line, sizeof line, "Crawling: %lld\n", static_cast<long long>(done));
        return line;
    case 201:
    case 202:
        std::snprintf(line, sizeof line, "%s: %lld of %lld (%lld %%)\n", status == 201 ? "Indexing" : "Updating",
                      static_cast<long long>(done), static_cast<long long>(total), static_cast<long long>(percent));
        return line;
    case 203:
        return "Committing\n";
    default:
        return "";
    }
}

// The type number is the index into the table, 0 for "PDF" up to 16 for "Other Document", so a new
// name may only be added at the end. A number outside the table gives "Other File".
const char* Teller::TypeName(int32_t type)
{
    static const char* const kNames[] = {"PDF",     "Web Page",       "Word Processing", "Spreadsheet",  "Presentation",
                                         "Plain Text", "Source Code", "Mail Message",    "Chat",         "Contact",
                                         "Calendar Event", "Image",   "Movie",           "Audio",        "Folder",
                                         "Other File", "Other Document"};
    return type >= 0 && type < static_cast<int32_t>(std::size(kNames)) ? kNames[type] : "Other File";
}

// Gives the rows PrintResults prints, with -1 where the middle is left out. Were kShownResultsEnds
// 2 and the limit below 10, a count of 10 would give 0, 1, -1, 8, 9. The limit must not be much
// below twice kShownResultsEnds, or the two ends would overlap and repeat rows.
std::vector<int> Teller::ShownRows(int count)
{
    std::vector<int> rows;
    if (count <= kShownResultsLimit) {
        for (int row = 0; row < count; ++row)
            rows.push_back(row);
        return rows;
    }
    for (int row = 0; row < kShownResultsEnds; ++row)
        rows.push_back(row);
    rows.push_back(-1);
    for (int row = count - kShownResultsEnds; row < count; ++row)
        rows.push_back(row);
    return rows;
}

// The part after the last separator, so "/a/b.txt" gives "b.txt". A path without a separator is
// returned whole, and one that ends in a separator gives an empty name.
std::string Teller::ResultName(const std::string& path)
{
    const size_t slash = path.find_last_of(kSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Scales a rank to 0 to 100, where the largest 32-bit value is 100. The product is formed as a
// double because rank * 100 would overflow an int32_t. The fraction is dropped: 1073741823 is just
// under half and gives 49.
int Teller::RankPercent(int32_t rank)
{
    return static_cast<int>(static_cast<double>(rank) * 100.0 / 2147483647.0);
}

// ---- the run

int Teller::Run()
{
    try {
        std::printf("Welcome to Wimbrel Console Search Center!\n");
        // An answer that is not one of the choices leaves the flag false, so the question is put
        // again. A valid option on the command line skips it.
        while (!mProductGiven)
            mProductGiven = AskProduct();
        while (!mModeGiven)
            mModeGiven = AskMode();

        // Opened before the search center is made, so that the library's lines go to the log from
        // the start.
        OpenLog();
        // The one starter is the server edition's, in "+" mode too.
        mSearchCenter = WBInitSearchCenter(nullptr, nullptr, mMultiIndex, mMultiIndex || mServerMode);
        // Must come before Launch, because the launches carry the login key that these settings
        // hold.
        ReadCenterSettings();
        // The pointer to this object is the key of the registration: TakeSourceChange fetches
        // changes with it and Release withdraws it.
        WBRegisterSourceNotification(mSearchCenter, nullptr, this);
        // The indexer starts in its own folder: it is given the index's full path.
        if (!mIndexPath.empty() && !FullPath(mIndexPath).empty())
            mIndexPath = FullPath(mIndexPath);
        PrintFreeSpace();
        // Found out before Launch, since an index the indexer has just made could not be told from
        // an older one afterwards.
        const std::string newIndex = mSingleIndex ? IndexToBeMade() : std::string();
        // When the folder cannot be used, nothing is launched. Either failure skips the menu, and
        // the run goes on to the release and the farewell with the exit status set so far.
        if (NewIndexFolderUsable(newIndex) && Launch()) {
            if (!newIndex.empty())
                std::printf("A new index was made at %s (there was none)\n", newIndex.c_str());
            if (mServerMode)
                AddLocalServerStarter();
            mSearch = WBNewSearch(mSearchCenter, kWBSortByRank, true);
            mNextProgressTime = 0;
            mLastProgressStatus = 0;
            Menu();
        }
    } catch (const EndOfInput& end) {
        // Ends the line of the prompt at which the input stopped.
        std::printf("\n");
        // An input that ends at the menu is a normal way to leave. One that ends at a question
        // leaves something undone, so a script gets exit status 1.
        if (end.unanswered) {
            std::fflush(stdout);
            std::fprintf(stderr, "teller: the input ended before a question was answered: the run ends without "
                                 "its answer\n");
            mExitStatus = 1;
        }
    }
    // The farewell comes once everything is released: nothing of the run
    // is left after it.
    Release();
    // Comes after Release, which may still write to the log, and before this object goes, because
    // the library holds a pointer to its mLog.
    WBProtocolManager::SetLogFile(nullptr);
    std::printf("...done\n");
    std::printf("bye!\n");
    Flush();
    return mExitStatus;
}

// Reports on stderr and marks the run as failed, but does not end it: the caller has to return.
// Stdout is flushed first so that the two streams keep their order on a terminal.
void Teller::Fail(const std::string& sentence)
{
    Flush();
    std::fprintf(stderr, "teller: %s\n", sentence.c_str());
    std::fflush(stderr);
    mExitStatus = 1;
}

void Teller::OpenLog()
{
    try {
        const CFileSpec log(CBasicFileSpec::kStdLogs, std::string(kLogName), false);
        mLog.OpenLogFile(log, kLogLimit);
        if (mLog.IsOpen()) {
            // mLogPath is filled only when the log is really open. LaunchFailure leaves out its
            // "details in" part when it is empty.
            log.GetFullPath8bit(&mLogPath);
            WBProtocolManager::SetLogFile(&mLog);
        }
    } catch (...) {
        // Without a log the library's lines go to the screen, as before.
    }
}

// Accepts a null name, from which a std::string must not be made, and gives an empty one. Two
// internal source names are replaced by readable ones; other names pass unchanged.
std::string Teller::DisplayName(const char* name)
{
    if (!name)
        return std::string();
    if (std::strcmp(name, "!WBCategorySearchSource!IndexedFiles!") == 0)
        return "Indexed Files";
    if (std::strcmp(name, "!WBCategorySearchSource!Local!") == 0)
        return "This Computer";
    return name;
}

// Builds the sentence from its arguments alone and tests the codes with advice of their own before
// the general ones. An empty index, log or reason changes or drops its part of the sentence, so
// callers can pass what they have.
std::string Teller::LaunchFailure(bool starter, int error, const std::string& program, const std::string& index,
                                  const std::string& log, const std::string& reason)
{
    const std::string what = starter ? "the starter " + program : "the indexer " + program;
    const std::string on = index.empty() ? std::string("the default index") : "the index " + index;
    const std::string details = log.empty() ? std::string() : " (details in " + log + ")";
    if (error == 102)
        return what + " could not be started: check that it exists and may be run, or name it with " +
               (starter ? "-starter" : "-indexer") + details;
    if (error == 101)
        return what + " started but could not be reached: check that nothing blocks connections on 127.0.0.1, "
                      "then start teller again" + details;
    if (error == 103 || error == 1 || error == 2)
        return what + " ended before it was ready (launch error " + std::to_string(error) +
               "): see its log, then start teller again" + details;
    if (error == kIndexerNoParentFolder)
        return what + " could not make " + on + ": the folder that would hold it does not exist; create it, or "
                      "name an index in a folder that exists" + details;
    if (error == kIndexerIndexHeld)
        return what + " could not open " + on + ": another indexer of it holds its files (one that runs, or "
                      "one that did not end in time); quit the program that uses the index, then start teller "
                      "again" + details;
    // The reason is put after "it" and closed with a semicolon, so it has to be a phrase that
    // starts with a verb. It appears only in the two general sentences below.
    const std::string why = reason.empty() ? std::string() : ": it " + reason + ";";
    // Codes from 1000 to 1999 carry an index error raised by 1000, so 1013 is shown as index error
    // 13.
    if (error >= 1000 && error < 2000)
        return what + " could not open " + on + " (index error " + std::to_string(error - 1000) + ")" +
               (why.empty() ? ":" : why) + " check that its folder may be written and its disk has room" + details;
    // The last resort for a code without advice of its own. The number is shown only when the
    // indexer gave no reason in words.
    return what + " failed to start on " + on +
           (why.empty() ? " (error " + std::to_string(error) + "):" : why) +
           " check that the index folder exists and may be written, then start teller again" + details;
}

// Returns false for anything but the three answers and changes no setting then; Run asks again.
bool Teller::AskProduct()
{
    std::printf("(-: one index, teller starts its indexer; +: teller starts this user's " TELLER_STARTER_NAME
                " and its indexes; s: teller joins the server's running warden)\n");
    std::printf("Single-index, multi-indices, or server mode? (-/+/s)\n");
    std::string answer;
    // Must be read without idling: the search center that Idle works on does not exist yet at this
    // point.
    ReadLine(answer, false);
    if (answer != "-" && answer != "+" && answer != "s")
        return false;
    mSingleIndex = answer == "-";
    mMultiIndex = answer == "+";
    mServerMode = answer == "s";
    return true;
}

// The answer decides which menu choices are open and whether ConnectSource asks for an
// administrator's connection.
bool Teller::AskMode()
{
    std::printf("(c: search and update; a: as the administrator, also add folders, share, quit the sources and "
                "start a stopped index)\n");
    std::printf("Client or Admin mode? (c/a)\n");
    std::string answer;
    ReadLine(answer, false);
    if (answer != "c" && answer != "a")
        return false;
    mAdminMode = answer == "a";
    return true;
}

void Teller::PrintFreeSpace()
{
    try {
        // A local index's disk, measured on its folder or, for an index not
        // made yet, on the nearest folder that holds it; else the home folder's.
        std::string path;
        CFileSpec measured(CBasicFileSpec::kStdHome);
        if (mSingleIndex) {
            path = LocalIndexPath();
            measured = CFileSpec(path, false);
            // Climbs one folder at a time until one exists. For /data/new/idx with only /data
            // present it measures /data/new/idx, then /data/new, then stops at /data. It also
            // stops when there is no containing folder left.
            for (CFileSpec container; !measured.Exist() && measured.GetContainer(&container);)
                measured = container;
            path = "the disk of the index " + path;
        } else {
            measured.GetFullPath8bit(&path);
        }
        const float mebibytes =
            static_cast<float>(static_cast<unsigned long long>(measured.GetAvailableDiskSpace())) / 1024.0f / 1024.0f;
        // Below 1024 MiB the figure is given in whole MiB, from there on in GiB with one decimal:
        // 512 prints as "512 MiB", 1536 as "1.5 GiB".
        if (mebibytes < 1024.0f)
            std::printf("Available space on %s: %0.0f MiB\n", path.c_str(), mebibytes);
        else
            std::printf("Available space on %s: %0.1f GiB\n", path.c_str(), mebibytes / 1024.0f);
    } catch (...) {
        // The figure is only informative.
    }
}

// Returns the folder with its last separator, so callers can append a file name directly. Without
// a separator in the path the result is empty, and the appended name is then relative to the
// current folder.
std::string Teller::ProgramFolder() const
{
#ifdef _WIN32
    wchar_t exe[32768];
    // A path that does not fit makes this return the full buffer size, so a result of 32768 counts
    // as a failure and mProgramPath is used instead.
    const DWORD wide = GetModuleFileNameW(nullptr, exe, 32768);
    // The first conversion only counts the UTF-8 bytes and the second fills the string. The length
    // is passed explicitly, so no terminating null is counted or written.
    const int length = wide > 0 && wide < 32768
                           ? WideCharToMultiByte(CP_UTF8, 0, exe, static_cast<int>(wide), nullptr, 0, nullptr, nullptr)
                           : 0;
    std::string path(static_cast<size_t>(length), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, exe, static_cast<int>(wide), path.data(), length, nullptr, nullptr);
    else
        path = mProgramPath;
#else
    char exe[4096];
    // readlink writes no terminating null, so the string is made from the returned length. On
    // systems without /proc it fails and mProgramPath serves instead.
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = length > 0 ? std::string(exe, static_cast<size_t>(length)) : mProgramPath;
#endif
    const size_t slash = path.find_last_of(kSeparators);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A path from the command line comes before the default name in the folder. If nothing exists
// there, the user is asked once, and the answer is cleaned and passed on without another look at
// the disk.
std::string Teller::ProgramPath(const std::string& given, const std::string& folder, const char* name,
                                const char* prompt)
{
    std::string path = given.empty() ? folder + name : given;
    if (!CFileSpec(path, false).Exist()) {
        std::printf("%s was not found\n", path.c_str());
        std::printf("Please type (or drag) the pathname of %s:\n", prompt);
        ReadLine(path, false);
        CleanPath(path);
    }
    return path;
}

// Returns true when the session can go on. Server mode launches nothing, since it joins a starter
// that already runs; the other two modes launch one program and wait for it.
bool Teller::Launch()
{
    if (mServerMode)
        return true;
    const std::string folder = ProgramFolder();
    if (mMultiIndex) {
        mLaunchedProgram = ProgramPath(mStarterPath, folder, kStarterProgram, kStarterProgram);
        WBLaunchLocalStarter(mSearchCenter, mLaunchedProgram.c_str(), false, nullptr, nullptr);
        return WaitForLaunch(true);
    }
    mLaunchedProgram = ProgramPath(mIndexerPath, folder, kIndexerProgram, kIndexerProgram);
    // The crawler is looked for beside the indexer in use, not beside teller: with -indexer
    // /opt/x/culler the default crawler is /opt/x/gleaner. -crawler still comes first.
    const size_t slash = mLaunchedProgram.find_last_of(kSeparators);
    const std::string indexerFolder =
        slash == std::string::npos ? std::string() : mLaunchedProgram.substr(0, slash + 1);
    mLaunchedCrawler = ProgramPath(mCrawlerPath, indexerFolder, kCrawlerProgram, kCrawlerProgram);
    WBLaunchLocalFilesystemIndexer(mSearchCenter, mLaunchedProgram.c_str(), mLaunchedCrawler.c_str(),
                                   mIndexPath.c_str(), false, nullptr, nullptr);
    return WaitForLaunch(false);
}

// Asks once a second whether the launch has ended, until the limit is over. Both a timeout and a
// launch error are reported through Fail, so a caller only has to stop on false.
bool Teller::WaitForLaunch(bool starter)
{
    long long limit = kDefaultLaunchWaitSeconds;
    CPreferences(kPreferencesDomain).GetInteger(kLaunchWaitKey, limit);
    const int64_t deadline = Now() + limit;
    WBErrorCodeValue error = 0;
    WBDisconnectReasonCode reason = 0;
    // The launch is asked before the clock, so one that finishes during the last sleep still
    // counts even if the deadline has passed meanwhile. The same call fills in error and reason,
    // which are read after the loop.
    while (starter ? !WBHasLocalStarterFinishedLaunching(mSearchCenter, &error, &reason)
                   : !WBHasLocalFilesystemIndexerFinishedLaunching(mSearchCenter, &error, &reason)) {
        // The unfinished launch is aborted before the failure is reported, so that the library
        // does not go on with it while the run ends.
        if (Now() >= deadline) {
            if (starter)
                WBAbortLocalStarter(mSearchCenter);
            else
                WBAbortLocalFilesystemIndexer(mSearchCenter);
            Fail(std::string(starter ? "the starter " : "the indexer ") + mLaunchedProgram +
                 " was not ready within " + std::to_string(limit) + " seconds, so its launch was aborted: see its "
                 "log, or raise " + kLaunchWaitKey + " in the preferences " + kPreferencesDomain);
            return false;
        }
        std::printf("waiting for the %s to be launched...\n", starter ? "Starter" : "Indexer");
        Flush();
        CThread::Sleep(1.0);
    }
    if (error == 0)
        return true;
    Fail(LaunchFailed(starter, error, reason));
    return false;
}

// Writes the technical details to the log and returns the sentence for the user, which names that
// log.
std::string Teller::LaunchFailed(bool starter, int error, int reason)
{
    // Both start as empty strings because no failure text is fetched for a starter, while the code
    // below reads their first character.
    const char* said = "";
    const char* details = "";
    if (!starter)
        WBGetLocalFilesystemIndexerFailure(mSearchCenter, &said, &details);
    // The closing newline is added only when there are no details; otherwise the details end the
    // entry.
    if (mLog.IsOpen())
        mLog.TimedLog("the launch of %s failed: error %d, disconnect reason %d%s%s%s", mLaunchedProgram.c_str(), error,
                      reason, *details ? "; the indexer " : "", details, *details ? "" : "\n");
    return LaunchFailure(starter, error, mLaunchedProgram, mIndexPath, mLogPath, said);
}

void Teller::ReadCenterSettings()
{
    // The settings of the console's own search center: remembered sources,
    // history and the local login key its launches carry.
    try {
        std::string path;
        CFileSpec(CBasicFileSpec::kStdPreferences, std::string(kPreferencesDomain) + ".prefs", false)
            .GetFullPath8bit(&path);
        bool keyCreated = false;
        WBReadSearchCenterSettings(mSearchCenter, path.c_str(), &keyCreated);
    } catch (...) {
        // Reported without Fail: the run goes on and its exit status stays as it was.
        std::printf("Error: the search center settings could not be read\n");
    }
}

// Only makes the source known to the search center. TakeSourceChange connects it when its first
// change arrives.
void Teller::AddLocalServerStarter()
{
    // The server's running starter records its port in the server edition's
    // starter settings.
    StarterSettings settings;
    if (!settings.ReadStarterSettings(true, false, false) || settings.mStarterCurrentPort <= 0) {
        std::printf("No running server starter found: start warden first\n");
        // No connection will come, so the starter counts as settled; otherwise the wait at the
        // start of a scripted Menu would have nothing to wait for.
        mStarterSettled = true;
        return;
    }
    mLocalStarter = WBAddSource(mSearchCenter, kLocalHost, settings.mStarterCurrentPort, false, false, false);
}

// ---- the menu

void Teller::Menu()
{
    // A script answers the starter's login before its menu lines: they are
    // read once the starter has connected or its connection has failed.
    if (Scripted() && (mServerMode || mMultiIndex))
        WaitUntil(&Teller::StarterSettled, nullptr, "the server neither connected nor refused the connection");
    for (;;) {
        std::printf("\n");
        if (mAdminMode) {
            std::printf("A: Add a folder to the index\n");
            std::printf("C: Configure index sharing\n");
        }
        std::printf("U: Update index\n");
        std::printf("S: Search\n");
        if (mAdminMode)
            std::printf("K: Quit the sources\n");
        std::printf("Q: Quit this console\n");
        std::printf("Choice: ");
        std::string choice;
        // Read with idling, so sources, progress and results are handled while the menu waits. It
        // also makes the end of the input here a normal end of the run.
        ReadLine(choice, true);
        if (choice.empty())
            continue;
        // Only the first character counts, in either case, so "search" works like "S". The cast is
        // needed because toupper is undefined for negative values, which the bytes of non-ASCII
        // text can be in a plain char.
        switch (std::toupper(static_cast<unsigned char>(choice[0]))) {
        // The administrator's choices are checked again here, since a client can type their
        // letters although the menu does not show them.
        case 'A':
            if (mAdminMode)
                AddFolder();
            else
                std::printf("Error: Adding a folder is only possible in Admin mode\n");
            break;
        case 'C':
            if (mAdminMode)
                ConfigureSharing();
            else
                std::printf("Error: Configuring sharing is only possible in Admin mode\n");
            break;
        case 'U':
            UpdateIndex();
            break;
        case 'S':
            Search();
            break;
        case 'K':
            if (mAdminMode)
                QuitSources();
            else
                std::printf("Error: Quitting the sources is only possible in Admin mode\n");
            break;
        case 'Q':
            return;
        default:
            break;
        }
        // Lets an action end the run: the flag is looked at once the action has returned, before
        // the menu is shown again.
        if (mEndRun)
            return;
    }
}




// Sends one search to the connected collections and waits for its answer. The results are printed
// by PrintResults, not here.
void Teller::Search()
{
    std::printf("search string: ");
    std::string text;
    ReadLine(text, false);
    // Nothing is sent for an empty string: no answer would come.
    if (text.empty()) {
        std::printf("Error: %s\n", WBSearchErrorText(kWBSearchErrorNothingToFind));
        return;
    }
    if (!WaitForCollection(false))
        return;
    // The same search object serves the whole session, so the sources of the last search are
    // cleared before the present ones are added.
    WBResetSearch(mSearch);
    bool added = false;
    // The |= calls WBSearchAddSource for each source even after one has succeeded; a
    // short-circuiting || would add only the first.
    for (WBSourceRef source : mCollectionSources)
        added |= WBSearchAddSource(mSearch, source);
    if (!added) {
        // Only connected collections are searched: a search of none would never answer.
        std::printf("Error: no connected collection to search\n");
        return;
    }
    WBSetSimpleSearchString(mSearch, text.c_str(), 255);
    // Marks the count before the search is sent. PrintResults raises mResultsPrinted for each
    // answer, so with 3 printed so far the mark is 3 and the answer makes it 4.
    mResultsAwaited = mResultsPrinted;
    WBPerformSearch(mSearch, kResultsPerSource, nullptr, nullptr, nullptr, nullptr);
    WaitForSearchResults();
}

// Quits the servers in the two modes with a starter, or the collections in single-index mode. A
// source that cannot be quit is reported and skipped, and the others still follow.
void Teller::QuitSources()
{
    // Without a server, the index this console launched is quit as its administrator.
    if (mServerMode || mMultiIndex ? !WaitForServer() : !WaitForCollection(true))
        return;
    // A copy, so the loop does not depend on the member lists, which TakeSourceChange edits as
    // sources go.
    const std::vector<WBSourceRef> sources = mServerMode || mMultiIndex ? mServerSources : mCollectionSources;
    if (sources.empty()) {
        std::printf("No source to quit\n");
        return;
    }
    for (WBSourceRef source : sources) {
        WBSourceInfos infos{};
        WBGetSourceInfos(source, &infos);
        const std::string name = infos.name && *infos.name ? DisplayName(infos.name) : "the index";
        const char* host = infos.host && *infos.host ? infos.host : "this computer";
        // Only its administrator may quit a source: the library sends nothing else.
        if (!infos.server && !infos.collection) {
            // The two texts separate a login without administrator rights from no login at all,
            // because the user has to act differently on them.
            std::printf("Could not quit %s on %s: %s\n", name.c_str(), host,
                        WBIsSourceLoggedIn(source) ? "this console is not logged in as its administrator"
                                                   : "this console is not logged in to it");
            continue;
        }
        // Zeroed because only a collection fills it; a server then reads as not rebuilding. It is
        // fetched before the quit request, while the source still answers for its state.
        WBIndexingProgress progress{};
        if (infos.collection)
            WBGetIndexingProgress(infos.collection, &progress);
        WBQuitSource(source, false, true);
        mSourcesQuit = true;
        // The indexer launched here is not launched again.
        if (infos.collection && mSingleIndex)
            mIndexerLetEnd = true;
        if (progress.rebuilding)
            std::printf("Quitting %s on %s: it rebuilds its damaged index and quits once the rebuild has ended\n",
                        name.c_str(), host);
        else
            std::printf("Quitting %s on %s\n", name.c_str(), host);
    }
}

// The member pointer chooses which handle is looked for; here it is the server's. Either argument
// may be null when the caller does not need it.
bool Teller::FindAdminServer(WBSourceRef* source, WBServerRef* server) const
{
    return FindAdminHandle(mServerSources, &WBSourceInfos::server, source, server);
}

// The same search among the collections, for the collection handle.
bool Teller::FindAdminCollection(WBSourceRef* source, WBCollectionRef* collection) const
{
    return FindAdminHandle(mCollectionSources, &WBSourceInfos::collection, source, collection);
}

// ---- line input and the idle loop

void Teller::ReadLine(std::string& line, bool idle)
{
    // Goes round again only after a line that was too long, so the caller gets a complete line or
    // the EndOfInput exception.
    for (;;) {
        Flush();
        if (idle) {
            // Idle may itself ask a question, such as a login, and then reads its answer from the
            // same input before the line awaited here. Those inner reads pass false for idle, so
            // Idle is not entered a second time from within itself.
            while (!mInput.WaitForInput(kKeyWaitSeconds)) {
                Idle();
                // Shows what Idle has just printed before the next wait.
                Flush();
            }
        }
        if (LineRead(mInput.ReadLine(line), idle))
            return;
    }
}

// Never idles, so no messages of Idle appear while the echo is off.
void Teller::ReadSecret(std::string& line)
{
    for (;;) {
        Flush();
        if (LineRead(mInput.ReadSecret(line), false))
            return;
    }
}

// Decides for both readers what a result means: true hands the line to the caller, false asks for
// another one, and the end of the input leaves by exception.
bool Teller::LineRead(ConsoleInput::Result result, bool idle)
{
    switch (result) {
    case ConsoleInput::Result::kLine:
        return true;
    case ConsoleInput::Result::kEnd:
        // Idling marks a place where the input may end, such as the menu. Without it a question
        // was open, and Run turns that into exit status 1.
        throw EndOfInput{!idle};
    case ConsoleInput::Result::kTooLong:
        // ConsoleInput has already skipped the whole line, so the next read starts at a fresh one
        // and gets no leftover.
        std::printf("Error: the line is longer than %zu bytes\n", ConsoleInput::kMaxLineBytes);
        break;
    }
    return false;
}

void Teller::Idle()
{
    // Goes first, so that the steps after it find what the library has just received. One turn
    // takes at most one source change and the results of one search; the rest waits for the next
    // turn.
    WBIdle(mSearchCenter);
    RelaunchEndedIndexer();
    RetryConnections();
    TakeCommandResult();
    PrintProgress();
    TakeSourceChange();
    PrintResults();
}


// Takes one change, updates the list of connected sources, explains a failed connection and asks
// for a login where that can help. Its questions block, so no other event is handled until they
// are answered.
void Teller::TakeSourceChange()
{
    WBSourceRef source = nullptr;
    bool removed = false;
    bool mountRequest = false;
    WBDisconnectReasonCode reason = 0;
    WBErrorCodeValue launchError = 0;
    WBGetSourceChangeAndUserInteractions(mSearchCenter, this, &source, &removed, &mountRequest, &reason,
                                         &launchError);
    if (!source)
        return;
    // Cleared for each change and set by ConnectSource, so the end of this method can tell whether
    // the change led to a new attempt.
    mConnectAsked = false;

    WBSourceInfos infos;
    WBGetSourceInfos(source, &infos);
    const std::string name = DisplayName(infos.name);
    const std::string host = infos.host ? infos.host : "";
    // A source with an index is a collection and one without is a server. Each kind has its own
    // list, which the menu actions work from.
    std::vector<WBSourceRef>& list = infos.index ? mCollectionSources : mServerSources;
    const char* label = infos.index ? "Collection" : "Server";
    const auto at = std::find(list.begin(), list.end(), source);
    // State 0 means not connected. The message appears only for a source that was listed, so a
    // first attempt that failed is not announced as a disconnection.
    if (removed || infos.connectionState == 0) {
        if (at != list.end()) {
            list.erase(at);
            std::printf("%s \"%s\" on %s has disconnected\n", label, name.c_str(), host.c_str());
        }
    } else if (at == list.end()) {
        // Added only when it is not listed yet, so further changes of a connected source neither
        // repeat the message nor put it in twice.
        list.push_back(source);
        std::printf("%s \"%s\" on %s has connected\n", label, name.c_str(), host.c_str());
    }
    if (infos.index && mServerMode)
        TakeListedIndex(source, removed);
    if (removed) {
        // Drops the waiting attempts too, or RetryConnections would go on using a source that has
        // been removed.
        std::erase_if(mPendingConnections, [&](const PendingConnection& p) { return p.source == source; });
        return;
    }
    ReportRememberedCertificate(source);

    const char* connectionText = nullptr;
    const char* loginText = nullptr;
    bool login = false;
    // Sorts the reasons by what can be done. connectionText is only reported, loginText is
    // reported with an offer to retry, and login leads straight to the login question. The other
    // cases handle themselves, and an unlisted reason prints nothing.
    switch (reason) {
    case kWBDisconnectHostNotResolved:
        connectionText = "The address can't be resolved";
        break;
    case kWBDisconnectConnectionFailed:
        connectionText = "The connection can't be established";
        break;
    case kWBDisconnectProtocolError:
        connectionText = "Protocol error";
        break;
    case kWBDisconnectWrongLogin:
        loginText = "Unknown login name, or invalid password";
        break;
    case kWBDisconnectByPeer:
        std::printf("The server \"%s\" has disconnected\n", name.c_str());
        break;
    case kWBDisconnectNotAdministrator:
        loginText = "The specified login name does not have administrator privileges";
        break;
    case kWBDisconnectAdministratorLoggedIn:
        loginText = "An administrator is already logged in";
        break;
    case kWBDisconnectLoginRequired:
        login = true;
        break;
    case kWBDisconnectNotAuthorised:
        loginText = "The specified login name is not authorized";
        break;
    case kWBDisconnectNewerVersionRequired:
        loginText = "The server version is not yet supported";
        break;
    case kWBDisconnectVersionNotSupported:
        loginText = "The server version is no longer supported";
        break;
    case kWBDisconnectTLSVerification:
        loginText = "the server's SSL/TLS certificate verification failed";
        break;
    case kWBDisconnectTLSAddressMismatch:
        loginText = "the server's SSL/TLS certificate address does not match";
        break;
    case kWBDisconnectTLSFailure:
        loginText = "generic SSL/TLS error";
        break;
    case kWBDisconnectCertificateChanged:
        ReportChangedCertificate(source, name);
        break;
    case kWBDisconnectClearTextRefused:
        std::printf("Can't connect to the server \"%s\": it used SSL/TLS before and now refuses it; nothing was "
                    "sent\n",
                    name.c_str());
        break;
    case kWBDisconnectClearTextLogin:
        std::printf("The connection to \"%s\" is not encrypted: the password hash would go in clear text.\n",
                    name.c_str());
        std::printf("Send it anyway? (y/n)\n");
        {
            std::string answer;
            ReadLine(answer, false);
            // Only an exact "y" sends the login. The permission has to be given before
            // ConnectSource starts the new attempt.
            if (answer == "y") {
                WBAllowClearTextLogin(source, true);
                ConnectSource(source);
            }
        }
        break;
    default:
        break;
    }
    if (connectionText)
        std::printf("Can't connect to the server \"%s\": %s\n", name.c_str(), connectionText);
    if (loginText) {
        std::printf("Login failed on \"%s\": %s\n", name.c_str(), loginText);
        std::printf("Retry? (y/n)\n");
        std::string answer;
        ReadLine(answer, false);
        // Anything but "y" counts as no and leaves the source unconnected.
        login = answer == "y";
    }
    if (login)
        AskLogin(source, name.c_str());
    // A starter's connection that failed and is not tried again is settled.
    if (!infos.index && reason != 0 && mPendingConnections.empty() && !mConnectAsked)
        mStarterSettled = true;

    // In server mode the local starter is connected once, on its first change.
    WBGetSourceInfos(source, &infos);
    // The infos were read again just above because a login may have started a connection
    // meanwhile. The flag is set before ConnectSource and stays set: a failed attempt brings
    // another change with state 0, which would otherwise connect again without end.
    if (!infos.index && infos.host && std::strcmp(infos.host, kLocalHost) == 0 && infos.connectionState == 0 &&
        mServerMode && !mLocalStarterConnected) {
        mLocalStarterConnected = true;
        ConnectSource(source);
    }
}

// Shows both fingerprints. It connects again only if the user named the new one at the start;
// otherwise it tells how to do that.
void Teller::ReportChangedCertificate(WBSourceRef source, const std::string& name)
{
    const char* presented = nullptr;
    const char* remembered = nullptr;
    WBGetSourceCertificates(source, &presented, &remembered);
    // A missing certificate becomes an empty string, which printf can take and the comparison
    // below can use.
    const std::string now = presented ? presented : "";
    std::printf("Can't connect to the server \"%s\": its SSL/TLS certificate has changed; nothing was sent\n",
                name.c_str());
    std::printf("    remembered certificate SHA-256: %s\n", remembered ? remembered : "");
    std::printf("    presented certificate SHA-256:  %s\n", now.c_str());
    // The option must equal the presented fingerprint exactly, so it accepts one certificate and
    // not whatever the server shows. The first test keeps a run without the option from accepting
    // anything.
    if (!mAcceptedCertificate.empty() && mAcceptedCertificate == now) {
        std::printf("Accepting the new certificate as asked by -acceptcertificate\n");
        WBAcceptSourceCertificate(source);
        ConnectSource(source);
        return;
    }
    std::printf("If the server's certificate was changed on purpose, start Teller with -acceptcertificate %s\n",
                now.c_str());
}

// An empty user name gives up: no login is set and no connection is tried. Otherwise the login is
// handed over before ConnectSource, which needs it for the new attempt.
void Teller::AskLogin(WBSourceRef source, const char* name)
{
    std::printf("Log in \"%s\" as:\n", name);
    std::string user;
    ReadLine(user, false);
    if (user.empty())
        return;
    std::printf("Password:\n");
    std::string password;
    ReadSecret(password);
    // Console logins are not remembered.
    WBSetSourceLogin(source, user.c_str(), password.c_str(), false);
    std::fill(password.begin(), password.end(), '\0');
    ConnectSource(source);
}

void Teller::ConnectSource(WBSourceRef source)
{
    mConnectAsked = true;
    WBConnectSource(source, mAdminMode, false);
    WBSourceInfos infos;
    WBGetSourceInfos(source, &infos);
    // Still unconnected right after the request means that the last connection of this source has
    // not ended yet. The request is then kept for RetryConnections: asked at second 100, it is
    // repeated until second 110.
    if (infos.connectionState == 0)
        mPendingConnections.push_back({source, Now() + kConnectRetrySeconds});
}

// Runs on each turn of Idle. The predicate does the work as well as the choice: it tries the
// source again, then returns true to drop the entry or false to keep it.
void Teller::RetryConnections()
{
    const int64_t now = Now();
    std::erase_if(mPendingConnections, [&](const PendingConnection& pending) {
        WBConnectSource(pending.source, mAdminMode, false);
        WBSourceInfos infos;
        WBGetSourceInfos(pending.source, &infos);
        // Looked at before the deadline, so an attempt that succeeds at the last moment is not
        // reported as a failure.
        if (infos.connectionState != 0)
            return true;
        if (now < pending.deadline)
            return false;
        std::printf("Can't connect to the server \"%s\"\n", DisplayName(infos.name).c_str());
        return true;
    });
}

void Teller::PrintResults()
{
    WBSearchRef search = WBGetSearchWithResults(mSearchCenter);
    if (!search)
        return;
    // Counted before errors are looked at, so that a refused search also counts as answered and
    // the wait begun by Search can end.
    ++mResultsPrinted;
    int32_t shown = 0, error = 0;
    WBCountMatches(search, &shown, nullptr, nullptr, &error);
    // A refused search has no list to show, not an empty one.
    if (error != 0 && shown == 0) {
        std::printf("Error: %s\n", WBSearchErrorText(error));
        return;
    }
    std::printf("%d items found\n", shown);
    // With matches present an error does not hide them: it is printed between the count and the
    // rows.
    if (error != 0)
        std::printf("Error: %s\n", WBSearchErrorText(error));
    for (int row : ShownRows(shown)) {
        // The -1 of ShownRows marks the rows left out and must not reach PrintMatch.
        if (row < 0)
            std::printf("     ...\n");
        else
            PrintMatch(search, row);
    }
    // An index whose indexing stopped for lack of room lacks what it did not reach.
    if (WBCollectionRef collection = WBGetUniqueCollection(mSearchCenter)) {
        WBIndexingProgress progress{};
        WBGetIndexingProgress(collection, &progress);
        // Two signs lead to the same note: the status while the disk is still reported full, and
        // the incomplete mark whatever the present status is.
        if (progress.status == kIndexingStatusDiskFull || progress.incomplete)
            std::printf("Note: the index is incomplete: its indexing stopped because its disk is full; free space "
                        "on it, then update the index\n");
    }
}

// Prints one row of the results. A match whose infos cannot be read keeps its line and number, so
// the numbers of the others do not shift.
void Teller::PrintMatch(WBSearchRef search, int index)
{
    int32_t rank = 0;
    const char* path = nullptr;
    int64_t size = 0;
    int32_t type = 0;
    if (!WBGetMatchInfos(search, index, false, &rank, &path, nullptr, nullptr, nullptr, nullptr, &size, &type, nullptr,
                         nullptr, nullptr, nullptr, nullptr)) {
        std::printf("    %4d: ERROR\n", index + 1);
        return;
    }
    // Rows are counted from 0 by the library and from 1 on the screen. A null path is replaced by
    // an empty one, since ResultName takes a std::string.
    std::printf("    %4d: %3d, %s (%s, %lld bytes)\n", index + 1, RankPercent(rank), ResultName(path ? path : "").c_str(),
                TypeName(type), static_cast<long long>(size));
}
