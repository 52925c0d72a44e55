// The index file set: headers, stamps, byte order, locking, damage.

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/journal.h"
#include "engine/qie.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/indexcheck.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

struct HeaderSpec {
    const char* extension;
    uint32_t type;
    uint32_t major;
    uint32_t minor;
    uint32_t headerLength;
};

const HeaderSpec kHeaders[] = {
    {".toc", 0x544F4320, 1, 2, 56},        {".words", 0x576F7264, 2, 1, 40},    {".map", 0x4D617020, 3, 1, 48},
    {".mapCpt", 0x4D617020, 3, 1, 48},     {".data", 0x44617461, 2, 1, 40},     {".dataCpt", 0x44617461, 2, 1, 40},
    {".holes", 0x486F6C65, 1, 1, 40},      {".holesCpt", 0x486F6C65, 1, 1, 40}, {".del", 0x44656C44, 1, 1, 36},
    {".temp", 0x54656D70, 3, 1, 40},       {".docToc", 0x446F6354, 2, 1, 44},   {".docTocCpt", 0x446F6354, 2, 1, 44},
    {".docData", 0x446F6344, 1, 1, 36},    {".docDataCpt", 0x446F6344, 1, 1, 36},
    {".docSorted", 0x446F6353, 1, 1, 36},
};

class FileSetTest : public ::testing::Test {
protected:
    std::string Path(const std::string& extension) const { return folder.File("Index" + extension); }

    // Builds a small committed-looking index: words with maps, buffered
    // occurrences in the temporary file.
    static void Fill(CQIE& engine)
    {
        const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
        int doc = 0;
        for (const char* word : words) {
            const int id = engine.CreateWord(reinterpret_cast<const unsigned char*>(word));
            std::vector<CQIE::Occurrence> occurrences;
            for (int i = 0; i < 6; ++i)
                occurrences.push_back({doc + i, i * 8 + 1});
            engine.AddOccurrences(id, occurrences.data(), static_cast<unsigned>(occurrences.size()));
            engine.AddOccurrenceToTemp(id, 100 + doc, 3);
            ++doc;
        }
    }

    // What a reader sees of an index filled by Fill.
    static std::string Describe(CQIE& engine)
    {
        std::string out;
        for (const char* word : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}) {
            const int id = engine.FindWord(reinterpret_cast<const unsigned char*>(word));
            out += std::string(word) + "=" + std::to_string(id) + ":";
            if (id < 0)
                continue;
            for (const auto& o : WordOccurrences(engine, id))
                out += std::to_string(o.docID) + "/" + std::to_string(o.position) + " ";
        }
        out += " temp=" + std::to_string(engine.TempDataSize());
        return out;
    }

    ScratchFolder folder;
};

TEST_F(FileSetTest, NewSetHasEveryFileWithItsHeader)
{
    for (int docData : {0, -1}) {
        ScratchFolder place;
        {
            CQIE engine;
            TestIndexOptions options;
            options.docDataSize = docData;
            OpenTestIndex(engine, place.Path(), options);
            engine.Close();
        }
        size_t expected = 1; // the page sums
        EXPECT_TRUE(RawExists(place.File("Index.sums")));
        for (const HeaderSpec& h : kHeaders) {
            const std::string path = place.File(std::string("Index") + h.extension);
            const bool docFile = std::string(h.extension).rfind(".doc", 0) == 0;
            if (docFile && docData == 0) {
                EXPECT_FALSE(RawExists(path)) << h.extension;
                continue;
            }
            ++expected;
            const auto bytes = ReadRaw(path);
            ASSERT_GE(bytes.size(), h.headerLength) << h.extension;
            const bool big = bytes[0] == 0x51;
            auto field = [&](int offset) { return big ? BigEndian32(&bytes[offset]) : LittleEndian32(&bytes[offset]); };
            EXPECT_EQ(field(0), CQIE::kQieID) << h.extension;
            EXPECT_EQ(field(4), h.type) << h.extension;
            EXPECT_EQ(field(8), h.major) << h.extension;
            EXPECT_EQ(field(12), h.minor) << h.extension;
            EXPECT_EQ(field(16), h.headerLength) << h.extension;
            EXPECT_EQ(field(20), kTestSignature1) << h.extension;
            EXPECT_EQ(field(24), kTestSignature2) << h.extension;
            EXPECT_EQ(field(28), 1u) << h.extension << " stamp";
        }
        EXPECT_EQ(ListFolder(place.Path()).size(), expected);
    }
}

