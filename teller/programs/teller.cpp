// teller: the console search client.
#include "teller/teller.h"

#ifdef _WIN32
#include "windows/platform/keyboardinputimp.h"
#endif

int main(int argc, char** argv)
{
#ifdef _WIN32
    UseUTF8Console();
#endif
    Teller teller;
    int exitCode = 0;
    if (!teller.ParseCommandLine(argc, argv, &exitCode))
        return exitCode;
    return teller.Run();
}
