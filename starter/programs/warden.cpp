// warden: the starter service of a server: keeps the starter settings, serves
// the starter protocol and launches the indexers. See warden -h.

#include "starter/wardenmain.h"
#ifdef _WIN32
#include "windows/platform/utf8arguments.h"
#endif

int main(int argc, char** argv)
{
#ifdef _WIN32
    CUTF8Arguments arguments(argc, argv);
#endif
    return WardenMain(argc, argv);
}
