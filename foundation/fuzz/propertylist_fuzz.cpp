// Parses arbitrary bytes as an XML property list (the preference files).
//
// Checks that parsing never crashes, and that a parsed value written out and
// parsed again gives the same text (nothing lost or changed by a rewrite).

#include <cstdint>
#include <string>

#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/settings/propertylist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    PropertyListValue value;
    if (!ParsePropertyList(text, value))
        return 0;
    const std::string written = FormatPropertyList(value);
    PropertyListValue again;
    FUZZ_CHECK(ParsePropertyList(written, again));
    FUZZ_CHECK(FormatPropertyList(again) == written);
    return 0;
}
