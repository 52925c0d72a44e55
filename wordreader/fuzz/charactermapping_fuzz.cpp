// Reads arbitrary bytes as a character mapping file; every entry kept must be
// a byte for a code point of at most 0xFFFF, the entries sorted, at most 256
// of them, and each found again by its code point.

#include <cstdint>
#include <cstdio>

#include "foundation/fuzz/fuzzcheck.h"
#include "wordreader/charactermapping.h"
#include "wordreader/readererror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!file)
        return 0;
    CharacterMapping table;
    ReaderMessages messages;
    FUZZ_CHECK(table.Read(file, messages));
    std::fclose(file);
    const auto& entries = table.Entries();
    FUZZ_CHECK(entries.size() <= CharacterMapping::kMaxEntries);
    for (size_t i = 0; i < entries.size(); i++) {
        FUZZ_CHECK(i == 0 || entries[i - 1].code <= entries[i].code);
        FUZZ_CHECK(entries[i].byte != entries[i].code || entries[i].code >= 0x80);
        FUZZ_CHECK(table.ByteFor(entries[i].code).has_value());
    }
    return 0;
}
