/*
 * Turns packed 64-bit words back into a byte stream, using shifts so that the result does not
 * depend on the machine's byte order.
 */
#include "foundation/text/unicodestreams.h"

#include <cstddef>

std::vector<signed char> UnpackUnicodeStream(const PackedUnicodeStream& stream)
{
    const std::size_t length = stream.length > 0 ? static_cast<std::size_t>(stream.length) : 0;
    std::vector<signed char> bytes(length);
    // A word at a time, its most significant byte first.
    const auto unpack = [&](std::size_t at, std::size_t count) {
        const unsigned long long word = stream.words[at / 8];
        for (std::size_t b = 0; b < count; ++b)
            bytes[at + b] = static_cast<signed char>((word >> (56 - 8 * b)) & 0xFF);
    };
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8)
        unpack(i, 8);
    // For 10 bytes, the last two come from the top of the second word.
    if (i < length)
        unpack(i, length - i);
    return bytes;
}
