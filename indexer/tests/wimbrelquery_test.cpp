// wimbrelquery as a person runs it: `index` makes an index of a folder through
// the real culler and gleaner, `search` finds its words over the protocol;
// searches started together share one culler; bad input (missing folder or
// index, a query culler refuses, a culler that cannot start) gets a clear
// message and its exit status.

#include <bzlib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <spawn.h>

#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crawler/tests/support/pdfdocuments.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/posix/sockettable.h"
#include "foundation/settings/preferences.h"
#include "foundation/tests/support/journalhold_env.h"
#include "foundation/tests/support/scoped_env.h"
#include "foundation/tests/support/userrelay.h"
#include "indexer/indexconfig.h"
#include "indexer/indexer.h"
#include "indexer/indexsearch.h"
#include "indexer/wimbrelclient.h"
#include "indexer/wimbrelprotocol.h"
#include "support/cullerprocess.h"
#include "support/intruderprobe.h"
#include "support/protocolclient.h"
#include "support/queryprogram.h"
#include "teller/tests/support/tellerprocess.h"

extern char** environ;

namespace {

// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = ReadText(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        long parent = 0;
        fields >> state >> parent;
        if (parent == pid)
            children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

bool Gone(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return true;
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}


void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// count words ("w1 w2 ..."), as one argument.
std::string ManyWords(int count)
{
    std::string words;
    for (int i = 1; i <= count; ++i)
        words += (i > 1 ? " w" : "w") + std::to_string(i);
    return words;
}

class WimbrelQueryTest : public ::testing::Test {
protected:
    // Starts wimbrelquery with args, its output going to name.out and name.err.
    pid_t Spawn(const std::vector<std::string>& args, const std::string& name)
    {
        return SpawnQueryProgram(args, mHome.Root() / (name + ".out"), mHome.Root() / (name + ".err"));
    }
    // Starts "index docs" (output in run.out and run.err) with its update
    // held at its first journal write by the gate folder made here, or at
    // the point at names ("PROGRAM CALL NAME N", see journalhold.cpp); its
    // process once held, 0 (with the failure said) when it was not.
    pid_t SpawnHeldIndexRun(const std::string& docs, const std::string& gate, const std::string& at = "")
    {
        return SpawnHeldIndexRun(std::vector<std::string>{docs}, gate, at);
    }
    pid_t SpawnHeldIndexRun(const std::vector<std::string>& folders, const std::string& gate, const std::string& at)
    {
        std::vector<std::string> args{"index"};
        args.insert(args.end(), folders.begin(), folders.end());
        args.insert(args.end(), {"--index", mIndex});
        const pid_t run = SpawnWithHold(args, "run", gate, at, true);
        if (run > 0 && WaitFor([&] { return std::filesystem::exists(gate + "/held"); }, kQueryRunLimitSeconds))
            return run;
        ADD_FAILURE() << "the run's update was not held: " << ReadText(mHome.Root() / "run.out")
                      << ReadText(mHome.Root() / "run.err");
        if (run > 0) {
            kill(run, SIGKILL);
            waitpid(run, nullptr, 0);
        }
        return 0;
    }
    // Starts wimbrelquery with args (output in name.out and name.err), it
    // and the culler it starts holding at the point at names (see
    // journalhold.cpp) through the gate folder made here, armed or not yet;
    // its process (0, with the failure said, when it was not started).
    pid_t SpawnWithHold(const std::vector<std::string>& args, const std::string& name, const std::string& gate,
                        const std::string& at, bool armed)
    {
        if (mkdir(gate.c_str(), 0700) != 0) {
            ADD_FAILURE() << "no gate folder " << gate;
            return 0;
        }
        if (!at.empty())
            WriteText(gate + "/at", at + "\n");
        if (armed)
            WriteText(gate + "/armed", "");
        ScopedJournalHold hold(gate);
        const pid_t run = Spawn(args, name);
        if (run <= 0)
            ADD_FAILURE() << "wimbrelquery was not started";
        return run;
    }
    // Kills the held run, its culler stopped first (SIGSTOP) so that it
    // stays as the killed run left it: that culler's process, 0 (with the
    // failure said) when the run had none.
    pid_t OrphanTheRunsCullerStopped(pid_t run)
    {
        pid_t orphan = 0;
        for (const pid_t child : ChildrenOf(run))
            if (ReadText("/proc/" + std::to_string(child) + "/comm") == "culler\n")
                orphan = child;
        if (orphan > 0)
            kill(orphan, SIGSTOP);
        else
            ADD_FAILURE() << "the run has no culler";
        kill(run, SIGKILL);
        waitpid(run, nullptr, 0);
        return orphan;
    }
    // Runs wimbrelquery with args to its end, its output captured.
    QueryOutcome Query(const std::vector<std::string>& args) { return RunQueryProgram(args, mHome.Root().Path()); }
    std::string Folder(const std::string& name)
    {
        const std::string path = mHome.Root() / name;
        mkdir(path.c_str(), 0700);
        return path;
    }
    // A folder with culler and the stand-in crawler as gleaner, for --bin.
    std::string StandInBin()
    {
        const std::string bin = Folder("bin");
        EXPECT_EQ(symlink(kCullerProgram.c_str(), (bin + "/culler").c_str()), 0);
        EXPECT_EQ(symlink(kFakeCrawlerProgram.c_str(), (bin + "/gleaner").c_str()), 0);
        return bin;
    }
    // The culler that the index's runs use, while it runs (0 for none).
    pid_t RunningCuller()
    {
        std::istringstream running(ReadText(mIndex + "/wimbrelquery.running"));
        long pid = 0;
        running >> pid;
        return pid > 0 && !Gone(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
    }
    // Another run's use of the running culler: the users' lock shared and a
    // connection, until Leave.
    struct CullerUse {
        int lock = -1;
        std::unique_ptr<ProtocolClient> connection;
        void Leave()
        {
            connection.reset();
            if (lock >= 0)
                close(lock);
            lock = -1;
        }
        ~CullerUse() { Leave(); }
    };
    void UseRunningCuller(const std::string& users, CullerUse& use)
    {
        std::istringstream running(ReadText(mIndex + "/wimbrelquery.running"));
        long pid = 0;
        int port = 0;
        running >> pid >> port;
        ASSERT_GT(port, 0);
        use.lock = open(users.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(use.lock, 0);
        ASSERT_EQ(flock(use.lock, LOCK_SH | LOCK_NB), 0);
        use.connection = std::make_unique<ProtocolClient>();
        ASSERT_TRUE(use.connection->Open(static_cast<unsigned short>(port)));
    }
    // The folder "docs" with files s100.txt... each holding "sandpiper".
    std::string SandpiperDocs(int files)
    {
        const std::string docs = Folder("docs");
        for (int i = 0; i < files; ++i)
            WriteText(docs + "/s" + std::to_string(100 + i) + ".txt", "sandpiper tide" + std::to_string(i) + "\n");
        return docs;
    }

    CullerHome mHome;
    const std::string mIndex = mHome.Root() / "index.wbindex";
};

TEST_F(WimbrelQueryTest, IndexesAFolderAndFindsItsWords)
{
    const std::string docs = Folder("docs");
    WriteText(docs + "/zephyr.txt", "A zephyr crossed the quiet harbour at dawn.\n");
    WriteText(docs + "/other.txt", "Nothing about the wind in here, only harbour cranes.\n");

    QueryOutcome run = Query({"index", docs, "--index", mIndex});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("done: "), std::string::npos) << run.out;

    run = Query({"search", "--index", mIndex, "zephyr"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(docs + "/zephyr.txt"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("other.txt"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1 document found"), std::string::npos) << run.out;

    run = Query({"search", "--index", mIndex, "harbour", "--max", "1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("2 documents found (1 shown)"), std::string::npos) << run.out;

    // A second run updates the same index: a new file is found, nothing lost.
    WriteText(docs + "/later.txt", "Another zephyr came by at noon.\n");
    run = Query({"index", docs, "--index", mIndex});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    run = Query({"search", "--index", mIndex, "zephyr"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(docs + "/later.txt"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2 documents found"), std::string::npos) << run.out;
}

// The progress lines are samples of each phase: every phase shown is then
// said to be done, so the last lines tell what was done, never a sample
// taken before a phase ended.
// An index whose files others could read (made before they were
// owner-only) is made private by a search that reads it directly, as culler
// makes it private when it opens it.
TEST_F(WimbrelQueryTest, ASearchMakesAnOldWorldReadableIndexPrivate)
{
    const std::string docs = Folder("docs");
    WriteText(docs + "/zephyr.txt", "A zephyr crossed the quiet harbour at dawn.\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    auto modes = [&] {
        std::map<std::string, mode_t> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(mIndex)) {
            struct stat st;
            if (lstat(entry.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
                found[entry.path().string()] = st.st_mode & 0777;
        }
        struct stat st;
        lstat(mIndex.c_str(), &st);
        found[mIndex] = st.st_mode & 0777;
        return found;
    };
    for (const auto& [path, mode] : modes())
        chmod(path.c_str(), mode | 0055);
    const QueryOutcome run = Query({"search", "--index", mIndex, "zephyr"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("1 document found"), std::string::npos) << run.out;
    for (const auto& [path, mode] : modes())
        EXPECT_EQ(mode & 077, 0u) << path << " " << std::oct << mode;
}

TEST_F(WimbrelQueryTest, TheProgressEndsWithEachPhaseDone)
{
    const std::string docs = Folder("docs");
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i)
        WriteText(docs + "/f" + std::to_string(i) + ".txt", "progress word" + std::to_string(i) + "\n");
    const QueryOutcome run = Query({"index", docs, "--index", mIndex});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The summary follows the progress: the count, what could not be read,
    // the folders.
    ASSERT_GE(lines.size(), 4u) << run.out;
    const size_t summary = lines.size() - 3;
    EXPECT_EQ(lines[summary].rfind("done: " + std::to_string(kFiles + 1) + " documents", 0), 0u) << run.out;
    EXPECT_EQ(lines[summary + 1], "could not be read: 0 files") << run.out;
    EXPECT_EQ(lines[summary + 2], "folders in the index: " + docs) << run.out;
    // Every phase that showed progress is done after its last sample.
    std::vector<std::string> open;
    for (size_t i = 1; i < summary; ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        const std::string phase = line.substr(0, colon);
        if (line.substr(colon + 2) == "done") {
            EXPECT_NE(std::find(open.begin(), open.end(), phase), open.end()) << line << "\n" << run.out;
            open.erase(std::remove(open.begin(), open.end(), phase), open.end());
        } else if (std::find(open.begin(), open.end(), phase) == open.end()) {
            open.push_back(phase);
        }
    }
    EXPECT_TRUE(open.empty()) << "phases never said done:\n" << run.out;
    // A sample taken before any work of its phase is not shown.
    EXPECT_EQ(run.out.find(": 0 items done"), std::string::npos) << run.out;
    // A run too quick for any sample shows no phase at all.
    if (summary > 1) {
        const std::string& last = lines[summary - 1];
        EXPECT_EQ(last.substr(last.size() - 6), ": done") << run.out;
    }
}

// Each run's summary counts the files (never the folders) that run added,
// changed and removed, as culler met them: a folder changed between two
// runs (files added, one edited, one deleted), left alone, then a subfolder
// of two files removed.
TEST_F(WimbrelQueryTest, EachRunSaysTheFilesItAddedChangedAndRemoved)
{
    namespace fs = std::filesystem;
    const std::string docs = Folder("docs");
    fs::create_directories(docs + "/sub");
    const struct {
        const char* why;
        std::function<void()> change;
        const char* summary;
    } runs[] = {
        {"the first run",
         [&] {
             for (const char* name : {"a.txt", "b.txt", "c.txt", "sub/d.txt"})
                 WriteText(docs + "/" + name, std::string("heron in ") + name + "\n");
         },
         "done: 6 documents (folders and files) in the index; files added 4, changed 0, removed 0"},
        {"two added, one edited, one deleted",
         [&] {
             WriteText(docs + "/e.txt", "a new heron\n");
             WriteText(docs + "/sub/f.txt", "another new heron\n");
             WriteText(docs + "/a.txt", "an edited heron\n");
             // Edited within the second of its last write: its date moves.
             fs::last_write_time(docs + "/a.txt", fs::last_write_time(docs + "/a.txt") - std::chrono::hours(1));
             fs::remove(docs + "/b.txt");
         },
         "done: 7 documents (folders and files) in the index; files added 2, changed 1, removed 1"},
        {"nothing changed", [] {},
         "done: 7 documents (folders and files) in the index; files added 0, changed 0, removed 0"},
        {"a subfolder of two files removed", [&] { fs::remove_all(docs + "/sub"); },
         "done: 4 documents (folders and files) in the index; files added 0, changed 0, removed 2"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.why);
        run.change();
        const QueryOutcome outcome = Query({"index", docs, "--index", mIndex});
        ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        // The summary's first line, before what could not be read.
        EXPECT_NE(outcome.out.find(std::string("\n") + run.summary + "\ncould not be read: 0 files\n"),
                  std::string::npos)
            << outcome.out;
    }
    // The edited file is found by its new words, the deleted one no more.
    const QueryOutcome search = Query({"search", "--index", mIndex, "heron"});
    ASSERT_EQ(search.status, 0) << search.out << search.err;
    EXPECT_NE(search.out.find("3 documents found"), std::string::npos) << search.out;
    EXPECT_NE(Query({"search", "--index", mIndex, "edited"}).out.find("a.txt"), std::string::npos);
}

// What the crawler cannot read during a run for a reason that may pass (a
// folder it cannot list, out of descriptors or memory or on a failing disk;
// an entry whose status it cannot read so) stays in the index as it was,
// and the next run goes on as usual; a folder or file gone, a folder its
// rights keep closed, or one whose listing fails for good, is removed as
// before.
TEST_F(WimbrelQueryTest, WhatTheCrawlerCannotReadForAPassingReasonStaysIndexed)
{
    const std::string docs = Folder("docs");
    std::filesystem::create_directories(docs + "/sub");
    WriteText(docs + "/a.txt", "a heron\n");
    WriteText(docs + "/b.txt", "a heron and a stint\n");
    WriteText(docs + "/sub/c.txt", "a heron and a knot\n");
    WriteText(docs + "/sub/d.txt", "a heron and another knot\n");
    const struct {
        const char* why;
        const char* variable;
        int err;
        const char* path;
        int removed;
        bool keptSaid = removed == 0;  // the crawler's log names the path kept
    } cases[] = {
        {"a folder listed out of descriptors", "WIMBREL_TEST_FAIL_LISTING", EMFILE, "sub", 0},
        {"a folder listed out of the system's descriptors", "WIMBREL_TEST_FAIL_LISTING", ENFILE, "sub", 0},
        {"a folder listed on a failing disk", "WIMBREL_TEST_FAIL_LISTING", EIO, "sub", 0},
        {"a folder listed out of memory", "WIMBREL_TEST_FAIL_LISTING", ENOMEM, "sub", 0},
        {"a file's status on a failing disk", "WIMBREL_TEST_FAIL_LSTAT", EIO, "b.txt", 0},
        {"a folder's status out of memory", "WIMBREL_TEST_FAIL_LSTAT", ENOMEM, "sub", 0},
        {"a file's dates on a failing disk", "WIMBREL_TEST_FAIL_STAT", EIO, "b.txt", 0},
        {"a folder looked for on a failing disk", "WIMBREL_TEST_FAIL_ACCESS", EIO, "sub", 0},
        {"a file looked for out of memory", "WIMBREL_TEST_FAIL_ACCESS", ENOMEM, "b.txt", 0},
        {"a file looked for once on a failing disk, found at the second look", "WIMBREL_TEST_FAIL_ACCESS_ONCE", EIO,
         "b.txt", 0, false},
        {"a folder its rights keep closed", "WIMBREL_TEST_FAIL_LISTING", EACCES, "sub", 2},
        {"a folder gone as it is listed", "WIMBREL_TEST_FAIL_LISTING", ENOENT, "sub", 2},
        {"a folder whose listing fails for good", "WIMBREL_TEST_FAIL_LISTING", EINVAL, "sub", 2},
        {"a file gone as its status is read", "WIMBREL_TEST_FAIL_LSTAT", ENOENT, "b.txt", 1},
        {"a file gone as its dates are read", "WIMBREL_TEST_FAIL_STAT", ENOENT, "b.txt", 1},
        {"a file gone as it is looked for", "WIMBREL_TEST_FAIL_ACCESS", ENOENT, "b.txt", 1},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string index = mHome.Root() / ("passing-" + std::to_string(++number) + ".wbindex");
        const std::string path = docs + "/" + c.path;
        auto run = [&](const std::string& files, int herons) {
            const QueryOutcome outcome = Query({"index", docs, "--index", index});
            ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
            EXPECT_NE(outcome.out.find(files + "\n"), std::string::npos) << outcome.out;
            const QueryOutcome search = Query({"search", "--index", index, "heron"});
            EXPECT_NE(search.out.find(std::to_string(herons) + " documents found"), std::string::npos)
                << search.out << search.err;
        };
        run("files added 4, changed 0, removed 0", 4);
        {
            ScopedEnv preload("LD_PRELOAD", WIMBREL_BINARY_DIR "/lib/writefault.so");
            ScopedEnv fault(c.variable, (std::to_string(c.err) + " " + path).c_str());
            run("files added 0, changed 0, removed " + std::to_string(c.removed), 4 - c.removed);
        }
        const std::string log = ReadText(index + "/WimbrelCrawler.log");
        const bool keptLine = log.find("Kept as indexed before, cannot be read now: " + path) != std::string::npos;
        EXPECT_EQ(keptLine, c.keptSaid) << log;
        // The next run, the fault gone, finds the files where they are.
        run("files added " + std::to_string(c.removed) + ", changed 0, removed 0", 4);
    }
}

// A changed file the crawler cannot open for a reason that may pass (out of
// descriptors, a failing disk), or whose read fails so midway, keeps what
// the index held of it, is not counted changed, and the next run reads it;
// one its rights keep closed, or whose read fails midway for good, keeps
// only its name (never the start read as its whole text). A new file not
// opened so is added by its name, and the next run reads it. So too a PDF
// or a Word document, read by readers of their own, whose read fails in its
// middle, and a file whose readers' own opens fail after it was found.
TEST_F(WimbrelQueryTest, AChangedFileTheCrawlerCannotOpenForAPassingReasonIsReadByTheNextRun)
{
    const std::string docs = Folder("docs");
    WriteText(docs + "/a.txt", "a stint\n");
    // Pages of some thousand bytes each, the read failing within the second.
    std::string waders;
    for (int i = 0; i < 500; ++i)
        waders += " wader";
    const std::string pdf = PagesPdf({"a heron" + waders});
    const std::string pdfChanged = PagesPdf({"a heron" + waders, "a dunlin" + waders, "a curlew" + waders});
    const long long pdfMiddle = static_cast<long long>(pdfChanged.find("(a dunlin")) + 1000;
    const std::string wordFixtures = WIMBREL_SOURCE_DIR "/wordreader/tests/fixtures/docs/";
    const std::string word = ReadText(wordFixtures + "word7.doc");  // "Word seven."
    const std::string wordChanged = ReadText(wordFixtures + "word97.doc");  // "Hello Word 97. ..."
    const long long wordMiddle = static_cast<long long>(wordChanged.find("Hello Word"));
    // The same pages, then 64 KB no page refers to (a reader never reads
    // them) before the cross-reference table.
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [4 0 R 6 0 R] /Count 2 >>",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    for (const char* text : {"a heron", "a dunlin"}) {
        const std::string stream = "BT /F1 12 Tf 72 720 Td (" + std::string(text) + ") Tj ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents " + std::to_string(objects.size() + 2) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    }
    objects.push_back("<< /Length 65536 >>\nstream\n" + std::string(65536, 'u') + "\nendstream");
    const std::string pdfUnused = PdfWithObjects(objects, "");
    const long long unusedMiddle = static_cast<long long>(pdfUnused.find(std::string(65536, 'u'))) + 30000;
    ASSERT_NE(pdfMiddle, static_cast<long long>(std::string::npos));
    ASSERT_NE(wordMiddle, static_cast<long long>(std::string::npos));
    const struct {
        const char* why;
        int err;
        bool fresh;  // not in the index before the failing run
        int heronsWhileFailing;
        const char* countsWhileFailing;
        const char* countsNext;
        bool readNext = true;  // the next run reads its new text
        // The read fails past the first this many bytes (of "a dunlin "),
        // when not negative; else its open fails.
        int readFailsAfter = -1;
        const char* name = "b.txt";  // a page is read by an importer
        std::string before = "a heron\n";
        std::string after = "a dunlin and a heron\n";
        const char* oldWord = "heron";  // in both texts
        const char* newWord = "dunlin";  // in the new text only
        // Where the read failing midway stops failing (-1: at the end).
        long long readFailsUpTo = -1;
        // The open that fails is the readers' own, of the file's name in
        // its folder, once the file is found.
        bool readersOpen = false;
        // Times the new word is found while the read fails.
        int newWhileFailing = 0;
    } cases[] = {
        {"out of descriptors", EMFILE, false, 1, "files added 0, changed 0", "files added 0, changed 1"},
        {"on a failing disk", EIO, false, 1, "files added 0, changed 0", "files added 0, changed 1"},
        {"its rights keep it closed", EACCES, false, 0, "files added 0, changed 1", "files added 0, changed 0", false},
        {"new, out of descriptors", EMFILE, true, 0, "files added 1, changed 0", "files added 0, changed 0"},
        {"read midway on a failing disk", EIO, false, 1, "files added 0, changed 0", "files added 0, changed 1", true,
         9},
        {"read midway, failing for good", EINVAL, false, 0, "files added 0, changed 1", "files added 0, changed 0",
         false, 9},
        {"a page read midway on a failing disk", EIO, false, 1, "files added 0, changed 0", "files added 0, changed 1",
         true, 9, "b.html"},
        {.why = "a PDF's middle page on a failing disk",
         .err = EIO,
         .fresh = false,
         .heronsWhileFailing = 1,
         .countsWhileFailing = "files added 0, changed 0",
         .countsNext = "files added 0, changed 1",
         .readFailsAfter = static_cast<int>(pdfMiddle),
         .name = "b.pdf",
         .before = pdf,
         .after = pdfChanged,
         .readFailsUpTo = pdfMiddle + 300},
        {.why = "a Word document's text on a failing disk",
         .err = EIO,
         .fresh = false,
         .heronsWhileFailing = 1,
         .countsWhileFailing = "files added 0, changed 0",
         .countsNext = "files added 0, changed 1",
         .readFailsAfter = static_cast<int>(wordMiddle) + 6,
         .name = "b.doc",
         .before = word,
         .after = wordChanged,
         .oldWord = "word",
         .newWord = "hello",
         .readFailsUpTo = wordMiddle + 40},
        {.why = "its reader out of descriptors",
         .err = EMFILE,
         .fresh = false,
         .heronsWhileFailing = 1,
         .countsWhileFailing = "files added 0, changed 0",
         .countsNext = "files added 0, changed 1",
         .name = "b.pdf",
         .before = pdf,
         .after = pdfChanged,
         .readersOpen = true},
        // Bytes its reader never reads, failing for good (the socket of a
        // network mount gone): the reader's text stands.
        {.why = "a PDF's unused bytes not read for good",
         .err = ENOTCONN,
         .fresh = false,
         .heronsWhileFailing = 1,
         .countsWhileFailing = "files added 0, changed 1",
         .countsNext = "files added 0, changed 0",
         .readFailsAfter = static_cast<int>(unusedMiddle),
         .name = "b.pdf",
         .before = pdf,
         .after = pdfUnused,
         .readFailsUpTo = unusedMiddle + 300,
         .newWhileFailing = 1},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string file = docs + "/" + c.name;
        const std::string index = mHome.Root() / ("opened-" + std::to_string(++number) + ".wbindex");
        for (const auto& other : cases)
            std::filesystem::remove(docs + "/" + other.name);
        if (!c.fresh) {
            WriteText(file, c.before);
            std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(2));
        }
        auto found = [&](const char* word) {
            const QueryOutcome search = Query({"search", "--index", index, word});
            const size_t at = search.out.find(" found");
            if (at == std::string::npos)
                return -1;
            const size_t line = search.out.rfind('\n', at);
            return std::atoi(search.out.c_str() + (line == std::string::npos ? 0 : line + 1));
        };
        ASSERT_EQ(Query({"index", docs, "--index", index}).status, 0);
        ASSERT_EQ(found(c.oldWord), c.fresh ? 0 : 1);
        // Edited: its date later than before, yet not within a read's second.
        WriteText(file, c.after);
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
        {
            ScopedEnv preload("LD_PRELOAD", WIMBREL_BINARY_DIR "/lib/writefault.so");
            const bool midway = c.readFailsAfter >= 0;
            const std::string how =
                std::to_string(c.err) + (midway ? "@" + std::to_string(c.readFailsAfter) : "") +
                (c.readFailsUpTo >= 0 ? "-" + std::to_string(c.readFailsUpTo) : "") + " " +
                (c.readersOpen ? std::string(c.name) : file);
            ScopedEnv fault(midway ? "WIMBREL_TEST_FAIL_READ" : "WIMBREL_TEST_FAIL_OPEN", how.c_str());
            const QueryOutcome failing = Query({"index", docs, "--index", index});
            ASSERT_EQ(failing.status, 0) << failing.out << failing.err;
            EXPECT_NE(failing.out.find(std::string(c.countsWhileFailing) + ", removed 0\n"), std::string::npos)
                << failing.out;
        }
        // The crawler cannot tell a file the index holds from a new one.
        const std::string log = ReadText(index + "/WimbrelCrawler.log");
        EXPECT_EQ(log.find("Kept as indexed before, cannot be read now: " + file), std::string::npos) << log;
        EXPECT_EQ(found(c.oldWord), c.heronsWhileFailing) << log;
        EXPECT_EQ(found(c.newWord), c.newWhileFailing) << log;
        const QueryOutcome next = Query({"index", docs, "--index", index});
        ASSERT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_NE(next.out.find(std::string(c.countsNext) + ", removed 0\n"), std::string::npos) << next.out;
        if (c.readNext) {
            EXPECT_EQ(found(c.newWord), 1) << next.out;
            EXPECT_EQ(found(c.oldWord), 1) << next.out;
        }
    }
}

// A NotRead the crawler sends of a path outside the folder a run walks (a
// preview elsewhere it could not read) keeps nothing of what the run finds
// gone; one of the folder walked, or of a file in it, keeps what it names.
TEST_F(WimbrelQueryTest, ANotReadKeepsOnlyWhatItNamesInTheFolderWalked)
{
    const std::string docs = Folder("docs");
    const std::string bin = StandInBin();
    const struct {
        const char* why;
        std::string path;
        int removed;
    } cases[] = {
        {"the root", "/", 1},
        {"the folder above", std::filesystem::path(docs).parent_path().string(), 1},
        {"the folder walked", docs, 0},
        {"the file gone", docs + "/b.txt", 0},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string index = mHome.Root() / ("notread-" + std::to_string(++number) + ".wbindex");
        WriteText(docs + "/a.txt", "a heron\n");
        WriteText(docs + "/b.txt", "a heron and a stint\n");
        {
            ScopedEnv walk("WIMBREL_FAKE_CRAWLER", "walk");
            const QueryOutcome first = Query({"index", docs, "--index", index, "--bin", bin});
            ASSERT_EQ(first.status, 0) << first.out << first.err;
        }
        std::filesystem::remove(docs + "/b.txt");
        ScopedEnv walk("WIMBREL_FAKE_CRAWLER", ("walk,notread:" + c.path).c_str());
        const QueryOutcome second = Query({"index", docs, "--index", index, "--bin", bin});
        ASSERT_EQ(second.status, 0) << second.out << second.err;
        EXPECT_NE(second.out.find("files added 0, changed 0, removed " + std::to_string(c.removed) + "\n"),
                  std::string::npos)
            << second.out;
    }
}

// An index kept inside the folder it indexes is left out of the walk: its
// files (and the logs its runs write there) are never documents, so a run
// after a run finds nothing changed, whether the folder is named by its own
// path or through a link to it.
TEST_F(WimbrelQueryTest, AnIndexInsideItsFolderIsLeftOutOfTheWalk)
{
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "the folder named through a link" : "the folder named by its path");
        const std::string docs = Folder(linked ? "linked-docs" : "docs");
        WriteText(docs + "/plover.txt", "a plover on the shingle\n");
        WriteText(docs + "/dunlin.txt", "a dunlin on the mud\n");
        std::string folder = docs;
        if (linked) {
            folder = mHome.Root() / "docs-link";
            ASSERT_EQ(symlink(docs.c_str(), folder.c_str()), 0);
        }
        const std::string index = docs + "/inner.wbindex";
        for (const char* summary : {"files added 2, changed 0, removed 0", "files added 0, changed 0, removed 0"}) {
            const QueryOutcome run = Query({"index", folder, "--index", index});
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            // The run that makes the index says so.
            EXPECT_EQ(run.out.rfind("indexing into " + std::string(summary[12] == '2' ? "the new index " : "") +
                                        index + ": " + folder + "\n",
                                    0),
                      0u)
                << run.out;
            // The folder and its two files.
            EXPECT_NE(run.out.find("done: 3 documents (folders and files) in the index; " + std::string(summary)),
                      std::string::npos)
                << run.out;
        }
        // Words of the index's own log are not found.
        const QueryOutcome search = Query({"search", "--index", index, "Indexer"});
        EXPECT_NE(search.out.find("0 documents found"), std::string::npos) << search.out;
    }
}

// The crawler held between its walk and a read (open of a file, listing of
// a folder) while a file or folder of the indexed folder, or that folder
// itself, is replaced by a symbolic link to a place outside it: the walk
// follows no link, so nothing of that place is indexed, neither by this run
// nor by the next, and what was removed is no longer found after the next
// run (the indexed folder is put back before it).
TEST_F(WimbrelQueryTest, APartOfTheTreeReplacedByALinkMidRunLetsNothingFromOutsideIn)
{
    struct Case {
        const char* what;
        const char* at;  // the crawler's hold, see journalhold.cpp
        const char* made;  // the file holding the word heron
        const char* moved;  // what is moved out of docs, then linked to outside ("" docs itself)
    };
    const Case cases[] = {
        {"a file, before it is read", "gleaner open a.txt 1", "sub/a.txt", "sub/a.txt"},
        {"its folder, before the file is read", "gleaner open a.txt 1", "sub/a.txt", "sub"},
        {"the folder above one, before that one is listed", "gleaner opendir deep 1", "box/deep/a.txt", "box"},
        {"the indexed folder, before a folder in it is listed", "gleaner opendir deep 1", "deep/a.txt", ""},
    };
    namespace fs = std::filesystem;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = mHome.Root() / ("round" + std::to_string(++round));
        const std::string docs = root + "/docs", outside = root + "/outside";
        fs::remove_all(mIndex);
        fs::create_directories(docs);
        fs::create_directories(outside + "/deep/deeper");
        WriteText(docs + "/b.txt", "a plover on the shingle\n");
        // What the link leads to: a file for a file, a folder for a folder.
        WriteText(outside + "/a.txt", "an albatross far out\n");
        WriteText(outside + "/deep/a.txt", "an albatross far out\n");
        WriteText(outside + "/deep/deeper/albatross.txt", "an albatross further out\n");
        ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
        fs::create_directories(fs::path(docs + "/" + c.made).parent_path());
        WriteText(docs + "/" + c.made, "a heron in the reeds\n");

        const std::string gate = root + "/gate";
        const pid_t run = SpawnHeldIndexRun(docs, gate, c.at);
        ASSERT_GT(run, 0);
        const bool top = *c.moved == '\0';
        const std::string moved = top ? docs : docs + "/" + c.moved, away = root + "/moved-away";
        fs::rename(moved, away);
        const bool folder = std::string(c.moved).find('/') == std::string::npos;
        ASSERT_EQ(symlink((folder ? outside : outside + "/a.txt").c_str(), moved.c_str()), 0);
        WriteText(gate + "/release", "");
        int status = 0;
        ASSERT_TRUE(WaitFor([&] { return waitpid(run, &status, WNOHANG) == run; }, kQueryRunLimitSeconds));
        const std::string out = ReadText(mHome.Root() / "run.out"), err = ReadText(mHome.Root() / "run.err");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out << err;

        for (const bool next : {false, true}) {
            SCOPED_TRACE(next ? "after the next run" : "after the held run");
            if (next) {
                if (top) {
                    fs::remove(docs);
                    fs::rename(away, docs);
                }
                ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
            }
            for (const char* word : {"albatross", "further", next ? "heron" : "far"}) {
                const QueryOutcome found = Query({"search", "--index", mIndex, word});
                const bool back = top && std::string(word) == "heron";
                EXPECT_NE(found.out.find(back ? "1 document found" : "0 documents found"), std::string::npos)
                    << word << ":\n" << found.out;
            }
            // Where the indexed folder was a link, the run did not meet b.txt.
            if (next || !top) {
                const QueryOutcome found = Query({"search", "--index", mIndex, "plover"});
                EXPECT_NE(found.out.find("1 document found"), std::string::npos) << found.out;
            }
        }
        // The crawler says what it left and why.
        const std::string log = ReadText(mIndex + "/WimbrelCrawler.log");
        EXPECT_NE(log.find("a symbolic link now stands in its path: " + docs + "/"), std::string::npos) << log;
    }
}

// A file replaced by a named pipe after the walk passed and before it is
// read: the crawler says it cannot be read and goes on, where opening the
// pipe would wait for a writer until the culler gives the crawler up.
TEST_F(WimbrelQueryTest, AFileReplacedByAPipeBeforeItIsReadDoesNotHoldTheRun)
{
    const std::string docs = Folder("docs");
    WriteText(docs + "/b.txt", "a plover on the shingle\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    WriteText(docs + "/a.txt", "a heron in the reeds\n");
    WriteText(docs + "/c.txt", "a curlew on the marsh\n");

    const std::string gate = mHome.Root() / "gate";
    const pid_t run = SpawnHeldIndexRun(docs, gate, "gleaner open a.txt 1");
    ASSERT_GT(run, 0);
    const std::string pipe = docs + "/a.txt";
    std::filesystem::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    WriteText(gate + "/release", "");
    // Far below the culler's allowance for one file (three minutes).
    constexpr double kRunLimitSeconds = 60;
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(run, &status, WNOHANG) == run; }, kRunLimitSeconds);
    if (!ended) {
        // Each reader waiting on the pipe is let go (it reads its end).
        WaitFor(
            [&] {
                const int writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0)
                    close(writer);
                return waitpid(run, &status, WNOHANG) == run;
            },
            kQueryRunLimitSeconds);
    }
    const std::string out = ReadText(mHome.Root() / "run.out"), err = ReadText(mHome.Root() / "run.err");
    EXPECT_TRUE(ended) << "the run still waited after " << kRunLimitSeconds << " s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out << err;
    EXPECT_NE(out.find("could not be read: 1 file"), std::string::npos) << out;
    const std::string log = ReadText(mIndex + "/WimbrelCrawler.log");
    EXPECT_NE(log.find("No content, the file cannot be read: " + pipe + " (neither a file nor a folder"),
              std::string::npos)
        << log;
    // The files after it were read.
    const QueryOutcome found = Query({"search", "--index", mIndex, "curlew"});
    EXPECT_NE(found.out.find("1 document found"), std::string::npos) << found.out;
}

// A file whose folder (or the indexed folder) is moved away after the walk
// met the file and before the crawler reads it, then put back unchanged
// after the run: the read failed, so the next run reads it again, where its
// dates alone would have kept it without its contents until it changed.
TEST_F(WimbrelQueryTest, AFileGoneWhenItWasToBeReadIsReadOnceItIsBack)
{
    struct Case {
        const char* what;
        const char* made;  // the file holding the word redshank
        const char* moved;  // what is moved away and back ("" docs itself)
    };
    const Case cases[] = {
        {"the indexed folder", "r.txt", ""},
        {"the file's folder", "sub/r.txt", "sub"},
    };
    namespace fs = std::filesystem;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = mHome.Root() / ("round" + std::to_string(++round));
        const std::string docs = root + "/docs";
        fs::remove_all(mIndex);
        fs::create_directories(docs);
        WriteText(docs + "/b.txt", "a plover on the shingle\n");
        ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
        fs::create_directories(fs::path(docs + "/" + c.made).parent_path());
        WriteText(docs + "/" + c.made, "a redshank wading\n");
        // Its dates no longer recent, so that the run takes what it reads as
        // settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));

        const std::string gate = root + "/gate";
        const pid_t run = SpawnHeldIndexRun(docs, gate, "gleaner open r.txt 1");
        ASSERT_GT(run, 0);
        const std::string moved = *c.moved ? docs + "/" + c.moved : docs, away = root + "/moved-away";
        fs::rename(moved, away);
        WriteText(gate + "/release", "");
        int status = 0;
        ASSERT_TRUE(WaitFor([&] { return waitpid(run, &status, WNOHANG) == run; }, kQueryRunLimitSeconds));
        const std::string out = ReadText(mHome.Root() / "run.out"), err = ReadText(mHome.Root() / "run.err");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out << err;
        const std::string log = ReadText(mIndex + "/WimbrelCrawler.log");
        EXPECT_NE(log.find("No content, the file cannot be read: " + docs + "/" + c.made + " (No such file"),
                  std::string::npos)
            << log;

        fs::rename(away, moved);
        const QueryOutcome next = Query({"index", docs, "--index", mIndex});
        ASSERT_EQ(next.status, 0) << next.out << next.err;
        for (const char* word : {"redshank", "plover"}) {
            const QueryOutcome found = Query({"search", "--index", mIndex, word});
            EXPECT_NE(found.out.find("1 document found"), std::string::npos) << word << ":\n" << found.out;
        }
    }
}

// A first run interrupted while it reads contents (the crawler holds back
// the eleventh file's text: in the pass over contents, or in the update
// wimbrelquery asked for, which may come first), then run again: the second
// run's summary counts the files whose contents it added, which the first
// run had only named.
TEST_F(WimbrelQueryTest, ARunResumedAfterAnInterruptedContentsPassCountsWhatItAdded)
{
    const std::string docs = Folder("docs");
    constexpr int kFiles = 20;
    for (int i = 0; i < kFiles; ++i)
        WriteText(docs + "/r" + std::to_string(100 + i) + ".txt", "resume tern" + std::to_string(i) + "\n");
    const std::string bin = Folder("bin");
    ASSERT_EQ(symlink(kCullerProgram.c_str(), (bin + "/culler").c_str()), 0);
    ASSERT_EQ(symlink(kFakeCrawlerProgram.c_str(), (bin + "/gleaner").c_str()), 0);
    ScopedEnv held("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + docs + "/r110.txt").c_str());
    const pid_t first = Spawn({"index", docs, "--index", mIndex, "--bin", bin}, "first");
    ASSERT_GT(first, 0);
    const std::string out = mHome.Root() / "first.out";
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string text = ReadText(out);
            return text.find("reading contents: 10 items") != std::string::npos ||
                   text.find("updating: 20 items") != std::string::npos;
        },
        kQueryRunLimitSeconds))
        << ReadText(out);
    const pid_t culler = RunningCuller();
    ASSERT_GT(culler, 0);
    kill(first, SIGINT);
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(first, &status, WNOHANG) == first; }, kQueryRunLimitSeconds));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status << ReadText(out);
    // Its culler goes on a moment with the contents it had, commits them and
    // ends: a search before that could be answered by it, without them.
    ASSERT_TRUE(WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds));

    // The files the first run left without their contents. The search's own
    // culler goes on with the interrupted pass: its crawler holds back every
    // file's text, so that nothing more is read before the count.
    ScopedEnv holdAll("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + docs + "/").c_str());
    const QueryOutcome found = Query({"search", "--index", mIndex, "--bin", bin, "resume"});
    ASSERT_EQ(found.status, 0) << found.out << found.err;
    std::smatch count;
    ASSERT_TRUE(std::regex_search(found.out, count, std::regex("(^|\n)([0-9]+) documents? found"))) << found.out;
    const int missing = kFiles - std::stoi(count[2].str());
    ASSERT_GT(missing, 0) << "the first run was interrupted before it read every file";

    ScopedEnv walk("WIMBREL_FAKE_CRAWLER", "walk");
    const QueryOutcome second = Query({"index", docs, "--index", mIndex, "--bin", bin});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("; files added " + std::to_string(missing) + ", changed 0, removed 0\n"),
              std::string::npos)
        << second.out;
    for (int i = 0; i < kFiles; ++i)
        EXPECT_NE(Query({"search", "--index", mIndex, "tern" + std::to_string(i)}).out.find("1 document found"),
                  std::string::npos)
            << "tern" << i;
    // Run again, nothing is left to add.
    const QueryOutcome third = Query({"index", docs, "--index", mIndex, "--bin", bin});
    EXPECT_NE(third.out.find("; files added 0, changed 0, removed 0\n"), std::string::npos) << third.out;
}

