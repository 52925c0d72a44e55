#pragma once
// A program's arguments in UTF-8 on Windows, where main's argv holds them in
// the ANSI code page (letters outside it lost).

#include <string>
#include <vector>

// Reads the process's wide command line once and points main's argv at its
// UTF-8 copy, kept while the object lives. Leaves argv as it is when the wide
// line cannot be read or holds another count of arguments.
class CUTF8Arguments {
public:
    CUTF8Arguments(int argc, char**& argv);
    CUTF8Arguments(const CUTF8Arguments&) = delete;
    CUTF8Arguments& operator=(const CUTF8Arguments&) = delete;

private:
    std::vector<std::string> mArguments;
    std::vector<char*> mPointers;  // into mArguments, ended by a null
};
