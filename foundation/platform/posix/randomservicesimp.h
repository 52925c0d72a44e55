#pragma once
// POSIX random service: the C library's random(), seeded from the time of day
// and the process identifier.

#include "foundation/platform/randomservices.h"

class CRandomServicesImp : public CBasicRandomServicesImp {
public:
    void Initialize() override;
    long Random() override;
};
