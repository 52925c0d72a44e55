#pragma once
// CRandomServices: the process-wide pseudo-random number service, seeded once
// when first reached (safe from any thread). Its numbers are guessable: never
// use them for keys, tokens, salts or other secrets.

// The platform side of the random service.
class CBasicRandomServicesImp {
public:
    virtual ~CBasicRandomServicesImp() = default;
    // Seeds the generator; called once by the service.
    virtual void Initialize() = 0;
    // A number from 0 to 2^31 - 1.
    virtual long Random() = 0;
};

class CRandomServices {
public:
    // Takes ownership of the implementation and initialises it.
    explicit CRandomServices(CBasicRandomServicesImp* imp);
    ~CRandomServices();

    CRandomServices(const CRandomServices&) = delete;
    CRandomServices& operator=(const CRandomServices&) = delete;

    static CRandomServices* GetRandomServices();

    long Random() { return mImp->Random(); }

private:
    CBasicRandomServicesImp* mImp;
};

inline CRandomServices* GetRandomServices()
{
    return CRandomServices::GetRandomServices();
}

// Provided by the platform layer.
CBasicRandomServicesImp* NewRandomServicesImp();
