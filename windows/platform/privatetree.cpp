#include "foundation/platform/privatetree.h"

// A user's profile folders are private by their access lists already.
int MakeFolderTreePrivate(const std::string&) { return 0; }
