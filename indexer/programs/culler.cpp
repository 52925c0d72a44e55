// culler: the indexer and index server of one index. Started without
// arguments; its orders come from the indexer params file.

#include "indexer/cullermain.h"
#ifdef _WIN32
#include "windows/platform/utf8arguments.h"
#endif

int main(int argc, char** argv)
{
#ifdef _WIN32
    CUTF8Arguments arguments(argc, argv);
#endif
    return CullerMain(argc, argv);
}
