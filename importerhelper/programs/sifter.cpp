// sifter: runs metadata importers for the crawler. Reads one request per file
// on its standard input and writes one reply on its standard output (see
// importerhelper/pipeprotocol.h) until its input ends.

#include <signal.h>
#include <unistd.h>

#include "crawler/metadataimporters.h"
#include "foundation/platform/programusage.h"
#include "importerhelper/helperloop.h"

int main(int argc, char** argv)
{
    if (const int status = AnswerProgramArguments(
            argc, argv, "sifter",
            "usage: sifter\n"
            "  sifter runs the metadata importers for the crawler (gleaner), which starts\n"
            "  it and talks to it through its standard input and output. It takes no\n"
            "  arguments.\n");
        status >= 0)
        return status;
    // A crawler that went away gives a failed write, which ends the loop.
    signal(SIGPIPE, SIG_IGN);
    ImporterManager importers(false);
    return RunImporterHelper(STDIN_FILENO, STDOUT_FILENO, [&](const std::string& path, const std::string& type) {
        return ImportFileToPropertyList(importers, path, type);
    });
}
