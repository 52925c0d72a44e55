#pragma once
// MIME types of files through shared-mime-info (the freedesktop database, read
// by GIO): by name first, then by content (magic, then a text test of the
// first bytes) for a name that says nothing or whose type nobody reads. On this
// platform they stand for the system's content types; a MIME type's parents
// (its "sub-class-of" entries, and text/plain for every other text/* type)
// stand for type conformance. Thread-safe.

#include <cstddef>
#include <string>
#include <vector>

namespace MimeTypes {

// Bytes of a file's start examined by content.
inline constexpr size_t kSniffBytes = 4096;

// True for an identifier of MIME form ("type/subtype").
bool IsMimeType(const std::string& identifier);

// The MIME type the name gives; empty when it gives none.
std::string ForName(const std::string& name);
// The MIME type the content gives; empty when it gives none.
std::string ForData(const unsigned char* bytes, size_t length);
// By the first kSniffBytes of the file at path; empty when they tell
// nothing (or it cannot be read).
std::string ForContent(const std::string& path);
// By name, else by content; empty when neither tells.
std::string ForFile(const std::string& path, const std::string& name);

// The direct parents of a MIME type (lower case), in the database's order.
std::vector<std::string> Parents(const std::string& mimeType);

}  // namespace MimeTypes