TEST_F(FileSetTest, ApplicationVersionRoundTrips)
{
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        engine.SetApplicationIndexVersion(5, 7);
        engine.Close();
    }
    CQIE engine;
    unsigned major = 0;
    unsigned minor = 0;
    OpenTestIndex(engine, folder.Path(), {}, &major, &minor);
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(minor, 7u);
    engine.GetApplicationIndexVersion(major, minor);
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(minor, 7u);
}

TEST_F(FileSetTest, OpenAndCloseCheckTheState)
{
    CQIE engine;
    HierarchicalException notOpen = CatchLevels([&] { engine.Close(); });
    ASSERT_FALSE(notOpen.Levels().empty());
    EXPECT_EQ(notOpen.Levels()[0].what, CQIE::kErrNotOpen);
    EXPECT_EQ(notOpen.Levels()[0].when, CQIE::kWhenClose);

    OpenTestIndex(engine, folder.Path());
    HierarchicalException twice = CatchLevels([&] { OpenTestIndex(engine, folder.Path()); });
    ASSERT_FALSE(twice.Levels().empty());
    EXPECT_EQ(twice.Levels()[0].what, CQIE::kErrAlreadyOpen);
    EXPECT_EQ(twice.Levels()[0].when, CQIE::kWhenOpen);
    EXPECT_EQ(twice.Levels()[0].name, "Index");

    int docs = -1, deleted = -1, words = -1;
    long long size = 0, compaction = 0;
    engine.Statistics(docs, deleted, words, size, compaction);
    EXPECT_EQ(docs, 0);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(words, 0);
    EXPECT_GT(size, 0);
    engine.Close();

    // An engine may be opened again after Close.
    OpenTestIndex(engine, folder.Path());
    engine.Close();
}

TEST_F(FileSetTest, SecondWriterGetsTheLockError)
{
    CQIE first;
    OpenTestIndex(first, folder.Path());
    CQIE second;
    HierarchicalException e = CatchLevels([&] { OpenTestIndex(second, folder.Path()); });
    const auto* engineLevel = FirstLevel(e, kClassEngine);
    ASSERT_NE(engineLevel, nullptr);
    EXPECT_EQ(engineLevel->what, CQIE::kErrAccess);
    EXPECT_EQ(engineLevel->when, CQIE::kWhenOpenFile);
    EXPECT_EQ(e.Levels()[0].classCode, kClassFile);
    EXPECT_EQ(e.Levels()[0].what, 5);
    EXPECT_FALSE(second.IsOpen());
    first.Close();

    // Once the first writer has gone the set opens.
    OpenTestIndex(second, folder.Path());
    second.Close();
}

// A writer makes its journal before it opens and locks it: a second writer
// that finds the journal made and still empty while the set is held leaves
// it, and the first one's flush goes through it.
TEST_F(FileSetTest, SecondWriterLeavesTheJournalTheFirstIsStarting)
{
    CQIE first;
    OpenTestIndex(first, folder.Path());
    Fill(first);
    WriteRaw(Path(".journal"), {});
    CQIE second;
    HierarchicalException e = CatchLevels([&] { OpenTestIndex(second, folder.Path()); });
    ASSERT_FALSE(e.Levels().empty());
    EXPECT_EQ(e.Levels()[0].classCode, kClassFile);
    EXPECT_EQ(e.Levels()[0].what, 5);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_TRUE(RawExists(Path(".journal")));
    first.Flush(true);
    const std::string filled = Describe(first);
    first.Close();
    EXPECT_FALSE(RawExists(Path(".journal")));
    OpenTestIndex(second, folder.Path());
    EXPECT_EQ(Describe(second), filled);
    second.Close();
}

