#pragma once
// An environment variable set for the life of an object.

#include <stdlib.h>

#include <string>

// Sets (or, with a null value, unsets) an environment variable, and puts
// back what it was when the object dies.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : ScopedEnv(name)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Only saves the variable, for a test that may change it.
    explicit ScopedEnv(const char* name) : mName(name)
    {
        const char* old = getenv(name);
        if (old) {
            mHad = true;
            mOld = old;
        }
    }
    ~ScopedEnv()
    {
        if (mHad)
            setenv(mName.c_str(), mOld.c_str(), 1);
        else
            unsetenv(mName.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName;
    std::string mOld;
    bool mHad = false;
};
