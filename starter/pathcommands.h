#pragma once
// The administration commands on the starter machine's files: CheckPath,
// CreateFolders, DeletePath, MovePath and GetFolderContents. Each reads its
// paths from the command element, works through the portable file classes,
// catches every failure and reports it in its output elements (Success
// false, or the CheckPath flags). They take no lock of the starter.
//
// Paths travel in the link form of pathcoding.h (valid UTF-8 for any name):
// listed paths are sent in it and every path received is turned back into
// the real bytes; display names show U+FFFD for bytes that are not UTF-8.
//
// Safe forms: a move needs a source that exists and a destination that does
// not; CreateFolders over a file fails; a folder that cannot be listed fails;
// DeletePath judges the path with repeated "/", "." components and a trailing
// "/" removed (a ".." component is refused), removes a link itself, never
// what it points to, and refuses a volume root or mount point.

#include <mxml.h>

#include <string>
#include <vector>

// Carries out the command when it is one of the five (its output elements
// appended to outputs, without parents); false for any other name.
bool RunPathCommand(const std::string& name, mxml_node_t* command, std::vector<mxml_node_t*>& outputs);
