#pragma once
// The command line of a program that takes no arguments (its orders come
// from the program that starts it, or from its window): -h or --help
// prints its usage; anything else is said, with the usage, and refused.

#include <cstdio>
#include <cstring>

// -1 when the program goes on (no argument); else its exit status (0 after
// the help, 2 for an unknown argument), the usage printed.
inline int AnswerProgramArguments(int argc, char* const* argv, const char* name, const char* usage)
{
    if (argc <= 1)
        return -1;
    const bool help = argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
    if (!help)
        std::fprintf(stderr, "%s: unknown argument: %s\n", name, argv[1]);
    std::fputs(usage, help ? stdout : stderr);
    return help ? 0 : 2;
}
