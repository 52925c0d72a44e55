#pragma once
// CFileSpecImp on POSIX (filespecimp.cpp here): '/' paths and two status
// caches (stat and lstat). Links are resolved along the whole path.
//
// File names (ValidateFileName): "." and ".." become "_" and "__", '/' and
// NUL become '_', and a name longer than the folder's limit less reserve (in
// bytes, as the system counts them) is shortened on character boundaries,
// keeping its extension when the stem can absorb the cut.
//
// Standard containers map to the XDG base folders; the shared temporary
// container is the user's private runtime folder ($XDG_RUNTIME_DIR/wimbrel,
// else /tmp/wimbrel-<uid>), created mode 0700. Where another user holds that
// name (or it is a link or no folder) it is left alone, and the user's own
// folder "wimbrel-runtime-<host>" in the state folder is used instead, from
// then on by every program of the user.

#include "foundation/platform/filespecimp.h"

// The folders behind the standard containers, as UTF-8 paths.
std::string HomeFolder();
std::string StandardContainerFolder(CBasicFileSpec::StdContainerEnum container);
// The user's own runtime folder, used where another user holds the shared
// name (not made here).
std::string OwnRuntimeFolderPath();
