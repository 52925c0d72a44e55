#pragma once
// The importer helper's request loop: reads requests (pipeprotocol.h) from
// one descriptor and writes exactly one reply per request to another.

#include <functional>
#include <string>

// Imports one file: the attribute dictionary as a binary property list, or
// an empty string for no result. May throw: the request then gets no result.
using HelperImportFunction = std::function<std::string(const std::string& path, const std::string& contentType)>;

// Serves requests until the input ends or a reply cannot be written (exit
// status 0), or until the input cannot be read or announces a length above
// its limit (status 1, the reason written to the standard error). A content
// type that is not UTF-8 gets no result without calling importFile.
int RunImporterHelper(int inFd, int outFd, const HelperImportFunction& importFile);
