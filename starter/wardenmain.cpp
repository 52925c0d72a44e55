#include "starter/wardenmain.h"

#include <cstdio>
#include <cstdlib>

#include "starter/starter.h"
#include "starter/terminationsignals.h"

int WardenMain(int argc, char** argv)
{
    BlockTerminationSignals();
    // Lives until the process ends: connection threads use it to the last.
    Starter* starter = new Starter(argc, argv);
    WatchTerminationSignals([starter] { starter->QuitOnSignal(); }, [starter] { starter->ReapChildren(); });
    const int status = starter->Run();
    std::fflush(nullptr);
    std::_Exit(status);
}