// A run that gave up part of what it asked the crawler for (the crawler died
// on a file's contents twice, or in the walk three times at one point) does
// not say "done": it says that it ended, and what was not indexed.
TEST_F(WimbrelQueryTest, ARunThatGaveUpPartOfItsWalkDoesNotSayDone)
{
    const std::string docs = Folder("docs");
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        WriteText(docs + "/" + name, std::string("egret in ") + name + "\n");
    const std::string bin = StandInBin();
    const struct {
        std::string mode;
        const char* summary;
        const char* givenUp;  // the line after the summary
    } runs[] = {
        {"walk", "done: 3 documents", "could not be read: 0 files"},
        {"walk,dieon:" + docs + "/b.txt", "ended: 3 documents",
         "not indexed, the crawler died on them: the contents of 1 file and the rest of 0 walks"},
        // (The contents that the stand-in crawler had not sent yet when it
        // died are counted too.)
        {"walk,dieonwalk:" + docs + "/b.txt", "ended: ", "not indexed, the crawler died on them: the contents of "},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.mode);
        std::filesystem::remove_all(mIndex);
        setenv("WIMBREL_FAKE_CRAWLER", run.mode.c_str(), 1);
        const QueryOutcome outcome = Query({"index", docs, "--index", mIndex, "--bin", bin});
        ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        std::vector<std::string> lines;
        std::istringstream in(outcome.out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        const auto summary = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("done: ", 0) == 0 || line.rfind("ended: ", 0) == 0;
        });
        ASSERT_NE(summary, lines.end()) << outcome.out;
        EXPECT_EQ(summary->rfind(run.summary, 0), 0u) << outcome.out;
        ASSERT_NE(summary + 1, lines.end()) << outcome.out;
        EXPECT_EQ((summary + 1)->rfind(run.givenUp, 0), 0u) << outcome.out;
    }
}

// The crawler's document fixtures (PDF, RTF, RTFD, calendar event, mail
// metadata) indexed through culler and gleaner are found by words of their
// content, title, people and keywords.
TEST_F(WimbrelQueryTest, MixedDocumentsAreFoundByTheirContentAndFields)
{
    const std::string fixtures = WIMBREL_SOURCE_DIR "/crawler/tests/fixtures/files";
    QueryOutcome run = Query({"index", fixtures, "--index", mIndex});
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    struct Case {
        const char* query;
        const char* file;
    };
    const Case cases[] = {
        {"alpha", "report.pdf"},                   // PDF content
        {"plan", "report.pdf"},                    // PDF title (subject)
        {"Writer", "report.pdf"},                  // PDF people (creator)
        {"fiscal", "report.pdf"},                  // PDF keywords
        {"lait", "letter.rtf"},                    // RTF text
        {"r\xC3\xA9sum\xC3\xA9", "Notes.rtfd"},    // RTFD package, accented word
        {"travel", "Meeting.icalevent"},           // calendar event content
        {"Bob", "Meeting.icalevent"},              // calendar event attendees
        {"Friday", "Lunch.TNMessageMD"},           // mail metadata content
        {"Carol", "Lunch.TNMessageMD"},            // mail metadata people
    };
    for (const Case& c : cases) {
        run = Query({"search", "--index", mIndex, c.query});
        EXPECT_EQ(run.status, 0) << c.query << ": " << run.out << run.err;
        EXPECT_NE(run.out.find(fixtures + "/" + c.file), std::string::npos) << c.query << ": " << run.out;
    }
}

// A query word that punctuation cuts into pieces finds what the phrase of
// its pieces finds: the joined form and the pieces side by side, never the
// pieces apart. Stars at its ends still apply.
TEST_F(WimbrelQueryTest, JoinedWordsAreSearchedAsTheirPhrase)
{
    struct Case {
        const char* joined;
        const char* phrase;
        const char* apart; // the pieces, not side by side in this order
    };
    const Case cases[] = {
        {"os.path", "os path", "the path module of os"},
        {"class_name", "class name", "a name for the class"},
        {"write-ahead", "write ahead", "ahead of time we write"},
        {"pg_dump", "pg dump", "dump the tables, see pg_hba for pg"},
        {"3.11", "3 11", "11 apples and 3 pears"},
        {"192.168.1.1", "192 168 1 1", "192 hosts, 168 routers, 1 gateway 1"},
        {"foo/bar", "foo bar", "bar before foo"},
    };
    const std::string docs = Folder("docs");
    const auto file = [&](char kind, size_t i) { return docs + "/" + kind + std::to_string(i) + ".txt"; };
    for (size_t i = 0; i < std::size(cases); ++i) {
        WriteText(file('j', i), std::string("Here stands ") + cases[i].joined + " in a line.\n");
        WriteText(file('s', i), std::string("Spelled out: ") + cases[i].phrase + " as words.\n");
        WriteText(file('a', i), std::string("Apart: ") + cases[i].apart + ".\n");
    }
    // Two minuses before a joined word do not exclude it.
    const std::string flags = docs + "/flags.txt";
    WriteText(flags, "Run git commit --no-verify to skip the hooks.\n");
    QueryOutcome run = Query({"index", docs, "--index", mIndex});
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const auto found = [&](const std::string& query) {
        const QueryOutcome search = Query({"search", "--index", mIndex, query});
        EXPECT_EQ(search.status, 0) << query << ": " << search.out << search.err;
        std::set<std::string> paths;
        std::istringstream lines(search.out);
        for (std::string line; std::getline(lines, line);)
            if (const size_t at = line.find(docs + "/"); at != std::string::npos)
                paths.insert(line.substr(at));
        return paths;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::set<std::string> expected{file('j', i), file('s', i)};
        EXPECT_EQ(found(c.joined), expected) << c.joined;
        EXPECT_EQ(found(std::string("\"") + c.phrase + "\""), expected) << c.phrase;
        // Without quotes the pieces are only required words: the apart file too.
        EXPECT_EQ(found(c.phrase).count(file('a', i)), 1u) << c.phrase;
    }
    EXPECT_EQ(found("os.pat*"), (std::set<std::string>{file('j', 0), file('s', 0)}));
    EXPECT_EQ(found("*lass_name"), (std::set<std::string>{file('j', 1), file('s', 1)}));
    EXPECT_EQ(found("path -os.path"), std::set<std::string>{file('a', 0)});
    EXPECT_EQ(found("commit --no-verify"), std::set<std::string>{flags});
}

