#pragma once
// What the importer plug-ins shipped with the system share: reading a file
// within a size limit, text conversion to the UTF-8 the host takes, and
// setting attributes through the host's callbacks. Compiled into each
// plug-in (its symbols stay hidden there).

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"
#include "importerhelper/importerplugin.h"

namespace ImporterSupport {

// The part of a larger file (or archive member) that is read.
inline constexpr size_t kMaxBytes = 104857600;

// Opens the regular file at path for reading (not through a link in its
// place, not waiting on a pipe there); -1 when it cannot be. status is then
// the file's.
int OpenFile(const char* path, struct stat& status);

// Reads at most limit bytes of the file at path; false when it cannot be
// read. cut (when given) tells whether the file was longer.
bool ReadFile(const char* path, size_t limit, std::string& bytes, bool* cut = nullptr);

// True when bytes are well-formed UTF-8.
bool IsUTF8(const std::string& bytes);

// UTF-16 to UTF-8: an unpaired surrogate becomes U+FFFD and U+0000 a blank,
// so that the result is a valid C string.
std::string ToUTF8(const ustring& text);

// Collapses runs of white space (blank, tab, CR, LF) to one blank and trims
// both ends: for titles and other one-line values.
std::string OneLine(const std::string& text);

// Splits a keyword list at commas and semicolons, trimmed, empty ones left out.
std::vector<std::string> SplitKeywords(const std::string& text);

// The attribute dictionary being filled.
class Attributes {
public:
    Attributes(const WimbrelAttributeCallbacks* callbacks, WimbrelAttributes* attributes)
        : mCallbacks(callbacks), mAttributes(attributes)
    {
    }
    // Sets key to value unless value is empty.
    void Set(const char* key, const std::string& value) const;
    // Appends value to the array under key unless value is empty.
    void Append(const char* key, const std::string& value) const;

private:
    const WimbrelAttributeCallbacks* mCallbacks;
    WimbrelAttributes* mAttributes;
};

}  // namespace ImporterSupport

// Marks the plug-in's describe function for export.
#define WIMBREL_IMPORTER_EXPORT extern "C" __attribute__((visibility("default")))
