// gleaner: the crawler an indexer launches for one index. No arguments: it
// reads its parameters file, listens on loopback, publishes its port and
// serves the indexer's link until the link ends or SIGTERM.

#include "crawler/gleanerprocess.h"

int main(int argc, char** argv) { return RunGleaner(argc, argv); }
