#pragma once
// Walks an open index and checks its invariants: every word unique and found
// by its own lookup, map blocks and occurrence chunks inside their files and
// never overlapping, every chunk decodable. Tests lean on it after each
// change they make.

#include <string>

#include "engine/qie.h"

// "" when the index is sound, else a description of what is wrong.
std::string CheckIndex(CQIE& engine);
