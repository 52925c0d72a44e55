// test-labels: tsan
// One engine used from several threads at once: adding, removing, searching
// (with uncommitted documents), committing in slices; and queries parsed on
// several threads.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <utility>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/qie.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/indexcheck.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

TEST(ConcurrentEngine, AddSearchAndCommitFromSeveralThreads)
{
    ScratchFolder folder;
    CQIE engine;
    OpenTestIndex(engine, folder.Path());
    engine.SetTempBufSize(2048);
    const auto queries = std::vector<std::vector<Wimbrel::SearchWord>>{
        ParseQuery("common"), ParseQuery("\"common word\""), ParseQuery("word* | other"), ParseQuery("common -w3")};

    std::atomic<bool> failed{false};
    const auto guarded = [&](const std::function<void()>& body) {
        return [&failed, body] {
            try {
                body();
            } catch (...) {
                failed = true;
            }
        };
    };
    std::vector<std::thread> threads;
    // The second writer prepares its documents before adding them; the
    // third adds them in parts, unseen until shown.
    engine.SetPartSizes(2, 50);
    const auto add = [&engine](const std::string& text, int writer) {
        if (writer == 0)
            return AddText(engine, {text});
        const ustring text16 = U16(text);
        const unsigned short* texts[16] = {text16.data()};
        int lengths[16] = {static_cast<int>(text16.size())};
        if (writer == 1)
            return engine.AddPreparedDoc(*engine.PrepareDoc(texts, lengths, nullptr));
        const int doc = engine.AddPreparedDocUnseen(*engine.PrepareDoc(texts, lengths, nullptr));
        engine.ShowDoc(doc);
        return doc;
    };
    for (int writer = 0; writer < 3; ++writer) {
        threads.emplace_back(guarded([&add, &engine, writer] {
            for (int i = 0; i < 60; ++i) {
                const int doc = add("common word w" + std::to_string(i % 7) + " writer" + std::to_string(writer),
                                    writer);
                if (i % 10 == 0)
                    engine.RemoveDoc(doc);
            }
        }));
    }
    threads.emplace_back(guarded([&] {
        std::vector<Wimbrel::RankedDoc> results;
        for (int i = 0; i < 40; ++i)
            engine.Search(queries[static_cast<size_t>(i) % queries.size()], nullptr, true, true, nullptr, results);
    }));
    threads.emplace_back(guarded([&] {
        for (int i = 0; i < 10; ++i) {
            if (engine.StartPartialCommit(nullptr)) {
                while (engine.PartialCommit(200, nullptr)) {
                }
                engine.StopPartialCommit();
            }
        }
    }));
    // Merges without flush, whose first steps make the buffer's block while
    // the writers add to the buffer and the other merges stop them.
    threads.emplace_back(guarded([&] {
        for (int i = 0; i < 10; ++i) {
            if (engine.StartPartialCommitWithoutFlush()) {
                while (engine.PartialCommit(50, nullptr)) {
                }
                engine.StopPartialCommit();
            }
        }
    }));
    threads.emplace_back(guarded([&] {
        for (int i = 0; i < 200; ++i) {
            std::vector<Wimbrel::SearchWord> words;
            bool error = false;
            const ustring text = U16("\"{2} a b\" -c | d 漢字 e*");
            Wimbrel::ParseSearchString(text.c_str(), words, error);
        }
    }));
    for (auto& t : threads)
        t.join();
    ASSERT_FALSE(failed);

    engine.Commit(nullptr);
    EXPECT_EQ(CheckIndex(engine), "");
    // 180 documents, every tenth of each writer removed.
    EXPECT_EQ(FoundIDs(engine, "common").size(), 162u);
    engine.Close();
}