TEST_F(FileSetTest, FileFromAnOlderFlushGivesTheStampError)
{
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        engine.CreateWord(reinterpret_cast<const unsigned char*>("first"));
        engine.Flush(true);
        engine.Close();
    }
    const auto oldWords = ReadRaw(Path(".words"));
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        engine.CreateWord(reinterpret_cast<const unsigned char*>("second"));
        engine.Close();
    }
    WriteRaw(Path(".words"), oldWords);
    CQIE engine;
    HierarchicalException e = CatchLevels([&] { OpenTestIndex(engine, folder.Path()); });
    ASSERT_FALSE(e.Levels().empty());
    EXPECT_EQ(e.Levels()[0].classCode, kClassEngine);
    EXPECT_EQ(e.Levels()[0].what, CQIE::kErrStamp);
    EXPECT_EQ(e.Levels()[0].when, CQIE::kWhenOpen);
}

TEST_F(FileSetTest, MissingFileGivesTheStampError)
{
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        engine.Close();
    }
    RemoveRaw(Path(".words"));
    CQIE engine;
    HierarchicalException e = CatchLevels([&] { OpenTestIndex(engine, folder.Path()); });
    ASSERT_FALSE(e.Levels().empty());
    EXPECT_EQ(e.Levels()[0].what, CQIE::kErrStamp);
}

TEST_F(FileSetTest, MissingCompactionFileIsCreatedAgain)
{
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        engine.CreateWord(reinterpret_cast<const unsigned char*>("kept"));
        engine.Close();
    }
    RemoveRaw(Path(".mapCpt"));
    CQIE engine;
    OpenTestIndex(engine, folder.Path());
    EXPECT_TRUE(RawExists(Path(".mapCpt")));
    EXPECT_FALSE(RawExists(Path(".dirty")));
    EXPECT_GE(engine.FindWord(reinterpret_cast<const unsigned char*>("kept")), 0);
    engine.Close();
    const auto toc = ReadRaw(Path(".toc"));
    const auto mapCpt = ReadRaw(Path(".mapCpt"));
    EXPECT_EQ(LittleEndian32(&mapCpt[28]), LittleEndian32(&toc[28])); // same generation
}

TEST_F(FileSetTest, NewAndOldFilesWithEqualStampsGiveError10)
{
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        engine.Close();
    }
    // As if an earlier Open had stopped after creating part of a new set.
    const int32_t zero = 0;
    for (const char* extension : {".toc", ".map", ".data", ".holes", ".del", ".temp", ".mapCpt", ".dataCpt",
                                  ".holesCpt"})
        WriteRawAt(Path(extension), 28, &zero, 4);
    RemoveRaw(Path(".words"));
    CQIE engine;
    HierarchicalException e = CatchLevels([&] { OpenTestIndex(engine, folder.Path()); });
    ASSERT_FALSE(e.Levels().empty());
    EXPECT_EQ(e.Levels()[0].what, CQIE::kErrNewAndOld);
}

