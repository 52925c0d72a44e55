// Prints what the Word reader reads from documents (see probereport.h).
#include <iostream>
#include <string>
#include <vector>

#include "wordreader/probereport.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    return RunProbe(args, std::cout, std::cerr);
}
