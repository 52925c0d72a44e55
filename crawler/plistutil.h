#pragma once
// Property-list files and bytes (XML or binary) read into libplist nodes.
// Their values become fields through MDImporterUtil (crawler/metadataimporters.h).

#include <plist/plist.h>

#include <string>

#include "foundation/core/ustring.h"

// Largest property-list file or attribute read whole.
inline constexpr long long kMaxPropertyListBytes = 64LL * 1024 * 1024;

// Parses XML or binary property-list bytes; null when they are not one.
plist_t ParsePropertyListBytes(const char* data, size_t length);
// Reads a property-list file whole (at most kMaxPropertyListBytes); null when
// it cannot be read or parsed.
plist_t ReadPropertyListFile(const std::string& path);

// Frees a node when the holder goes.
struct PlistHolder {
    explicit PlistHolder(plist_t node = nullptr) : node(node) {}
    ~PlistHolder() { if (node) plist_free(node); }
    PlistHolder(const PlistHolder&) = delete;
    PlistHolder& operator=(const PlistHolder&) = delete;
    plist_t node;
};