// Opened to write and read-only alike (a read-only open reads the header
// in one piece, a file cut inside it in two).
TEST_F(FileSetTest, BadHeadersGiveTheirErrors)
{
    struct Case {
        const char* name;
        long long offset;
        uint32_t value;
        long long cut; // the file's length left, or -1
        int what;      // -1: not refused by its header
    };
    const Case cases[] = {
        {"zeroed magic", 0, 0, -1, CQIE::kErrNotIndexFile},
        {"other file type", 4, 0x54656D70, -1, CQIE::kErrNotIndexFile},
        {"newer major version", 8, 4, -1, CQIE::kErrNewerVersion},
        {"other signature", 20, 0x41424344, -1, CQIE::kErrSignature},
        {"absurd header length", 16, 0x7FFFFFFF, -1, CQIE::kErrNotIndexFile},
        {"cut inside the magic", -1, 0, 2, CQIE::kErrNotIndexFile},
        {"cut inside the fields", -1, 0, 20, CQIE::kErrNotIndexFile},
        {"cut a byte short of the fields", -1, 0, 31, CQIE::kErrNotIndexFile},
        {"cut after the fields", -1, 0, 32, -1}, // refused later, its header read
    };
    for (const bool writable : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (writable ? ", to write" : ", read-only"));
            ScratchFolder place;
            {
                CQIE engine;
                OpenTestIndex(engine, place.Path());
                engine.Close();
            }
            const std::string map = place.File("Index.map");
            auto bytes = ReadRaw(map);
            if (c.cut >= 0) {
                bytes.resize(static_cast<size_t>(c.cut));
                WriteRaw(map, bytes);
            } else {
                const bool big = bytes[0] == 0x51;
                unsigned char raw[4];
                for (int i = 0; i < 4; ++i)
                    raw[i] = static_cast<unsigned char>(c.value >> (big ? 24 - 8 * i : 8 * i));
                WriteRawAt(map, c.offset, raw, 4);
            }
            CQIE engine;
            TestIndexOptions options;
            options.writable = writable;
            HierarchicalException e = CatchLevels([&] { OpenTestIndex(engine, place.Path(), options); });
            const auto* level = FirstLevel(e, kClassEngine);
            ASSERT_NE(level, nullptr);
            if (c.what < 0) {
                EXPECT_NE(level->when, CQIE::kWhenOpenFile) << "the header was read whole";
            } else {
                EXPECT_EQ(level->what, c.what);
                EXPECT_EQ(level->when, CQIE::kWhenOpenFile);
                EXPECT_EQ(level->name, "Index.map");
            }
            EXPECT_FALSE(engine.IsOpen());
        }
    }

    // An older major version is accepted.
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        engine.Close();
    }
    const uint32_t older = 2; // written in the host's (little-endian) order
    WriteRawAt(Path(".map"), 8, &older, 4);
    RemoveRaw(Path(".sums")); // as an older version leaves the set
    CQIE engine;
    OpenTestIndex(engine, folder.Path());
    engine.Close();
}

// Older files of a set are brought to the current versions when opened.
TEST_F(FileSetTest, OlderVersionsAreUpgraded)
{
    {
        CQIE engine;
        TestIndexOptions options;
        options.docDataSize = -1;
        OpenTestIndex(engine, folder.Path(), options);
        Fill(engine);
        engine.Close();
    }
    auto put32 = [](std::vector<unsigned char>& bytes, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    };
    // .words version 1: no compaction boundary, body at 36.
    auto words = ReadRaw(Path(".words"));
    const std::vector<unsigned char> image(words.begin() + 40, words.end());
    words.resize(36);
    put32(words, 8, 1);
    put32(words, 16, 36);
    words.insert(words.end(), image.begin(), image.end());
    WriteRaw(Path(".words"), words);
    // .docToc version 1: no first-ID field, body at 40 (no entries here).
    auto docToc = ReadRaw(Path(".docToc"));
    docToc.resize(40);
    put32(docToc, 8, 1);
    put32(docToc, 16, 40);
    WriteRaw(Path(".docToc"), docToc);
    RemoveRaw(Path(".sums")); // as an older version leaves the set
    // An empty .temp of version 2.
    {
        CQIE engine;
        TestIndexOptions options;
        options.docDataSize = -1;
        OpenTestIndex(engine, folder.Path(), options);
        engine.Close(); // flushes the buffered occurrences: the .temp is not empty
    }
    auto temp = ReadRaw(Path(".temp"));
    temp.resize(40);
    put32(temp, 8, 2);
    put32(temp, 32, 0);
    put32(temp, 36, 0);
    WriteRaw(Path(".temp"), temp);
    // Files as an older version wrote them: no page sums of ours describe them.
    RemoveRaw(Path(".sums"));

    std::string described;
    {
        CQIE engine;
        TestIndexOptions options;
        options.docDataSize = -1;
        OpenTestIndex(engine, folder.Path(), options);
        described = Describe(engine);
        EXPECT_EQ(CheckIndex(engine), "");
        engine.Close();
    }
    EXPECT_NE(described.find("alpha=0:"), std::string::npos) << described;
    const auto upgradedWords = ReadRaw(Path(".words"));
    EXPECT_EQ(LittleEndian32(&upgradedWords[8]), 2u);
    EXPECT_EQ(LittleEndian32(&upgradedWords[16]), 40u);
    EXPECT_EQ(LittleEndian32(&upgradedWords[36]), 0u); // boundary
    EXPECT_EQ(std::vector<unsigned char>(upgradedWords.begin() + 40, upgradedWords.end()), image);
    const auto upgradedDocToc = ReadRaw(Path(".docToc"));
    EXPECT_EQ(LittleEndian32(&upgradedDocToc[8]), 2u);
    EXPECT_EQ(LittleEndian32(&upgradedDocToc[16]), 44u);
    EXPECT_EQ(LittleEndian32(&ReadRaw(Path(".temp"))[8]), 3u);
    const auto toc = ReadRaw(Path(".toc"));
    for (const char* extension : {".words", ".docToc", ".temp"})
        EXPECT_EQ(LittleEndian32(&ReadRaw(Path(extension))[28]), LittleEndian32(&toc[28])) << extension;
}

