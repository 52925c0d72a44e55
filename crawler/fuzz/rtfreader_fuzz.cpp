// Reads arbitrary bytes as an RTF document. The reader never fails, and
// never produces more UTF-16 units than it was given bytes; read with its
// bold and italic runs it gives the same text, and runs that are ordered,
// apart, styled and inside the text.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crawler/rtfreader.h"
#include "foundation/fuzz/fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RtfReader reader;
    ustring text;
    reader.Read(reinterpret_cast<const char*>(data), size, text);
    FUZZ_CHECK(text.size() <= size);

    ustring styledText;
    std::vector<RtfStyleRun> runs;
    reader.Read(reinterpret_cast<const char*>(data), size, styledText, &runs);
    FUZZ_CHECK(styledText == text);
    size_t end = 0;
    for (const RtfStyleRun& run : runs) {
        FUZZ_CHECK(run.length > 0 && (run.bold || run.italic));
        FUZZ_CHECK(run.start >= end && run.start + run.length <= text.size());
        end = run.start + run.length;
    }
    return 0;
}
