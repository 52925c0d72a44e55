#pragma once
// Property-list values (libplist nodes) turned into extracted fields, the
// way metadata importers' attribute dictionaries are read:
//
//   content        kMDItemTextContent
//   title          kMDItemTitle, kMDItemAlbum, kMDItemDisplayName, kMDItemSubject
//   people         kMDItemAuthors, kMDItemContactKeywords, kMDItemComposer,
//                  kMDItemLyricist, kMDItemOrganizations, kMDItemPhoneNumbers,
//                  kMDItemEmailAddresses, kMDItemInstantMessageAddresses,
//                  kMDItemRecipients
//   keywords       kMDItemKeywords, kMDItemProjects, kMDItemComment, kMDItemMusicalGenre
//   display name   kMDItemDisplayName
//   date           kMDItemContentCreationDate (with the creation-date rule),
//                  kMDItemDueDate, com_microsoft_entourage_messageSent: the last
//                  present wins
//   other metadata every other key, in the dictionary's order
//
// A string value is appended (after the separator when the field is not
// empty), an array contributes its elements (nested arrays too), other kinds
// add nothing. Dates are seconds since 1970 UTC, truncated toward zero.

#include <plist/plist.h>

#include <string>

#include "foundation/core/ustring.h"
#include "importerhelper/binarypropertylist.h"

// Largest property-list file or attribute read whole.
inline constexpr long long kMaxPropertyListBytes = 64LL * 1024 * 1024;

namespace MDImporterUtil {

// Appends a string or the strings of an array to field; found is set when
// some string was taken. Returns found.
bool ExtractCFType(plist_t value, ustring& field, bool& found);
// A date node as seconds since 1970; false for any other node.
bool ExtractDate(plist_t value, long& date);
// The attribute dictionary converted as above; true when some string or date was taken.
bool ExtractDict(plist_t dict, bool creationDateRule, ustring& content, ustring& title, ustring& people,
                 ustring& keywords, ustring& otherMetadata, long& date, ustring& displayName);

}  // namespace MDImporterUtil

// Parses XML or binary property-list bytes; null when they are not one or
// their shape is refused (nested too deep, too many nodes: see
// binarypropertylist.h), with the reason in *shape when given.
plist_t ParsePropertyListBytes(const char* data, size_t length, PropertyListShape* shape = nullptr);
// Reads a property-list file whole (at most kMaxPropertyListBytes); null when
// it cannot be read or parsed.
plist_t ReadPropertyListFile(const std::string& path, PropertyListShape* shape = nullptr);

// Frees a node when the holder goes.
struct PlistHolder {
    explicit PlistHolder(plist_t node = nullptr) : node(node) {}
    ~PlistHolder() { if (node) plist_free(node); }
    PlistHolder(const PlistHolder&) = delete;
    PlistHolder& operator=(const PlistHolder&) = delete;
    plist_t node;
};