TEST_F(FileSetTest, PathThatIsNotAFolderFails)
{
    WriteRaw(folder.File("plain"), {1, 2, 3});
    CQIE engine;
    HierarchicalException e = CatchLevels([&] { OpenTestIndex(engine, folder.File("plain")); });
    ASSERT_FALSE(e.Levels().empty());
    EXPECT_EQ(e.Levels()[0].what, CQIE::kErrNotAFolder);
    EXPECT_EQ(e.Levels()[0].when, CQIE::kWhenOpen);
}

TEST_F(FileSetTest, BaseNameMustBeUsable)
{
    for (const char* name : {"", "bad\xFF"}) {
        CQIE engine;
        unsigned major = 2, minor = 3;
        HierarchicalException e = CatchLevels([&] {
            engine.Open(kTestSignature1, kTestSignature2, major, minor, folder.Path().c_str(), name, true, 8, 0,
                        nullptr, nullptr, false);
        });
        ASSERT_FALSE(e.Levels().empty());
        EXPECT_EQ(e.Levels()[0].classCode, kClassStd);
        EXPECT_EQ(e.Levels().back().classCode, kClassEngine);
        EXPECT_FALSE(engine.IsOpen());
    }
    EXPECT_TRUE(ListFolder(folder.Path()).empty());
}

TEST_F(FileSetTest, MissingFolderIsCreated)
{
    CQIE engine;
    OpenTestIndex(engine, folder.File("new/index"));
    engine.Close();
    EXPECT_TRUE(RawExists(folder.File("new/index/Index.toc")));
}

TEST_F(FileSetTest, FlushOfAnUnchangedSetWritesNothing)
{
    CQIE engine;
    OpenTestIndex(engine, folder.Path());
    engine.CreateWord(reinterpret_cast<const unsigned char*>("word"));
    engine.Flush(true);
    const auto toc = ReadRaw(Path(".toc"));
    EXPECT_EQ(LittleEndian32(&toc[28]), 2u);
    const auto before = ReadRaw(Path(".words"));
    engine.Flush(true);
    engine.Flush(false);
    EXPECT_EQ(ReadRaw(Path(".toc")), toc);
    EXPECT_EQ(ReadRaw(Path(".words")), before);
    engine.Close();
}

