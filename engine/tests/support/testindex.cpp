/*
 * Opens the test index from a set of options and passes the version pair on to callers that ask
 * for it.
 */
#include "engine/tests/support/testindex.h"

const char* const kSetExtensions[15] = {".toc",   ".words",   ".map",       ".mapCpt",  ".data",
                                        ".dataCpt", ".del",    ".temp",      ".holes",   ".holesCpt",
                                        ".docToc", ".docTocCpt", ".docData", ".docDataCpt", ".docSorted"};

void OpenTestIndex(CQIE& engine, const std::string& folder, const TestIndexOptions& options, unsigned* outMajor,
                   unsigned* outMinor)
{
    // Local copies, since Open changes the pair it is given and the options are const.
    unsigned major = options.versionMajor;
    unsigned minor = options.versionMinor;
    engine.Open(options.signature1, options.signature2, major, minor, folder.c_str(), "Index", options.writable,
                options.fieldCount, options.docDataSize, nullptr, nullptr, false);
    // Reached only when Open did not throw; otherwise the caller's variables keep their values.
    if (outMajor)
        *outMajor = major;
    if (outMinor)
        *outMinor = minor;
}