// While a flush's files reach the disk, and while a compaction's files take
// their names, other threads search and read the index as it is; their
// other operations wait for the end. A flush inside a hold keeps the hold.
TEST(ConcurrentEngine, SearchesAndReadsGoOnWhileAFlushSyncsAndACompactionSwitches)
{
    ScratchFolder folder;
    CQIE engine;
    TestIndexOptions options;
    options.docDataSize = -1;
    OpenTestIndex(engine, folder.Path(), options);
    std::vector<int> live;
    const auto add = [&](int count) {
        for (int k = 0; k < count; ++k) {
            const int id = AddText(engine, {"common d" + std::to_string(live.size()) + "x"});
            const std::string record = "record " + std::to_string(id);
            engine.SetDocData(id, record.data(), static_cast<int>(record.size()));
            live.push_back(id);
        }
    };
    add(100);
    engine.Commit(nullptr);

    int windows = 0;
    std::vector<std::string> wrong;
    std::thread writer;
    std::atomic<bool> written{false};
    bool startWriter = true;
    engine.SetBesideReadsHook([&] {
        ++windows;
        // Run on a thread of their own: they would wait for the mutex
        // until the end otherwise.
        auto reads = std::async(std::launch::async, [&] {
            if (FoundIDs(engine, "common", true) != live)
                wrong.push_back("window " + std::to_string(windows) + ": common");
            const std::string expected = "record " + std::to_string(live.back());
            std::string record(expected.size(), '\0');
            if (engine.GetDocDataSize(live.back()) != static_cast<int>(expected.size()))
                wrong.push_back("window " + std::to_string(windows) + ": record size");
            else {
                engine.GetDocData(live.back(), record.data(), static_cast<int>(record.size()));
                if (record != expected)
                    wrong.push_back("window " + std::to_string(windows) + ": record");
            }
            int docs = 0, deleted = 0, words = 0;
            long long size = 0, compactionSize = 0;
            engine.Statistics(docs, deleted, words, size, compactionSize);
        });
        if (reads.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            wrong.push_back("window " + std::to_string(windows) + ": the reads waited");
        if (startWriter && !writer.joinable())
            writer = std::thread([&] {
                AddText(engine, {"late"});
                written = true;
            });
        if (startWriter && written)
            wrong.push_back("window " + std::to_string(windows) + ": a write ran");
    });

    add(20);
    engine.Flush(true);
    EXPECT_EQ(windows, 2); // the files' sync, the page sums
    writer.join();
    EXPECT_TRUE(written);
    live.push_back(live.back() + 1);
    EXPECT_EQ(FoundIDs(engine, "late", true), std::vector<int>{live.back()});
    engine.RemoveDoc(live.back());
    live.pop_back();
    startWriter = false;

    // Inside a hold, the flush keeps the mutex.
    {
        WimbrelHold hold(engine);
        add(1);
        engine.Flush(true);
    }
    EXPECT_EQ(windows, 2);

    // A compaction's last flush and its switch.
    engine.Commit(nullptr);
    for (int i = 0; i < 40; ++i) {
        engine.RemoveDoc(live.front());
        live.erase(live.begin());
    }
    engine.Flush(true);
    const int before = windows;
    int steps = 0;
    while (engine.PartialCompact() && ++steps < 100000) {
    }
    EXPECT_EQ(windows, before + 3); // the last flush, the switch, the replaced files closed
    for (const std::string& failure : wrong)
        ADD_FAILURE() << failure;
    EXPECT_EQ(CheckIndex(engine), "");
    engine.Close();
    OpenTestIndex(engine, folder.Path(), options);
    EXPECT_EQ(FoundIDs(engine, "common"), live);
    EXPECT_EQ(CheckIndex(engine), "");
    engine.Close();
}

// While a flush's files reach the disk, a hold for reads only taken by
// another thread searches and reads records; a plain hold waits for the
// end. An operation that is not a read fails inside a hold for reads, at
// any time.
TEST(ConcurrentEngine, AReadHoldGoesOnWhileAFlushSyncsAndAPlainHoldWaits)
{
    ScratchFolder folder;
    CQIE engine;
    TestIndexOptions options;
    options.docDataSize = -1;
    OpenTestIndex(engine, folder.Path(), options);
    std::vector<int> live;
    std::vector<std::string> records;
    const auto add = [&](int count) {
        for (int k = 0; k < count; ++k) {
            live.push_back(AddText(engine, {"common d" + std::to_string(live.size()) + "x"}));
            records.push_back("record " + std::to_string(live.back()));
            engine.SetDocData(live.back(), records.back().data(), static_cast<int>(records.back().size()));
        }
    };
    add(50);
    engine.Commit(nullptr);

    // The operations that are not reads, each alone inside a hold for reads.
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"add", [&] { AddText(engine, {"late"}); }},
        {"remove", [&] { engine.RemoveDoc(live.front()); }},
        {"record", [&] { engine.SetDocData(live.front(), "x", 1); }},
        {"commit", [&] { engine.Commit(nullptr); }},
        {"flush", [&] { engine.Flush(true); }},
        {"plain hold", [&] { WimbrelHold inner(engine); }},
    };
    const auto writesFail = [&](const std::string& when, std::vector<std::string>& wrong) {
        for (const auto& [name, write] : writes) {
            WimbrelReadHold hold(engine);
            try {
                write();
                wrong.push_back(when + ": " + name + " ran inside a hold for reads");
            } catch (const std::logic_error&) {
            }
        }
    };

    int windows = 0;
    std::vector<std::string> wrong;
    std::future<void> reads;
    std::future<void> plain;
    engine.SetBesideReadsHook([&] {
        ++windows;
        reads = std::async(std::launch::async, [&] {
            WimbrelReadHold hold(engine);
            if (FoundIDs(engine, "common", true) != live)
                wrong.push_back("hold for reads: common");
            std::string got;
            std::vector<size_t> offsets;
            engine.GetDocDataList(live, got, offsets);
            std::string expected;
            for (const std::string& record : records)
                expected += record;
            if (got != expected)
                wrong.push_back("hold for reads: records");
            {
                WimbrelReadHold nested(engine);
                int docs = 0, deleted = 0, words = 0;
                long long size = 0, compactionSize = 0;
                engine.Statistics(docs, deleted, words, size, compactionSize);
                if (docs != static_cast<int>(live.size()))
                    wrong.push_back("hold for reads: statistics");
            }
            writesFail("beside a flush", wrong);
        });
        if (reads.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            wrong.push_back("the hold for reads waited");
        if (windows > 1)
            return; // the plain hold waits for the end of the flush still
        plain = std::async(std::launch::async, [&] { WimbrelHold hold(engine); });
        if (plain.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready)
            wrong.push_back("a plain hold went on");
    });
    add(10);
    engine.Flush(true);
    EXPECT_EQ(windows, 2); // the files' sync, the page sums
    ASSERT_TRUE(reads.valid() && plain.valid());
    reads.get();
    plain.get();
    engine.SetBesideReadsHook(nullptr);
    for (const std::string& failure : wrong)
        ADD_FAILURE() << failure;

    // Outside a flush, the same.
    std::vector<std::string> alone;
    writesFail("alone", alone);
    for (const std::string& failure : alone)
        ADD_FAILURE() << failure;
    // The hold for reads changed nothing.
    EXPECT_EQ(FoundIDs(engine, "common", true), live);
    EXPECT_EQ(FoundIDs(engine, "late", true), std::vector<int>{});
    EXPECT_EQ(CheckIndex(engine), "");
    engine.Close();
}

