// A text file's bytes decoded as the file-type extractor decodes them
// (byte-order marks, UTF-8, the 8-bit fallback), whole and cut by the size
// limit.
//
// Checks: decoding never fails; the text never holds more units than the
// file has bytes (plus one for a cut character).

#include <cstddef>
#include <cstdint>

#include "crawler/filetypeextractor.h"
#include "foundation/fuzz/fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (bool cut : {false, true}) {
        ustring text;
        DecodePlainText(data, size, cut, text);
        FUZZ_CHECK(text.size() <= size + 1);
    }
    return 0;
}
