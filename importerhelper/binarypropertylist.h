#pragma once
// Property lists from outside input (importer replies, document files).
//
// libplist parses, prints and frees nested lists recursively and expands a
// binary list's shared references into copies, so the shape of the bytes is
// checked before libplist sees them: lists nested deeper than
// kMaxPropertyListDepth, or expanding to more than kMaxPropertyListObjects
// nodes or kMaxPropertyListExpandedBytes, are refused. A binary list must also be well framed (its
// trailer, offset table and references inside the bytes, no reference
// cycle) and its dictionary keys must be strings without a NUL or a lone
// surrogate: libplist aborts when it walks a dictionary whose keys are
// other nodes or hold a NUL.

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>

// Deepest nesting accepted (a binary list's root is depth 1; in XML every
// element counts, the plist element and the leaves too).
inline constexpr int kMaxPropertyListDepth = 128;
// Most nodes (keys and values) a list may expand to, and most bytes of
// strings and data (16 more per node) once shared objects are copied.
inline constexpr size_t kMaxPropertyListObjects = 200000;
inline constexpr uint64_t kMaxPropertyListExpandedBytes = 64ULL * 1024 * 1024;

enum class PropertyListShape {
    kFits,
    kMalformed,  // not a property list libplist should be given
    kTooDeep,
    kTooLarge,
};

// The shape of binary ("bplist00") property-list bytes.
PropertyListShape CheckBinaryPropertyList(const char* data, size_t length);
// The shape of XML property-list bytes: nesting and number of elements
// (a conservative count; well-formedness is left to the parser).
PropertyListShape CheckXMLPropertyList(const char* data, size_t length);

// The list held by the bytes, or null when they are not a binary property
// list or their shape is refused (then *shape says why, when given). The
// caller frees it with plist_free.
plist_t ParseBinaryPropertyList(const char* data, size_t length, PropertyListShape* shape = nullptr);
// The same for XML property-list bytes.
plist_t ParseXMLPropertyList(const char* data, size_t length, PropertyListShape* shape = nullptr);
