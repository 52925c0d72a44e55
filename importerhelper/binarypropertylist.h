#pragma once
// Binary property lists from outside input (importer replies, document files).
// libplist's binary reader can build a dictionary whose keys are not key nodes,
// on which its dictionary iteration aborts; the list is therefore rebuilt
// through its XML form, whose reader only makes well-formed dictionaries.

#include <plist/plist.h>

#include <cstddef>

// The list held by the bytes, or null when they are not a binary property
// list. The caller frees it with plist_free.
plist_t ParseBinaryPropertyList(const char* data, size_t length);