TEST_F(FileSetTest, SetWrittenInTheOtherByteOrderReadsTheSame)
{
    ScratchFolder native;
    std::string expected;
    {
        CQIE engine;
        OpenTestIndex(engine, native.Path());
        Fill(engine);
        engine.Flush(true);
        expected = Describe(engine);
        engine.Close();
    }
    {
        CQIE engine;
        engine.SetNewFileByteOrder(CFile::kBigEndian);
        OpenTestIndex(engine, folder.Path());
        Fill(engine);
        engine.Close();
    }
    for (const HeaderSpec& h : kHeaders) {
        const std::string path = Path(h.extension);
        if (!RawExists(path))
            continue;
        const auto bytes = ReadRaw(path);
        EXPECT_EQ(BigEndian32(bytes.data()), CQIE::kQieID) << h.extension;
        EXPECT_EQ(BigEndian32(&bytes[16]), h.headerLength) << h.extension;
    }
    // The same content, byte for byte, apart from the integer fields.
    EXPECT_EQ(RawLength(Path(".words")), RawLength(native.File("Index.words")));
    EXPECT_EQ(RawLength(Path(".data")), RawLength(native.File("Index.data")));
    {
        CQIE engine; // wants the host's order for new files
        OpenTestIndex(engine, folder.Path());
        EXPECT_EQ(Describe(engine), expected);
        EXPECT_EQ(CheckIndex(engine), "");
        // Writing goes on in the set's own order.
        const int id = engine.CreateWord(reinterpret_cast<const unsigned char*>("zeta"));
        CQIE::Occurrence o{42, 17};
        engine.AddOccurrences(id, &o, 1);
        engine.Close();
    }
    CQIE engine;
    OpenTestIndex(engine, folder.Path());
    const std::string again = Describe(engine);
    EXPECT_NE(again.find("zeta=" + std::to_string(engine.FindWord(reinterpret_cast<const unsigned char*>("zeta"))) +
                         ":42/17"),
              std::string::npos)
        << again;
    EXPECT_EQ(BigEndian32(ReadRaw(Path(".toc")).data()), CQIE::kQieID);
    engine.Close();
}

