#pragma once
// The developer probe: reads documents the way the extractor does and prints
// what was read (family, version, compound file, streams, text blocks and
// their characters, summary fields), so tests can compare it with what a
// fixture holds.
//
// Exit status: 0 read, 2 refused (the message on err), 1 (or the error's
// status) for damage the reader cannot read past.

#include <ostream>
#include <string>
#include <vector>

inline constexpr int kProbeRefused = 2;

// Given first, prints the formatting read (style sheet, list definitions,
// paragraph runs, rows, sections, default tab width) instead of the text.
inline constexpr const char* kPropertiesOption = "--properties";

// Given first, prints the laid-out text the reader writes with the options
// (76 columns unless -w says otherwise), as the wordtext tool does.
inline constexpr const char* kTextOption = "--text";

// args as a command line: [--properties | --text], the reader's options,
// then one or more files.
int RunProbe(std::vector<std::string> args, std::ostream& out, std::ostream& err);