TEST_F(WimbrelQueryTest, BadInputGetsAClearErrorAndItsStatus)
{
    const std::string docs = Folder("docs");
    WriteText(docs + "/a.txt", "alpha beta\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);

    const std::string noBin = mHome.Root() / "nobin";
    const std::string freshIndex = mHome.Root() / "fresh.wbindex";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
        std::string unwanted = {};  // what the message must not hold
    };
    const Case cases[] = {
        {{"index", mHome.Root() / "missing", "--index", mIndex}, 2, "no folder"},
        {{"search", "--index", mIndex, "|alpha"}, 2, "the query \"|alpha\" is not valid"},
        // Forms the help says are not valid; a query holding double quotes
        // is shown in single ones.
        {{"search", "--index", mIndex, "alpha | -beta"}, 2, "wimbrelquery: the query \"alpha | -beta\" is not valid"},
        {{"search", "--index", mIndex, "\"alpha | beta\""}, 2,
         "wimbrelquery: the query '\"alpha | beta\"' is not valid"},
        // Queries with nothing to search for, or more words than a search takes.
        {{"search", "--index", mIndex, "*"}, 2, "the query \"*\" has nothing to search for"},
        {{"search", "--index", mIndex, "\"\""}, 2, "wimbrelquery: the empty query has nothing to search for"},
        {{"search", "--index", mIndex, "|"}, 2, "has nothing to search for"},
        {{"search", "--index", mIndex, "-alpha"}, 2, "has nothing to search for"},
        {{"search", "--index", mIndex, "-alpha", "-\"beta gamma\""}, 2, "has nothing to search for"},
        {{"search", "--index", mIndex, ""}, 2, "wimbrelquery: the empty query has nothing to search for"},
        {{"search", "--index", mIndex, " \" \" "}, 2, "wimbrelquery: the empty query has nothing to search for"},
        {{"search", "--index", mIndex, "* | -"}, 2, "has nothing to search for"},
        {{"search", "--index", mIndex, ManyWords(1025)}, 2, "the query has 1025 words, more than the 1024"},
        {{"search", "--index", mHome.Root() / "nowhere", "alpha"}, 2, "no index at"},
        // What is missing is said before the usage.
        {{"search", "alpha"}, 2, "wimbrelquery: search needs --index DIR (or --port PORT)\nusage: "},
        {{"search", "--index", mIndex}, 2, "wimbrelquery: search needs a query\nusage: "},
        {{"search", "--port", "5000"}, 2, "wimbrelquery: search needs a query\nusage: "},
        {{"search"}, 2, "wimbrelquery: search needs --index DIR (or --port PORT) and a query\nusage: "},
        {{"index", docs}, 2, "wimbrelquery: index needs --index DIR, the folder of the index\nusage: "},
        {{"index", "--index", mIndex}, 2, "wimbrelquery: index needs the folders to index\nusage: "},
        {{"index"}, 2,
         "wimbrelquery: index needs the folders to index and --index DIR, the folder of the index\nusage: "},
        {{}, 2, "wimbrelquery: give a command: index, search or --help\nusage: "},
        // A culler that never ran: no pointer to its log, which holds nothing.
        {{"index", docs, "--index", mIndex, "--bin", noBin}, 5,
         "wimbrelquery: culler could not be started on the index " + mIndex + " (cannot run " + noBin +
             "/culler: no such file): give with --bin the folder that holds culler and gleaner\n",
         "log"},
        {{"index", docs, "--index", freshIndex, "--bin", docs}, 5,
         "(cannot run " + docs + "/culler: no such file): give with --bin", "log"},
        {{"index", docs, "--index", docs + "/a.txt"}, 2, "is not a folder"},
        {{"search", "--index", docs + "/a.txt", "alpha"}, 2, "is not a folder"},
        {{"index", docs, "--index", mHome.Root() / "missing/index"}, 2, "does not exist"},
        // A file where a folder on the path of the index should be.
        {{"index", docs, "--index", docs + "/a.txt/index"}, 2,
         "wimbrelquery: --index " + docs + "/a.txt/index is inside " + docs +
             "/a.txt, which is a file, not a folder\n"},
        {{"index", docs, "--index", docs + "/a.txt/sub/index"}, 2,
         "--index " + docs + "/a.txt/sub/index is inside " + docs + "/a.txt, which is a file, not a folder"},
        {{"search", "--index", docs + "/a.txt/index", "alpha"}, 2, "/a.txt, which is a file, not a folder"},
        {{"index", docs, "--index", "/dev/null/index"}, 2, "is inside /dev/null, which is not a folder"},
        {{"serch", "--index", mIndex, "alpha"}, 2, "unknown command \"serch\": did you mean search?\nusage:"},
        {{"indx", docs, "--index", mIndex}, 2, "unknown command \"indx\": did you mean index?"},
        {{"catalogue", docs}, 2, "unknown command \"catalogue\"\nusage:"},
        {{"search", "--index", mIndex, "alpha", "--max", "0"}, 2,
         "--max must be a whole number from 1 to 65535, not \"0\""},
        {{"search", "--port", "70000", "alpha"}, 2, "--port must be a whole number from 1 to 65535, not \"70000\""},
        {{"index", docs, "--index", docs}, 2,
         "--index " + docs + " holds files (a.txt) but no index: name a new or empty folder for the index"},
    };
    for (const Case& c : cases) {
        const QueryOutcome run = Query(c.args);
        std::string command;
        for (const std::string& arg : c.args)
            command += " " + arg;
        EXPECT_EQ(run.status, c.status) << command << ": " << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (!c.unwanted.empty()) {
            EXPECT_EQ(run.err.find(c.unwanted), std::string::npos) << run.err;
        }
    }
    // Nothing was made for a culler that cannot be run.
    EXPECT_FALSE(std::filesystem::exists(freshIndex));
    // The folder of documents refused as an index was left as it was.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(docs), std::filesystem::directory_iterator()), 1);
    // The missing folder was not added: the index still searches; several
    // words are one query.
    QueryOutcome run = Query({"search", "--index", mIndex, "beta", "alpha"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("1 document found"), std::string::npos) << run.out;
    run = Query({"search", "--index", mIndex, "beta", "gamma"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("0 documents found"), std::string::npos) << run.out;

    run = Query({"--help"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("usage:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("apple | pear"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("{N} counts the words that may stand between"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("unb*able"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("| apple, apple | -pear and \"red | apple\" are not\nvalid"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("the best --max of them (20 unless given)"), std::string::npos) << run.out;
    // As many words as a search takes are searched.
    run = Query({"search", "--index", mIndex, "alpha", ManyWords(1023)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("0 documents found"), std::string::npos) << run.out;
}

// The shared name of the launch files' folder made first by another user
// (open to all, or closed to this user) in a runtime folder that is this
// user's: wimbrelquery indexes and searches all the same, through a private
// folder of this user's, and leaves the planted one as it is.
TEST_F(WimbrelQueryTest, ALaunchFolderAnotherUserMadeFirstIsLeftAndAnOwnOneUsed)
{
    if (getuid() != 0)
        GTEST_SKIP() << "only root can give a folder away";
    const std::string docs = Folder("docs");
    WriteText(docs + "/a.txt", "alpha\n");
    const std::string runtime = Folder("runtime");
    const std::string planted = runtime + "/wimbrel";
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str());
    for (const mode_t mode : {mode_t{0777}, mode_t{0700}}) {
        SCOPED_TRACE(mode == 0777 ? "open to all" : "closed to this user");
        std::filesystem::remove_all(planted);
        ASSERT_EQ(mkdir(planted.c_str(), mode), 0);
        ASSERT_EQ(chmod(planted.c_str(), mode), 0);
        ASSERT_EQ(chown(planted.c_str(), UserRelay::kNobody, UserRelay::kNoGroup), 0);
        const QueryOutcome run = Query({"index", docs, "--index", mIndex});
        EXPECT_EQ(run.status, 0) << run.err;
        const QueryOutcome search = Query({"search", "--index", mIndex, "alpha"});
        EXPECT_EQ(search.status, 0) << search.err;
        EXPECT_NE(search.out.find("1 document found"), std::string::npos) << search.out << search.err;
        struct stat st;
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, UserRelay::kNobody);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_TRUE(std::filesystem::is_empty(planted));
    }
}

// A port nothing listens on.
unsigned short ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// The log of a run without an index folder is in the temporary folder, a
// shared one: what another user planted under its name (a FIFO no one reads,
// a file open to all, a link to a file of this user's) is never waited on nor
// written; the details go to a private file of the run's own, named in the
// message.
TEST_F(WimbrelQueryTest, APlantedFallbackLogIsLeftAloneAndTheDetailsGoToAPrivateFile)
{
    const std::string temp = Folder("shared-temp");
    chmod(temp.c_str(), 01777);
    ScopedEnv tmpdir("TMPDIR", temp.c_str());
    const std::string log = temp + "/wimbrelquery-" + std::to_string(getuid()) + ".log";
    const std::string mine = mHome.Root() / "mine.txt";
    struct Case {
        const char* planted;
        std::function<void()> plant;
        mode_t folderMode;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(log.c_str(), 0666), 0); }, 01777},
        // Without the sticky bit, so that the kernel's own guard of files in
        // sticky folders (fs.protected_regular) does not stand in for the
        // program's check of the owner.
        {"a file of another user open to all",
         [&] {
             WriteText(log, "");
             chmod(log.c_str(), 0666);
             ASSERT_EQ(chown(log.c_str(), UserRelay::kNobody, UserRelay::kNoGroup), 0);
         },
         0777},
        {"a link to a file of this user's",
         [&] {
             WriteText(mine, "");
             ASSERT_EQ(symlink(mine.c_str(), log.c_str()), 0);
         },
         01777},
        {"nothing", [] {}, 01777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.planted);
        std::filesystem::remove_all(temp);
        Folder("shared-temp");
        chmod(temp.c_str(), c.folderMode);
        c.plant();
        const QueryOutcome run = Query({"search", "--port", std::to_string(ClosedPort()), "heron"});
        EXPECT_EQ(run.status, 5) << run.err;
        const size_t named = run.err.find("(details in ");
        ASSERT_NE(named, std::string::npos) << run.err;
        const std::string used = run.err.substr(named + 12, run.err.find(')', named) - named - 12);
        EXPECT_EQ(used.compare(0, temp.size() + 1, temp + "/"), 0) << used;
        struct stat st;
        ASSERT_EQ(lstat(used.c_str(), &st), 0) << used;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, getuid());
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(ReadText(used).find("wimbrelquery"), std::string::npos);
        if (std::string(c.planted) == "nothing") {
            EXPECT_EQ(used, log);
        } else {
            EXPECT_NE(used, log);
            EXPECT_EQ(ReadText(mine), "");
            if (lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                EXPECT_EQ(ReadText(log), "") << "the planted file got nothing";
            }
        }
    }
}

// A reply streamed without standing whole in the test's memory (which the
// program started from it would count as its own peak): a head, a part sent
// `times` times, a tail.
struct StreamedReply {
    std::string head;
    std::string part;
    size_t times = 0;
    std::string tail;
    // Then sends nothing more until the client closes.
    bool stall = false;
    size_t Size() const { return head.size() + part.size() * times + tail.size(); }
};

// A socket listening on a free loopback port, which goes to port.
int ListenOnLoopback(unsigned short& port)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 4);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// A server on 127.0.0.1 that answers the greeting, reads the first request
// and sends its reply (as much of it as the client takes) on each connection.
class HostileServer {
public:
    explicit HostileServer(StreamedReply reply) : mReply(std::move(reply))
    {
        mListener = ListenOnLoopback(mPort);
        mThread = std::thread([this] { Serve(); });
    }
    ~HostileServer()
    {
        shutdown(mListener, SHUT_RDWR);
        mThread.join();
        close(mListener);
    }
    unsigned short Port() const { return mPort; }

private:
    void Serve()
    {
        for (;;) {
            const int fd = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            timeval limit{60, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string line, header, body;
            if (ReceiveLineFrom(fd, line) && SendAll(fd, "Welcome to Wimbrel\n3.0\n") &&
                ReceiveFrameFrom(fd, header, body) && SendAll(fd, mReply.head)) {
                size_t sent = 0;
                while (sent < mReply.times && SendAll(fd, mReply.part))
                    ++sent;
                if (sent == mReply.times)
                    SendAll(fd, mReply.tail);
                for (char c = 0; mReply.stall && recv(fd, &c, 1, 0) > 0;) {
                }
            }
            close(fd);
        }
    }

    StreamedReply mReply;
    int mListener = -1;
    unsigned short mPort = 0;
    std::thread mThread;
};

// A bzip2 stream of `bytes` blanks, made a megabyte at a time.
std::string BlanksCompressed(size_t bytes)
{
    bz_stream stream{};
    EXPECT_EQ(BZ2_bzCompressInit(&stream, 9, 0, 0), BZ_OK);
    std::string blanks(1024 * 1024, ' '), out;
    char buffer[65536];
    for (size_t fed = 0; fed < bytes; fed += blanks.size()) {
        stream.next_in = blanks.data();
        stream.avail_in = static_cast<unsigned>(blanks.size());
        while (stream.avail_in > 0) {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            BZ2_bzCompress(&stream, BZ_RUN);
            out.append(buffer, sizeof buffer - stream.avail_out);
        }
    }
    for (int result = BZ_FINISH_OK; result == BZ_FINISH_OK;) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        result = BZ2_bzCompress(&stream, BZ_FINISH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    BZ2_bzCompressEnd(&stream);
    return out;
}

// `wimbrelquery search --port` reaching a hostile server takes of each reply
// no more than the client library does: an announced length beyond it, a
// compressed body that grows beyond it, a body of tags whose tree would
// outgrow it are each refused early, and said so in one sentence naming the
// limit passed; a body that ends short is a lost connection, not a large
// reply; a server that greets, then stops sending, is said to have stalled.
TEST_F(WimbrelQueryTest, AHostileServersRepliesAreRefusedWithinTheClientsLimits)
{
    const std::string bomb = BlanksCompressed(80u * 1024 * 1024);
    StreamedReply tags{"", "<Document/>", 60u * 1024 * 1024 / 11,
                       "</FoundDocuments></WimbrelQueryResult>"};
    const std::string open = "<WimbrelQueryResult><FoundDocuments><Tag>1</Tag>";
    tags.head = "xml " + std::to_string(tags.Size() + open.size()) + "\n" + open;
    // 100,000 documents in 8 MB.
    const std::string document = "<Document><ID>1</ID><Rank>0.5</Rank><Path>/a/b</Path><Title>t</Title><Kind>1</Kind></Document>";
    StreamedReply documents{"", document, 100000, "</FoundDocuments></WimbrelQueryResult>"};
    documents.head = "xml " + std::to_string(documents.Size() + open.size()) + "\n" + open;
    const std::string tooLarge = "sent a reply larger than wimbrelquery takes";
    struct Case {
        const char* name;
        StreamedReply reply;
        std::string said;
    };
    const Case cases[] = {
        {"an announced length of 2 GB", {"xml 2000000000\n", std::string(65536, ' '), 1024, ""},
         tooLarge + " (64 MB as sent)"},
        {"a bzip2 body of 80 MB once decompressed",
         {"xml-bzip2 " + std::to_string(bomb.size()) + "\n" + bomb, "", 0, ""},
         tooLarge + " (64 MB of text)"},
        {"a body of millions of tags", tags, tooLarge + " (128 MB of parsed tree)"},
        {"100,000 documents in 8 MB", documents, tooLarge + " (128 MB of parsed tree)"},
        // Not too large: the connection was lost.
        {"a body that ends short", {"xml 100000\n<WimbrelQueryResult>", "", 0, ""}, "no index server answers on port"},
        {"a server that greets, then stalls", {"xml 100000\n<WimbrelQueryResult>", "", 0, "", true},
         "stopped answering"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(c.reply);
        const std::string out = mHome.Root() / "hostile.out", err = mHome.Root() / "hostile.err";
        const pid_t pid = SpawnQueryProgram({"search", "--port", std::to_string(server.Port()), "heron"}, out, err);
        ASSERT_GT(pid, 0);
        int status = 0;
        rusage usage{};
        const bool ended = WaitFor([&] { return wait4(pid, &status, WNOHANG, &usage) == pid; }, kQueryRunLimitSeconds);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ASSERT_TRUE(ended);
        const std::string said = ReadText(err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "one sentence: " << said;
        const long long peak = static_cast<long long>(usage.ru_maxrss) * 1024;
        RecordProperty(std::string("PeakBytes ") + c.name, std::to_string(peak));
        std::cout << c.name << ": peak " << peak / (1024 * 1024) << " MB\n";
#ifndef WIMBREL_TEST_ASAN
        EXPECT_LE(peak, 200ll * 1024 * 1024) << c.name;
#endif
    }
}

// A file of a type read here that gives nothing (a damaged PDF) is counted
// as unreadable and named in the crawler's log; the programs the run starts
// answer --help with their usage and refuse what they do not take.
TEST_F(WimbrelQueryTest, ADamagedFileIsCountedAndNamedAndTheHelpersSayTheirUsage)
{
    const std::string docs = Folder("docs");
    WriteText(docs + "/fine.txt", "a fine line\n");
    WriteText(docs + "/broken.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ngarbage\n");
    const QueryOutcome run = Query({"index", docs, "--index", mIndex});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string log = mIndex + "/WimbrelCrawler.log";
    EXPECT_NE(run.out.find("could not be read: 1 file, named in " + log + "\n"), std::string::npos) << run.out;
    EXPECT_NE(ReadText(log).find("No content, the file cannot be read: " + docs + "/broken.pdf"), std::string::npos)
        << ReadText(log);

    for (const char* program : {"culler", "gleaner", "sifter"}) {
        SCOPED_TRACE(program);
        const std::string path = std::string(WIMBREL_BINARY_DIR "/bin/") + program;
        const std::string out = mHome.Root() / "help.out", err = mHome.Root() / "help.err";
        int status = std::system((path + " --help >" + out + " 2>" + err).c_str());
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ReadText(out).rfind(std::string("usage: ") + program + "\n", 0), 0u) << ReadText(out);
        status = std::system((path + " --bogus >" + out + " 2>" + err).c_str());
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(ReadText(out), "");
        EXPECT_EQ(ReadText(err).rfind(std::string(program) + ": unknown argument: --bogus\nusage: ", 0), 0u)
            << ReadText(err);
    }
}

// Run by a user who may not write where the index should be: the cause
// and what to do are said, with the log that holds the details (the user's
// own, the index folder taking none).
TEST_F(WimbrelQueryTest, AnIndexFolderWithoutRightsIsSaidWithTheLogOfItsDetails)
{
    if (getuid() != 0)
        GTEST_SKIP() << "the other user needs root to run as";
    ASSERT_EQ(chmod(mHome.Root().Path().c_str(), 0755), 0);
    const std::string docs = Folder("docs");
    WriteText(docs + "/a.txt", "alpha\n");
    ASSERT_EQ(chmod(docs.c_str(), 0755), 0);
    ASSERT_EQ(chmod((docs + "/a.txt").c_str(), 0644), 0);
    const std::string locked = Folder("locked");
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
    const std::string own = Folder("own");
    ASSERT_EQ(chmod(own.c_str(), 0777), 0);
    const std::string out = mHome.Root() / "nobody.out", err = mHome.Root() / "nobody.err";
    // The other user's own folders (the test's home is root's).
    const std::string asNobody = "runuser -u nobody -- env HOME=" + own + " TMPDIR=" + own + " XDG_CONFIG_HOME=" +
                                 own + " XDG_DATA_HOME=" + own + " XDG_STATE_HOME=" + own + " XDG_CACHE_HOME=" + own;
    const std::string command = asNobody + " XDG_RUNTIME_DIR=" + own + " " + kQueryProgram + " index " + docs +
                                " --index " + locked + "/idx >" + out + " 2>" + err;
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << ReadText(err);
    const std::string log = own + "/wimbrelquery-65534.log";
    EXPECT_EQ(ReadText(err), "wimbrelquery: wimbrelquery may not create the index folder " + locked +
                                 "/idx: give yourself the right to write in " + locked +
                                 ", or name another folder with --index (details in " + log + ")\n");
    EXPECT_NE(ReadText(log).find("Permission denied"), std::string::npos) << ReadText(log);

    // Another user's search of this user's index is refused by the folder's
    // rights, and says so (not that there is no index).
    const std::string mine = mHome.Root() / "mine.wbindex";
    ASSERT_EQ(Query({"index", docs, "--index", mine}).status, 0);
    const int searched = std::system((asNobody + " XDG_RUNTIME_DIR=" + own + " " + kQueryProgram +
                                      " search --index " + mine + " alpha >" + out + " 2>" + err)
                                         .c_str());
    ASSERT_TRUE(WIFEXITED(searched));
    EXPECT_EQ(WEXITSTATUS(searched), 2) << ReadText(err);
    EXPECT_EQ(ReadText(err), "wimbrelquery: this user may not read the index at " + mine +
                                 ": its folder's rights keep others out (an index is its owner's alone); ask its "
                                 "owner, or search an index of your own\n");

    // A folder inside the documents that the user may not list is counted
    // and named; its files are not indexed.
    const std::string secret = docs + "/secret";
    mkdir(secret.c_str(), 0700);
    WriteText(secret + "/hidden.txt", "hidden\n");
    const std::string run = own + "/run";
    mkdir(run.c_str(), 0700);
    ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0);
    const std::string index = own + "/idx";
    const std::string indexing = asNobody + " XDG_RUNTIME_DIR=" + run + " " + kQueryProgram + " index " + docs +
                                 " --index " + index + " >" + out + " 2>" + err;
    const int indexed = std::system(indexing.c_str());
    ASSERT_TRUE(WIFEXITED(indexed));
    ASSERT_EQ(WEXITSTATUS(indexed), 0) << ReadText(out) << ReadText(err);
    const std::string crawlerLog = index + "/WimbrelCrawler.log";
    EXPECT_NE(ReadText(out).find("could not be read: 0 files and 1 folder (not indexed inside), named in " +
                                 crawlerLog + "\n"),
              std::string::npos)
        << ReadText(out);
    EXPECT_NE(ReadText(crawlerLog).find("Not indexed, the folder cannot be read: " + secret), std::string::npos)
        << ReadText(crawlerLog);
}

// `search --port --key` sends the key only to a socket of this user's own:
// another user listening on the port (a relay of nobody's here) gets the
// greeting exchange and no key, and the run says why in one sentence.
TEST_F(WimbrelQueryTest, TheLoginKeyGoesOnlyToASocketOfThisUsersOwn)
{
    if (!UserRelay::Possible())
        GTEST_SKIP() << "needs root to act as another user";
    const std::string kKey = "a-login-key-for-this-user-only";
    for (const bool asNobody : {true, false}) {
        SCOPED_TRACE(asNobody ? "another user's socket" : "this user's socket");
        HostileServer server({"", "", 0, ""});
        UserRelay relay(server.Port(), mHome.Root() / "key.record", asNobody);
        ASSERT_GT(relay.Port(), 0) << relay.Error();
        const QueryOutcome run = Query({"search", "--port", std::to_string(relay.Port()), "--key", kKey, "heron"});
        EXPECT_EQ(run.status, 5) << run.err;
        if (asNobody) {
            EXPECT_NE(run.err.find("the login key was not sent"), std::string::npos) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one sentence: " << run.err;
            EXPECT_EQ(relay.Record().find(kKey), std::string::npos) << relay.Record();
        } else {
            EXPECT_TRUE(WaitFor([&] { return relay.Record().find(kKey) != std::string::npos; }, kQueryRunLimitSeconds))
                << relay.Record();
        }
    }
}

// A stand-in index server on 127.0.0.1 for one connection: after the
// greeting it takes the requests that come without an answer (until none
// comes for a while), counts them, then answers them in turn, and any
// later one as it comes. The login grants administration or not, the
// search finds one document, the status is the given state (or refused).
class TurnServer {
public:
    TurnServer(bool admin, int state, bool statusGiven) : mAdmin(admin), mState(state), mStatusGiven(statusGiven)
    {
        mListener = ListenOnLoopback(mPort);
        mThread = std::thread([this] { Serve(); });
    }
    ~TurnServer()
    {
        shutdown(mListener, SHUT_RDWR);
        if (mThread.joinable())
            mThread.join();
        close(mListener);
    }
    unsigned short Port() const { return mPort; }
    // Waits for the end of the connection; then the requests in hand when
    // the first answer went, and their names in order.
    void Ended() { mThread.join(); }
    int HeldBeforeFirstAnswer() const { return mHeld; }
    const std::string& Requests() const { return mRequests; }

private:
    void Serve()
    {
        const int fd = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::string line;
        if (ReceiveLineFrom(fd, line) && SendAll(fd, "Welcome to Wimbrel\n3.0\n")) {
            std::vector<std::string> waiting;
            std::string header, body;
            timeval first{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &first, sizeof first);
            if (ReceiveFrameFrom(fd, header, body)) {
                waiting.push_back(body);
                // What the client sends before it waits for an answer.
                timeval more{2, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &more, sizeof more);
                while (waiting.size() < 3 && ReceiveFrameFrom(fd, header, body))
                    waiting.push_back(body);
                mHeld = static_cast<int>(waiting.size());
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &first, sizeof first);
                bool open = true;
                for (const std::string& request : waiting)
                    open = open && Answer(fd, request);
                while (open && ReceiveFrameFrom(fd, header, body))
                    open = Answer(fd, body);
            }
        }
        close(fd);
    }
    bool Answer(int fd, const std::string& request)
    {
        namespace P = WimbrelProtocol;
        const auto element = [](const char* name, const std::string& inside) {
            return std::string("<") + name + ">" + inside + "</" + name + ">";
        };
        const auto tagOf = [&](const char* name) {
            const size_t at = request.find(std::string("<") + name + ">");
            const size_t tag = request.find("<Tag>", at);
            return request.substr(tag + 5, request.find("</Tag>", tag) - tag - 5);
        };
        std::string reply;
        if (request.find(std::string("<") + P::login + ">") != std::string::npos) {
            mRequests += std::string(P::login) + " ";
            reply = element(P::wimbrelQueryResult,
                            element(P::loginResult, element(P::tag, tagOf(P::login)) +
                                                        element(P::logged, mAdmin ? "true" : "false") +
                                                        element(P::admin, mAdmin ? "true" : "false") +
                                                        element(P::error, mAdmin ? "0" : "2")));
        } else if (request.find(std::string("<") + P::search + ">") != std::string::npos) {
            mRequests += std::string(P::search) + " ";
            reply = element(P::wimbrelQueryResult,
                            element(P::foundDocuments,
                                    element(P::tag, tagOf(P::search)) + element(P::error, "0") +
                                        element(P::document, element(P::rank, "0.500000") +
                                                                 element(P::path, "/docs/heron.txt") +
                                                                 element(P::title, "Heron"))));
        } else if (request.find(std::string("<") + P::getIndexStatus + ">") != std::string::npos) {
            mRequests += std::string(P::getIndexStatus) + " ";
            const std::string status =
                element(P::resultIndexStatus, element(P::resultStatus, std::to_string(mState)));
            reply = element(P::wimbrelAdminResult,
                            element(P::result, element(P::resultTag, tagOf(P::getIndexStatus)) +
                                                   element(P::resultSuccess, mStatusGiven ? "true" : "false") +
                                                   (mStatusGiven ? status : "")));
        } else {
            return false;
        }
        reply = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + reply;
        return SendAll(fd, "xml " + std::to_string(reply.size()) + "\n" + reply);
    }

    const bool mAdmin;
    const int mState;
    const bool mStatusGiven;
    int mListener = -1;
    unsigned short mPort = 0;
    std::thread mThread;
    int mHeld = 0;
    std::string mRequests;
};

// `search --key` sends its login, its search and the status request
// together, the server answering them in turn: one wait for all three.
// What the answers say is told as it was when each request waited for the
// one before: an incomplete index gets its notice, a refused key its
// sentence, a refused status a failed conversation.
TEST_F(WimbrelQueryTest, ALoginSearchAndStatusGoInOneTrip)
{
    struct Case {
        const char* name;
        bool admin;
        int state;
        bool statusGiven;
        int status;
        const char* said; // in the error output ("" for nothing)
    };
    const Case cases[] = {
        {"an idle index", true, kIndexStateIdle, true, 0, ""},
        {"an index stopped by a full disk", true, kIndexStateDiskFull, true, 4, "is incomplete"},
        {"a refused key", false, kIndexStateIdle, true, 1, "refused the login key"},
        {"a refused status", true, kIndexStateIdle, false, 5, "no index server answers on port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnServer server(c.admin, c.state, c.statusGiven);
        const QueryOutcome run = Query({"search", "--port", std::to_string(server.Port()), "--key", "k", "heron"});
        EXPECT_EQ(run.status, c.status) << run.err;
        if (*c.said) {
            EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
        if (c.status == 0 || c.status == 4) {
            EXPECT_NE(run.out.find("/docs/heron.txt  -- Heron\n1 document found"), std::string::npos) << run.out;
        }
        server.Ended();
        EXPECT_EQ(server.HeldBeforeFirstAnswer(), 3) << server.Requests();
        EXPECT_EQ(server.Requests(), "Login Search GetIndexStatus ");
    }
}

// A search while an index runs goes to the culler that indexes: it finds
// what is indexed so far, and that culler keeps its mark in the Config file.
TEST_F(WimbrelQueryTest, SearchesWhileALargeFolderIsIndexed)
{
#if defined(WIMBREL_TEST_ASAN) || defined(WIMBREL_TEST_TSAN)
    constexpr int kFiles = 6000;  // the sanitizers' pace; the normal build walks 60,000
#else
    constexpr int kFiles = 60000;
#endif
    const std::string many = Folder("many");
    for (int i = 0; i < kFiles; ++i) {
        const std::string sub = many + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0)
            mkdir(sub.c_str(), 0700);
        WriteText(sub + "/f" + std::to_string(i) + ".txt", "plenty\n");
    }
    const pid_t indexing = Spawn({"index", many, "--index", mIndex}, "index");
    ASSERT_GT(indexing, 0);
    const std::string running = mIndex + "/wimbrelquery.running";
    ASSERT_TRUE(WaitFor([&] { return !ReadText(running).empty(); }, kQueryRunLimitSeconds)) << ReadText(mHome.Root() / "index.err");
    const int culler = std::stoi(ReadText(running));

    QueryOutcome run;
    const bool found = WaitFor(
        [&] {
            run = Query({"search", "--index", mIndex, "d0"});
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            return run.status != 0 || run.out.rfind("0 documents found", 0) != 0;
        },
        kQueryRunLimitSeconds);
    EXPECT_TRUE(found) << run.out << run.err;
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(many + "/d0"), std::string::npos) << run.out;
    EXPECT_NE(ReadText(mIndex + "/Config").find("<IndexerPID>" + std::to_string(culler) + "</IndexerPID>"),
              std::string::npos);
    int status = 0;
    EXPECT_EQ(waitpid(indexing, &status, WNOHANG), 0) << "the index is still running";

    // Ending its culler ends the index run.
    kill(culler, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return waitpid(indexing, &status, WNOHANG) == indexing; }, kQueryRunLimitSeconds));
    EXPECT_TRUE(ReadText(running).empty());
}

