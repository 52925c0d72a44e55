/*
 * Seeds the C runtime's rand from the system generator, or from the clock mixed with the process
 * identifier when that call fails; Random draws from the sequence.
 */
#include "windows/platform/randomservicesimp.h"

#include "windows/platform/win32.h"
#include <bcrypt.h>

#include <cstdlib>
#include <ctime>

CBasicRandomServicesImp* NewRandomServicesImp()
{
    return new CRandomServicesImp();
}

void CRandomServicesImp::Initialize()
{
    unsigned int seed = 0;
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&seed), sizeof seed, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        seed = static_cast<unsigned int>(_time64(nullptr)) ^ GetCurrentProcessId();
    srand(seed);
}

long CRandomServicesImp::Random()
{
    return rand();
}
