// teller: the console search client.
#include "teller/teller.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "windows/platform/keyboardinputimp.h"
#include "windows/platform/utf8arguments.h"
#else
#include <stdlib.h>
#endif

int main(int argc, char** argv)
{
#ifdef _WIN32
    // Lines end in "\n" as on the other systems, also through a pipe.
    _setmode(_fileno(stdout), _O_BINARY);
    UseUTF8Console();
    CUTF8Arguments arguments(argc, argv);
#else
    // Avahi's compatibility layer warns on every use of it, on the terminal.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
#endif
    Teller teller;
    int exitCode = 0;
    if (!teller.ParseCommandLine(argc, argv, &exitCode))
        return exitCode;
    return teller.Run();
}