// The culler an `index` run starts holds an index without accounts: it is
// its owner's. While the run goes on (the stand-in crawler held on one file),
// another user, over loopback or from a second loopback address, reads
// nothing of it before or after a wrong login; the owner's search goes
// through that culler and finds what it holds.
TEST_F(WimbrelQueryTest, AnotherUserReadsNothingThroughTheCullerOfAnIndexRun)
{
    if (!UserRelay::Possible())
        GTEST_SKIP() << "needs root to act as another user";
    const std::string docs = Folder("docs");
    WriteText(docs + "/secret.txt", "the sandpiper nests in a private place\n");
    const std::string bin = Folder("bin");
    ASSERT_EQ(symlink(kCullerProgram.c_str(), (bin + "/culler").c_str()), 0);
    ASSERT_EQ(symlink(kFakeCrawlerProgram.c_str(), (bin + "/gleaner").c_str()), 0);
    setenv("WIMBREL_FAKE_CRAWLER", "walk", 1);
    ASSERT_EQ(Query({"index", docs, "--index", mIndex, "--bin", bin}).status, 0);

    WriteText(docs + "/z-held.txt", "held\n");
    setenv("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + docs + "/z-held.txt").c_str(), 1);
    const pid_t indexing = Spawn({"index", docs, "--index", mIndex, "--bin", bin}, "index");
    ASSERT_GT(indexing, 0);
    const std::string running = mIndex + "/wimbrelquery.running";
    ASSERT_TRUE(WaitFor([&] { return !ReadText(running).empty(); }, kQueryRunLimitSeconds));
    std::istringstream lines(ReadText(running));
    int culler = 0, port = 0;
    lines >> culler >> port;
    ASSERT_GT(port, 0);
    ExpectAnotherUserReadsNothing(static_cast<unsigned short>(port), "sandpiper", mHome.Root() / "relay.record",
                                  false);
    const QueryOutcome run = Query({"search", "--index", mIndex, "sandpiper", "--bin", bin});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(docs + "/secret.txt"), std::string::npos) << run.out << run.err;

    kill(culler, SIGTERM);
    int status = 0;
    EXPECT_TRUE(WaitFor([&] { return waitpid(indexing, &status, WNOHANG) == indexing; }, kQueryRunLimitSeconds));
    KillProcessesListedIn(mIndex + "/fakecrawler.pids", "fakecrawler");
}

// Searches started together on an idle index share one culler: each prints
// its results, and the last to end stops the culler.
TEST_F(WimbrelQueryTest, SearchesStartedTogetherAllAnswer)
{
    const std::string docs = Folder("docs");
    WriteText(docs + "/a.txt", "together alpha\n");
    WriteText(docs + "/b.txt", "together bravo\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);

    constexpr int kSearches = 3;
    std::vector<pid_t> searches;
    for (int i = 0; i < kSearches; ++i)
        searches.push_back(Spawn({"search", "--index", mIndex, "together"}, "search" + std::to_string(i)));
    for (int i = 0; i < kSearches; ++i) {
        SCOPED_TRACE("search " + std::to_string(i));
        ASSERT_GT(searches[i], 0);
        int status = -1;
        ASSERT_TRUE(WaitFor([&] { return waitpid(searches[i], &status, WNOHANG) == searches[i]; },
                            kQueryRunLimitSeconds))
            << "the search's end";
        const std::string name = mHome.Root() / ("search" + std::to_string(i));
        const std::string out = ReadText(name + ".out"), err = ReadText(name + ".err");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << err;
        EXPECT_NE(out.find("2 documents found"), std::string::npos) << out << err;
        EXPECT_NE(out.find(docs + "/a.txt"), std::string::npos) << out;
    }
    // No culler is left: the running file went with the last search, and the
    // index takes a new culler at once.
    EXPECT_TRUE(ReadText(mIndex + "/wimbrelquery.running").empty());
    const std::string config = ReadText(mIndex + "/Config");
    if (const size_t at = config.find("<IndexerPID>"); at != std::string::npos) {
        const int culler = std::atoi(config.c_str() + at + 12);
        EXPECT_TRUE(WaitFor([&] { return culler <= 0 || kill(culler, 0) != 0; }, kQueryRunLimitSeconds))
            << "the culler " << culler << " still runs";
    }
    const QueryOutcome after = Query({"search", "--index", mIndex, "bravo"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("1 document found"), std::string::npos) << after.out;
}

// The paths a search printed, one per result line ("  1.  0.500  PATH").
std::multiset<std::string> PrintedPaths(const std::string& out)
{
    std::multiset<std::string> paths;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t dot = line.find(". ");
        if (dot == std::string::npos || line.find_first_not_of(" 0123456789") != dot)
            continue;
        const size_t path = line.find("  /", dot);
        if (path != std::string::npos)
            paths.insert(line.substr(path + 2, line.find("  -- ", path + 2) - path - 2));
    }
    return paths;
}

// The index folder deleted or moved away (by hand, or by whoever removes the
// index) while a run indexes into it, here as its culler commits the update
// (held at the commit's first overwrite): the run does not say that it is
// done, nor that the index holds its documents; nothing brings the folder
// back.
TEST_F(WimbrelQueryTest, ARunWhoseIndexIsDeletedOrMovedMeanwhileSaysSo)
{
    const std::string docs = Folder("docs");
    WriteText(docs + "/a.txt", "medlar one\n");
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "deleted");
        std::filesystem::remove_all(mIndex);
        std::filesystem::remove_all(mIndex + ".moved");
        ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
        WriteText(docs + "/b.txt", moved ? "medlar three\n" : "medlar two\n");
        const std::string gate = mHome.Root() / (moved ? "gate-moved" : "gate-deleted");
        const pid_t run = SpawnHeldIndexRun(docs, gate);
        ASSERT_GT(run, 0);
        if (moved)
            std::filesystem::rename(mIndex, mIndex + ".moved");
        else
            std::filesystem::remove_all(mIndex);
        WriteText(gate + "/release", "");
        int status = 0;
        ASSERT_TRUE(WaitFor([&] { return waitpid(run, &status, WNOHANG) == run; }, kQueryRunLimitSeconds));
        const std::string out = ReadText(mHome.Root() / "run.out"), err = ReadText(mHome.Root() / "run.err");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << out << err;
        EXPECT_EQ(out.find("done: "), std::string::npos) << out;
        EXPECT_NE(err.find("wimbrelquery: the index " + mIndex +
                           " was deleted or moved while this run indexed into it"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(std::filesystem::exists(mIndex));
    }
}

// Whether pid has the file at path open.
bool HasOpen(pid_t pid, const std::string& path)
{
    std::error_code error;
    const std::filesystem::path file = std::filesystem::weakly_canonical(path, error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == file)
            return true;
    }
    return false;
}

// The paths of the files in the folder at path, a line each.
std::string FilesIn(const std::string& path)
{
    std::string files;
    std::error_code missing;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, missing))
        files += entry.path().string() + "\n";
    return files;
}

// Deletes the folder at path as a person does, again while a program that
// writes into it meanwhile leaves it not empty: false if it stays.
bool DeletedWhileWritten(const std::string& path)
{
    std::error_code failed;
    const auto deleted = [&] {
        return std::filesystem::remove_all(path, failed) != static_cast<std::uintmax_t>(-1) &&
               !std::filesystem::exists(path);
    };
    const bool gone = WaitFor(deleted, kQueryRunLimitSeconds);
    if (!gone)
        ADD_FAILURE() << path << " could not be deleted: " << failed.message();
    return gone;
}

// Whether pid holds a flock lock on the file at path (as /proc/locks lists
// them: "N: FLOCK ADVISORY READ PID MAJOR:MINOR:INODE 0 EOF").
bool HoldsFlock(pid_t pid, const std::string& path)
{
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        return false;
    std::istringstream locks(ReadText("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, holder, device;
        fields >> number >> kind >> advisory >> mode >> holder >> device;
        if (kind == "FLOCK" && holder == std::to_string(pid) &&
            device.substr(device.rfind(':') + 1) == std::to_string(file.st_ino))
            return true;
    }
    return false;
}

// A culler of an older launcher (its params name none) reports its start
// while the culler of an index run, held before it reads its params, has
// not taken them: the run leaves that result aside and waits for its own
// culler's, and indexes its folder (before, it took the orphan's result, and
// its login to the orphan failed).
TEST_F(WimbrelQueryTest, AResultWrittenBeforeTheRunsCullerTookItsParamsIsLeftAside)
{
    HeldProgram orphanCrawler(mHome.Root() / "heldcrawler", kFakeCrawlerProgram);
    CullerProcess orphan(mHome, "Orphaned.wbindex");
    IndexerParams params = orphan.DefaultParams();
    params.crawlerPath = orphanCrawler.Script();
    // The launch lock is let go as the launch ends here.
    ASSERT_NO_FATAL_FAILURE(orphan.SpawnWith(params));
    ASSERT_TRUE(WaitFor([&] { return !ChildrenOf(orphan.Pid()).empty() || orphan.Reap(); }, kQueryRunLimitSeconds));
    ASSERT_FALSE(orphan.Reap()) << orphan.Log();

    const std::string bin = Folder("bin");
    HeldProgram culler(bin + "/culler", kCullerProgram);
    ASSERT_EQ(symlink(WIMBREL_BINARY_DIR "/bin/gleaner", (bin + "/gleaner").c_str()), 0);
    const std::string docs = SandpiperDocs(3);
    const pid_t run = Spawn({"index", docs, "--index", mIndex, "--bin", bin}, "run");
    ASSERT_GT(run, 0);
    ASSERT_TRUE(WaitFor([&] { return !ChildrenOf(run).empty() && LaunchFiles::Exists(kIndexerParamsFileName); },
                        kQueryRunLimitSeconds));

    RenamedIntoFolder renamed(LaunchFiles::FolderPath());
    ASSERT_TRUE(renamed.Watching());
    orphanCrawler.Open();
    ASSERT_TRUE(WaitFor([&] { return renamed.Seen(kIndexerResultFileName); }, kQueryRunLimitSeconds)) << orphan.Log();
    // Taken by the run, or left aside by it.
    EXPECT_TRUE(WaitFor([&] { return !LaunchFiles::Exists(kIndexerResultFileName); }, kQueryRunLimitSeconds));
    EXPECT_TRUE(LaunchFiles::Exists(kIndexerParamsFileName));

    culler.Open();
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(run, &status, WNOHANG) == run; }, kQueryRunLimitSeconds));
    const std::string out = ReadText(mHome.Root() / "run.out") + ReadText(mHome.Root() / "run.err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out;
    const QueryOutcome found = Query({"search", "sandpiper", "--index", mIndex});
    EXPECT_EQ(found.status, 0) << found.out << found.err;
    EXPECT_NE(found.out.find("s102.txt"), std::string::npos) << found.out;
    orphan.Kill();
}

// The index deleted once a run has found it still there after its update,
// while the run waits to stop its culler (another user of that culler, here
// the test holding the users' lock, keeps it waiting): the run's last look at
// the index's folders does not make the folder again.
TEST_F(WimbrelQueryTest, AnIndexDeletedAfterTheRunsLastCheckIsNotMadeAgain)
{
    const std::string docs = Folder("docs");
    WriteText(docs + "/a.txt", "quince one\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    WriteText(docs + "/b.txt", "quince two\n");
    const std::string gate = mHome.Root() / "gate";
    // Held in its update: the run uses the culler.
    const pid_t run = SpawnHeldIndexRun(docs, gate);
    ASSERT_GT(run, 0);
    const std::string users = mIndex + "/wimbrelquery.users";
    // The run joins the culler's users around the moment its update is held.
    ASSERT_TRUE(WaitFor([&] { return HoldsFlock(run, users); }, kQueryRunLimitSeconds));
    const int other = open(users.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
    WriteText(gate + "/release", "");
    // Its use given up, the start lock held: the run has found the index
    // after the update and waits to stop the culler. (A read of the
    // system's lock list can miss a line while other locks come and go; a
    // run holds the start lock only there since its update began.)
    const std::string start = mIndex + "/wimbrelquery.lock";
    ASSERT_TRUE(WaitFor([&] { return HoldsFlock(run, start) && !HoldsFlock(run, users); }, kQueryRunLimitSeconds))
        << ReadText(mHome.Root() / "run.err");
    ASSERT_TRUE(DeletedWhileWritten(mIndex));
    close(other);
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(run, &status, WNOHANG) == run; }, kQueryRunLimitSeconds));
    const std::string out = ReadText(mHome.Root() / "run.out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out << ReadText(mHome.Root() / "run.err");
    EXPECT_FALSE(std::filesystem::exists(mIndex)) << out << FilesIn(mIndex);
}

// Two index runs on one index at once: the second waits while the first
// holds the index (here stopped in the middle of it), then adds its own
// folder; the words of both folders are found.
TEST_F(WimbrelQueryTest, AnIndexRunBesideAnotherWaitsForItAndBothFoldersAreKept)
{
    const std::string first = Folder("first"), second = Folder("second");
    WriteText(first + "/a.txt", "concurrent firstword\n");
    WriteText(second + "/b.txt", "concurrent secondword\n");
    const pid_t held = Spawn({"index", first, "--index", mIndex}, "first");
    ASSERT_GT(held, 0);
    ASSERT_TRUE(WaitFor([&] { return !ReadText(mIndex + "/wimbrelquery.running").empty(); }, kQueryRunLimitSeconds))
        << "the first run's culler";
    ASSERT_EQ(kill(held, SIGSTOP), 0);
    const pid_t waiting = Spawn({"index", second, "--index", mIndex}, "second");
    ASSERT_GT(waiting, 0);
    int status = -1;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(waitpid(waiting, &status, WNOHANG), 0) << "the second run waits for the first";
    ASSERT_EQ(kill(held, SIGCONT), 0);
    for (const auto& run : {std::pair{held, "first"}, std::pair{waiting, "second"}}) {
        const pid_t pid = run.first;
        const char* const name = run.second;
        SCOPED_TRACE(name);
        status = -1;
        ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kQueryRunLimitSeconds));
        const std::string out = ReadText(mHome.Root() / (std::string(name) + ".out"));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << out << ReadText(mHome.Root() / (std::string(name) + ".err"));
    }
    const QueryOutcome both = Query({"search", "--index", mIndex, "concurrent"});
    EXPECT_EQ(both.status, 0) << both.out << both.err;
    EXPECT_EQ(PrintedPaths(both.out), (std::multiset<std::string>{first + "/a.txt", second + "/b.txt"})) << both.out;
}


// Whether pid waits for a lock of the file or folder at path: a line of
// /proc/locks marked "->" that names the process and the file's inode.
bool WaitsForLockOf(pid_t pid, const std::string& path)
{
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        return false;
    const std::string inode = ":" + std::to_string(file.st_ino);
    std::istringstream locks(ReadText("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        const size_t arrow = line.find("->");
        if (arrow == std::string::npos)
            continue;
        std::istringstream fields(line.substr(arrow + 2));
        std::string kind, advisory, mode, where;
        long owner = 0;
        fields >> kind >> advisory >> mode >> owner >> where;
        if (owner == pid && where.size() > inode.size() &&
            where.compare(where.size() - inode.size(), inode.size(), inode) == 0)
            return true;
    }
    return false;
}

// A culler another program starts on the index writes its first Config
// while an index run has read the Config and not yet written it back (the
// run held as it creates its temporary Config): the Config goes on naming
// that culler, so the run is refused as for any index that culler holds,
// naming it. The culler's write either lands before the run's (the order
// before the mend: the run's then dropped it) or waits for it.
TEST_F(WimbrelQueryTest, ACullerStartedWhileAnIndexRunWritesTheConfigStaysNamedThere)
{
    const std::string docs = Folder("docs"), more = Folder("more");
    WriteText(docs + "/a.txt", "curlew first\n");
    WriteText(more + "/b.txt", "curlew later\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);

    const std::string gate = mHome.Root() / "gate";
    const pid_t run = SpawnHeldIndexRun(more, gate, "wimbrelquery create Config.temp 1");
    ASSERT_GT(run, 0);
    // Launched as its launchers do: the launch lock is held until its
    // result is read.
    CullerProcess other(mHome, "index.wbindex");
    ASSERT_EQ(other.IndexPath(), mIndex);
    CLaunchLock launchLock(kIndexerLaunchLockName);
    ASSERT_TRUE(launchLock.Acquire(kStartLimitSeconds));
    ASSERT_NO_FATAL_FAILURE(other.SpawnWithParams(other.DefaultParams()));
    const std::string named = "<IndexerPID>" + std::to_string(other.Pid()) + "</IndexerPID>";
    ASSERT_TRUE(WaitFor(
        [&] { return ReadText(mIndex + "/Config").find(named) != std::string::npos || WaitsForLockOf(other.Pid(), mIndex); },
        kQueryRunLimitSeconds))
        << other.Log();
    std::filesystem::remove(gate + "/armed");
    WriteText(gate + "/release", "");
    ASSERT_TRUE(other.WaitForResult().has_value()) << other.Log();
    launchLock.Release();

    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return waitpid(run, &status, WNOHANG) == run; }, kQueryRunLimitSeconds));
    const std::string err = ReadText(mHome.Root() / "run.err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << ReadText(mHome.Root() / "run.out") << err;
    EXPECT_NE(err.find("is held by culler (process " + std::to_string(other.Pid()) + ")"), std::string::npos)
        << err << ReadText(mIndex + "/wimbrelquery.log") << other.Log();
    EXPECT_NE(ReadText(mIndex + "/Config").find(named), std::string::npos)
        << "the running culler is not named: " << ReadText(mIndex + "/Config");
    EXPECT_EQ(kill(other.Pid(), 0), 0);
}

