#pragma once
// A program's arguments in UTF-8 on Windows, where main's argv holds them in
// the ANSI code page (letters outside it lost).

#include <string>
#include <vector>

// Reads the process's wide command line once; argc and argv stand in for
// main's. Falls back to main's own when the wide line cannot be read.
class CUTF8Arguments {
public:
    CUTF8Arguments(int argc, char** argv);
    CUTF8Arguments(const CUTF8Arguments&) = delete;
    CUTF8Arguments& operator=(const CUTF8Arguments&) = delete;

    int Count() const { return static_cast<int>(mArguments.size()); }
    char** Values() { return mPointers.data(); }

private:
    std::vector<std::string> mArguments;
    std::vector<char*> mPointers;  // into mArguments, ended by a null
};
