// Prints the Word reader's text of documents (see plaintextwriter.h).
#include <iostream>
#include <string>
#include <vector>

#include "wordreader/plaintextwriter.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    return RunWordText(args, std::cout, std::cerr);
}