// An index run killed after its culler started and before it wrote down
// that culler (held as it creates wimbrelquery.running) leaves the culler
// without its launcher; it ends by itself, and a run started before it has
// ended (the culler stopped until the run says it waits) waits for it, then
// indexes, rather than take it for another program's culler.
TEST_F(WimbrelQueryTest, ARunWaitsForTheCullerOfAKilledRunToEndItself)
{
    const std::string docs = SandpiperDocs(3);
    const std::string gate = mHome.Root() / "gate";
    const pid_t first = SpawnHeldIndexRun(docs, gate, "wimbrelquery create wimbrelquery.running 1");
    ASSERT_GT(first, 0);
    const pid_t orphan = OrphanTheRunsCullerStopped(first);
    ASSERT_GT(orphan, 0);
    ASSERT_NE(ReadText(mIndex + "/Config").find("<IndexerPID>" + std::to_string(orphan) + "</IndexerPID>"),
              std::string::npos);

    const pid_t second = Spawn({"index", docs, "--index", mIndex}, "second");
    ASSERT_GT(second, 0);
    const std::string err = mHome.Root() / "second.err";
    int status = -1;
    const bool waits = WaitFor(
        [&] {
            return ReadText(err).find("whose launcher is gone") != std::string::npos ||
                   waitpid(second, &status, WNOHANG) == second;
        },
        kQueryRunLimitSeconds);
    kill(orphan, SIGCONT);
    ASSERT_TRUE(waits);
    if (status == -1) {
        ASSERT_TRUE(WaitFor([&] { return waitpid(second, &status, WNOHANG) == second; }, kQueryRunLimitSeconds));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << ReadText(mHome.Root() / "second.out") << ReadText(err);
    EXPECT_TRUE(WaitFor([&] { return Gone(orphan); }, kQueryRunLimitSeconds));
    const QueryOutcome found = Query({"search", "--index", mIndex, "sandpiper"});
    EXPECT_NE(found.out.find("3 documents found"), std::string::npos) << found.out << found.err;
}

// A search started while the culler of a killed run has not ended yet (the
// culler stopped until the search says it waits) took that culler for
// another program's, which did not answer, or joined it as the run's, and
// failed. It waits for it to end, then searches through a culler of its
// own. The run is killed after its culler reported and before it wrote that
// culler down, or after it did, while its culler updates (held at its first
// journal).
TEST_F(WimbrelQueryTest, ASearchWaitsForTheCullerOfAKilledRunToEndItself)
{
    const std::string docs = SandpiperDocs(3);
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    const struct {
        const char* name;
        const char* at;
    } cases[] = {
        {"before the run wrote its culler down", "wimbrelquery create wimbrelquery.running 1"},
        {"after it did, while its culler updates", ""},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string gate = mHome.Root() / ("gate" + std::to_string(++number));
        // Something for the run's update to write.
        WriteText(docs + "/godwit" + std::to_string(number) + ".txt", "godwit\n");
        const pid_t first = SpawnHeldIndexRun(docs, gate, c.at);
        ASSERT_GT(first, 0);
        const pid_t orphan = OrphanTheRunsCullerStopped(first);
        ASSERT_GT(orphan, 0);

        const std::string name = "second" + std::to_string(number);
        const pid_t second = Spawn({"search", "--index", mIndex, "sandpiper"}, name);
        ASSERT_GT(second, 0);
        const std::string err = mHome.Root() / (name + ".err");
        int status = -1;
        const bool waits = WaitFor(
            [&] {
                return ReadText(err).find("whose launcher is gone") != std::string::npos ||
                       waitpid(second, &status, WNOHANG) == second;
            },
            kQueryRunLimitSeconds);
        kill(orphan, SIGCONT);
        WriteText(gate + "/release", "");
        ASSERT_TRUE(waits);
        if (status == -1) {
            ASSERT_TRUE(WaitFor([&] { return waitpid(second, &status, WNOHANG) == second; }, kQueryRunLimitSeconds));
        }
        const std::string out = ReadText(mHome.Root() / (name + ".out"));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out << ReadText(err);
        EXPECT_NE(out.find("3 documents found"), std::string::npos) << out << ReadText(err);
        EXPECT_TRUE(WaitFor([&] { return Gone(orphan); }, kQueryRunLimitSeconds));
    }
}

// The run that started the index's culler is gone while another run still
// uses that culler (here the test: the users' lock held and a connection
// open), either killed or left after giving up waiting for that user: the
// culler, sound and used, is joined by a search at once, where the search
// waited for it to end as for the culler of a killed run nobody uses.
TEST_F(WimbrelQueryTest, ASearchJoinsACullerStillUsedAfterItsRunHasGone)
{
    const std::string docs = SandpiperDocs(3);
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    const std::string users = mIndex + "/wimbrelquery.users";
    const struct {
        const char* name;
        bool killed;
    } cases[] = {
        {"the run killed", true},
        {"the run left after waiting for the other user", false},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string gate = mHome.Root() / ("gate" + std::to_string(++number));
        WriteText(docs + "/godwit" + std::to_string(number) + ".txt", "godwit\n");
        const pid_t run = SpawnHeldIndexRun(docs, gate);
        ASSERT_GT(run, 0);
        ASSERT_TRUE(WaitFor([&] { return HoldsFlock(run, users); }, kQueryRunLimitSeconds));
        const pid_t culler = RunningCuller();
        ASSERT_GT(culler, 0);
        // Another run's use of the culler.
        CullerUse other;
        ASSERT_NO_FATAL_FAILURE(UseRunningCuller(users, other));

        int status = -1;
        if (c.killed) {
            kill(run, SIGKILL);
            waitpid(run, &status, 0);
            WriteText(gate + "/release", "");
        } else {
            WriteText(gate + "/release", "");
            // It ends once it has given up waiting for the other user.
            ASSERT_TRUE(WaitFor([&] { return waitpid(run, &status, WNOHANG) == run; }, kQueryRunLimitSeconds));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << status << ReadText(mHome.Root() / "run.out") << ReadText(mHome.Root() / "run.err");
        }
        ASSERT_FALSE(Gone(culler)) << "the culler stays while it is used";

        const QueryOutcome search = Query({"search", "--index", mIndex, "sandpiper"});
        EXPECT_EQ(search.status, 0) << search.out << search.err;
        EXPECT_NE(search.out.find("3 documents found"), std::string::npos) << search.out << search.err;
        EXPECT_EQ(search.err.find("waiting for it"), std::string::npos) << search.err;
        EXPECT_FALSE(Gone(culler));

        other.Leave();
        EXPECT_TRUE(WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds)) << "the culler ends with its last user";
    }
}

// The culler of a run killed in its update stays for the last run still
// using it (here the test: the users' lock and a connection). A search
// finds it used, reads it written down and named in the Config, and is held
// before it connects (as it makes sure the process is that culler);
// meanwhile that last user leaves, so the culler quits (held as it commits
// what it indexed, no longer named nor listening). The search's connection
// is refused: it waits for that culler to end and searches through one of
// its own. (Before, it failed: "the connection to culler ... failed".)
TEST_F(WimbrelQueryTest, ASearchJoiningACullerThatQuitsMeanwhileAnswersThroughItsOwn)
{
    const std::string docs = SandpiperDocs(3);
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    for (int i = 0; i < 3; ++i)
        WriteText(docs + "/godwit" + std::to_string(i) + ".txt", "godwit\n");
    const std::string bin = StandInBin();
    const std::string users = mIndex + "/wimbrelquery.users";
    const std::string cullerGate = mHome.Root() / "cullergate";
    pid_t run = 0;
    {
        ScopedEnv crawler("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + docs + "/godwit2.txt").c_str());
        run = SpawnWithHold({"index", docs, "--index", mIndex, "--bin", bin}, "run", cullerGate,
                            "culler create Index.journal +1", false);
    }
    ASSERT_GT(run, 0);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(mIndex + "/fakecrawler.held") && RunningCuller() > 0; },
                        kQueryRunLimitSeconds))
        << ReadText(mHome.Root() / "run.err");
    const pid_t culler = RunningCuller();
    // The last other user of the culler.
    CullerUse other;
    ASSERT_NO_FATAL_FAILURE(UseRunningCuller(users, other));
    kill(run, SIGKILL);
    waitpid(run, nullptr, 0);
    const std::string log = mIndex + "/WimbrelIndexer.log";
    ASSERT_TRUE(WaitFor([&] { return ReadText(log).find("other clients use the index: quitting once they have "
                                                        "left") != std::string::npos; },
                        kQueryRunLimitSeconds))
        << ReadText(log);

    // Held as it joins, at its fifth look at a culler's command line: after
    // the direct search's, the two of the look whether the culler is used
    // and the look for another program's culler.
    const std::string searchGate = mHome.Root() / "searchgate";
    const pid_t search = SpawnWithHold({"search", "--index", mIndex, "sandpiper"}, "search", searchGate,
                                       "wimbrelquery open cmdline 5", true);
    ASSERT_GT(search, 0);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(searchGate + "/held"); }, kQueryRunLimitSeconds))
        << ReadText(mHome.Root() / "search.err");
    WriteText(cullerGate + "/armed", "");
    other.Leave();
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(cullerGate + "/held"); }, kQueryRunLimitSeconds))
        << ReadText(log);
    ASSERT_EQ(ReadText(mIndex + "/Config").find("<IndexerPID>" + std::to_string(culler) + "</IndexerPID>"),
              std::string::npos);
    WriteText(searchGate + "/release", "");
    int status = -1;
    // It has joined the ending culler.
    ASSERT_TRUE(WaitFor([&] { return HoldsFlock(search, users) || waitpid(search, &status, WNOHANG) == search; },
                        kQueryRunLimitSeconds));
    WriteText(cullerGate + "/release", "");
    WriteText(mIndex + "/fakecrawler.release", "");
    if (status == -1) {
        ASSERT_TRUE(WaitFor([&] { return waitpid(search, &status, WNOHANG) == search; }, kQueryRunLimitSeconds));
    }
    const std::string out = ReadText(mHome.Root() / "search.out"), err = ReadText(mHome.Root() / "search.err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out << err;
    EXPECT_NE(out.find("3 documents found"), std::string::npos) << out << err;
    EXPECT_TRUE(WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds));
    EXPECT_EQ(RunningCuller(), 0) << "the search's culler ends with it";
    KillProcessesListedIn(mIndex + "/fakecrawler.pids", "fakecrawler");
}

// The first index run of a new index is killed at each of its steps on the
// index's locks (its culler, if any, left to end by itself); the next index
// run makes the index whole, and the culler it stops is the last.
TEST_F(WimbrelQueryTest, AFirstIndexRunKilledAtEachStepOfItsLocksLeavesTheNextRunANewIndex)
{
    const std::string docs = SandpiperDocs(3);
    const struct {
        const char* name;
        const char* at;
    } cases[] = {
        {"making the index folder's start lock", "wimbrelquery create wimbrelquery.lock 1"},
        {"writing its folder into the Config", "wimbrelquery create Config.temp 1"},
        {"starting its culler", "wimbrelquery create WimbrelIndexerParamsTemp 1"},
        {"writing its culler down", "wimbrelquery create wimbrelquery.running 1"},
        {"stopping its culler", "wimbrelquery unlink wimbrelquery.running 2"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++number;
        std::filesystem::remove_all(mIndex);
        const std::string gate = mHome.Root() / ("gate" + std::to_string(number));
        const pid_t first = SpawnHeldIndexRun(docs, gate, c.at);
        ASSERT_GT(first, 0);
        const std::vector<pid_t> cullers = ChildrenOf(first);
        kill(first, SIGKILL);
        waitpid(first, nullptr, 0);

        const QueryOutcome next = Query({"index", docs, "--index", mIndex});
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        const QueryOutcome found = Query({"search", "--index", mIndex, "sandpiper"});
        EXPECT_NE(found.out.find("3 documents found"), std::string::npos) << found.out << found.err;
        for (const pid_t culler : cullers)
            EXPECT_TRUE(WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds));
        EXPECT_EQ(RunningCuller(), 0);
    }
}

// An index run waits, for another run to end its use of the index's culler
// (one held in its update) or for the culler of a killed run to end itself
// (stopped), when the index folder is moved away and a new one made in its
// place: the run indexes into the new folder and takes that folder's locks,
// so that a search meanwhile joins its culler and leaves it running; the
// held run, ending once its folder has gone, says so and leaves the new
// folder's running culler written down. (Before, the waiting run kept the
// locks of the folder moved away: the search, the new folder's last user as
// it saw it, stopped that run's culler in the middle of its update.)
TEST_F(WimbrelQueryTest, ARunWhoseIndexFolderIsReplacedWhileItWaitsUsesTheNewFoldersLocks)
{
    const std::string docs = SandpiperDocs(2);
    const std::string later = Folder("later");
    WriteText(later + "/held.txt", "whimbrel held\n");
    const std::string bin = StandInBin();
    const std::string users = mIndex + "/wimbrelquery.users";
    const struct {
        const char* name;
        bool killed;
    } cases[] = {
        {"waiting for another run", false},
        {"waiting for the culler of a killed run", true},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++number;
        std::filesystem::remove_all(mIndex);
        std::filesystem::remove_all(mIndex + ".old");
        ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
        WriteText(docs + "/godwit" + std::to_string(number) + ".txt", "godwit\n");
        const std::string gate = mHome.Root() / ("gate" + std::to_string(number));
        const pid_t first =
            SpawnHeldIndexRun(docs, gate, c.killed ? "wimbrelquery create wimbrelquery.running 1" : "");
        ASSERT_GT(first, 0);
        pid_t orphan = 0;
        if (c.killed) {
            orphan = OrphanTheRunsCullerStopped(first);
            ASSERT_GT(orphan, 0);
        } else {
            ASSERT_TRUE(WaitFor([&] { return HoldsFlock(first, users); }, kQueryRunLimitSeconds));
        }

        const std::string name = "waiting" + std::to_string(number);
        pid_t waiting = 0;
        {
            ScopedEnv crawler("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + later + "/held.txt").c_str());
            waiting = Spawn({"index", later, "--index", mIndex, "--bin", bin}, name);
        }
        ASSERT_GT(waiting, 0);
        const std::string out = mHome.Root() / (name + ".out"), err = mHome.Root() / (name + ".err");
        ASSERT_TRUE(WaitFor(
            [&] {
                return c.killed ? ReadText(err).find("whose launcher is gone") != std::string::npos
                                : HasOpen(waiting, users);
            },
            kQueryRunLimitSeconds))
            << ReadText(err);
        // Its wait for the killed run's culler (10 s at most) outlasts the
        // replacement however slow this machine: the run is stopped
        // meanwhile, and goes on once that culler has ended.
        if (c.killed)
            kill(waiting, SIGSTOP);
        // Replaced at once: the new folder is made, then the two exchanged.
        ASSERT_EQ(mkdir((mIndex + ".old").c_str(), 0700), 0);
        ASSERT_EQ(renameat2(AT_FDCWD, mIndex.c_str(), AT_FDCWD, (mIndex + ".old").c_str(), RENAME_EXCHANGE), 0)
            << strerror(errno);
        if (orphan > 0) {
            kill(orphan, SIGCONT);
            EXPECT_TRUE(WaitFor([&] { return Gone(orphan); }, kQueryRunLimitSeconds));
            kill(waiting, SIGCONT);
        }
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(mIndex + "/fakecrawler.held"); },
                            kQueryRunLimitSeconds))
            << ReadText(out) << ReadText(err);
        const pid_t culler = RunningCuller();
        ASSERT_GT(culler, 0);

        const QueryOutcome search = Query({"search", "--index", mIndex, "sandpiper"});
        EXPECT_EQ(search.status, 0) << search.out << search.err;
        EXPECT_FALSE(Gone(culler)) << "the search stopped the run's culler";

        if (!c.killed) {
            WriteText(gate + "/release", "");
            int status = -1;
            ASSERT_TRUE(WaitFor([&] { return waitpid(first, &status, WNOHANG) == first; }, kQueryRunLimitSeconds));
            const std::string firstErr = ReadText(mHome.Root() / "run.err");
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << firstErr;
            EXPECT_NE(firstErr.find("was deleted or moved while this run indexed into it"), std::string::npos)
                << firstErr;
            EXPECT_EQ(RunningCuller(), culler) << "the running culler is no longer written down";
        }

        WriteText(mIndex + "/fakecrawler.release", "");
        int status = -1;
        ASSERT_TRUE(WaitFor([&] { return waitpid(waiting, &status, WNOHANG) == waiting; }, kQueryRunLimitSeconds));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadText(out) << ReadText(err);
        EXPECT_TRUE(WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds));
        const QueryOutcome found = Query({"search", "--index", mIndex, "whimbrel"});
        EXPECT_EQ(found.status, 0) << found.out << found.err;
        EXPECT_EQ(PrintedPaths(found.out), std::multiset<std::string>{later + "/held.txt"}) << found.out;
        KillProcessesListedIn(mIndex + "/fakecrawler.pids", "fakecrawler");
    }
}

// An index run is held as it starts its culler, the start lock of the
// index taken and its folder added; meanwhile the index folder is replaced
// by a copy of it. The run starts again on the copy's locks and adds its
// folder there, so that a search meanwhile joins its culler and leaves it
// running, and the run indexes its folder into the copy. (Before, the run
// kept the old folder's locks while its culler took the copy: the search,
// the copy's last user as it saw it, stopped that culler in the middle of
// the update, and the run failed.)
TEST_F(WimbrelQueryTest, ARunWhoseIndexFolderIsReplacedAsItStartsItsCullerUsesTheNewFolder)
{
    const std::string docs = SandpiperDocs(2);
    const std::string later = Folder("later");
    WriteText(later + "/whimbrel.txt", "whimbrel later\n");
    const std::string bin = StandInBin();
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    // Read by every update: the crawler holds there.
    WriteText(docs + "/held.txt", "sandpiper held\n");
    const std::string gate = mHome.Root() / "gate";
    pid_t run = 0;
    {
        ScopedEnv crawler("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + docs + "/held.txt").c_str());
        run = SpawnWithHold({"index", later, "--index", mIndex, "--bin", bin}, "run", gate,
                            "wimbrelquery create WimbrelIndexerParamsTemp 1", true);
    }
    ASSERT_GT(run, 0);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(gate + "/held"); }, kQueryRunLimitSeconds))
        << ReadText(mHome.Root() / "run.err");
    const std::string copy = mIndex + ".copy";
    std::filesystem::copy(mIndex, copy, std::filesystem::copy_options::recursive);
    ASSERT_EQ(renameat2(AT_FDCWD, mIndex.c_str(), AT_FDCWD, copy.c_str(), RENAME_EXCHANGE), 0) << strerror(errno);
    WriteText(gate + "/release", "");

    // The crawler of the run's culler holds.
    pid_t culler = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            culler = RunningCuller();
            std::istringstream held(ReadText(mIndex + "/fakecrawler.held"));
            pid_t crawler = 0;
            held >> crawler;
            const std::vector<pid_t> children = culler > 0 ? ChildrenOf(culler) : std::vector<pid_t>{};
            return crawler > 0 && std::find(children.begin(), children.end(), crawler) != children.end();
        },
        kQueryRunLimitSeconds))
        << ReadText(mHome.Root() / "run.out") << ReadText(mHome.Root() / "run.err");
    const QueryOutcome search = Query({"search", "--index", mIndex, "sandpiper"});
    EXPECT_EQ(search.status, 0) << search.out << search.err;
    EXPECT_FALSE(Gone(culler)) << "the search stopped the run's culler";

    WriteText(mIndex + "/fakecrawler.release", "");
    WriteText(copy + "/fakecrawler.release", "");
    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return waitpid(run, &status, WNOHANG) == run; }, kQueryRunLimitSeconds));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << ReadText(mHome.Root() / "run.out") << ReadText(mHome.Root() / "run.err");
    EXPECT_TRUE(WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds));
    const QueryOutcome found = Query({"search", "--index", mIndex, "whimbrel"});
    EXPECT_EQ(found.status, 0) << found.out << found.err;
    EXPECT_EQ(PrintedPaths(found.out), std::multiset<std::string>{later + "/whimbrel.txt"}) << found.out;
    KillProcessesListedIn(mIndex + "/fakecrawler.pids", "fakecrawler");
    KillProcessesListedIn(copy + "/fakecrawler.pids", "fakecrawler");
}

// Starts culler under the hold library, armed to hold it at `at` (the gate
// folder's marks); returns once it is held there.
void SpawnHeldAt(CullerProcess& culler, const std::string& gate, const std::string& at)
{
    WriteText(gate + "/at", at + "\n");
    WriteText(gate + "/armed", "");
    {
        ScopedEnv preload("LD_PRELOAD", WIMBREL_BINARY_DIR "/lib/journalhold.so");
        ScopedEnv hold("WIMBREL_TEST_HOLD_JOURNAL", gate.c_str());
        culler.SpawnWith(culler.DefaultParams());
    }
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(gate + "/held"); }, kQueryRunLimitSeconds))
        << culler.Log();
}

