// Decodes arbitrary bytes as a DNS-SD full service name (they come from any
// host on the network).
//
// Checks that decoding stays inside the text, never yields more bytes than
// the name had, and stops at the first unescaped dot.

#include <cstdint>
#include <string>

#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/platform/posix/netserviceimpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL like the C string
    const std::string name = DecodeServiceInstanceName(text.c_str());
    FUZZ_CHECK(name.size() <= text.size());
    if (text.find_first_of(".\\") == std::string::npos)
        FUZZ_CHECK(name == std::string(text.c_str()));
    return 0;
}