// A prepared document of `words` words: "first", then "middle" words,
// then "last".
std::unique_ptr<WimbrelPreparedDoc> PrepareLongDoc(CQIE& engine, int words)
{
    std::string text = "first";
    for (int k = 2; k < words; ++k)
        text += " middle";
    text += " last";
    const ustring text16 = U16(text);
    const unsigned short* texts[8] = {text16.data()};
    int lengths[8] = {static_cast<int>(text16.size())};
    return engine.PrepareDoc(texts, lengths, nullptr);
}

// A document added in parts: between them the searches of other threads go
// on and see it whole or not at all (not before it is shown with its
// record), its other operations wait; a flush's block of the buffer is made
// in parts the same way, the buffer searched meanwhile.
TEST(ConcurrentEngine, ADocumentAddedInPartsIsSeenWholeOrNotAtAll)
{
    ScratchFolder folder;
    CQIE engine;
    TestIndexOptions options;
    options.docDataSize = -1;
    OpenTestIndex(engine, folder.Path(), options);
    // Large enough a buffer for the whole document: only the add is in parts.
    engine.SetTempBufSize(12 * 4000);
    std::vector<int> live;
    for (int k = 0; k < 20; ++k) {
        live.push_back(AddText(engine, {"common first d" + std::to_string(k) + "x"}));
        engine.SetDocData(live.back(), "r", 1);
    }
    engine.Commit(nullptr);
    for (int k = 0; k < 5; ++k) {
        live.push_back(AddText(engine, {"common first pending"}));
        engine.SetDocData(live.back(), "r", 1);
    }
    engine.SetPartSizes(100, 1000000);

    const std::vector<std::pair<const char*, std::vector<int>>> unseen = {
        {"first", live}, {"common | middle", live}, {"middle", {}}, {"last", {}}, {"first last", {}}};
    int windows = 0;
    std::vector<std::string> wrong;
    std::future<void> plain;
    engine.SetBetweenPartsHook([&] {
        ++windows;
        auto reads = std::async(std::launch::async, [&] {
            WimbrelReadHold hold(engine);
            for (const auto& [query, expected] : unseen)
                if (FoundIDs(engine, query, true) != expected)
                    wrong.push_back(std::string("between parts: ") + query);
        });
        if (reads.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            wrong.push_back("a search waited for the parts");
        if (windows == 1) {
            plain = std::async(std::launch::async, [&] { WimbrelHold hold(engine); });
            if (plain.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready)
                wrong.push_back("a plain hold went on between parts");
        }
    });
    const int docID = engine.AddPreparedDocUnseen(*PrepareLongDoc(engine, 1000));
    EXPECT_EQ(windows, 9);
    engine.SetBetweenPartsHook(nullptr);
    ASSERT_TRUE(plain.valid());
    plain.get();
    for (const std::string& failure : wrong)
        ADD_FAILURE() << failure;
    // Unseen until shown, then whole.
    EXPECT_EQ(FoundIDs(engine, "middle", true), std::vector<int>{});
    {
        WimbrelHold hold(engine);
        engine.SetDocData(docID, "record", 6);
        engine.ShowDoc(docID);
    }
    std::vector<int> withDoc = live;
    withDoc.push_back(docID);
    EXPECT_EQ(FoundIDs(engine, "first", true), withDoc);
    EXPECT_EQ(FoundIDs(engine, "\"middle last\"", true), std::vector<int>{docID});

    // A flush makes the buffer's block in parts, the buffer searched between them.
    engine.SetPartSizes(100, 50);
    windows = 0;
    wrong.clear();
    engine.SetBetweenPartsHook([&] {
        ++windows;
        auto reads = std::async(std::launch::async, [&] {
            if (FoundIDs(engine, "first", true) != withDoc || FoundIDs(engine, "middle", true) != std::vector<int>{docID})
                wrong.push_back("between parts of the flush");
        });
        if (reads.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            wrong.push_back("a search waited for the flush's parts");
    });
    engine.Flush(true);
    engine.SetBetweenPartsHook(nullptr);
    EXPECT_GE(windows, 2);
    for (const std::string& failure : wrong)
        ADD_FAILURE() << failure;
    engine.Commit(nullptr);
    EXPECT_EQ(FoundIDs(engine, "first"), withDoc);
    EXPECT_EQ(FoundIDs(engine, "first last"), std::vector<int>{docID});
    EXPECT_EQ(CheckIndex(engine), "");
    engine.Close();
}

// The first document added after an open builds the hash of the index's
// words in parts: the searches of other threads go on between them and
// find every word; the document's words the index had are the same words
// after it, not new ones.
TEST(ConcurrentEngine, SearchesGoOnWhileTheFirstAdditionAfterAnOpenHashesTheWords)
{
    ScratchFolder folder;
    TestIndexOptions options;
    options.docDataSize = -1;
    const int kWords = 40000;
    int first = -1;
    {
        CQIE engine;
        OpenTestIndex(engine, folder.Path(), options);
        std::string many;
        for (int k = 0; k < kWords; ++k)
            many += "w" + std::to_string(k) + "x ";
        first = AddText(engine, {many});
        engine.SetDocData(first, "r", 1);
        engine.Commit(nullptr);
        engine.Close();
    }
    CQIE engine;
    OpenTestIndex(engine, folder.Path(), options);
    const std::vector<std::pair<std::string, std::vector<int>>> queries = {
        {"w0x", {first}}, {"w39999x", {first}}, {"w20000x w7x", {first}}, {"fresh", {}}};
    int windows = 0;
    std::vector<std::string> wrong;
    engine.SetBetweenPartsHook([&] {
        ++windows;
        auto reads = std::async(std::launch::async, [&] {
            WimbrelReadHold hold(engine);
            for (const auto& [query, expected] : queries)
                if (FoundIDs(engine, query, true) != expected)
                    wrong.push_back("between parts: " + query);
        });
        if (reads.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            wrong.push_back("a search waited for the parts");
    });
    const ustring text16 = U16("w0x fresh w39999x");
    const unsigned short* texts[8] = {text16.data()};
    int lengths[8] = {static_cast<int>(text16.size())};
    const int docID = engine.AddPreparedDocUnseen(*engine.PrepareDoc(texts, lengths, nullptr));
    engine.SetBetweenPartsHook(nullptr);
    EXPECT_GE(windows, 2);
    for (const std::string& failure : wrong)
        ADD_FAILURE() << failure;
    {
        WimbrelHold hold(engine);
        engine.SetDocData(docID, "r", 1);
        engine.ShowDoc(docID);
    }
    EXPECT_EQ(FoundIDs(engine, "w0x", true), (std::vector<int>{first, docID}));
    engine.Commit(nullptr);
    for (const std::string word : {"w0x", "w39999x"})
        EXPECT_EQ(FoundIDs(engine, word), (std::vector<int>{first, docID})) << word;
    EXPECT_EQ(FoundIDs(engine, "fresh"), std::vector<int>{docID});
    EXPECT_EQ(FoundIDs(engine, "w20000x"), std::vector<int>{first});
    EXPECT_EQ(CheckIndex(engine), "");
    engine.Close();
}

// A flush orders the new documents' records among the others in parts:
// searches and reads of other threads go on between them, and the records
// are found in order after it.
TEST(ConcurrentEngine, SearchesGoOnWhileAFlushOrdersTheRecords)
{
    ScratchFolder folder;
    CQIE engine;
    TestIndexOptions options;
    options.docDataSize = -1;
    OpenTestIndex(engine, folder.Path(), options);
    std::map<std::string, int> docs;
    const auto add = [&](int from, int to) {
        for (int k = from; k < to; ++k) {
            // Keys added out of their order.
            const std::string key = "key" + std::to_string((k * 7919) % 10007);
            const int doc = AddText(engine, {"common"});
            engine.SetDocData(doc, key.data(), static_cast<int>(key.size()));
            docs[key] = doc;
        }
    };
    add(0, 3000);
    engine.Commit(nullptr);
    add(3000, 5000);
    const int firstDoc = docs.begin()->second;
    int windows = 0;
    std::vector<std::string> wrong;
    engine.SetBetweenPartsHook([&] {
        ++windows;
        auto reads = std::async(std::launch::async, [&] {
            WimbrelReadHold hold(engine);
            if (FoundIDs(engine, "common", true).size() != docs.size())
                wrong.push_back("a search between parts");
            std::string record(static_cast<size_t>(std::max(engine.GetDocDataSize(firstDoc), 0)), '\0');
            engine.GetDocData(firstDoc, record.data(), static_cast<int>(record.size()));
            if (record != docs.begin()->first)
                wrong.push_back("a record read between parts");
        });
        if (reads.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            wrong.push_back("a search waited for the parts");
    });
    engine.Flush(false);
    engine.SetBetweenPartsHook(nullptr);
    EXPECT_GE(windows, 2);
    for (const std::string& failure : wrong)
        ADD_FAILURE() << failure;
    for (const auto& [key, doc] : docs) {
        std::vector<int> found;
        std::string copy = key;
        engine.SearchDocData(found, copy.data(), static_cast<int>(copy.size()), false);
        EXPECT_EQ(found, std::vector<int>{doc}) << key;
    }
    engine.Close();
}

// A flush writes the set's files one after another from what memory holds:
// searches that wait go on between two of them (the journal of the flush on
// the disk by then), and while the page sums are written once it is gone,
// and find every document and word, the old and the new; a kill between two
// of them leaves the last flushed state (the new one once the journal is
// gone).
TEST(ConcurrentEngine, SearchesGoOnBetweenTheFilesAFlushWrites)
{
    // Committed documents, then as many with words of their own in the
    // buffer, the list of words sorted again meanwhile.
    const auto fill = [](CQIE& engine, std::vector<int>& committed, std::vector<int>& late) {
        for (int k = 0; k < 150; ++k)
            committed.push_back(AddText(engine, {"common early w" + std::to_string(k) + "x"}));
        engine.Commit(nullptr);
        engine.Flush(true);
        for (int k = 0; k < 150; ++k)
            late.push_back(AddText(engine, {"common late n" + std::to_string(k) + "x"}));
    };
    const auto journalOn = [](const std::string& folder) {
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".journal")
                return true;
        return false;
    };

    int windows = 0;
    std::vector<bool> journaled; // at each window
    {
        ScratchFolder folder;
        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        std::vector<int> committed, late;
        fill(engine, committed, late);
        std::vector<int> all = committed;
        all.insert(all.end(), late.begin(), late.end());
        std::vector<std::string> wrong;
        engine.SetBetweenPartsHook([&] {
            ++windows;
            journaled.push_back(journalOn(folder.Path()));
            auto reads = std::async(std::launch::async, [&] {
                WimbrelReadHold hold(engine);
                const std::string at = "window " + std::to_string(windows) + ": ";
                if (FoundIDs(engine, "common", true) != all)
                    wrong.push_back(at + "common");
                if (FoundIDs(engine, "late", true) != late)
                    wrong.push_back(at + "late");
                if (FoundIDs(engine, "n77x | w33x", true) != std::vector<int>{committed[33], late[77]})
                    wrong.push_back(at + "words of their own");
            });
            if (reads.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                wrong.push_back("a search waited for the flush's writes");
        });
        int afterJournal = 0;
        engine.SetBesideReadsHook([&] {
            if (journalOn(folder.Path()))
                return;
            ++afterJournal;
            auto reads = std::async(std::launch::async, [&] {
                if (FoundIDs(engine, "common", true) != all)
                    wrong.push_back("while the page sums are written: common");
            });
            if (reads.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                wrong.push_back("a search waited for the page sums");
        });
        engine.Flush(true);
        engine.SetBetweenPartsHook(nullptr);
        engine.SetBesideReadsHook(nullptr);
        EXPECT_EQ(afterJournal, 1);
        EXPECT_GE(std::count(journaled.begin(), journaled.end(), true), 4);
        for (const std::string& failure : wrong)
            ADD_FAILURE() << failure;
        engine.Close();
        OpenTestIndex(engine, folder.Path());
        EXPECT_EQ(FoundIDs(engine, "common", true), all);
        EXPECT_EQ(FoundIDs(engine, "n77x | w33x", true), (std::vector<int>{committed[33], late[77]}));
        EXPECT_EQ(CheckIndex(engine), "");
        engine.Close();
    }

    for (int killAt = 1; killAt <= windows; ++killAt) {
        SCOPED_TRACE("killed at window " + std::to_string(killAt));
        ScratchFolder folder;
        std::vector<int> committed, late;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 0;
            try {
                CQIE engine;
                OpenTestIndex(engine, folder.Path());
                fill(engine, committed, late);
                int seen = 0;
                engine.SetBetweenPartsHook([&] {
                    if (++seen == killAt)
                        raise(SIGKILL);
                });
                engine.Flush(true);
                status = 4; // not killed
            } catch (...) {
                status = 3;
            }
            _exit(status);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        CQIE engine;
        OpenTestIndex(engine, folder.Path());
        const bool flushed = !journaled[static_cast<size_t>(killAt - 1)];
        std::vector<int> expected(flushed ? 300 : 150);
        for (size_t k = 0; k < expected.size(); ++k)
            expected[k] = static_cast<int>(k);
        EXPECT_EQ(FoundIDs(engine, "common", true), expected);
        EXPECT_EQ(FoundIDs(engine, "late | n77x", true).size(), flushed ? 150u : 0u);
        EXPECT_EQ(FoundIDs(engine, "w33x", true), std::vector<int>{33});
        EXPECT_EQ(CheckIndex(engine), "");
        engine.Close();
    }
}

// A kill or a failure between the parts of a document, or before it is
// shown, loses nothing flushed and serves none of it after the next open;
// shown and flushed, it is kept.
TEST(ConcurrentEngine, AKillOrFailureBetweenPartsLosesNothingAndServesNoPart)
{
    struct Case {
        const char* name;
        bool killBetweenParts;
        bool failBetweenParts;
        bool flushUnseen;
        bool show;
        bool killInFlushParts;
        bool found;
    };
    const Case cases[] = {
        {"killed between parts", true, false, false, false, false, false},
        {"failed between parts, then flushed", false, true, true, false, false, false},
        {"flushed unseen, then killed", false, false, true, false, false, false},
        {"shown, then killed between the parts of a flush", false, false, true, true, true, false},
        {"shown and flushed, then killed", false, false, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 0;
            try {
                CQIE engine;
                TestIndexOptions options;
                options.docDataSize = -1;
                OpenTestIndex(engine, folder.Path(), options);
                for (int k = 0; k < 10; ++k) {
                    const int id = AddText(engine, {"common first d" + std::to_string(k) + "x"});
                    engine.SetDocData(id, "r", 1);
                }
                engine.Commit(nullptr);
                for (int k = 0; k < 3; ++k) {
                    const int id = AddText(engine, {"common first pending"});
                    engine.SetDocData(id, "r", 1);
                }
                // Flushed: the pending documents are kept too.
                engine.Flush(true);
                engine.SetTempBufSize(12 * 300);
                engine.SetPartSizes(50, 1000000);
                int windows = 0;
                engine.SetBetweenPartsHook([&] {
                    if (++windows < 2)
                        return;
                    // The buffer is full by now: part of the document is in
                    // the occurrence file, written (not flushed).
                    if (c.killBetweenParts)
                        raise(SIGKILL);
                    if (c.failBetweenParts)
                        throw std::runtime_error("failed between parts");
                });
                int docID = -1;
                try {
                    docID = engine.AddPreparedDocUnseen(*PrepareLongDoc(engine, 1000));
                } catch (...) {
                    // Passed on as the engine's failure.
                    if (!c.failBetweenParts)
                        throw;
                }
                engine.SetBetweenPartsHook(nullptr);
                if (docID >= 0) {
                    WimbrelHold hold(engine);
                    engine.SetDocData(docID, "record", 6);
                    if (c.show)
                        engine.ShowDoc(docID);
                }
                if (c.killInFlushParts) {
                    // The document's last words wait in the buffer, whose
                    // block the flush makes in parts.
                    engine.SetPartSizes(50, 10);
                    engine.SetBetweenPartsHook([] { raise(SIGKILL); });
                }
                if (c.flushUnseen)
                    engine.Flush(true);
                raise(SIGKILL);
            } catch (...) {
                status = 3;
            }
            _exit(status);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        CQIE engine;
        TestIndexOptions options;
        options.docDataSize = -1;
        OpenTestIndex(engine, folder.Path(), options);
        std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        EXPECT_EQ(FoundIDs(engine, "common", true), expected);
        if (c.found)
            expected.push_back(13);
        EXPECT_EQ(FoundIDs(engine, "first", true), expected);
        EXPECT_EQ(FoundIDs(engine, "middle | last", true), c.found ? std::vector<int>{13} : std::vector<int>{});
        engine.Commit(nullptr);
        EXPECT_EQ(FoundIDs(engine, "first"), expected);
        EXPECT_EQ(FoundIDs(engine, "middle | last"), c.found ? std::vector<int>{13} : std::vector<int>{});
        EXPECT_EQ(CheckIndex(engine), "");
        engine.Close();
    }
}

// An index of 100 committed documents "common dN", 40 of them removed and
// flushed: what a compaction then purges. Returns the live IDs.
std::vector<int> MakeIndexToCompact(CQIE& engine, const std::string& folder)
{
    OpenTestIndex(engine, folder);
    std::vector<int> live;
    for (int k = 0; k < 100; ++k)
        live.push_back(AddText(engine, {"common d" + std::to_string(k) + "x"}));
    engine.Commit(nullptr);
    for (int i = 0; i < 40; ++i) {
        engine.RemoveDoc(live.front());
        live.erase(live.begin());
    }
    engine.Flush(true);
    return live;
}

bool Exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// Between two steps of a merge or of a compaction (run back to back, the
// stepping thread would take the mutex straight back) the searches that
// wait go on, and find what the index holds.
TEST(ConcurrentEngine, SearchesGoOnBetweenTheStepsOfAMergeAndOfACompaction)
{
    ScratchFolder folder;
    CQIE engine;
    const std::vector<int> live = MakeIndexToCompact(engine, folder.Path());
    int windows = 0;
    std::vector<std::string> wrong;
    const auto searchBetween = [&](const std::string& query, const std::vector<int>& expected) {
        engine.SetBetweenPartsHook([&, query, expected] {
            ++windows;
            auto reads = std::async(std::launch::async, [&] {
                if (FoundIDs(engine, query, true) != expected)
                    wrong.push_back("between steps: " + query);
            });
            if (reads.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                wrong.push_back("a search waited for the steps");
        });
    };

    searchBetween("common", live);
    engine.SetCompactStepBytes(64);
    int steps = 0;
    while (engine.PartialCompact() && ++steps < 100000) {
    }
    EXPECT_GE(windows, steps);
    EXPECT_GE(steps, 10);

    std::vector<int> all = live;
    for (int k = 0; k < 30; ++k)
        all.push_back(AddText(engine, {"common late" + std::to_string(k)}));
    searchBetween("common", all);
    windows = 0;
    steps = 0;
    ASSERT_TRUE(engine.StartPartialCommitWithoutFlush());
    while (engine.PartialCommit(16, nullptr) && ++steps < 100000) {
    }
    engine.StopPartialCommit();
    engine.SetBetweenPartsHook(nullptr);
    EXPECT_GE(windows, steps);
    EXPECT_GE(steps, 10);
    for (const std::string& failure : wrong)
        ADD_FAILURE() << failure;
    EXPECT_EQ(FoundIDs(engine, "common"), all);
    EXPECT_EQ(CheckIndex(engine), "");
    engine.Close();
}

// A write failed during a compaction leaves the journal of the last whole
// state pending: at the compaction's end the files keep their names until
// the open has put that state back, as the journal names them.
TEST(CompactionSwitch, AfterAFailedWriteTheOpenRecoversBeforeTheRenames)
{
    ScratchFolder folder;
    CQIE engine;
    const std::vector<int> live = MakeIndexToCompact(engine, folder.Path());
    ASSERT_TRUE(engine.PartialCompact());
    ASSERT_TRUE(Exists(folder.File("Index.mapCpt")));
    bool fail = true;
    engine.SetBesideReadsHook([&] {
        if (std::exchange(fail, false))
            throw std::runtime_error("write failed");
    });
    AddText(engine, {"other"});
    EXPECT_ANY_THROW(engine.Flush(true));
    EXPECT_FALSE(fail);
    int steps = 0;
    while (engine.PartialCompact() && ++steps < 100000) {
    }
    EXPECT_EQ(CheckIndex(engine), "");
    EXPECT_EQ(FoundIDs(engine, "common"), live);
    engine.Close();
    OpenTestIndex(engine, folder.Path());
    EXPECT_EQ(CheckIndex(engine), "");
    EXPECT_EQ(FoundIDs(engine, "common"), live);
    engine.Close();
}

// A failure once the compacted files have taken their names leaves the
// engine closed with the switch marked on disk: no later flush clears the
// mark, and the next open finishes the switch.
TEST(CompactionSwitch, AFailureAfterTheRenamesLeavesTheSwitchToTheNextOpen)
{
    ScratchFolder folder;
    CQIE engine;
    const std::vector<int> live = MakeIndexToCompact(engine, folder.Path());
    ASSERT_TRUE(engine.PartialCompact());
    ASSERT_TRUE(Exists(folder.File("Index.mapCpt")));
    int failures = 0;
    engine.SetBesideReadsHook([&] {
        // The window of the renames: the compacted files have their names.
        if (!Exists(folder.File("Index.mapCpt")) && failures++ == 0)
            throw std::runtime_error("sums not written");
    });
    bool threw = false;
    try {
        int steps = 0;
        while (engine.PartialCompact() && ++steps < 100000) {
        }
    } catch (...) {
        threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(failures, 1);
    // Closed: nothing more is written.
    EXPECT_ANY_THROW(AddText(engine, {"later"}));
    try {
        engine.Flush(true);
    } catch (...) {
    }
    try {
        engine.Close();
    } catch (...) {
    }
    CQIE reopened;
    OpenTestIndex(reopened, folder.Path());
    EXPECT_EQ(CheckIndex(reopened), "");
    EXPECT_EQ(FoundIDs(reopened, "common"), live);
    int docs = 0, deleted = 0, words = 0;
    long long size = 0, compactionSize = 0;
    reopened.Statistics(docs, deleted, words, size, compactionSize);
    EXPECT_EQ(deleted, 0);
    reopened.Close();
}

// The application's version set while the compacted files take their names
// waits for the switch's end, and is kept.
TEST(CompactionSwitch, TheApplicationVersionSetDuringTheSwitchIsKept)
{
    ScratchFolder folder;
    CQIE engine;
    const std::vector<int> live = MakeIndexToCompact(engine, folder.Path());
    ASSERT_TRUE(engine.PartialCompact());
    std::thread setter;
    bool setDuringTheSwitch = false;
    engine.SetBesideReadsHook([&] {
        if (setter.joinable() || Exists(folder.File("Index.mapCpt")))
            return;
        setter = std::thread([&] { engine.SetApplicationIndexVersion(7, 9); });
        // Without waiting, the setter would change the version at once.
        for (int i = 0; i < 100 && !setDuringTheSwitch; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            unsigned major = 0, minor = 0;
            engine.GetApplicationIndexVersion(major, minor);
            setDuringTheSwitch = major == 7;
        }
    });
    int steps = 0;
    while (engine.PartialCompact() && ++steps < 100000) {
    }
    ASSERT_TRUE(setter.joinable());
    setter.join();
    EXPECT_FALSE(setDuringTheSwitch);
    engine.Close();
    unsigned major = 0, minor = 0;
    OpenTestIndex(engine, folder.Path(), {}, &major, &minor);
    EXPECT_EQ(major, 7u);
    EXPECT_EQ(minor, 9u);
    EXPECT_EQ(FoundIDs(engine, "common"), live);
    EXPECT_EQ(CheckIndex(engine), "");
    engine.Close();
}

} // namespace
