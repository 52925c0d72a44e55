#include "foundation/text/unicodestreams.h"

#include <cstddef>

std::vector<signed char> UnpackUnicodeStream(const PackedUnicodeStream& stream)
{
    std::vector<signed char> bytes(stream.length > 0 ? stream.length : 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned long long word = stream.words[i / 8];
        bytes[i] = static_cast<signed char>((word >> (56 - 8 * (i % 8))) & 0xFF);
    }
    return bytes;
}
