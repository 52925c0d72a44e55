#pragma once
// Little- and big-endian values from byte buffers read out of a document.
// Every read is checked against the buffer: a value that does not lie wholly
// inside it reads as 0, so a count or offset taken from a damaged file can
// never make the reader look outside what it read. Callers check Fits()
// where a missing value must refuse the document rather than read as 0.

#include <cstddef>
#include <cstdint>
#include <span>

namespace wordbytes {

using Bytes = std::span<const uint8_t>;

inline bool Fits(Bytes b, uint64_t offset, uint64_t length)
{
    return offset <= b.size() && length <= b.size() - offset;
}

inline uint8_t U8(Bytes b, uint64_t offset) { return Fits(b, offset, 1) ? b[offset] : 0; }

inline uint16_t U16(Bytes b, uint64_t offset)
{
    return Fits(b, offset, 2) ? static_cast<uint16_t>(b[offset] | b[offset + 1] << 8) : 0;
}

inline uint32_t U32(Bytes b, uint64_t offset)
{
    if (!Fits(b, offset, 4))
        return 0;
    return static_cast<uint32_t>(b[offset]) | static_cast<uint32_t>(b[offset + 1]) << 8 |
           static_cast<uint32_t>(b[offset + 2]) << 16 | static_cast<uint32_t>(b[offset + 3]) << 24;
}

inline uint16_t U16BE(Bytes b, uint64_t offset)
{
    return Fits(b, offset, 2) ? static_cast<uint16_t>(b[offset] << 8 | b[offset + 1]) : 0;
}

inline uint32_t U32BE(Bytes b, uint64_t offset)
{
    if (!Fits(b, offset, 4))
        return 0;
    return static_cast<uint32_t>(b[offset]) << 24 | static_cast<uint32_t>(b[offset + 1]) << 16 |
           static_cast<uint32_t>(b[offset + 2]) << 8 | static_cast<uint32_t>(b[offset + 3]);
}

}  // namespace wordbytes
