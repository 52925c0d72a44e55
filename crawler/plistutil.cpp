#include "crawler/plistutil.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/text/utfconverter.h"

plist_t ParsePropertyListBytes(const char* data, size_t length)
{
    if (data == nullptr || length == 0 || length > static_cast<size_t>(kMaxPropertyListBytes))
        return nullptr;
    plist_t node = nullptr;
    if (length >= 8 && std::memcmp(data, "bplist00", 8) == 0)
        plist_from_bin(data, static_cast<uint32_t>(length), &node);
    else
        plist_from_xml(data, static_cast<uint32_t>(length), &node);
    return node;
}

plist_t ReadPropertyListFile(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return nullptr;
    std::vector<char> bytes;
    char chunk[65536];
    size_t got;
    bool tooLarge = false;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        if (bytes.size() + got > static_cast<size_t>(kMaxPropertyListBytes)) {
            tooLarge = true;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::fclose(file);
    if (tooLarge)
        return nullptr;
    return ParsePropertyListBytes(bytes.data(), bytes.size());
}
