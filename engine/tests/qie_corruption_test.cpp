// Damaged index files: whatever bytes a file holds, opening the set and
// reading every word's occurrences either works or fails with an engine
// error; it never reads outside a buffer or crashes (run under ASan too).

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "engine/qie.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

void BuildOccurrenceSet(const std::string& folder)
{
    CQIE engine;
    OpenTestIndex(engine, folder);
    std::mt19937 random(5);
    for (int w = 0; w < 150; ++w) {
        const int id = engine.CreateWord(U("word" + std::to_string(w * 37)));
        for (int chunk = 0; chunk < 1 + w % 7; ++chunk) {
            std::vector<CQIE::Occurrence> occurrences;
            for (int k = 0; k < 1 + static_cast<int>(random() % 4); ++k)
                occurrences.push_back({chunk * 10 + w, k * 8 + 2});
            engine.AddOccurrences(id, occurrences.data(), static_cast<unsigned>(occurrences.size()));
        }
        engine.AddOccurrenceToTemp(id, 5000 + w, 8);
    }
    engine.Close();
}

// Opens the set and reads everything through the engine's own paths; true
// when the set opened.
bool Walk(const std::string& folder)
{
    CQIE engine;
    try {
        OpenTestIndex(engine, folder);
        std::vector<int> ids;
        engine.FindWord(U(""), true, true, nullptr, nullptr, &ids);
        for (int id : ids) {
            try {
                CQIE::MapRef ref{};
                unsigned char word[1100];
                engine.GetMap(id, ref, word, nullptr);
                engine.FindWord(word);
                std::vector<CQIE::Occurrence> occurrences;
                engine.GetOccurrences(ref, nullptr, occurrences);
                CQIE::Occurrence more{90000, 8};
                engine.AddOccurrences(id, &more, 1);
            } catch (const HierarchicalException&) {
            }
        }
        engine.CreateWord(U("fresh"));
        engine.Flush(true);
        engine.Close();
        return true;
    } catch (const HierarchicalException&) {
        // A clear error is fine; only crashes and other exception types fail.
        return false;
    }
}

TEST(EngineCorruption, DamagedFilesNeverCrash)
{
    ScratchFolder pristine;
    BuildOccurrenceSet(pristine.Path());
    const std::vector<std::string> files = ListFolder(pristine.Path());
    std::mt19937 random(2024);
    int opened = 0;
    for (int round = 0; round < 240; ++round) {
        ScratchFolder copy;
        std::filesystem::copy(pristine.Path(), copy.Path(), std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(ListFolder(copy.Path()), files);
        const std::string victim = copy.File(files[random() % files.size()]);
        auto bytes = ReadRaw(victim);
        if (bytes.empty())
            continue;
        const int mode = round % 3;
        if (mode == 0) {
            // A few random bytes anywhere, header included.
            for (int i = 0; i < 1 + static_cast<int>(random() % 4); ++i)
                bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
        } else if (mode == 1) {
            // A body byte only: the stamps still agree.
            if (bytes.size() > 56)
                bytes[32 + random() % (bytes.size() - 32)] = static_cast<unsigned char>(random());
        } else {
            // Cut short.
            bytes.resize(random() % bytes.size());
        }
        WriteRaw(victim, bytes);
        SCOPED_TRACE(victim + " round " + std::to_string(round));
        opened += Walk(copy.Path()) ? 1 : 0;
    }
    EXPECT_GT(opened, 20); // body damage is often only found while reading
}

} // namespace
