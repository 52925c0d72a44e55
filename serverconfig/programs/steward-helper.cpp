// steward-helper: the server configuration program's privileged helper.

#include <cstdio>
#include <string>
#include <vector>

#include "serverconfig/stewardhelper.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    const int status = StewardHelperMain(arguments, error);
    if (!error.empty())
        std::fprintf(stderr, "steward-helper: %s\n", error.c_str());
    return status;
}
