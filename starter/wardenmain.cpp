#include "starter/wardenmain.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include "starter/starter.h"
#include "starter/terminationsignals.h"

int WardenMain(int argc, char** argv)
{
    // Avahi's compatibility layer warns on every use of it, on the terminal:
    // the starter's own sentences say what failed.
#ifndef _WIN32
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
#endif
    BlockTerminationSignals();
    NoteLauncher();
    // Lives until the process ends: connection threads use it to the last.
    Starter* starter = new Starter(argc, argv);
    WatchTerminationSignals([starter] { starter->Quit(); }, [starter] { starter->ReapChildren(); });
    const int status = starter->Run();
    std::fflush(nullptr);
    std::_Exit(status);
}
