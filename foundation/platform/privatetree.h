#pragma once
// Owner-only rights on what a program keeps for its user (an index folder).

#include <string>

// Takes the group's and others' rights away from the folder and from every
// file and folder in it that belong to this process's user; symbolic links
// are neither followed nor changed, and a folder of another user is left as
// it is. Returns how many entries changed (0 where the platform has no such
// rights).
int MakeFolderTreePrivate(const std::string& folder);
