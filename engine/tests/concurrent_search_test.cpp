// test-labels: tsan
// One engine used from several threads at once: adding, removing, searching
// (with uncommitted documents), committing in slices; and queries parsed on
// several threads.

#include <gtest/gtest.h>

#include <atomic>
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
    for (int writer = 0; writer < 2; ++writer) {
        threads.emplace_back(guarded([&engine, writer] {
            for (int i = 0; i < 60; ++i) {
                const int doc = AddText(engine, {"common word w" + std::to_string(i % 7) + " writer" +
                                                 std::to_string(writer)});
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
    // 120 documents, every tenth of each writer removed.
    EXPECT_EQ(FoundIDs(engine, "common").size(), 108u);
    engine.Close();
}

} // namespace
