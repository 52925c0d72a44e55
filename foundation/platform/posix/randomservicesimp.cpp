/*
 * Seeds the C library's process-wide random() state and draws numbers from it.
 */
#include "foundation/platform/posix/randomservicesimp.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>

#include "foundation/platform/processservices.h"

CBasicRandomServicesImp* NewRandomServicesImp()
{
    return new CRandomServicesImp();
}

void CRandomServicesImp::Initialize()
{
    timeval now;
    gettimeofday(&now, nullptr);
    // The microseconds and process identifier make processes started in the same second likely to
    // seed differently.
    auto seed = static_cast<std::uint32_t>(now.tv_usec) ^ static_cast<std::uint32_t>(now.tv_sec) ^
                static_cast<std::uint32_t>(GetProcessServices()->GetCurrentProcess());
    srandom(seed);
}

long CRandomServicesImp::Random()
{
    return random();
}