// A culler starts on an index whose folder is replaced by another index's
// as it starts: held after it read the Config of the folder it was given,
// before it opens the index there (it then holds the new folder's index),
// midway through its open (files of both folders, which do not match, are
// not damage: it opens the new folder's index again), or once it has opened
// it and is about to report (it holds the index moved away), or as the
// index has just been opened, before the culler looks at its folder again
// (it makes the index's package folder anew, or lists the folder for its
// marks' cut-short writes: it holds the index moved away, and quits: it
// reports the failure to its launcher, naming no port to talk to; a new
// folder without a package folder is not given one). The new folder's
// Config stays that folder's: never the one read from the folder moved
// away, whose locations an update of the new folder would then walk, nor
// one written for the index moved away. Holding the index moved away, the
// culler writes nothing at all into the new folder (its compaction log
// included).
TEST_F(WimbrelQueryTest, ACullerWhoseFolderIsReplacedAsItStartsLeavesTheNewFoldersConfigAndFiles)
{
    const std::string docs = SandpiperDocs(2);
    const std::string later = Folder("later");
    WriteText(later + "/whimbrel.txt", "whimbrel later\n");
    const struct {
        const char* name;
        const char* at;
        bool holdsNew;     // the index it opens is the new folder's
        bool packageMade;  // the index's package folder is made again at its open
        bool refused;      // seen replaced before it reports
        bool otherBare;    // the new folder has no package folder
    } cases[] = {
        {"before it opens the index", "culler open Index.toc 1", true, false, false, false},
        {"midway through its open", "culler open Index.data 1", true, false, false, false},
        {"as it reports, the index opened", "culler create WimbrelIndexerResult* 1", false, false, false, false},
        {"once the index is opened", "culler create PkgInfo* 1", false, true, true, false},
        {"as it lists its folder, the index opened", "culler opendir INDEX 1", false, false, true, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string index = mHome.Root() / ("index" + std::to_string(round) + ".wbindex");
        const std::string other = mHome.Root() / ("other" + std::to_string(round) + ".wbindex");
        const std::string gate = mHome.Root() / ("gate" + std::to_string(round));
        ++round;
        ASSERT_EQ(Query({"index", docs, "--index", index}).status, 0);
        ASSERT_EQ(Query({"index", later, "--index", other}).status, 0);
        const std::string otherConfig = ReadText(other + "/Config");
        ASSERT_NE(otherConfig.find(later), std::string::npos) << otherConfig;
        ASSERT_EQ(otherConfig.find(docs), std::string::npos) << otherConfig;
        if (c.packageMade)
            std::filesystem::remove_all(index + "/Contents");
        if (c.otherBare)
            std::filesystem::remove_all(other + "/Contents");

        ASSERT_EQ(mkdir(gate.c_str(), 0700), 0);
        // INDEX: the index folder's name.
        std::string at = c.at;
        if (const size_t named = at.find("INDEX"); named != std::string::npos)
            at.replace(named, 5, std::filesystem::path(index).filename().string());
        CullerProcess culler(mHome, std::filesystem::path(index).filename().string());
        ASSERT_EQ(culler.IndexPath(), index);
        ASSERT_NO_FATAL_FAILURE(SpawnHeldAt(culler, gate, at));
        const std::string moved = index + ".moved";
        std::map<std::string, std::string> before = FolderFiles(other);
        ASSERT_EQ(rename(index.c_str(), moved.c_str()), 0);
        ASSERT_EQ(rename(other.c_str(), index.c_str()), 0);
        WriteText(gate + "/release", "");
        // Held with the index moved away, the culler writes nothing into the
        // new folder (the stand-in crawler's own files aside): neither as it
        // runs (a Config marked running by it) nor as it ends.
        std::erase_if(before, [](const auto& file) { return file.first.rfind("fakecrawler.", 0) == 0; });
        const auto expectUnchanged = [&](const char* when) {
            if (c.holdsNew)
                return;
            SCOPED_TRACE(when);
            std::map<std::string, std::string> after = FolderFiles(index);
            std::erase_if(after, [](const auto& file) { return file.first.rfind("fakecrawler.", 0) == 0; });
            for (const auto& [name, content] : after) {
                const auto found = before.find(name);
                EXPECT_TRUE(found != before.end() && found->second == content)
                    << name << (found == before.end() ? " made" : " changed") << ":\n" << content;
            }
            EXPECT_EQ(after.size(), before.size());
        };
        const std::optional<std::string> result = culler.WaitForResult();
        IndexerResult reported;
        ASSERT_TRUE(result && ParseIndexerResult(*result, reported)) << culler.Log();
        if (c.refused) {
            EXPECT_EQ(reported.queryPort, 0) << *result;
            EXPECT_FALSE(reported.levels.empty()) << *result;
        } else {
            EXPECT_NE(reported.queryPort, 0) << *result;
        }
        expectUnchanged("as the culler runs");
        // Files of both folders opened are not damage: nothing is rebuilt.
        EXPECT_EQ(culler.Log().find("damaged"), std::string::npos) << culler.Log();
        culler.Terminate();
        EXPECT_TRUE(culler.WaitForExit());
        KillProcessesListedIn(index + "/fakecrawler.pids", "fakecrawler");
        KillProcessesListedIn(moved + "/fakecrawler.pids", "fakecrawler");
        expectUnchanged("once the culler has ended");
        const std::string config = ReadText(index + "/Config");
        EXPECT_NE(config.find(later), std::string::npos) << config;
        EXPECT_EQ(config.find(docs), std::string::npos) << config;
        const QueryOutcome found = Query({"search", "--index", index, "whimbrel"});
        EXPECT_EQ(found.status, 0) << found.out << found.err;
        EXPECT_EQ(PrintedPaths(found.out), std::multiset<std::string>{later + "/whimbrel.txt"}) << found.out;
        // The moved folder keeps its own.
        EXPECT_NE(ReadText(moved + "/Config").find(docs), std::string::npos);
    }
}

// A culler starts on an index left damaged (its damage mark there) and,
// held as it marks it to be rebuilt or as it deletes the damaged files (its
// last look at the folder made), another index's folder is moved into its
// place: the culler ends, saying so, and the new folder is neither marked
// nor emptied, its documents still found.
TEST_F(WimbrelQueryTest, ACullerRebuildingADamagedIndexAtStartLeavesAFolderMovedIntoItsPlace)
{
    const std::string docs = SandpiperDocs(2);
    const std::string later = Folder("later");
    WriteText(later + "/whimbrel.txt", "whimbrel later\n");
    const struct {
        const char* name;
        const char* at;
    } cases[] = {
        {"as it marks the index to be rebuilt", "culler create IndexRebuilding* 1"},
        {"as it deletes the damaged files", "culler unlink Index.toc 1"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string index = mHome.Root() / ("damaged" + std::to_string(round) + ".wbindex");
        const std::string other = mHome.Root() / ("other" + std::to_string(round) + ".wbindex");
        const std::string moved = index + ".moved";
        const std::string gate = mHome.Root() / ("gate" + std::to_string(round));
        ++round;
        ASSERT_EQ(Query({"index", docs, "--index", index}).status, 0);
        ASSERT_EQ(Query({"index", later, "--index", other}).status, 0);
        WriteText(index + "/Index.dirty", "");

        ASSERT_EQ(mkdir(gate.c_str(), 0700), 0);
        CullerProcess culler(mHome, std::filesystem::path(index).filename().string());
        ASSERT_EQ(culler.IndexPath(), index);
        ASSERT_NO_FATAL_FAILURE(SpawnHeldAt(culler, gate, c.at));
        ASSERT_EQ(rename(index.c_str(), moved.c_str()), 0);
        ASSERT_EQ(rename(other.c_str(), index.c_str()), 0);
        WriteText(gate + "/release", "");
        EXPECT_TRUE(culler.WaitForExit()) << ReadText(moved + "/WimbrelIndexer.log");
        KillProcessesListedIn(index + "/fakecrawler.pids", "fakecrawler");
        KillProcessesListedIn(moved + "/fakecrawler.pids", "fakecrawler");
        const std::string log = ReadText(moved + "/WimbrelIndexer.log") + ReadText(index + "/WimbrelIndexer.log");
        EXPECT_NE(log.find("the index folder was replaced by another one: quitting"), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(index + "/IndexRebuilding"));
        const QueryOutcome found = Query({"search", "--index", index, "whimbrel"});
        EXPECT_EQ(found.status, 0) << found.out << found.err;
        EXPECT_EQ(PrintedPaths(found.out), std::multiset<std::string>{later + "/whimbrel.txt"}) << found.out;
        EXPECT_NE(ReadText(index + "/Config").find(later), std::string::npos);
    }
}

// A culler this run's ancestor started itself and serves (no launcher, or
// the ancestor as its launcher, still its parent) never ends by itself: the
// run refuses the index at once, naming it, and does not wait for it.
TEST_F(WimbrelQueryTest, ACullerServingForTheRunsAncestorIsRefusedWithoutWaiting)
{
    const std::string docs = SandpiperDocs(2);
    const struct {
        const char* name;
        bool withLauncher;
    } cases[] = {
        {"no launcher", false},
        {"the ancestor as its launcher", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CullerProcess other(mHome, "index.wbindex");
        ASSERT_EQ(other.IndexPath(), mIndex);
        IndexerParams params = other.DefaultParams();
        if (c.withLauncher)
            params.launcherPID = static_cast<int>(getpid());
        ASSERT_NO_FATAL_FAILURE(other.SpawnWithParams(params));
        ASSERT_TRUE(other.WaitForResult().has_value()) << other.Log();
        const std::string named = "<IndexerPID>" + std::to_string(other.Pid()) + "</IndexerPID>";
        ASSERT_TRUE(WaitFor([&] { return ReadText(mIndex + "/Config").find(named) != std::string::npos; },
                            kQueryRunLimitSeconds))
            << other.Log();

        const QueryOutcome run = Query({"index", docs, "--index", mIndex});
        EXPECT_EQ(run.status, 5) << run.out << run.err;
        EXPECT_EQ(run.err.find("whose launcher is gone"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("is held by culler (process " + std::to_string(other.Pid()) + ")"), std::string::npos)
            << run.err;
        EXPECT_EQ(kill(other.Pid(), 0), 0);
        other.Kill();
    }
}

// The program that launched a culler (a warden, teller, Seeker) is killed and
// leaves it running, handed to the process that takes orphans: an index run
// refused beside it says there is no program to quit, and what to do.
TEST_F(WimbrelQueryTest, ACullerWhoseLauncherWasKilledIsRefusedSayingWhatToDo)
{
    const std::string docs = SandpiperDocs(2);
    CullerProcess params(mHome, "index.wbindex");
    ASSERT_EQ(params.IndexPath(), mIndex);
    CLaunchLock launchLock(kIndexerLaunchLockName);
    ASSERT_TRUE(launchLock.Acquire(kStartLimitSeconds));
    LaunchFiles::Remove(kIndexerResultFileName);
    LaunchFiles::Write(kIndexerParamsFileName, "WimbrelIndexerParamsTemp",
                       FormatIndexerParams(params.DefaultParams()));
    // The launcher: a shell that starts culler, then waits as a sleep.
    const std::string script = "'" + kCullerProgram + "' </dev/null & exec sleep 300";
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                    nullptr};
    pid_t launcher = 0;
    ASSERT_EQ(posix_spawn(&launcher, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    long culler = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const pid_t child : ChildrenOf(launcher))
                if (ReadText("/proc/" + std::to_string(child) + "/comm") == "culler\n")
                    culler = child;
            return culler > 0 && LaunchFiles::Exists(kIndexerResultFileName);
        },
        kStartLimitSeconds));
    launchLock.Release();
    kill(launcher, SIGKILL);
    waitpid(launcher, nullptr, 0);
    const std::string named = "<IndexerPID>" + std::to_string(culler) + "</IndexerPID>";
    ASSERT_TRUE(WaitFor([&] { return ReadText(mIndex + "/Config").find(named) != std::string::npos; },
                        kQueryRunLimitSeconds));

    const QueryOutcome run = Query({"index", docs, "--index", mIndex});
    EXPECT_EQ(run.status, 5) << run.out << run.err;
    EXPECT_NE(run.err.find("is held by culler (process " + std::to_string(culler) +
                           "), left running by the program that launched it, which has ended"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("(kill " + std::to_string(culler) + ")"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("quit that program"), std::string::npos) << run.err;
    EXPECT_EQ(kill(culler, 0), 0) << "the run stopped it";
    kill(culler, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds));
    KillProcessesListedIn(mIndex + "/fakecrawler.pids", "fakecrawler");
}

// An index found damaged stays "being rebuilt" from one culler to the next:
// every search until the rebuild has indexed its folder again says so with
// its own status (never "0 documents found" or a short list), --wait waits
// for the rebuild, and then the answer is the clean index's. The culler that
// rebuilds stays once its run has ended, later runs use it, and it quits once
// the rebuild has ended and its last run has left; one killed mid-rebuild
// leaves the rebuild to the next. The crawler (the stand-in, its extraction
// held on one file until the index folder holds its release mark) keeps the
// rebuild from ending while the searches are made.
TEST_F(WimbrelQueryTest, ADamagedIndexIsRefusedUntilItsRebuildEndsAcrossCullers)
{
    constexpr int kFiles = 40;
    const std::string docs = SandpiperDocs(kFiles);
    WriteText(docs + "/other.txt", "only the tide\n");
    const std::string bin = StandInBin();
    setenv("WIMBREL_FAKE_CRAWLER", "walk", 1);
    ASSERT_EQ(Query({"index", docs, "--index", mIndex, "--bin", bin}).status, 0);
    QueryOutcome run = Query({"search", "--index", mIndex, "sandpiper", "--max", "100", "--bin", bin});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::multiset<std::string> clean = PrintedPaths(run.out);
    ASSERT_EQ(clean.size(), static_cast<size_t>(kFiles)) << run.out;

    truncate((mIndex + "/Index.docToc").c_str(), 10);
    setenv("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + docs + "/s120.txt").c_str(), 1);
    const std::string marker = mIndex + "/IndexRebuilding";
    // The search that meets the damage and one while its culler rebuilds;
    // that culler killed, a search by a new one.
    pid_t rebuilding = 0;
    for (const char* step : {"the search that meets the damage", "a search while its culler rebuilds",
                             "a search after its culler was killed"}) {
        SCOPED_TRACE(step);
        run = Query({"search", "--index", mIndex, "sandpiper", "--max", "100", "--bin", bin});
        EXPECT_EQ(run.status, 3) << run.out << run.err;
        EXPECT_EQ(run.out, "") << "no list, not even an empty one";
        EXPECT_NE(run.err.find("was found damaged and is being rebuilt"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("--wait"), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one sentence: " << run.err;
        EXPECT_TRUE(std::ifstream(marker).good()) << "the rebuild is kept on disk";
        const pid_t culler = RunningCuller();
        EXPECT_GT(culler, 0) << "its culler stays while it rebuilds";
        if (std::string(step) == "a search while its culler rebuilds") {
            EXPECT_EQ(culler, rebuilding) << "the search used the culler that rebuilds";
            // A crash of both (the stand-in crawler, held, would not see its link end).
            for (pid_t crawler : ChildrenOf(culler))
                kill(crawler, SIGKILL);
            kill(culler, SIGKILL);
            EXPECT_TRUE(WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds));
        }
        rebuilding = culler;
    }
    EXPECT_NE(ReadText(mIndex + "/WimbrelIndexer.log").find("the index is being rebuilt"), std::string::npos);
    // The last run asked it to quit as it left.
    EXPECT_TRUE(WaitFor([&] { return ReadText(mIndex + "/WimbrelIndexer.log").find("quitting once the rebuild has "
                                                                                  "ended") != std::string::npos; },
                        kQueryRunLimitSeconds))
        << ReadText(mIndex + "/WimbrelIndexer.log");

    // --wait waits with that culler; the crawler let go on, the rebuild
    // ends, the search answers, and the culler quits after it.
    setenv("WIMBREL_FAKE_CRAWLER", "walk", 1);
    const pid_t waiting = Spawn({"search", "--index", mIndex, "sandpiper", "--max", "100", "--wait", "--bin", bin},
                                "wait");
    ASSERT_GT(waiting, 0);
    const std::string waitOut = mHome.Root() / "wait.out", waitErr = mHome.Root() / "wait.err";
    EXPECT_TRUE(WaitFor([&] { return ReadText(waitErr).find("waiting for the rebuild") != std::string::npos; },
                        kQueryRunLimitSeconds))
        << ReadText(waitErr);
    WriteText(mIndex + "/fakecrawler.release", "");
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(waiting, &status, WNOHANG) == waiting; }, kQueryRunLimitSeconds));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(waitOut) << ReadText(waitErr);
    EXPECT_EQ(PrintedPaths(ReadText(waitOut)), clean) << ReadText(waitOut);
    EXPECT_FALSE(std::ifstream(marker).good());
    EXPECT_TRUE(WaitFor([&] { return Gone(rebuilding); }, kQueryRunLimitSeconds))
        << "the culler quits once the rebuild has ended and its last run has left";

    run = Query({"search", "--index", mIndex, "sandpiper", "--max", "100", "--bin", bin});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(PrintedPaths(run.out), clean) << run.out;
    EXPECT_NE(run.out.find(std::to_string(kFiles) + " documents found"), std::string::npos) << run.out;
}

// What wimbrelquery printed to a pipe, as `x=$(wimbrelquery ...)` takes it,
// and whether the pipe's end came with the program's end (a process it
// started could still hold the pipe open).
struct PipedRun {
    int status = -1;
    std::string out;
    bool endWithProgram = false;
};

PipedRun RunIntoPipe(const std::vector<std::string>& args, const std::string& errFile)
{
    PipedRun run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return run;
    const pid_t pid = SpawnQueryProgramWith(args, [&](posix_spawn_file_actions_t& actions) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    });
    close(fds[1]);
    if (pid <= 0) {
        close(fds[0]);
        return run;
    }
    // Read until the pipe ends, or a while after the program ended.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    bool ended = false, closed = false;
    int status = 0;
    auto endedAt = std::chrono::steady_clock::now();
    WaitFor(
        [&] {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
                run.out.append(buffer, static_cast<size_t>(got));
            closed = closed || got == 0;
            if (!ended && waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                endedAt = std::chrono::steady_clock::now();
            }
            return ended && (closed || std::chrono::steady_clock::now() - endedAt > std::chrono::seconds(3));
        },
        kQueryRunLimitSeconds);
    close(fds[0]);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return run;
    }
    run.endWithProgram = closed;
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

// A rebuilding culler ended by a crash (SIGKILL) or by its terminal closing
// (SIGHUP) at several moments of its rebuild: SIGHUP is held back as SIGTERM
// is (the culler ends the rebuild, then quits); after SIGKILL the culler of
// the next plain search (no --wait, no client left after it) carries the
// rebuild on to its end and quits. Either way the next search answers with
// the clean list, and a search read through a pipe ends with wimbrelquery,
// whatever its culler still does.
TEST_F(WimbrelQueryTest, AnInterruptedRebuildIsEndedByTheNextCullerWithoutAWaitingClient)
{
    constexpr int kFiles = 40;
    const std::string docs = SandpiperDocs(kFiles);
    const std::string bin = StandInBin();
    setenv("WIMBREL_FAKE_CRAWLER", "walk", 1);
    ASSERT_EQ(Query({"index", docs, "--index", mIndex, "--bin", bin}).status, 0);
    const std::vector<std::string> search = {"search", "--index", mIndex, "sandpiper", "--max", "100", "--bin", bin};
    QueryOutcome run = Query(search);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::multiset<std::string> clean = PrintedPaths(run.out);
    ASSERT_EQ(clean.size(), static_cast<size_t>(kFiles)) << run.out;

    const std::string marker = mIndex + "/IndexRebuilding";
    const std::string held = mIndex + "/fakecrawler.held", release = mIndex + "/fakecrawler.release";
    const std::string log = mIndex + "/WimbrelIndexer.log";
    struct Moment {
        int signal;
        const char* heldOn;  // the file whose extraction the crawler holds, or none
    };
    const Moment moments[] = {
        {SIGKILL, nullptr},  // as soon as the search that met the damage has ended
        {SIGKILL, "s100"},   // contents pass: its first file
        {SIGKILL, "s125"},
        {SIGKILL, "s139"},   // its last
        {SIGHUP, nullptr},
        {SIGHUP, "s100"},
        {SIGHUP, "s133"},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(std::string(moment.signal == SIGKILL ? "SIGKILL" : "SIGHUP") + " at " +
                     (moment.heldOn ? moment.heldOn : "the start"));
        std::filesystem::remove(held);
        std::filesystem::remove(release);
        truncate((mIndex + "/Index.docToc").c_str(), 10);
        // A paced crawler leaves time for the moment and for the search
        // after it; a held one waits at the moment.
        setenv("WIMBREL_FAKE_CRAWLER",
               moment.heldOn ? ("walk,hangon:" + docs + "/" + moment.heldOn + ".txt").c_str() : "walk,pace:50", 1);
        run = Query(search);
        ASSERT_EQ(run.status, 3) << run.out << run.err;
        const pid_t culler = RunningCuller();
        ASSERT_GT(culler, 0) << "the culler that rebuilds stays";
        if (moment.heldOn) {
            ASSERT_TRUE(WaitFor([&] { return std::ifstream(held).good(); }, kQueryRunLimitSeconds));
        }
        const std::vector<pid_t> crawlers = ChildrenOf(culler);
        const auto started = std::chrono::steady_clock::now();
        kill(culler, moment.signal);
        setenv("WIMBREL_FAKE_CRAWLER", "walk,pace:50", 1);
        if (moment.signal == SIGKILL) {
            // A crash of both (the stand-in crawler, held, would not see its link end).
            for (pid_t crawler : crawlers)
                kill(crawler, SIGKILL);
            ASSERT_TRUE(WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds));
            EXPECT_TRUE(std::ifstream(marker).good()) << "the rebuild is kept on disk";
            // The next plain search is refused while the rebuild goes on,
            // and its output ends with it.
            const PipedRun piped = RunIntoPipe(search, mHome.Root() / "piped.err");
            EXPECT_EQ(piped.status, 3) << piped.out << ReadText(mHome.Root() / "piped.err");
            EXPECT_TRUE(piped.endWithProgram) << "its culler holds the output of the search";
        } else {
            EXPECT_FALSE(WaitFor([&] { return Gone(culler) && std::ifstream(marker).good(); }, 2))
                << "SIGHUP ended the culler before its rebuild";
        }
        WriteText(release, "");
        // Nobody waits: the rebuild still ends, and its culler quits.
        EXPECT_TRUE(WaitFor([&] { return !std::ifstream(marker).good(); }, kQueryRunLimitSeconds))
            << ReadText(log);
        EXPECT_TRUE(WaitFor([&] { return RunningCuller() == 0; }, kQueryRunLimitSeconds)) << ReadText(log);
        std::cout << "[ rebuild ] " << (moment.signal == SIGKILL ? "SIGKILL" : "SIGHUP") << " at "
                  << (moment.heldOn ? moment.heldOn : "the start") << ": ended "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
                  << " s after the signal\n";
        run = Query(search);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(PrintedPaths(run.out), clean) << run.out;
    }
}

// A crawler that dies on a file leaves the point to resume from in the
// index's Config; a culler killed while it starts the next crawler must not
// lose the contents of the files before that point, whether it ran an index
// run or a rebuild: the next culler goes on from there, and the files
// before it are found by their words.
TEST_F(WimbrelQueryTest, ACullerKilledAfterItsCrawlerDiedKeepsTheContentsBeforeTheResumePoint)
{
    constexpr int kFiles = 40;
    const std::string docs = SandpiperDocs(kFiles);
    const std::string bin = StandInBin();
    const std::string held = mIndex + "/fakecrawler.held", log = mIndex + "/WimbrelIndexer.log";
    const std::vector<std::string> search = {"search", "--index", mIndex, "sandpiper", "--max", "100", "--bin", bin};
    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "a rebuild" : "a first run");
        std::filesystem::remove(held);
        std::filesystem::remove(mIndex + "/fakecrawler.died");
        // The crawler dies on s120; the next one waits before it listens.
        setenv("WIMBREL_FAKE_CRAWLER", ("walk,holdrelaunch,dieonceon:" + docs + "/s120.txt").c_str(), 1);
        pid_t started = 0;
        if (rebuild) {
            truncate((mIndex + "/Index.docToc").c_str(), 10);
            ASSERT_EQ(Query(search).status, 3);
        } else {
            started = Spawn({"index", docs, "--index", mIndex, "--bin", bin}, "index");
            ASSERT_GT(started, 0);
        }
        ASSERT_TRUE(WaitFor([&] { return std::ifstream(held).good(); }, kQueryRunLimitSeconds)) << ReadText(log);
        const pid_t culler = RunningCuller();
        ASSERT_GT(culler, 0);
        ASSERT_NE(ReadText(log).find("the crawler died extracting"), std::string::npos) << ReadText(log);
        const std::vector<pid_t> crawlers = ChildrenOf(culler);
        kill(culler, SIGKILL);
        for (pid_t crawler : crawlers)
            kill(crawler, SIGKILL);
        ASSERT_TRUE(WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds));
        if (started > 0) {
            ASSERT_TRUE(WaitFor([&] { return waitpid(started, nullptr, WNOHANG) == started; },
                                kQueryRunLimitSeconds));
        }

        setenv("WIMBREL_FAKE_CRAWLER", "walk", 1);
        std::vector<std::string> next = search;
        if (rebuild) {
            next.push_back("--wait");
        } else {
            ASSERT_EQ(Query({"index", docs, "--index", mIndex, "--bin", bin}).status, 0);
        }
        QueryOutcome run = Query(next);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(std::to_string(kFiles) + " documents found"), std::string::npos)
            << run.out << ReadText(log);
        run = Query({"search", "--index", mIndex, "tide0", "--bin", bin});
        EXPECT_NE(run.out.find(docs + "/s100.txt"), std::string::npos) << run.out;
    }
}

// The culler of a run killed while another client uses it stays until that
// client has left: the last one using it ends it, not the run that started it.
TEST_F(WimbrelQueryTest, ACullerWhoseRunWasKilledEndsOnceItsLastClientHasLeft)
{
    const std::string docs = Folder("docs");
    for (int i = 0; i < 10; ++i)
        WriteText(docs + "/c" + std::to_string(100 + i) + ".txt", "curlew " + std::to_string(i) + "\n");
    const std::string bin = Folder("bin");
    ASSERT_EQ(symlink(kCullerProgram.c_str(), (bin + "/culler").c_str()), 0);
    ASSERT_EQ(symlink(kFakeCrawlerProgram.c_str(), (bin + "/gleaner").c_str()), 0);
    setenv("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + docs + "/c105.txt").c_str(), 1);
    const pid_t run = Spawn({"index", docs, "--index", mIndex, "--bin", bin}, "run");
    ASSERT_GT(run, 0);
    pid_t culler = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (pid_t child : ChildrenOf(run))
                culler = child;
            return culler > 0 && ReadText(mHome.Root() / "run.out").find("indexing into") != std::string::npos;
        },
        kQueryRunLimitSeconds));
    const unsigned short port = ListeningPortOf(culler);
    ASSERT_NE(port, 0);
    // Another user's connection that never logs in holds nothing. (The
    // relay is forked before the test's own connection, which it would
    // otherwise hold open.)
    std::unique_ptr<UserRelay> relay;
    ProtocolClient stranger;
    if (UserRelay::Possible()) {
        relay = std::make_unique<UserRelay>(port, mHome.Root() / "relay.record", true);
        ASSERT_NE(relay->Port(), 0) << relay->Error();
        ASSERT_TRUE(stranger.Open(relay->Port()));
    }
    auto other = std::make_unique<ProtocolClient>();
    ASSERT_TRUE(other->Open(port));

    kill(run, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return waitpid(run, nullptr, WNOHANG) == run; }, kQueryRunLimitSeconds));
    const std::string log = mIndex + "/WimbrelIndexer.log";
    ASSERT_TRUE(WaitFor([&] { return ReadText(log).find("other clients use the index: quitting once they have "
                                                        "left") != std::string::npos; },
                        kQueryRunLimitSeconds))
        << ReadText(log);
    EXPECT_FALSE(Gone(culler)) << "the culler stays while a client uses it";

    WriteText(mIndex + "/fakecrawler.release", "");
    other.reset();
    EXPECT_TRUE(WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds))
        << "the culler ends though a stranger's connection is open\n" << ReadText(log);
    EXPECT_NE(ReadText(log).find("no client is connected any more; quitting as asked"), std::string::npos)
        << ReadText(log);
}

