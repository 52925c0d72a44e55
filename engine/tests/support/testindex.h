#pragma once
// Opening small test indexes.

#include <string>

#include "engine/qie.h"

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
