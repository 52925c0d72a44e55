// Parses arbitrary bytes as a property list (XML or binary) and turns what
// parses into extracted fields, as the calendar and mail extractors and the
// Finder attributes do.

#include <cstddef>
#include <cstdint>

#include "crawler/plistutil.h"
#include "foundation/fuzz/fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PlistHolder root(ParsePropertyListBytes(reinterpret_cast<const char*>(data), size));
    if (root.node == nullptr)
        return 0;
    ustring content, title, people, keywords, other, displayName, field;
    long date = 0;
    bool found = false;
    MDImporterUtil::ExtractCFType(root.node, field, found);
    bool taken = MDImporterUtil::ExtractDict(root.node, true, content, title, people, keywords, other, date,
                                             displayName);
    FUZZ_CHECK(taken || (content.empty() && date == 0));
    return 0;
}
