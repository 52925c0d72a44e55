#pragma once
// Opening small test indexes.

#include <gtest/gtest.h>

#include <string>

#include "engine/qie.h"
#include "engine/tests/support/testfolder.h"

// A word's bytes as the engine takes them (valid while the string lives).
inline const unsigned char* U(const std::string& word)
{
    return reinterpret_cast<const unsigned char*>(word.c_str());
}

inline constexpr unsigned kTestSignature1 = 0x5762726C; // 'Wbrl'
inline constexpr unsigned kTestSignature2 = 0x496E6478; // 'Indx'

struct TestIndexOptions {
    bool writable = true;
    int fieldCount = 8;
    int docDataSize = 0;
    unsigned signature1 = kTestSignature1;
    unsigned signature2 = kTestSignature2;
    unsigned versionMajor = 2;
    unsigned versionMinor = 3;
};

// Opens (or creates) the index "Index" in folder; returns the version pair
// Open handed back through outMajor/outMinor when given.
void OpenTestIndex(CQIE& engine, const std::string& folder, const TestIndexOptions& options = {},
                   unsigned* outMajor = nullptr, unsigned* outMinor = nullptr);

// Names of the set's files for base name "Index".
extern const char* const kSetExtensions[15];

// A test with the index "Index" open in its own scratch folder; the index is
// closed when the test ends, if still open.
class IndexTest : public ::testing::Test {
protected:
    void SetUp() override { Open(); }
    void TearDown() override
    {
        if (engine.IsOpen())
            engine.Close();
    }
    // Opens the index with options; a fixture may add its own settings.
    virtual void Open() { OpenTestIndex(engine, folder.Path(), options); }
    void Reopen()
    {
        engine.Close();
        Open();
    }

    ScratchFolder folder;
    TestIndexOptions options;
    CQIE engine;
};
