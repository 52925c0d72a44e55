// Clipping flavours from any resource fork: no read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/preview/clippingflavours.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view fork(reinterpret_cast<const char*>(data), size);
    ReadClippingFlavours(fork);
    ReadResource(fork, "url ", 256);
    return 0;
}
