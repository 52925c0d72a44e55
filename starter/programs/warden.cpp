// warden: the starter service of a server: keeps the starter settings, serves
// the starter protocol and launches the indexers. See warden -h.

#include "starter/wardenmain.h"

int main(int argc, char** argv) { return WardenMain(argc, argv); }
