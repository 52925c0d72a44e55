#include "importerhelper/binarypropertylist.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

plist_t ParseBinaryPropertyList(const char* data, size_t length)
{
    if (data == nullptr || length == 0 || length > std::numeric_limits<uint32_t>::max())
        return nullptr;
    plist_t parsed = nullptr;
    plist_from_bin(data, static_cast<uint32_t>(length), &parsed);
    if (parsed == nullptr)
        return nullptr;
    char* xml = nullptr;
    uint32_t xmlLength = 0;
    plist_to_xml(parsed, &xml, &xmlLength);
    plist_free(parsed);
    if (xml == nullptr)
        return nullptr;
    plist_t rebuilt = nullptr;
    plist_from_xml(xml, xmlLength, &rebuilt);
    std::free(xml);
    return rebuilt;
}
