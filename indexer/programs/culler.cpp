// culler: the indexer and index server of one index. Started without
// arguments; its orders come from the indexer params file.

#include "indexer/cullermain.h"

int main(int argc, char** argv) { return CullerMain(argc, argv); }
