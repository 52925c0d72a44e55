#pragma once
// A failure in words for the person who meets it: the file operation that
// failed, on which file, with the system's reason; and every level of it
// for a log.

#include <string>

#include "foundation/core/exceptions.h"

// The reason of a failure in a phrase, from its first 'file' level (the one
// nearest the failure): "could not create /x/index (Permission denied)",
// the file named when the level names it. Empty when no level is a file's.
std::string FailureReason(const HierarchicalException& e);

// "failed:", then a line a level, outermost first: what each step was, the
// file or object it names, the system's reason where it gave one, and the
// codes that find it in the sources.
std::string FailureInWords(const HierarchicalException& e);
