// sifter: runs metadata importers for the crawler. Reads one request per file
// on its standard input and writes one reply on its standard output (see
// importerhelper/pipeprotocol.h) until its input ends.

#include <signal.h>
#include <unistd.h>

#include "crawler/metadataimporters.h"
#include "importerhelper/helperloop.h"

int main()
{
    // A crawler that went away gives a failed write, which ends the loop.
    signal(SIGPIPE, SIG_IGN);
    ImporterManager importers(false);
    return RunImporterHelper(STDIN_FILENO, STDOUT_FILENO, [&](const std::string& path, const std::string& type) {
        return ImportFileToPropertyList(importers, path, type);
    });
}