// A child process changes the set and dies; the parent then opens it.
int RunAndKill(const std::string& path, bool flushBeforeDying)
{
    const pid_t child = fork();
    if (child == 0) {
        try {
            CQIE engine;
            OpenTestIndex(engine, path);
            const int id = engine.CreateWord(reinterpret_cast<const unsigned char*>("unsaved"));
            CQIE::Occurrence o{1, 8};
            engine.AddOccurrences(id, &o, 1);
            engine.AddOccurrenceToTemp(id, 2, 8);
            if (flushBeforeDying) {
                engine.Flush(true);
            } else {
                // Enough to make the caches write back, over flushed bytes too.
                for (int w = 0; w < 400; ++w) {
                    const std::string word = w < 5 ? std::vector<std::string>{"alpha", "beta", "gamma", "delta",
                                                                              "epsilon"}[static_cast<size_t>(w)]
                                                   : "more" + std::to_string(w);
                    const int more = engine.CreateWord(reinterpret_cast<const unsigned char*>(word.c_str()));
                    std::vector<CQIE::Occurrence> occurrences;
                    for (int i = 0; i < 30; ++i)
                        occurrences.push_back({200 + i, i * 8 + 1});
                    engine.AddOccurrences(more, occurrences.data(), static_cast<unsigned>(occurrences.size()));
                }
            }
            raise(SIGKILL); // dies with the engine still open
        } catch (...) {
            _exit(3);
        }
        _exit(4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST_F(FileSetTest, ProcessKilledBetweenFlushesLosesOnlyTheUnflushedWork)
{
    std::string flushed;
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        Fill(engine);
        engine.Close();
        OpenTestIndex(engine, folder.Path());
        flushed = Describe(engine);
        engine.Close();
    }
    const int status = RunAndKill(folder.Path(), false);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(RawExists(Path(".journal")));

    // A read-only open cannot put the set back and changes nothing: the set
    // is busy, not damaged.
    const auto listed = ListFolder(folder.Path());
    {
        CQIE engine;
        TestIndexOptions options;
        options.writable = false;
        HierarchicalException e = CatchLevels([&] { OpenTestIndex(engine, folder.Path(), options); });
        const auto* level = FirstLevel(e, kClassEngine);
        ASSERT_NE(level, nullptr);
        EXPECT_EQ(level->what, CQIE::kErrRecovering);
        EXPECT_FALSE(e.FindLevel(kClassEngine, CQIE::kErrDamaged, 0, 0, nullptr));
        EXPECT_FALSE(engine.IsOpen());
    }
    EXPECT_EQ(ListFolder(folder.Path()), listed);

    // A writable open does, and the journal goes.
    CQIE engine;
    OpenTestIndex(engine, folder.Path());
    EXPECT_FALSE(RawExists(Path(".journal")));
    EXPECT_EQ(Describe(engine), flushed);
    EXPECT_EQ(CheckIndex(engine), "");
    engine.Close();

    // Delete removes a journal too.
    const int again = RunAndKill(folder.Path(), false);
    ASSERT_TRUE(WIFSIGNALED(again) && WTERMSIG(again) == SIGKILL) << again;
    Wimbrel::Delete(folder.Path().c_str(), "Index", false, false);
    EXPECT_TRUE(ListFolder(folder.Path()).empty());
}

TEST_F(FileSetTest, ProcessKilledRightAfterAFlushLeavesAGoodSet)
{
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        Fill(engine);
        engine.Close();
    }
    const int status = RunAndKill(folder.Path(), true);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(RawExists(Path(".dirty")));
    CQIE engine;
    OpenTestIndex(engine, folder.Path());
    const int id = engine.FindWord(reinterpret_cast<const unsigned char*>("unsaved"));
    ASSERT_GE(id, 0);
    const std::vector<CQIE::Occurrence> occurrences = WordOccurrences(engine, id);
    ASSERT_EQ(occurrences.size(), 1u);
    EXPECT_EQ(occurrences[0].docID, 1);
    engine.Close();
}

TEST_F(FileSetTest, ReadOnlyOpenChangesNothing)
{
    ScratchFolder withSet;
    {
        CQIE engine;
        OpenTestIndex(engine, withSet.Path());
        engine.Close();
    }
    RemoveRaw(withSet.File("Index.words"));
    struct Case {
        const char* name;
        std::string folder;
        int what;
    };
    const Case cases[] = {
        {"missing folder", folder.File("missing"), CQIE::kErrNotAFolder},
        {"empty folder", folder.Path(), CQIE::kErrNotIndexFile},
        {"set without its word file", withSet.Path(), CQIE::kErrNotIndexFile},
    };
    // A file missing from an existing set is damage.
    const auto damaged = [](const HierarchicalException& e) {
        return e.FindLevel(kClassEngine, CQIE::kErrDamaged, 0, 0, nullptr);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool existed = RawExists(c.folder);
        const auto listed = existed ? ListFolder(c.folder) : std::vector<std::string>{};
        for (int attempt = 0; attempt < 2; ++attempt) {
            CQIE engine;
            TestIndexOptions options;
            options.writable = false;
            HierarchicalException e = CatchLevels([&] { OpenTestIndex(engine, c.folder, options); });
            const auto* level = FirstLevel(e, kClassEngine);
            ASSERT_NE(level, nullptr);
            EXPECT_EQ(level->what, c.what);
            EXPECT_EQ(damaged(e), c.folder == withSet.Path());
            EXPECT_FALSE(engine.IsOpen());
        }
        EXPECT_EQ(RawExists(c.folder), existed);
        if (existed) {
            EXPECT_EQ(ListFolder(c.folder), listed);
        }
    }
}

TEST_F(FileSetTest, SetCutShortWhileBeingCreatedIsDamaged)
{
    // As a process killed while it created the set leaves it: the journal
    // of the creation and some files, empty or not.
    {
        CIndexJournal journal;
        journal.Attach(CFileSpec(folder.Path(), false), U16("Index"), true);
        journal.SetCreating(true);
        journal.BeforeCreate();
        WriteRaw(Path(".toc"), {});
        WriteRaw(Path(".words"), {0x20, 0x45});
        journal.Detach();
    }
    // Read-only, the writer may still be at work: busy. Writable: damaged.
    for (bool writable : {false, true}) {
        CQIE engine;
        TestIndexOptions options;
        options.writable = writable;
        HierarchicalException e = CatchLevels([&] { OpenTestIndex(engine, folder.Path(), options); });
        ASSERT_FALSE(e.Levels().empty());
        EXPECT_EQ(e.Levels()[0].classCode, kClassEngine);
        EXPECT_EQ(e.Levels()[0].what, writable ? CQIE::kErrDamaged : CQIE::kErrRecovering);
        EXPECT_EQ(e.Levels()[0].name, "Index.journal");
    }
    Wimbrel::Delete(folder.Path().c_str(), "Index", false, false);
    EXPECT_TRUE(ListFolder(folder.Path()).empty());
    CQIE engine;
    OpenTestIndex(engine, folder.Path());
    EXPECT_EQ(CheckIndex(engine), "");
    engine.Close();
}

TEST_F(FileSetTest, TocCountsOutOfRangeAreDamage)
{
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        for (int i = 0; i < 5; ++i)
            AddText(engine, {"some words " + std::to_string(i)});
        engine.Close();
    }
    const auto toc = ReadRaw(Path(".toc"));
    struct Case {
        const char* name;
        long long offset;
        uint32_t value;
    };
    const Case cases[] = {
        {"removed count 0x80000000", 44, 0x80000000u}, {"removed count -1", 44, 0xFFFFFFFFu},
        {"more removed than issued", 44, 6},           {"negative next document ID", 40, 0x80000000u},
        {"negative sorted word count", 32, 0xFFFFFFF0u}, {"word counts past the body", 36, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRaw(Path(".toc"), toc);
        WriteRawAt(Path(".toc"), c.offset, &c.value, 4); // the host's order, as the set was written
        RemoveRaw(Path(".sums")); // the structure checks, not the sums, find these
        CQIE engine;
        HierarchicalException e = CatchLevels([&] { OpenTestIndex(engine, folder.Path()); });
        const auto* level = FirstLevel(e, kClassEngine);
        ASSERT_NE(level, nullptr);
        EXPECT_EQ(level->what, CQIE::kErrDamaged);
        EXPECT_EQ(level->name, "Index.toc");
    }
    // The limits themselves are fine.
    WriteRaw(Path(".toc"), toc);
    const uint32_t allRemoved = 5;
    WriteRawAt(Path(".toc"), 44, &allRemoved, 4);
    RemoveRaw(Path(".sums"));
    CQIE engine;
    OpenTestIndex(engine, folder.Path());
    int docs = -1, deleted = -1, words = -1;
    long long size = 0, compaction = 0;
    engine.Statistics(docs, deleted, words, size, compaction);
    EXPECT_EQ(docs, 0);
    engine.Close();
}

// An open that adds a missing file commits it at once: nothing is left for
// recovery, and a read-only open then works.
TEST_F(FileSetTest, OpenThatAddsAFileLeavesNoJournal)
{
    TestIndexOptions options;
    options.docDataSize = -1;
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path(), options);
        AddText(engine, {"kept words"});
        engine.Close();
    }
    RemoveRaw(Path(".docSorted")); // as in a set made before sorted lists
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path(), options);
        engine.Close();
    }
    EXPECT_FALSE(RawExists(Path(".journal")));
    EXPECT_TRUE(RawExists(Path(".docSorted")));
    options.writable = false;
    CQIE engine;
    OpenTestIndex(engine, folder.Path(), options);
    EXPECT_EQ(FoundIDs(engine, "kept", true), std::vector<int>{0});
    engine.Close();
}

TEST_F(FileSetTest, DeleteRemovesOnlyTheSet)
{
    {
        CQIE engine;
        TestIndexOptions options;
        options.docDataSize = -1;
        OpenTestIndex(engine, folder.Path(), options);
        engine.Close();
    }
    WriteRaw(folder.File("Config"), {1});
    WriteRaw(folder.File("Other.toc"), {1});
    Wimbrel::Delete(folder.Path().c_str(), "Index", false, false);
    EXPECT_EQ(ListFolder(folder.Path()), (std::vector<std::string>{"Config", "Other.toc"}));
    Wimbrel::Delete(folder.Path().c_str(), "Index", false, true);
    EXPECT_TRUE(ListFolder(folder.Path()).empty());
}

} // namespace
