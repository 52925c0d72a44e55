/*
 * Seeds the owned platform generator on construction and shares one instance, never deleted and so
 * usable during exit.
 */
#include "foundation/platform/randomservices.h"

CRandomServices::CRandomServices(CBasicRandomServicesImp* imp) : mImp(imp)
{
    mImp->Initialize();
}

CRandomServices::~CRandomServices()
{
    delete mImp;
}

CRandomServices* CRandomServices::GetRandomServices()
{
    static CRandomServices* const services = new CRandomServices(NewRandomServicesImp());
    return services;
}
