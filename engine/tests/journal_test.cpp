// The rollback journal: what an open finds after a crash at any point of a
// cycle, with the journal whole, cut short or damaged.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "engine/journal.h"
#include "engine/qie.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/indexcheck.h"
#include "engine/tests/support/testindex.h"
#include "engine/tests/support/testfolder.h"
#include "foundation/platform/file.h"
#include "foundation/tests/support/journalhold_env.h"
#include "foundation/tests/support/scoped_env.h"

namespace {

constexpr int kToc = 0;  // slots, as CIndexJournal::kExtensions lists them
constexpr int kData = 4;
constexpr int kTemp = 7;
const ustring kBase = {'I', 'n', 'd', 'e', 'x'};

std::vector<unsigned char> Pattern(size_t size, unsigned seed)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>((i * 7 + seed * 13 + i / 251) & 0xFF);
    return bytes;
}

// A copy of this test program, started with the variable role naming set
// and held by the hold library at point (a gate folder it makes): its
// process, and whether it was held or ended without reaching the point.
struct HeldCopy {
    pid_t pid = -1;
    bool held = false;
    pid_t ended = 0;
    int status = 0;
};

HeldCopy StartHeldCopy(const std::string& gate, const char* role, const std::string& set, const std::string& point)
{
    HeldCopy copy;
    if (mkdir(gate.c_str(), 0700) != 0) {
        ADD_FAILURE() << "cannot make " << gate;
        return copy;
    }
    std::ofstream(gate + "/at") << program_invocation_short_name << " " << point << "\n";
    std::ofstream(gate + "/armed");
    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
    {
        ScopedEnv named(role, set.c_str());
        ScopedJournalHold hold(gate);
        copy.pid = fork();
        if (copy.pid == 0) {
            execl("/proc/self/exe", program_invocation_name, filter.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    if (copy.pid < 0) {
        ADD_FAILURE() << "cannot start a copy of the test program";
        return copy;
    }
    while (!(copy.held = RawExists(gate + "/held")) && (copy.ended = waitpid(copy.pid, &copy.status, WNOHANG)) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return copy;
}

// Files of a set changed through a journal, as the engine does it.
class JournalTest : public ::testing::Test {
protected:
    std::string Path(int slot) const { return folder.File(std::string("Index") + CIndexJournal::kExtensions[slot]); }
    std::string JournalPath() const { return folder.File("Index.journal"); }
    CFileSpec Folder() const { return CFileSpec(folder.Path(), false); }

    void SetUp() override
    {
        WriteRaw(Path(kToc), Pattern(10000, 1));
        WriteRaw(Path(kData), Pattern(5000, 2));
        flushed[kToc] = ReadRaw(Path(kToc));
        flushed[kData] = ReadRaw(Path(kData));
        Attach();
    }
    void TearDown() override { Crash(); }

    void Attach()
    {
        journal = std::make_unique<CIndexJournal>();
        journal->Attach(Folder(), kBase, true);
        for (int slot : {kToc, kData})
            OpenSlot(slot);
    }
    void OpenSlot(int slot)
    {
        files[slot] = std::make_unique<CFile>(CFileSpec(Path(slot), false));
        files[slot]->Open(CBasicFile::kReadWritePrivileges);
        journal->Register(slot, files[slot].get());
    }
    void Overwrite(int slot, long long offset, const std::vector<unsigned char>& bytes)
    {
        CFileChangeGuard* guard = journal->Guard(slot);
        guard->Save(offset, static_cast<long long>(bytes.size()));
        guard->Sync();
        files[slot]->SetCursorPos(offset, basic_binstream::kFromStart);
        files[slot]->Write(reinterpret_cast<const char*>(bytes.data()), static_cast<long long>(bytes.size()));
    }
    void Cut(int slot, long long length) { files[slot]->SetEOF(journal->Guard(slot)->AllowedLength(length)); }
    void CreateTemp()
    {
        journal->BeforeCreate();
        CFile(CFileSpec(Path(kTemp), false)).Create();
        OpenSlot(kTemp);
        Overwrite(kTemp, 0, Pattern(300, 3));
    }
    // One cycle of changes: two pages of .toc, one past its end, .data cut,
    // .temp created.
    void Change()
    {
        Overwrite(kToc, 100, std::vector<unsigned char>(200, 0xAA));
        Overwrite(kToc, 9000, std::vector<unsigned char>(1500, 0xBB)); // runs past the flushed end
        Cut(kData, 100);
        CreateTemp();
    }
    // The process dies: nothing is committed, the files are closed.
    void Crash()
    {
        if (journal)
            journal->Detach();
        for (auto& file : files)
            file.reset();
        journal.reset();
    }
    void ExpectFlushedState()
    {
        EXPECT_EQ(ReadRaw(Path(kToc)), flushed[kToc]);
        EXPECT_EQ(ReadRaw(Path(kData)), flushed[kData]);
        EXPECT_FALSE(RawExists(Path(kTemp)));
        EXPECT_FALSE(RawExists(JournalPath()));
    }

    ScratchFolder folder;
    std::unique_ptr<CIndexJournal> journal;
    std::unique_ptr<CFile> files[CIndexJournal::kSlotCount];
    std::vector<unsigned char> flushed[CIndexJournal::kSlotCount];
};

TEST_F(JournalTest, CrashPutsBackTheFlushedState)
{
    Change();
    EXPECT_EQ(RawLength(Path(kData)), 5000); // the cut waits for the commit
    EXPECT_EQ(RawLength(Path(kToc)), 10500);
    Crash();
    ASSERT_TRUE(RawExists(JournalPath()));
    EXPECT_EQ(CIndexJournal::Recover(Folder(), kBase, true), CIndexJournal::Found::kRestored);
    ExpectFlushedState();
    EXPECT_EQ(CIndexJournal::Recover(Folder(), kBase, true), CIndexJournal::Found::kNothing);
}

TEST_F(JournalTest, CommitKeepsTheChangesAndStartsAFreshCycle)
{
    Change();
    journal->Commit();
    EXPECT_FALSE(RawExists(JournalPath()));
    EXPECT_EQ(RawLength(Path(kData)), 100);
    const auto committedToc = ReadRaw(Path(kToc));
    const auto committedTemp = ReadRaw(Path(kTemp));
    EXPECT_EQ(committedToc.size(), 10500u);
    EXPECT_EQ(committedToc[150], 0xAA);

    // The next cycle goes back to the commit, not to the first state.
    Overwrite(kToc, 120, std::vector<unsigned char>(50, 0xCC));
    Overwrite(kTemp, 250, std::vector<unsigned char>(100, 0xDD));
    Cut(kToc, 64);
    Crash();
    EXPECT_EQ(CIndexJournal::Recover(Folder(), kBase, true), CIndexJournal::Found::kRestored);
    EXPECT_EQ(ReadRaw(Path(kToc)), committedToc);
    EXPECT_EQ(ReadRaw(Path(kTemp)), committedTemp);
    EXPECT_EQ(RawLength(Path(kData)), 100);
}

TEST_F(JournalTest, CommitWithoutChangesWritesNothing)
{
    journal->Commit();
    EXPECT_FALSE(RawExists(JournalPath()));
    Crash();
    EXPECT_EQ(CIndexJournal::Recover(Folder(), kBase, true), CIndexJournal::Found::kNothing);
    ExpectFlushedState();
}

// A journal cut short after the point where it was last synced: the records
// before are applied, the rest is ignored. A journal damaged where it was
// synced (its header, or a record followed by more of the journal) is not
// applied at all: the set is damaged.
TEST_F(JournalTest, JournalCutShortOrDamaged)
{
    Overwrite(kToc, 100, std::vector<unsigned char>(10, 0xAA)); // record 1: page 0, then a mark
    Overwrite(kToc, 8300, std::vector<unsigned char>(10, 0xBB)); // record 2: page 2, then a mark
    Crash();
    const auto whole = ReadRaw(JournalPath());
    const auto changedToc = ReadRaw(Path(kToc));
    const size_t header = 20 + 8 * CIndexJournal::kSlotCount + 8;
    const size_t record1 = 16 + 4096 + 8;
    const size_t mark = 16 + 8;
    const size_t record2 = 16 + (10000 - 8192) + 8;
    ASSERT_EQ(whole.size(), header + record1 + mark + record2 + mark);

    using Found = CIndexJournal::Found;
    struct Case {
        const char* name;
        size_t cut;       // the journal's length
        long flip;        // a byte to change, -1 none
        Found found;
        bool page0Back;
        bool page2Back;
    };
    const long second = static_cast<long>(header + record1 + mark);
    const Case cases[] = {
        {"empty", 0, -1, Found::kNothing, false, false},
        {"inside the header", header - 3, -1, Found::kNothing, false, false},
        {"damaged salt", whole.size(), 9, Found::kUnreadable, false, false},
        {"damaged file length", whole.size(), 30, Found::kUnreadable, false, false},
        {"damaged header, nothing after it", header, 25, Found::kUnreadable, false, false},
        {"header only", header, -1, Found::kRestored, false, false},
        {"inside record 1", header + 100, -1, Found::kRestored, false, false},
        {"record 1 without its mark", header + record1, -1, Found::kRestored, true, false},
        {"inside record 2", static_cast<size_t>(second) + 30, -1, Found::kRestored, true, false},
        {"record 2 torn at the end", whole.size() - mark, second + 40, Found::kRestored, true, false},
        {"record 1 damaged", whole.size(), static_cast<long>(header + 200), Found::kUnreadable, false, false},
        {"record 1 length damaged", whole.size(), static_cast<long>(header + 13), Found::kUnreadable, false,
         false},
        {"record 2 damaged", whole.size(), second + 40, Found::kUnreadable, false, false},
        {"last mark damaged", whole.size(), static_cast<long>(whole.size() - 3), Found::kRestored, true, true},
        {"whole", whole.size(), -1, Found::kRestored, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRaw(Path(kToc), changedToc);
        auto bytes = whole;
        bytes.resize(c.cut);
        if (c.flip >= 0)
            bytes[static_cast<size_t>(c.flip)] ^= 0x40;
        WriteRaw(JournalPath(), bytes);
        EXPECT_EQ(CIndexJournal::Recover(Folder(), kBase, true), c.found);
        // A journal that cannot be applied stays for whoever rebuilds the set.
        EXPECT_EQ(RawExists(JournalPath()), c.found == Found::kUnreadable);
        const auto toc = ReadRaw(Path(kToc));
        ASSERT_EQ(toc.size(), c.found == Found::kUnreadable ? changedToc.size() : 10000u);
        EXPECT_EQ(toc[100] == flushed[kToc][100], c.page0Back);
        EXPECT_EQ(toc[8300] == flushed[kToc][8300], c.page2Back);
        RemoveRaw(JournalPath());
    }
}

TEST_F(JournalTest, ReadOnlyOpenAndCreationAreLeftAlone)
{
    Change();
    Crash();
    const auto toc = ReadRaw(Path(kToc));
    EXPECT_EQ(CIndexJournal::Recover(Folder(), kBase, false), CIndexJournal::Found::kPending);
    EXPECT_EQ(ReadRaw(Path(kToc)), toc);
    EXPECT_TRUE(RawExists(JournalPath()));
    EXPECT_TRUE(RawExists(Path(kTemp)));
    EXPECT_EQ(CIndexJournal::Recover(Folder(), kBase, true), CIndexJournal::Found::kRestored);

    // A set being created has no state to go back to.
    Attach();
    journal->SetCreating(true);
    CreateTemp();
    Crash();
    for (bool writable : {false, true})
        EXPECT_EQ(CIndexJournal::Recover(Folder(), kBase, writable), CIndexJournal::Found::kCreation);
    EXPECT_TRUE(RawExists(JournalPath()));
    EXPECT_TRUE(RawExists(Path(kTemp)));

    // An open that fails undoes a creation at once.
    RemoveRaw(JournalPath());
    RemoveRaw(Path(kTemp));
    Attach();
    journal->SetCreating(true);
    CreateTemp();
    Overwrite(kToc, 0, std::vector<unsigned char>(8, 0));
    for (auto& file : files)
        file.reset();
    journal->Rollback();
    ExpectFlushedState();
}

// Two writers make a set at once. The late one looked before the maker had
// made anything: its start finds the maker's journal, live and locked, and
// the table of contents the maker created meanwhile. It must leave that
// journal: removed, the maker's commit found nothing to remove and failed,
// and a crash of the maker would have left a half-made set unmarked.
TEST(JournalWriters, ALateWriterLeavesTheJournalOfTheSetBeingMade)
{
    ScratchFolder folder;
    const CFileSpec spec(folder.Path(), false);
    const std::string journalPath = folder.File("Index.journal");
    const std::string tocPath = folder.File(std::string("Index") + CIndexJournal::kExtensions[kToc]);

    CIndexJournal maker;
    maker.Attach(spec, kBase, true);
    maker.SetCreating(true);
    maker.BeforeCreate();
    ASSERT_TRUE(RawExists(journalPath));
    CFile toc(CFileSpec(tocPath, false));
    toc.Create();
    toc.Open(CBasicFile::kReadWritePrivileges);
    maker.Register(kToc, &toc);

    // The late writer, another process, starts its own journal.
    const pid_t late = fork();
    ASSERT_GE(late, 0);
    if (late == 0) {
        int status = 0;
        try {
            CIndexJournal writer;
            writer.Attach(spec, kBase, true);
            writer.SetCreating(true);
            writer.BeforeCreate();
        } catch (...) {
            status = 1;
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(late, &status, 0), late);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the late writer's start went on";

    EXPECT_TRUE(RawExists(journalPath));
    const std::vector<unsigned char> header(8, 0x5A);
    toc.SetCursorPos(0, basic_binstream::kFromStart);
    toc.Write(reinterpret_cast<const char*>(header.data()), static_cast<long long>(header.size()));
    EXPECT_NO_THROW(maker.Commit());
    EXPECT_FALSE(RawExists(journalPath));
    EXPECT_EQ(ReadRaw(tocPath), header);
    toc.Close();
    maker.Detach();
}

// A writer whose open failed rolls its changes back while another opener
// of the set comes by: the other's recovery finds the writer's journal, and
// a writer of the other's that died making its journal leaves it empty. The
// writer, a copy of this test program, is held by the hold library at the
// point named; it must put back its own journal, not crash on another, and
// leave the set as it was flushed.
void RollBackACycle(const std::string& path)
{
    const CFileSpec spec(path, false);
    CIndexJournal journal;
    journal.Attach(spec, kBase, true);
    std::unique_ptr<CFile> files[CIndexJournal::kSlotCount];
    auto open = [&](int slot) {
        files[slot] = std::make_unique<CFile>(CFileSpec(path + "/Index" + CIndexJournal::kExtensions[slot], false));
        files[slot]->Open(CBasicFile::kReadWritePrivileges);
        journal.Register(slot, files[slot].get());
    };
    auto overwrite = [&](int slot, long long offset, const std::vector<unsigned char>& bytes) {
        journal.Guard(slot)->Save(offset, static_cast<long long>(bytes.size()));
        journal.Guard(slot)->Sync();
        files[slot]->SetCursorPos(offset, basic_binstream::kFromStart);
        files[slot]->Write(reinterpret_cast<const char*>(bytes.data()), static_cast<long long>(bytes.size()));
    };
    open(kToc);
    open(kData);
    overwrite(kToc, 100, std::vector<unsigned char>(200, 0xAA));
    overwrite(kData, 4096, std::vector<unsigned char>(500, 0xBB));
    journal.BeforeCreate();
    CFile(CFileSpec(path + "/Index" + CIndexJournal::kExtensions[kTemp], false)).Create();
    open(kTemp);
    overwrite(kTemp, 0, Pattern(300, 3));
    for (auto& file : files)
        file.reset();
    journal.Rollback();
}

TEST(JournalWriters, ARollbackPutsBackItsOwnJournal)
{
    if (const char* path = std::getenv("WIMBREL_TEST_ROLLBACK_WRITER")) {
        int status = 0;
        try {
            RollBackACycle(path);
        } catch (...) {
            status = 3;
        }
        _exit(status);
    }

    // Where the writer is held: as it looks whether the journal at its name
    // is still its own, and as it removes the file its cycle created; or as
    // it creates that file, or once it found the journal its own, as it
    // opens the files to put back, while the set's folder is moved away and
    // another set's takes its place (its rollback then leaves that set
    // alone). Held as it removes the file its cycle created, or its journal,
    // its files put back, its rollback ends in the folder moved away: the
    // set moved in keeps its own journal and file of that name.
    const struct {
        const char* point;
        bool reached;
        bool replaced;
        bool endsMoved;
    } cases[] = {{"open Index.journal 2", true, false, false},  {"unlink Index.temp 1", true, false, false},
                 {"create Index.temp 1", true, true, false},    {"open Index.toc 2", true, true, false},
                 {"unlink Index.temp 1", true, true, true},     {"unlink Index.journal 1", true, true, true}};
    for (const auto& c : cases) {
        const char* const point = c.point;
        SCOPED_TRACE(point);
        ScratchFolder folder;
        const std::string set = folder.File("set");
        ASSERT_EQ(mkdir(set.c_str(), 0700), 0);
        const std::string toc = set + "/Index.toc";
        const std::string data = set + "/Index.data";
        const std::string journalPath = set + "/Index.journal";
        WriteRaw(toc, Pattern(10000, 1));
        WriteRaw(data, Pattern(5000, 2));
        auto flushedToc = ReadRaw(toc);
        auto flushedData = ReadRaw(data);
        const CFileSpec spec(set, false);
        const std::string gate = folder.File("gate");
        // Held, or ended without reaching the point.
        HeldCopy copy = StartHeldCopy(gate, "WIMBREL_TEST_ROLLBACK_WRITER", set, point);
        ASSERT_GT(copy.pid, 0);
        const pid_t writer = copy.pid;
        const bool held = copy.held;
        const pid_t ended = copy.ended;
        int& status = copy.status;
        const auto ownToc = flushedToc;
        const auto ownData = flushedData;
        if (held && c.replaced) {
            ASSERT_EQ(rename(set.c_str(), (set + ".moved").c_str()), 0);
            ASSERT_EQ(mkdir(set.c_str(), 0700), 0);
            WriteRaw(toc, Pattern(8000, 5));
            WriteRaw(data, Pattern(3000, 6));
            if (c.endsMoved) {
                WriteRaw(set + "/Index.temp", Pattern(700, 7));
                WriteRaw(journalPath, Pattern(900, 8));
            }
            flushedToc = ReadRaw(toc);
            flushedData = ReadRaw(data);
            std::ofstream(gate + "/release");
            ASSERT_EQ(waitpid(writer, &status, 0), writer);
        } else if (held) {
            try {
                EXPECT_EQ(CIndexJournal::Recover(spec, kBase, true), CIndexJournal::Found::kRestored);
            } catch (...) {
                // The writer holds its journal: the set is busy.
            }
            if (!RawExists(journalPath))
                WriteRaw(journalPath, {});
            std::ofstream(gate + "/release");
            ASSERT_EQ(waitpid(writer, &status, 0), writer);
        }
        ASSERT_TRUE(ended == writer || held);
        if (c.reached) {
            EXPECT_TRUE(held) << "the writer was not held";
        }
        ASSERT_TRUE(WIFEXITED(status)) << "the writer died of signal " << WTERMSIG(status);
        if (c.replaced && c.endsMoved) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "its rollback failed";
            EXPECT_EQ(ReadRaw(toc), flushedToc);
            EXPECT_EQ(ReadRaw(data), flushedData);
            EXPECT_EQ(ReadRaw(set + "/Index.temp"), Pattern(700, 7));
            EXPECT_EQ(ReadRaw(journalPath), Pattern(900, 8));
            EXPECT_EQ(ReadRaw(set + ".moved/Index.toc"), ownToc);
            EXPECT_EQ(ReadRaw(set + ".moved/Index.data"), ownData);
            EXPECT_FALSE(RawExists(set + ".moved/Index.temp"));
            EXPECT_FALSE(RawExists(set + ".moved/Index.journal"));
            continue;
        }
        if (c.replaced) {
            // The other set's files as they were; the writer's own journal
            // stays with its moved set for that set's next open.
            EXPECT_EQ(ReadRaw(toc), flushedToc);
            EXPECT_EQ(ReadRaw(data), flushedData);
            EXPECT_FALSE(RawExists(journalPath));
            EXPECT_TRUE(RawExists(set + ".moved/Index.journal"));
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << "its rollback failed";

        // An empty journal left by the other goes at the next open.
        if (RawExists(journalPath)) {
            EXPECT_EQ(CIndexJournal::Recover(spec, kBase, true), CIndexJournal::Found::kNothing);
        }
        EXPECT_EQ(ReadRaw(toc), flushedToc);
        EXPECT_EQ(ReadRaw(data), flushedData);
        EXPECT_FALSE(RawExists(set + "/Index.temp"));
        EXPECT_FALSE(RawExists(journalPath));
    }
}

// An engine opening an index whose folder is replaced by another index's
// as it opens the files takes up the index now at the path, whole, and saves
// it: the document it adds goes there, and the folder moved away keeps its
// own. Held at its open of the table of contents, it opens the other's files
// only; held at its open of the data, it has the first folder's table of
// contents and the other's data, which do not match.
TEST(JournalWriters, AnOpenWhoseFolderIsReplacedMidwaySavesTheIndexNowThere)
{
    if (const char* path = std::getenv("WIMBREL_TEST_SWAPPED_OPENER")) {
        int status = 0;
        try {
            CQIE engine;
            OpenTestIndex(engine, path);
            AddText(engine, {"godwit"});
            engine.Commit(nullptr);
            engine.Flush(true);
            engine.Close();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            status = 3;
        }
        _exit(status);
    }

    for (const char* at : {"open Index.toc 1", "open Index.data 1"}) {
        SCOPED_TRACE(at);
        ScratchFolder folder;
        const std::string set = folder.File("set");
        const std::string other = folder.File("other");
        // The two sets were committed a different number of times.
        for (const auto& [path, words] : {std::pair{set, std::vector<std::string>{"sandpiper", "dunlin"}},
                                          std::pair{other, std::vector<std::string>{"whimbrel"}}}) {
            CQIE engine;
            OpenTestIndex(engine, path);
            for (const std::string& word : words) {
                AddText(engine, {word});
                engine.Commit(nullptr);
                engine.Flush(true);
            }
            engine.Close();
        }
        const std::string gate = folder.File("gate");
        HeldCopy copy = StartHeldCopy(gate, "WIMBREL_TEST_SWAPPED_OPENER", set, at);
        ASSERT_GT(copy.pid, 0);
        const pid_t opener = copy.pid;
        int& status = copy.status;
        ASSERT_TRUE(copy.held) << "the opener was not held";
        ASSERT_EQ(rename(set.c_str(), (set + ".moved").c_str()), 0);
        ASSERT_EQ(rename(other.c_str(), set.c_str()), 0);
        std::ofstream(gate + "/release");
        ASSERT_EQ(waitpid(opener, &status, 0), opener);
        ASSERT_TRUE(WIFEXITED(status)) << "the opener died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "its open or its save failed";

        CQIE now;
        OpenTestIndex(now, set);
        EXPECT_EQ(FoundIDs(now, "whimbrel").size(), 1u);
        EXPECT_EQ(FoundIDs(now, "godwit").size(), 1u);
        EXPECT_EQ(FoundIDs(now, "sandpiper").size(), 0u);
        now.Close();
        CQIE moved;
        OpenTestIndex(moved, set + ".moved");
        EXPECT_EQ(FoundIDs(moved, "sandpiper").size(), 1u);
        EXPECT_EQ(FoundIDs(moved, "dunlin").size(), 1u);
        EXPECT_EQ(FoundIDs(moved, "godwit").size(), 0u);
        moved.Close();
    }
}

// The files of folder by name, and their bytes.
std::map<std::string, std::vector<unsigned char>> SetFiles(const std::string& folder)
{
    std::map<std::string, std::vector<unsigned char>> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file())
            files[entry.path().filename().string()] = ReadRaw(entry.path().string());
    return files;
}

// An open that finds the compacted files' switch half done finishes it; held
// as it does (once it has seen the switch marked), its set's folder is moved
// away and another set's, a compaction of its own under way, takes its
// place. The switch is finished in the folder moved away, or left to its
// next open; the set moved in keeps every file as it was.
TEST(SwitchFinishers, AnOpenFinishingASwitchAsItsFolderIsReplacedLeavesTheOtherSet)
{
    if (const char* path = std::getenv("WIMBREL_TEST_SWITCH_FINISHER")) {
        int status = 0;
        try {
            CQIE engine;
            OpenTestIndex(engine, path);
            engine.Close();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            status = 3;
        }
        _exit(status);
    }

    ScratchFolder folder;
    const std::string set = folder.File("set");
    const std::string other = folder.File("other");
    // 100 documents, 40 removed: what a compaction purges.
    const auto makeToCompact = [](CQIE& engine, const std::string& path, const std::string& word) {
        OpenTestIndex(engine, path);
        std::vector<int> live;
        for (int k = 0; k < 100; ++k)
            live.push_back(AddText(engine, {word + " d" + std::to_string(k) + "x"}));
        engine.Commit(nullptr);
        for (int i = 0; i < 40; ++i) {
            engine.RemoveDoc(live.front());
            live.erase(live.begin());
        }
        engine.Flush(true);
        return live;
    };
    std::vector<int> live;
    {
        // Its compaction fails once the compacted files have their names,
        // leaving the switch marked.
        CQIE engine;
        live = makeToCompact(engine, set, "common");
        ASSERT_TRUE(engine.PartialCompact());
        int failures = 0;
        engine.SetBesideReadsHook([&] {
            if (!std::filesystem::exists(set + "/Index.mapCpt") && failures++ == 0)
                throw std::runtime_error("cut short");
        });
        try {
            int steps = 0;
            while (engine.PartialCompact() && ++steps < 100000) {
            }
        } catch (...) {
        }
        ASSERT_EQ(failures, 1);
        try {
            engine.Close();
        } catch (...) {
        }
    }
    {
        CQIE engine;
        makeToCompact(engine, other, "whimbrel");
        ASSERT_TRUE(engine.PartialCompact());
        engine.Close();
    }
    const auto otherFiles = SetFiles(other);

    const std::string gate = folder.File("gate");
    HeldCopy copy = StartHeldCopy(gate, "WIMBREL_TEST_SWITCH_FINISHER", set, "open Index.toc 1");
    ASSERT_GT(copy.pid, 0);
    ASSERT_TRUE(copy.held) << "the opener was not held";
    ASSERT_EQ(rename(set.c_str(), (set + ".moved").c_str()), 0);
    ASSERT_EQ(rename(other.c_str(), set.c_str()), 0);
    std::ofstream(gate + "/release");
    ASSERT_EQ(waitpid(copy.pid, &copy.status, 0), copy.pid);
    ASSERT_TRUE(WIFEXITED(copy.status)) << "the opener died of signal " << WTERMSIG(copy.status);

    const auto now = SetFiles(set);
    for (const auto& [name, bytes] : otherFiles) {
        const auto found = now.find(name);
        EXPECT_TRUE(found != now.end() && found->second == bytes)
            << name << (found == now.end() ? " removed" : " changed");
    }
    EXPECT_EQ(now.size(), otherFiles.size());
    CQIE moved;
    OpenTestIndex(moved, set + ".moved");
    EXPECT_EQ(CheckIndex(moved), "");
    EXPECT_EQ(FoundIDs(moved, "common"), live);
    moved.Close();
}

} // namespace
