#pragma once
// The starter's own program file, from which its sibling programs (the
// indexer, the crawler) and its start-up registration are found.

#include <string>

// The full path of the running program: argv[0] made absolute when it names
// a path (links kept, so siblings are looked for beside the name used), else
// the file the system started.
std::string ResolveProgramPath(const std::string& argv0);
