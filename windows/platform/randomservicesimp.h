#pragma once
// Win32 random service: the C runtime's rand (0 to 32767), seeded from the
// system's secure generator. Never for secrets: those come from OpenSSL's
// RAND_bytes or the system generator directly.

#include "foundation/platform/randomservices.h"

class CRandomServicesImp : public CBasicRandomServicesImp {
public:
    void Initialize() override;
    long Random() override;
};
