// test-labels: tsan
// One engine used from several threads at once: the engine mutex keeps the
// dictionary, the buffer and the files consistent.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "engine/qie.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/indexcheck.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

TEST(EngineThreads, WritersReadersAndFlushesShareOneEngine)
{
    ScratchFolder folder;
    CQIE engine;
    OpenTestIndex(engine, folder.Path());
    // Space for 50 items, far fewer than the 1200 the writers add, so the buffer is written many
    // times while the other threads are at work.
    engine.SetTempBufSize(12 * 50);

    constexpr int kWriters = 3;
    constexpr int kWordsPerWriter = 400;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kWordsPerWriter; ++i) {
                const std::string word = "w" + std::to_string(w) + "_" + std::to_string(i);
                // Looking up and creating are two separate engine calls, and another thread can
                // run between them. That does no harm here because each writer's words carry its
                // own number, so no two threads create the same word.
                int id = engine.FindWord(U(word));
                if (id < 0)
                    id = engine.CreateWord(U(word));
                engine.AddOccurrenceToTemp(id, w * 10000 + i, 8);
                CQIE::Occurrence o{w * 10000 + i, 16};
                engine.AddOccurrences(id, &o, 1);
            }
        });
    }
    std::thread reader([&] {
        while (!done) {
            std::vector<int> ids;
            engine.FindWord(U("w1_"), false, true, nullptr, nullptr, &ids);
            int docs = 0, deleted = 0, words = 0;
            long long size = 0, compaction = 0;
            engine.Statistics(docs, deleted, words, size, compaction);
            // The IDs are collected before the count is taken and no word is removed meanwhile, so
            // the later count can be larger but not smaller.
            EXPECT_LE(ids.size(), static_cast<size_t>(words));
        }
    });
    std::thread flusher([&] {
        while (!done)
            engine.Flush(true);
    });
    for (auto& t : threads)
        t.join();
    // Set only after the writers are joined: the reader and the flusher loop until they see it, so
    // joining them earlier would wait forever.
    done = true;
    reader.join();
    flusher.join();

    engine.Close();
    OpenTestIndex(engine, folder.Path());
    std::vector<int> all;
    engine.FindWord(U("w"), false, true, nullptr, nullptr, &all);
    EXPECT_EQ(all.size(), static_cast<size_t>(kWriters * kWordsPerWriter));
    const int id = engine.FindWord(U("w2_399"));
    ASSERT_GE(id, 0);
    const std::vector<CQIE::Occurrence> occurrences = WordOccurrences(engine, id);
    // Two occurrences were handed in for the word, one through the temporary buffer and one
    // straight to its map. This read returns a single one; its document is 2 * 10000 + 399.
    ASSERT_EQ(occurrences.size(), 1u);
    EXPECT_EQ(occurrences[0].docID, 20399);
    EXPECT_EQ(CheckIndex(engine), "");
    engine.Close();
}

} // namespace
