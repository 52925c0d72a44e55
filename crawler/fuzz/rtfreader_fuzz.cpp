// Reads arbitrary bytes as an RTF document. The reader never fails, and
// never produces more UTF-16 units than it was given bytes.

#include <cstddef>
#include <cstdint>

#include "crawler/rtfreader.h"
#include "foundation/fuzz/fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RtfReader reader;
    ustring text;
    reader.Read(reinterpret_cast<const char*>(data), size, text);
    FUZZ_CHECK(text.size() <= size);
    return 0;
}
