// steward-helper: the server configuration program's privileged helper.

#include <cstdio>
#include <string>
#include <vector>

#include "serverconfig/stewardhelper.h"

// Help is given when --help or -h is the sole argument; beside others it goes on to
// StewardHelperMain(). The exit status is that function's own: WBServerConfig::execute(), which
// runs this through pkexec, takes 0 as success and can show the standard error text otherwise.
int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs("usage: steward-helper install|remove|start|stop LABEL PROGRAM USER\n"
                   "       steward-helper copy|move [--replace] SOURCE DESTINATION\n"
                   "  The privileged helper of steward, which runs it through pkexec to write\n"
                   "  the server's service unit and its protected files.\n",
                   stdout);
        return 0;
    }
    std::string error;
    const int status = StewardHelperMain(arguments, error);
    if (!error.empty())
        std::fprintf(stderr, "steward-helper: %s\n", error.c_str());
    return status;
}
