// gleaner: the crawler an indexer launches for one index. No arguments: it
// reads its parameters file, listens on loopback, publishes its port and
// serves the indexer's link until the link ends or SIGTERM.

#include "crawler/gleanerprocess.h"
#include "foundation/platform/programusage.h"
#ifdef _WIN32
#include "windows/platform/utf8arguments.h"
#endif

int main(int argc, char** argv)
{
#ifdef _WIN32
    CUTF8Arguments arguments(argc, argv);
#endif
    if (const int status = AnswerProgramArguments(
            argc, argv, "gleaner",
            "usage: gleaner\n"
            "  gleaner crawls the folders of one index for its indexer (culler), which\n"
            "  starts it and gives it its orders. It takes no arguments. To index a\n"
            "  folder by hand, run:\n"
            "    wimbrelquery index FOLDER --index DIR\n");
        status >= 0)
        return status;
    return RunGleaner(argc, argv);
}