// The index on a small disk of its own (a tmpfs in a private mount
// namespace): a disk full before the first run, and one that fills before an
// update, are each said in one sentence with the disk-full status; a search
// of the index whose indexing stopped for lack of room prints what it holds
// with a notice that it is incomplete.
TEST_F(WimbrelQueryTest, AFullDiskIsSaidInOneSentenceAndASearchOfItsIndexCarriesANotice)
{
    const std::string disk = mHome.Root() / "disk";
    mkdir(disk.c_str(), 0700);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    const std::string index = disk + "/index.wbindex";
    const std::string filler = disk + "/filler";
    // Fills the disk, leaving kept bytes.
    auto fill = [&](long kept) {
        FILE* out = fopen(filler.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const std::string block(4096, 'f');
        while (fwrite(block.data(), 1, block.size(), out) == block.size() && fflush(out) == 0) {
        }
        fclose(out);
        const long size = static_cast<long>(std::ifstream(filler, std::ios::ate).tellg());
        ASSERT_EQ(truncate(filler.c_str(), std::max<long>(0, size - kept)), 0);
    };
    auto expectOneSentence = [](const QueryOutcome& run) {
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.find("HIERARCHICAL"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("std::exception"), std::string::npos) << run.err;
    };
    const std::string docs = Folder("docs");
    for (int i = 0; i < 20; ++i)
        WriteText(docs + "/k" + std::to_string(i) + ".txt", "knot k" + std::to_string(i) + "\n");

    ASSERT_NO_FATAL_FAILURE(fill(0));
    QueryOutcome run = Query({"index", docs, "--index", index});
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_NE(run.err.find("the index " + index), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("is full: free space on it and run wimbrelquery"), std::string::npos) << run.err;
    expectOneSentence(run);

    unlink(filler.c_str());
    run = Query({"index", docs, "--index", index});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    run = Query({"search", "--index", index, "knot", "--max", "100"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::multiset<std::string> whole = PrintedPaths(run.out);
    ASSERT_EQ(whole.size(), 20u) << run.out;

    // The disk fills before the next update: it stops at once.
    for (int i = 20; i < 40; ++i)
        WriteText(docs + "/k" + std::to_string(i) + ".txt", "knot k" + std::to_string(i) + "\n");
    ASSERT_NO_FATAL_FAILURE(fill(8 * 4096));
    run = Query({"index", docs, "--index", index});
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_NE(run.err.find("is full: free space on it and run wimbrelquery"), std::string::npos) << run.err;
    expectOneSentence(run);

    run = Query({"search", "--index", index, "knot", "--max", "100"});
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_EQ(PrintedPaths(run.out), whole) << run.out;
    EXPECT_NE(run.err.find("notice: the index " + index + " is incomplete: its indexing stopped because its disk "
                           "is full"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;

    // teller, started on the index while the disk is still full, says that
    // its indexing stopped and that a search of it is incomplete.
    {
        TellerProcess teller(mHome.Root() / "teller.err");
        ASSERT_TRUE(teller.Start({"-product", "-", "-mode", "c", "-index", index}));
        ASSERT_TRUE(teller.Expect("Collection \"Indexed Files\" on 127.0.0.1 has connected\n")) << teller.Output();
        ASSERT_TRUE(teller.Expect("Indexing stopped: the disk of the index is full; free space on it, then update "
                                  "the index\n"))
            << teller.Output();
        teller.Send("S");
        ASSERT_TRUE(teller.Answer("search string: ", "knot"));
        ASSERT_TRUE(teller.Expect(std::to_string(whole.size()) + " items found\n")) << teller.Output();
        ASSERT_TRUE(teller.Expect("Note: the index is incomplete: its indexing stopped because its disk is full; "
                                  "free space on it, then update the index\n"))
            << teller.Output();
        teller.Send("Q");
        EXPECT_EQ(teller.Finish(), 0) << teller.Output();
    }
    // The culler teller launched ends after it.
    ASSERT_TRUE(WaitFor([&] { return RunningIndexerPID(index) == 0; }, kTellerExitLimit));

    // Room again, but no update has ended since: a search after the restart
    // (the index read directly now) still says that the index is incomplete.
    unlink(filler.c_str());
    run = Query({"search", "--index", index, "knot", "--max", "100"});
    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_EQ(PrintedPaths(run.out), whole) << run.out;
    EXPECT_NE(run.err.find("notice: the index " + index + " is incomplete"), std::string::npos) << run.err;
    // teller then: its culler goes on with the update (asked here through
    // the culler's protocol with teller's key, as teller's U waits for the
    // end; its crawler held back at the last new file, so that the update
    // lasts): a search meanwhile shows what the index holds, with the note
    // that it is incomplete.
    {
        ScopedEnv held("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + docs + "/k39.txt").c_str());
        TellerProcess teller(mHome.Root() / "teller-room.err");
        ASSERT_TRUE(teller.Start({"-product", "-", "-mode", "a", "-index", index, "-crawler",
                                  WIMBREL_BINARY_DIR "/bin/fakecrawler"}));
        ASSERT_TRUE(teller.Saw("Collection \"Indexed Files\" on 127.0.0.1 has connected\n")) << teller.Output();
        const std::string prefs = ReadText(mHome.Root() / "home/config/com.velmor.Teller.prefs");
        const size_t keyAt = prefs.find("<localLoginKey>") + std::string("<localLoginKey>").size();
        const std::string key = prefs.substr(keyAt, prefs.find("</localLoginKey>") - keyAt);
        const std::vector<unsigned short> ports = ListeningPorts(RunningIndexerPID(index));
        ASSERT_FALSE(ports.empty());
        WimbrelClient asker;
        asker.Open(ports.front());
        ASSERT_TRUE(asker.Login(key));
        ASSERT_TRUE(asker.UpdateIndex());
        ASSERT_GE(teller.ExpectOneOf({"Crawling: ", "Indexing: ", "Updating: "}), 0) << teller.Output();
        teller.Send("S");
        ASSERT_TRUE(teller.Answer("search string: ", "knot")) << teller.Output();
        ASSERT_TRUE(teller.Expect(" items found\n")) << teller.Output();
        EXPECT_EQ(teller.ExpectOneOf({"Note: the index is incomplete: its indexing stopped because its disk is full; "
                                      "free space on it, then update the index\n",
                                      "Choice: "}),
                  0)
            << teller.Output();
        asker.Connection().Disconnect();
        WriteText(index + "/fakecrawler.release", "");
        teller.Send("Q");
        EXPECT_EQ(teller.Finish(), 0) << teller.Output();
        ASSERT_TRUE(WaitFor([&] { return RunningIndexerPID(index) == 0; }, kTellerExitLimit));
    }
    // An update that ends completes it: the notice goes, with the mark.
    run = Query({"index", docs, "--index", index});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_FALSE(std::filesystem::exists(index + "/IndexIncomplete"));
    run = Query({"search", "--index", index, "knot", "--max", "100"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(PrintedPaths(run.out).size(), 40u) << run.out;
    EXPECT_EQ(run.err, "");
    umount2(disk.c_str(), MNT_DETACH);
}

// The bytes and dates of every file of a folder.
std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> FolderState(const std::string& folder)
{
    std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> state;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file())
            state[entry.path().filename().string()] = {ReadText(entry.path().string()), entry.last_write_time()};
    return state;
}

// A search of an index no culler holds reads it directly, read-only: the
// index's files stay as they were, no culler starts, and every answer (hits,
// ranks, counts, refusals) is the one culler gives when it holds the index.
TEST_F(WimbrelQueryTest, ASearchWithoutCullerAnswersAsCullerDoesAndChangesNothing)
{
    // The index stays as indexed while culler holds it: no background purge
    // of the replaced documents changes its figures between the two reads.
    CPreferences preferences("com.velmor.Wimbrel");
    preferences.SetBool("DisableAutoCompact", true);
    ASSERT_TRUE(preferences.Synchronize());
    const std::string docs = Folder("docs");
    WriteText(docs + "/red.txt", "red apple orchard, a ripe red apple by the gate\n");
    WriteText(docs + "/green.txt", "green apple and pear in the orchard\n");
    WriteText(docs + "/pear.txt", "pear trees near the river, no apple here\n");
    WriteText(docs + "/notes.txt", "transaction notes: transactional journal, apple pie recipe\n");
    for (int i = 0; i < 30; ++i)
        WriteText(docs + "/many" + std::to_string(i) + ".txt", "orchard filler " + std::to_string(i) + "\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);

    const std::vector<std::vector<std::string>> searches = {
        {"apple"},
        {"orchard", "--max", "5"},
        {"apple", "pear"},
        {"apple | pear"},
        {"apple", "-pear"},
        {"\"red apple\""},
        {"\"{3} orchard apple\""},
        {"transact*"},
        {"nothing-matches-this"},
        {"|apple"},
    };
    auto search = [&](const std::vector<std::string>& words, const std::vector<std::string>& where) {
        std::vector<std::string> args{"search"};
        args.insert(args.end(), where.begin(), where.end());
        args.insert(args.end(), words.begin(), words.end());
        return Query(args);
    };
    Query({"search", "--index", mIndex, "apple"});  // its lock file made once
    const auto before = FolderState(mIndex);
    std::vector<QueryOutcome> direct;
    for (const auto& words : searches)
        direct.push_back(search(words, {"--index", mIndex}));
    EXPECT_EQ(FolderState(mIndex), before) << "a direct search wrote to the index folder";
    EXPECT_NE(direct[0].out.find("4 documents found"), std::string::npos) << direct[0].out;
    EXPECT_NE(direct[1].out.find("(5 shown)"), std::string::npos) << direct[1].out;

    // The same searches through a culler that holds the index.
    CullerLaunch holder;
    IndexerParams params;
    params.crawlerPath = WIMBREL_BINARY_DIR "/bin/gleaner";
    params.indexPath = mIndex;
    params.localLoginKey = NewLocalLoginKey();
    const unsigned short port = holder.Start(kCullerProgram, params);
    ASSERT_GT(port, 0);
    for (size_t i = 0; i < searches.size(); ++i) {
        SCOPED_TRACE(searches[i][0]);
        const QueryOutcome served =
            search(searches[i], {"--port", std::to_string(port), "--key", params.localLoginKey});
        EXPECT_EQ(direct[i].status, served.status) << direct[i].err << served.err;
        EXPECT_EQ(direct[i].out, served.out);
        EXPECT_EQ(direct[i].err, served.err);
    }
    EXPECT_NE(direct.back().err.find("is not valid"), std::string::npos) << direct.back().err;
    EXPECT_TRUE(holder.Stop());
}

// A "wimbrelquery.running" left by a run that died names a PID that has since
// gone to another program of the user, and the Config names it too: neither
// an `index` nor a `search` run signals it (another program, or one merely
// named culler that holds no file of the index); they start their own
// culler and answer.
TEST_F(WimbrelQueryTest, AStaleRunningFileNeverEndsAnotherProgram)
{
    const std::string docs = Folder("docs");
    WriteText(docs + "/a.txt", "stale alpha\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    const std::string namedCuller = Folder("decoy") + "/culler";
    std::filesystem::copy_file("/bin/sleep", namedCuller);
    chmod(namedCuller.c_str(), 0700);

    struct Case {
        const char* name;
        std::string program;
        const char* command;
    };
    for (const Case& c : {Case{"another program", "/bin/sleep", "index"}, Case{"another program", "/bin/sleep", "search"},
                          Case{"a program named culler", namedCuller, "index"},
                          Case{"a program named culler", namedCuller, "search"}}) {
        SCOPED_TRACE(std::string(c.name) + ", " + c.command);
        pid_t other = 0;
        char* argv[] = {const_cast<char*>(c.program.c_str()), const_cast<char*>("300"), nullptr};
        ASSERT_EQ(posix_spawn(&other, c.program.c_str(), nullptr, nullptr, argv, environ), 0);
        // The stale record, and a Config that names the same PID.
        WriteText(mIndex + "/wimbrelquery.running", std::to_string(other) + "\n1\nstalekey\n");
        std::string config = ReadText(mIndex + "/Config");
        const size_t root = config.find("<Config>");
        ASSERT_NE(root, std::string::npos) << config;
        const size_t pidAt = config.find("<IndexerPID>");
        if (pidAt != std::string::npos)
            config.erase(pidAt, config.find("</IndexerPID>", pidAt) + 13 - pidAt);
        config.insert(root + 8, "<IndexerPID>" + std::to_string(other) + "</IndexerPID>");
        WriteText(mIndex + "/Config", config);

        const QueryOutcome run = std::string(c.command) == "index" ? Query({"index", docs, "--index", mIndex})
                                                                   : Query({"search", "--index", mIndex, "stale"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        if (std::string(c.command) == "search") {
            EXPECT_NE(run.out.find("1 document found"), std::string::npos) << run.out << run.err;
        }
        int status = 0;
        EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "the other program was signalled";
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }

}

// A culler that cannot open the index (another one holds it) ends with its
// failure in the result file; wimbrelquery says so in one sentence, with its
// status, and the failure's details go to its log.
TEST_F(WimbrelQueryTest, ShowsTheFailureOfACullerThatCannotStart)
{
    const std::string docs = Folder("docs");
    WriteText(docs + "/a.txt", "alpha\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);

    // A culler another program launched holds the index: it answers.
    {
        CullerLaunch holder;
        IndexerParams params;
        params.crawlerPath = WIMBREL_BINARY_DIR "/bin/gleaner";
        params.indexPath = mIndex;
        ASSERT_GT(holder.Start(kCullerProgram, params), 0);
        const QueryOutcome run = Query({"search", "--index", mIndex, "alpha"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("1 document found"), std::string::npos) << run.out << run.err;
        EXPECT_NE(ReadText(mIndex + "/Config").find("<IndexerPID>" + std::to_string(holder.Pid()) + "</IndexerPID>"),
                  std::string::npos);
        EXPECT_TRUE(holder.Stop());
    }

    // A program that is no culler holds the index's lock, and the index asks
    // for its queries to be logged (so only culler answers): culler cannot
    // open it.
    {
        IndexConfigFile file(CFileSpec(mIndex, false));
        IndexConfig config;
        std::vector<ResumeItem> queue;
        ASSERT_EQ(file.Read(config, queue), IndexConfigFile::ReadResult::kRead);
        config.mLogQuery = true;
        file.Write(config, queue, false);
    }
    // A culler that cannot be run: said without a pointer to its log, which
    // holds nothing of it.
    {
        const std::string noBin = mHome.Root() / "nobin";
        const QueryOutcome run = Query({"search", "--index", mIndex, "alpha", "--bin", noBin});
        EXPECT_EQ(run.status, 5) << run.out << run.err;
        EXPECT_EQ(run.err, "wimbrelquery: culler could not be started on the index " + mIndex + " (cannot run " +
                               noBin + "/culler: no such file): give with --bin the folder that holds culler and "
                               "gleaner\n");
    }
    const int lock = open((mIndex + "/Index.toc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const QueryOutcome run = Query({"search", "--index", mIndex, "alpha"});
    close(lock);
    EXPECT_EQ(run.status, 5) << run.out << run.err;
    EXPECT_NE(run.err.find("culler could not start on the index " + mIndex), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(mIndex + "/WimbrelIndexer.log"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("details in " + mIndex + "/wimbrelquery.log"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("HIERARCHICAL"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(ReadText(mIndex + "/wimbrelquery.log").find("class="), std::string::npos);
}

// An index whose settings ask for each query to be logged is opened by a
// search, which finds the setting there and goes through culler instead:
// culler opens the index after it, answers as the direct read does and logs
// the query.
TEST_F(WimbrelQueryTest, AnIndexThatLogsItsQueriesIsSearchedThroughItsCuller)
{
    const std::string docs = Folder("docs");
    WriteText(docs + "/a.txt", "alpha beta\n");
    WriteText(docs + "/b.txt", "alpha gamma alpha\n");
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    const QueryOutcome direct = Query({"search", "--index", mIndex, "alpha"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    ASSERT_NE(direct.out.find("2 documents found"), std::string::npos) << direct.out;
    {
        IndexConfigFile file(CFileSpec(mIndex, false));
        IndexConfig config;
        std::vector<ResumeItem> queue;
        ASSERT_EQ(file.Read(config, queue), IndexConfigFile::ReadResult::kRead);
        config.mLogQuery = true;
        file.Write(config, queue, false);
    }
    const std::string log = mIndex + "/WimbrelIndexer.log";
    const QueryOutcome logged = Query({"search", "--index", mIndex, "alpha"});
    EXPECT_EQ(logged.status, 0) << logged.err << ReadText(log);
    EXPECT_EQ(logged.out, direct.out);
    EXPECT_EQ(logged.err, "");
    EXPECT_TRUE(WaitFor([&] { return ReadText(log).find("found for [") != std::string::npos; }, kQueryRunLimitSeconds))
        << ReadText(log);
    EXPECT_NE(ReadText(log).find("[alpha]"), std::string::npos) << ReadText(log);
}

}  // namespace


// A run killed or interrupted at any step takes its culler and crawler with
// it: an index run once its culler is up and once it shows its progress; a
// search waiting for a rebuild leaves its culler to end the rebuild, which
// then quits. Ctrl-C and SIGTERM say so, and the help lists their exit
// statuses. The next run goes on with the index.
TEST_F(WimbrelQueryTest, AKilledRunLeavesNoCullerOrCrawlerBehind)
{
    const std::string docs = Folder("docs");
    for (int i = 0; i < 20; ++i)
        WriteText(docs + "/k" + std::to_string(100 + i) + ".txt", "knot tide" + std::to_string(i) + "\n");
    const std::string bin = Folder("bin");
    ASSERT_EQ(symlink(kCullerProgram.c_str(), (bin + "/culler").c_str()), 0);
    ASSERT_EQ(symlink(kFakeCrawlerProgram.c_str(), (bin + "/gleaner").c_str()), 0);
    const std::string held = "walk,hangon:" + docs + "/k110.txt";
    struct Case {
        const char* command;
        int signal;
        const char* step;  // "culler": once it runs; else a text its output shows
    };
    const Case cases[] = {
        {"index", SIGKILL, "culler"},
        {"index", SIGKILL, "indexing into"},
        {"index", SIGINT, "indexing into"},
        {"index", SIGTERM, "culler"},
        {"search", SIGKILL, "waiting for the rebuild"},
        {"search", SIGINT, "waiting for the rebuild"},
    };
    const std::string help = Query({"--help"}).out;
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " killed by signal " + std::to_string(c.signal) + " at " + c.step);
        if (std::string(c.command) == "search") {
            // A whole index, then damaged: the search waits for its rebuild.
            setenv("WIMBREL_FAKE_CRAWLER", "walk", 1);
            const QueryOutcome whole = Query({"index", docs, "--index", mIndex, "--bin", bin});
            ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
            truncate((mIndex + "/Index.docToc").c_str(), 10);
        }
        setenv("WIMBREL_FAKE_CRAWLER", held.c_str(), 1);
        std::filesystem::remove(mIndex + "/fakecrawler.release");
        const std::string name = "run" + std::to_string(++run);
        const std::vector<std::string> args =
            std::string(c.command) == "index"
                ? std::vector<std::string>{"index", docs, "--index", mIndex, "--bin", bin}
                : std::vector<std::string>{"search", "--index", mIndex, "knot", "--wait", "--bin", bin};
        const pid_t query = Spawn(args, name);
        ASSERT_GT(query, 0);
        const std::string out = mHome.Root() / (name + ".out"), err = mHome.Root() / (name + ".err");
        pid_t culler = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                for (pid_t child : ChildrenOf(query))
                    culler = child;
                return culler > 0 && !ChildrenOf(culler).empty() &&
                       (std::string(c.step) == "culler" || (ReadText(out) + ReadText(err)).find(c.step) !=
                                                               std::string::npos);
            },
            kQueryRunLimitSeconds))
            << ReadText(out) << ReadText(err);
        const std::vector<pid_t> crawlers = ChildrenOf(culler);
        const std::string log = mIndex + "/WimbrelIndexer.log";
        const size_t logStart = ReadText(log).size();
        // What the run and its culler said since the kill, for a failure.
        const auto said = [&] {
            const std::string text = ReadText(log);
            return "\nrun output:\n" + ReadText(out) + ReadText(err) + "culler " + std::to_string(culler) +
                   "'s log since the kill:\n" + (text.size() > logStart ? text.substr(logStart) : "");
        };
        kill(query, c.signal);
        int status = 0;
        ASSERT_TRUE(WaitFor([&] { return waitpid(query, &status, WNOHANG) == query; }, kQueryRunLimitSeconds))
            << said();
        if (c.signal != SIGKILL) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signal) << status << said();
            EXPECT_NE(ReadText(err).find("wimbrelquery: interrupted:"), std::string::npos) << said();
            // The help lists that status.
            EXPECT_NE(help.find(" " + std::to_string(128 + c.signal) + " "), std::string::npos) << help;
        }
        if (std::string(c.command) == "search") {
            // The rebuild goes on without its run, then ends, and the culler with it.
            EXPECT_TRUE(WaitFor(
                [&] {
                    const std::string text = ReadText(log);
                    return text.size() > logStart &&
                           text.find("quitting once the rebuild has ended", logStart) != std::string::npos;
                },
                kQueryRunLimitSeconds))
                << said();
            EXPECT_FALSE(Gone(culler)) << "the culler stays while it rebuilds" << said();
            WriteText(mIndex + "/fakecrawler.release", "");
        }
        const auto killed = std::chrono::steady_clock::now();
        EXPECT_TRUE(WaitFor([&] { return Gone(culler); }, 120)) << "the culler runs on" << said();
        for (pid_t crawler : crawlers)
            EXPECT_TRUE(WaitFor([&] { return Gone(crawler); }, 120)) << "the crawler " << crawler << " runs on"
                                                                     << said();
        std::printf("[ ended    ] %s, signal %d at \"%s\": culler and crawler gone %.1f s after %s\n", c.command,
                    c.signal, c.step,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count(),
                    std::string(c.command) == "search" ? "the rebuild was let end" : "the kill");
    }
    // The next run takes the index up where the killed ones left it.
    setenv("WIMBREL_FAKE_CRAWLER", "walk", 1);
    const QueryOutcome last = Query({"search", "--index", mIndex, "knot", "--max", "100", "--wait", "--bin", bin});
    EXPECT_EQ(last.status, 0) << last.out << last.err << ReadText(mIndex + "/WimbrelIndexer.log");
    EXPECT_NE(last.out.find("20 documents found"), std::string::npos)
        << last.out << last.err << ReadText(mIndex + "/WimbrelIndexer.log");
}

// The indexer a Config names, as a direct search reads it before it opens
// the index: only an IndexerPID element names one (a text without the name
// is not parsed), wherever else the name stands.
TEST(NamedIndexerTest, OnlyTheElementNamesTheIndexer)
{
    const struct {
        const char* what;
        std::string text;
        int pid;
    } cases[] = {
        {"the element", "<?xml version=\"1.0\"?>\n<Config>\n\t<IndexerPID>4321</IndexerPID>\n</Config>", 4321},
        {"the element after others", "<Config><IndexSettings /><IndexerPID>77</IndexerPID></Config>", 77},
        {"no element", "<?xml version=\"1.0\"?>\n<Config>\n\t<IndexSettings />\n</Config>", 0},
        {"the name in a comment", "<Config><!-- IndexerPID 12 --><IndexSettings /></Config>", 0},
        {"the name as text", "<Config><Name>IndexerPID</Name><Other>12</Other></Config>", 0},
        {"the name past a null", std::string("<Config>\0<IndexerPID>9</IndexerPID></Config>", 44), 0},
        {"an element not closed", "<Config><IndexerPID>5", 0},
        {"an empty text", "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NamedIndexerPID(c.text), c.pid) << c.what;
}

// A culler killed (SIGKILL) just before one of the writes of an update that
// adds, changes and removes files: the flush that ends its walk, the merge
// of those temporary blocks, the orphans' removal, the compaction and its
// switch to the compacted files, each Config write. A direct search then
// finds every file the update left alone and one version of each changed
// file, and the next run ends the update: its answers are those of a fresh
// index of the same files, rank for rank.
namespace {

struct UpdateKillPoint {
    const char* what;
    const char* at;  // the gate's hold, see journalhold.cpp
};

void PrintTo(const UpdateKillPoint& point, std::ostream* out) { *out << point.at; }

class UpdateKilledTest : public WimbrelQueryTest, public ::testing::WithParamInterface<UpdateKillPoint> {
protected:
    static constexpr int kFirst = 100, kLast = 129;
    static bool Removed(int n) { return n <= 105; }
    static bool Changed(int n) { return n >= 106 && n <= 117; }
    static std::string Name(int n) { return "s" + std::to_string(n) + ".txt"; }

    // A file changed in the last two seconds is read again by the next
    // run (it may have been changing as it was read): the runs here come
    // later, so that each reads again only the files changed for it (a
    // document read again leaves its old version in the index until a
    // compaction, and ranks differ from a fresh index's until then).
    static void LetChangesSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }
    // The files of the first run, dated a day back; then the update's
    // changes: six removed, twelve changed (dated an hour back), six added.
    void WriteFirstFiles(const std::string& docs) const
    {
        namespace fs = std::filesystem;
        const auto dayAgo = fs::file_time_type::clock::now() - std::chrono::hours(24);
        for (int n = kFirst; n <= kLast; ++n) {
            WriteText(docs + "/" + Name(n), "sandpiper tide" + std::to_string(n) + "\n");
            fs::last_write_time(docs + "/" + Name(n), dayAgo);
        }
        LetChangesSettle();
    }
    void ChangeFiles(const std::string& docs, bool settle = true) const
    {
        namespace fs = std::filesystem;
        const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (int n = kFirst; n <= kLast; ++n) {
            if (Removed(n))
                fs::remove(docs + "/" + Name(n));
            if (!Changed(n))
                continue;
            WriteText(docs + "/" + Name(n), "sandpiper changed" + std::to_string(n) + "\n");
            fs::last_write_time(docs + "/" + Name(n), hourAgo);
        }
        for (int n = 130; n <= 135; ++n) {
            WriteText(docs + "/" + Name(n), "sandpiper new" + std::to_string(n) + "\n");
            fs::last_write_time(docs + "/" + Name(n), hourAgo);
        }
        if (settle)
            LetChangesSettle();
    }
    // Runs "index docs" until its culler is held at the point at, then
    // kills the culler, its crawler and the run: false when not held.
    bool IndexRunKilledAt(const std::string& docs, const std::string& at)
    {
        return IndexRunKilledAt(std::vector<std::string>{docs}, at);
    }
    bool IndexRunKilledAt(const std::vector<std::string>& folders, const std::string& at)
    {
        const std::string gate = mHome.Root() / "gate";
        const pid_t run = SpawnHeldIndexRun(folders, gate, at);
        if (run <= 0)
            return false;
        const pid_t culler = std::atoi(ReadText(gate + "/held").c_str());
        // A crash of the culler and its crawler; the run, left alone, would
        // start another: it is stopped first, where it could see the
        // culler's end before its own and start one that went on.
        kill(run, SIGSTOP);
        if (culler > 0) {
            for (const pid_t crawler : ChildrenOf(culler))
                kill(crawler, SIGKILL);
            kill(culler, SIGKILL);
        }
        kill(run, SIGKILL);
        waitpid(run, nullptr, 0);
        EXPECT_GT(culler, 0) << "no process held";
        return culler > 0 && WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds);
    }
    // The answers of the index and of a fresh index of docs, alike.
    void ExpectAnswersOfAFreshIndex(const std::string& docs)
    {
        const std::string fresh = mHome.Root() / "fresh.wbindex";
        ASSERT_EQ(Query({"index", docs, "--index", fresh}).status, 0);
        for (const char* query : {"sandpiper", "tide120", "changed110", "new133 | tide125", "sandpiper -changed*"}) {
            SCOPED_TRACE(query);
            EXPECT_EQ(Answer(Query({"search", "--index", mIndex, query, "--max", "100"})),
                      Answer(Query({"search", "--index", fresh, query, "--max", "100"})));
        }
    }
    // An answer as rank and path per document, and its count line: equal
    // ranks come in any order.
    static std::multiset<std::string> Answer(const QueryOutcome& run)
    {
        std::multiset<std::string> lines;
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);) {
            const size_t dot = line.find(". ");
            lines.insert(dot != std::string::npos && line.find_first_not_of(" 0123456789") == dot
                             ? line.substr(line.find_first_not_of(' ', dot + 1))
                             : line);
        }
        lines.insert("status " + std::to_string(run.status) + " " + run.err);
        return lines;
    }
};

TEST_P(UpdateKilledTest, ADirectSearchFindsWhatWasCommittedAndTheNextRunEndsTheUpdate)
{
    const UpdateKillPoint& point = GetParam();
    const std::string docs = Folder("docs");
    WriteFirstFiles(docs);
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    ChangeFiles(docs);

    ASSERT_TRUE(IndexRunKilledAt(docs, point.at));

    // Read directly, as no culler holds the index.
    QueryOutcome found = Query({"search", "--index", mIndex, "sandpiper", "--max", "100"});
    ASSERT_EQ(found.status, 0) << found.out << found.err;
    const std::multiset<std::string> paths = PrintedPaths(found.out);
    for (int n = kFirst; n <= kLast; ++n) {
        if (!Removed(n)) {
            EXPECT_EQ(paths.count(docs + "/" + Name(n)), 1u) << Name(n) << " in\n" << found.out;
        }
    }
    const size_t count = paths.size();
    EXPECT_NE(found.out.find(std::to_string(count) + (count == 1 ? " document found" : " documents found")),
              std::string::npos)
        << found.out;

    const QueryOutcome again = Query({"index", docs, "--index", mIndex});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    ExpectAnswersOfAFreshIndex(docs);
}

// The culler's writes of the update, in their order (each of the culler's
// own count).
const UpdateKillPoint kUpdateKillPoints[] = {
    UpdateKillPoint{"TheUpdateWrittenInTheConfig", "culler rename Config.temp 2"},
    UpdateKillPoint{"TheFlushEndingTheWalk", "culler create Index.journal 1"},
    UpdateKillPoint{"TheFlushWrittenItsJournalLeft", "culler unlink Index.journal 1"},
    UpdateKillPoint{"TheMergeOfTheFlushedBlocks", "culler create Index.journal 2"},
    UpdateKillPoint{"TheMergeWrittenItsJournalLeft", "culler unlink Index.journal 2"},
    UpdateKillPoint{"TheEndedWalkWrittenInTheConfig", "culler rename Config.temp 3"},
    UpdateKillPoint{"TheOrphansRemoval", "culler create Index.journal 3"},
    UpdateKillPoint{"TheCompactionsStart", "culler create Index.delCpt 1"},
    UpdateKillPoint{"TheCompactionUnderWayInTheConfig", "culler rename Config.temp 4"},
    UpdateKillPoint{"TheCompactionsCommit", "culler create Index.journal 4"},
    UpdateKillPoint{"TheSwitchsFirstRename", "culler rename Index.mapCpt 1"},
    UpdateKillPoint{"TheSwitchsMiddleRename", "culler rename Index.holesCpt 1"},
    UpdateKillPoint{"TheSwitchsLastRename", "culler rename Index.docDataCpt 1"},
    UpdateKillPoint{"TheSwitchsRemovedList", "culler unlink Index.delCpt 1"},
    UpdateKillPoint{"TheNextCompactionFiles", "culler create Index.journal 5"},
    UpdateKillPoint{"TheUpdatesEndInTheConfig", "culler rename Config.temp 5"},
};

INSTANTIATE_TEST_SUITE_P(KillPoints, UpdateKilledTest, ::testing::ValuesIn(kUpdateKillPoints),
                         [](const ::testing::TestParamInfo<UpdateKillPoint>& info) {
                             return std::string(info.param.what);
                         });

// A folder of the tree renamed between two runs, the second killed at each
// of its writes: a direct search then finds every file once at most under
// each of its paths, the old and the new, and every file the rename left
// alone; the next run ends the update as a fresh index of the tree.
class FolderRenamedKilledTest : public UpdateKilledTest {};

TEST_P(FolderRenamedKilledTest, TheNextRunFindsTheFilesUnderTheirNewPathsOnly)
{
    namespace fs = std::filesystem;
    const std::string docs = Folder("docs");
    fs::create_directories(docs + "/keep");
    fs::create_directories(docs + "/old/deep");
    const auto dayAgo = fs::file_time_type::clock::now() - std::chrono::hours(24);
    std::vector<std::string> kept, moved;
    for (int n = 1; n <= 20; ++n) {
        const std::string name = n <= 6 ? "keep/k" + std::to_string(n) + ".txt"
                                 : n <= 14 ? "deep/r" + std::to_string(n) + ".txt"
                                           : "r" + std::to_string(n) + ".txt";
        const std::string path = n <= 6 ? docs + "/" + name : docs + "/old/" + name;
        WriteText(path, "sandpiper roam" + std::to_string(n) + "\n");
        fs::last_write_time(path, dayAgo);
        (n <= 6 ? kept : moved).push_back(name);
    }
    LetChangesSettle();
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    fs::rename(docs + "/old", docs + "/moved");

    ASSERT_TRUE(IndexRunKilledAt(docs, GetParam().at));
    const QueryOutcome found = Query({"search", "--index", mIndex, "sandpiper", "--max", "100"});
    ASSERT_EQ(found.status, 0) << found.out << found.err;
    const std::multiset<std::string> paths = PrintedPaths(found.out);
    for (const std::string& name : kept)
        EXPECT_EQ(paths.count(docs + "/" + name), 1u) << name << " in\n" << found.out;
    for (const std::string& name : moved) {
        EXPECT_LE(paths.count(docs + "/old/" + name), 1u) << name << " in\n" << found.out;
        EXPECT_LE(paths.count(docs + "/moved/" + name), 1u) << name << " in\n" << found.out;
        EXPECT_GE(paths.count(docs + "/old/" + name) + paths.count(docs + "/moved/" + name), 1u)
            << name << " in\n" << found.out;
    }
    EXPECT_NE(found.out.find(std::to_string(paths.size()) + " documents found"), std::string::npos) << found.out;

    const QueryOutcome again = Query({"index", docs, "--index", mIndex});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const QueryOutcome after = Query({"search", "--index", mIndex, "sandpiper", "--max", "100"});
    std::multiset<std::string> expected;
    for (const std::string& name : kept)
        expected.insert(docs + "/" + name);
    for (const std::string& name : moved)
        expected.insert(docs + "/moved/" + name);
    EXPECT_EQ(PrintedPaths(after.out), expected) << after.out << after.err;
    const std::string fresh = mHome.Root() / "fresh.wbindex";
    ASSERT_EQ(Query({"index", docs, "--index", fresh}).status, 0);
    for (const char* query : {"sandpiper", "roam9", "roam3 | roam17", "sandpiper -roam1*"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(Answer(Query({"search", "--index", mIndex, query, "--max", "100"})),
                  Answer(Query({"search", "--index", fresh, query, "--max", "100"})));
    }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, FolderRenamedKilledTest, ::testing::ValuesIn(kUpdateKillPoints),
                         [](const ::testing::TestParamInfo<UpdateKillPoint>& info) {
                             return std::string(info.param.what);
                         });

// The index folder deleted while the culler of an index run is held at one
// of its writes: the culler ends without making the folder again, and the
// run says in words that the index went.
class IndexDeletedMidUpdateTest : public UpdateKilledTest {};

TEST_P(IndexDeletedMidUpdateTest, TheCullerEndsWithoutMakingTheFolderAgain)
{
    namespace fs = std::filesystem;
    const std::string docs = Folder("docs");
    WriteFirstFiles(docs);
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    ChangeFiles(docs);
    const std::string gate = mHome.Root() / "gate";
    const pid_t run = SpawnHeldIndexRun(docs, gate, GetParam().at);
    ASSERT_GT(run, 0);
    const pid_t culler = std::atoi(ReadText(gate + "/held").c_str());
    ASSERT_GT(culler, 0);
    ASSERT_TRUE(DeletedWhileWritten(mIndex));
    WriteText(gate + "/release", "");
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(run, &status, WNOHANG) == run; }, kQueryRunLimitSeconds));
    const std::string err = ReadText(mHome.Root() / "run.err");
    EXPECT_TRUE(WIFEXITED(status)) << status << err;
    ASSERT_TRUE(WaitFor([&] { return Gone(culler); }, kQueryRunLimitSeconds)) << err;
    EXPECT_FALSE(fs::exists(mIndex)) << err << FilesIn(mIndex);
}

const UpdateKillPoint kIndexDeletedPoints[] = {
    UpdateKillPoint{"TheUpdateWrittenInTheConfig", "culler create Config.temp 2"},
    UpdateKillPoint{"TheFlushEndingTheWalk", "culler create Index.journal 1"},
    UpdateKillPoint{"TheEndedWalkWrittenInTheConfig", "culler create Config.temp 3"},
    UpdateKillPoint{"TheOrphansRemoval", "culler create Index.journal 3"},
    UpdateKillPoint{"TheCompactionsStart", "culler create Index.delCpt 1"},
    UpdateKillPoint{"TheSwitchsFirstRename", "culler rename Index.mapCpt 1"},
    UpdateKillPoint{"TheUpdatesEndInTheConfig", "culler create Config.temp 5"},
};

INSTANTIATE_TEST_SUITE_P(DeletePoints, IndexDeletedMidUpdateTest, ::testing::ValuesIn(kIndexDeletedPoints),
                         [](const ::testing::TestParamInfo<UpdateKillPoint>& info) {
                             return std::string(info.param.what);
                         });

// A compaction cut short by the kill is begun again by the next run as it
// opens the index, beside its update; the files the killed run read while
// they were changing are read again by that update. Once the run has ended
// no old version of them counts in a word's totals: ranks are a fresh
// index's.
class CompactionKilledTest : public UpdateKilledTest {};

TEST_P(CompactionKilledTest, FilesReadAgainByTheNextRunRankAsInAFreshIndex)
{
    const std::string docs = Folder("docs");
    WriteFirstFiles(docs);
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    ChangeFiles(docs, false);
    ASSERT_TRUE(IndexRunKilledAt(docs, GetParam().at));
    LetChangesSettle();

    const QueryOutcome again = Query({"index", docs, "--index", mIndex});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    ExpectAnswersOfAFreshIndex(docs);
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, CompactionKilledTest,
    ::testing::Values(UpdateKillPoint{"TheCompactionUnderWayInTheConfig", "culler rename Config.temp 4"},
                      UpdateKillPoint{"TheCompactionsCommit", "culler create Index.journal 4"}),
    [](const ::testing::TestParamInfo<UpdateKillPoint>& info) { return std::string(info.param.what); });

// A second culler launched on the index while the update's culler switches
// to its compacted files (held there): it is refused as for any held index,
// touching nothing, and the update ends as it would have, its culler serving
// the compacted index; the answers are those of a fresh index.
class CompactionSwitchHeldTest : public UpdateKilledTest {};

TEST_P(CompactionSwitchHeldTest, ASecondCullerLeavesTheIndexToTheCullerSwitching)
{
    const std::string docs = Folder("docs");
    WriteFirstFiles(docs);
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    ChangeFiles(docs);
    const std::string gate = mHome.Root() / "gate";
    const pid_t run = SpawnHeldIndexRun(docs, gate, GetParam().at);
    ASSERT_GT(run, 0);
    const pid_t switching = std::atoi(ReadText(gate + "/held").c_str());

    {
        CullerProcess second(mHome, "index.wbindex");
        const std::optional<std::string> result = second.Launch(second.DefaultParams());
        IndexerResult parsed;
        ASSERT_TRUE(result && ParseIndexerResult(*result, parsed)) << second.Log();
        EXPECT_FALSE(parsed.levels.empty()) << "the second culler opened the index\n" << second.Log();
        second.Terminate();
        EXPECT_TRUE(second.WaitForExit());
    }

    WriteText(gate + "/release", "");
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(run, &status, WNOHANG) == run; }, kQueryRunLimitSeconds));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << ReadText(mHome.Root() / "run.out") << ReadText(mHome.Root() / "run.err");
    const std::string log = ReadText(mIndex + "/WimbrelIndexer.log");
    EXPECT_EQ(log.find("could not open the index again"), std::string::npos) << log;
    EXPECT_TRUE(WaitFor([&] { return Gone(switching); }, kQueryRunLimitSeconds));
    ExpectAnswersOfAFreshIndex(docs);
}

INSTANTIATE_TEST_SUITE_P(
    HeldAt, CompactionSwitchHeldTest,
    ::testing::Values(UpdateKillPoint{"TheSwitchsMiddleRename", "culler rename Index.holesCpt 1"},
                      UpdateKillPoint{"TheSetClosedBeforeItsReopen", "culler unlink Index.delCpt 1"}),
    [](const ::testing::TestParamInfo<UpdateKillPoint>& info) { return std::string(info.param.what); });

// An index of two folders, both changed, the culler killed at each write
// of its update (its sessions saved in the Config as it goes): a direct
// search finds every file the update left alone, and the next run, which
// takes the saved sessions up, ends as a fresh index of both folders.
class TwoFoldersKilledTest : public UpdateKilledTest {};

TEST_P(TwoFoldersKilledTest, TheNextRunTakesTheSavedSessionsUpAndEndsTheUpdate)
{
    namespace fs = std::filesystem;
    const std::string first = Folder("first"), second = Folder("second");
    WriteFirstFiles(first);
    for (int n = kFirst; n <= kLast; ++n) {
        WriteText(second + "/t" + std::to_string(n) + ".txt", "sandpiper shore" + std::to_string(n) + "\n");
        fs::last_write_time(second + "/t" + std::to_string(n) + ".txt",
                            fs::file_time_type::clock::now() - std::chrono::hours(24));
    }
    LetChangesSettle();
    ASSERT_EQ(Query({"index", first, second, "--index", mIndex}).status, 0);
    ChangeFiles(first);
    for (int n = kFirst; n <= kFirst + 4; ++n)
        fs::remove(second + "/t" + std::to_string(n) + ".txt");

    ASSERT_TRUE(IndexRunKilledAt({first, second}, GetParam().at));

    const QueryOutcome found = Query({"search", "--index", mIndex, "sandpiper", "--max", "100"});
    ASSERT_EQ(found.status, 0) << found.out << found.err;
    const std::multiset<std::string> paths = PrintedPaths(found.out);
    for (int n = kFirst; n <= kLast; ++n) {
        if (!Removed(n)) {
            EXPECT_EQ(paths.count(first + "/" + Name(n)), 1u) << Name(n) << " in\n" << found.out;
        }
        if (n > kFirst + 4) {
            EXPECT_EQ(paths.count(second + "/t" + std::to_string(n) + ".txt"), 1u) << n << " in\n" << found.out;
        }
    }
    EXPECT_NE(found.out.find(std::to_string(paths.size()) + " documents found"), std::string::npos) << found.out;

    const QueryOutcome again = Query({"index", first, second, "--index", mIndex});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const std::string fresh = mHome.Root() / "fresh.wbindex";
    ASSERT_EQ(Query({"index", first, second, "--index", fresh}).status, 0);
    for (const char* query : {"sandpiper", "tide120", "shore102 | shore120", "changed110 | new133", "sandpiper -shore*"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(Answer(Query({"search", "--index", mIndex, query, "--max", "100"})),
                  Answer(Query({"search", "--index", fresh, query, "--max", "100"})));
    }
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, TwoFoldersKilledTest,
    ::testing::Values(UpdateKillPoint{"TheUpdatesStart", "culler rename Config.temp 2"},
                      UpdateKillPoint{"BothFoldersQueued", "culler rename Config.temp 3"},
                      UpdateKillPoint{"TheFirstFolderWalked", "culler rename Config.temp 4"},
                      UpdateKillPoint{"TheSecondFolderAloneLeftQueued", "culler rename Config.temp 5"},
                      UpdateKillPoint{"TheSecondFolderWalked", "culler rename Config.temp 6"},
                      UpdateKillPoint{"TheOrphansRemoved", "culler rename Config.temp 7"},
                      UpdateKillPoint{"TheUpdatesEnd", "culler rename Config.temp 8"}),
    [](const ::testing::TestParamInfo<UpdateKillPoint>& info) { return std::string(info.param.what); });

// The same for an index found damaged as a run opens it: the culler killed
// as it marks the index rebuilt, deletes the damaged files one by one,
// makes the new set, and clears the mark once the rebuild has ended. A
// search then says that the index is being rebuilt, and the next run
// rebuilds it: its answers are those of a fresh index.
class RebuildKilledTest : public UpdateKilledTest {};

TEST_P(RebuildKilledTest, TheNextRunRebuildsTheIndex)
{
    const std::string docs = Folder("docs");
    WriteFirstFiles(docs);
    ASSERT_EQ(Query({"index", docs, "--index", mIndex}).status, 0);
    ChangeFiles(docs);
    truncate((mIndex + "/Index.docToc").c_str(), 10);
    ASSERT_TRUE(IndexRunKilledAt(docs, GetParam().at));

    // The search goes through a culler of its own, which carries the
    // rebuild on: it is refused while the rebuild lasts, or answered whole
    // once the rebuild has ended (a rebuild killed near its end).
    const QueryOutcome found = Query({"search", "--index", mIndex, "sandpiper", "--max", "100"});
    if (found.status == 0) {
        EXPECT_NE(ReadText(mIndex + "/WimbrelIndexer.log").find("the rebuild goes on"), std::string::npos);
    } else {
        EXPECT_EQ(found.status, 3) << found.out << found.err;
        EXPECT_NE(found.err.find("was found damaged and is being rebuilt"), std::string::npos) << found.err;
        EXPECT_EQ(found.out, "");
    }

    const QueryOutcome again = Query({"index", docs, "--index", mIndex});
    ASSERT_EQ(again.status, 0) << again.out << again.err << ReadText(mIndex + "/WimbrelIndexer.log");
    // Neither the mark nor a write of it cut short is left.
    for (const auto& entry : std::filesystem::directory_iterator(mIndex))
        EXPECT_NE(entry.path().filename().string().rfind("IndexRebuilding", 0), 0u) << entry.path();
    ExpectAnswersOfAFreshIndex(docs);
    if (found.status == 0) {
        const std::string fresh = mHome.Root() / "fresh.wbindex";
        EXPECT_EQ(Answer(found), Answer(Query({"search", "--index", fresh, "sandpiper", "--max", "100"})));
    }
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, RebuildKilledTest,
    ::testing::Values(UpdateKillPoint{"TheMarkBeingWritten", "culler rename IndexRebuilding.tmp 1"},
                      UpdateKillPoint{"TheTocDeleted", "culler unlink Index.words 1"},
                      UpdateKillPoint{"HalfTheFilesDeleted", "culler unlink Index.holes 1"},
                      UpdateKillPoint{"AllButTheDamagedFileDeleted", "culler unlink Index.docToc 1"},
                      UpdateKillPoint{"TheLastFileOfTheSetLeft", "culler unlink Index.docSorted 1"},
                      UpdateKillPoint{"ThePageSumsLeft", "culler unlink Index.sums 1"},
                      UpdateKillPoint{"TheNewSetBeingMade", "culler create Index.journal 1"},
                      UpdateKillPoint{"TheNewSetsFirstFlush", "culler create Index.journal 2"},
                      UpdateKillPoint{"TheMarkClearedAtTheEnd", "culler unlink IndexRebuilding 1"}),
    [](const ::testing::TestParamInfo<UpdateKillPoint>& info) { return std::string(info.param.what); });

}  // namespace
