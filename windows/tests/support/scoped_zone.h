#pragma once
// A time zone of the C runtime set for one test.

#include <cstdlib>
#include <ctime>
#include <string>

// Sets the C runtime's zone for one test; the previous one comes back after.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) {
            mHad = true;
            mOld = old;
        }
        _putenv_s("TZ", zone);
        _tzset();
    }
    ~ScopedZone()
    {
        _putenv_s("TZ", mHad ? mOld.c_str() : "");
        _tzset();
    }

private:
    bool mHad = false;
    std::string mOld;
};
