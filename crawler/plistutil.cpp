/*
 * Reads property lists and spreads an attribute dictionary over a document's text fields.
 * ReadPropertyListFile loads a file up to a size limit and hands the bytes to
 * ParsePropertyListBytes, which picks the binary or the XML parser. ExtractDict works on a
 * finished dictionary: it takes the known keys in a fixed order, then sends the text of the
 * remaining ones to otherMetadata. Both passes go through ExtractValue, which appends to a field
 * and reports through a shared found flag.
 */
#include "crawler/plistutil.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crawler/crawlerplatform.h"
#include "crawler/extractor.h"
#include "foundation/text/utfconverter.h"
#include "importerhelper/binarypropertylist.h"

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
constexpr long kAppleEpochOffset = 978307200;
// Deepest nesting of arrays followed when taking strings.
constexpr int kMaxArrayDepth = 64;

// Appends the strings of a value, going into arrays; other node types add nothing. found is set
// but never cleared, so one flag can serve many calls. An empty string sets it too, yet adds no
// separator: "A" in the field and ["B", "", "C"] as value give A, B and C with two separators.
bool ExtractValue(plist_t value, ustring& field, bool& found, int depth)
{
    if (value == nullptr)
        return found;
    plist_type type = plist_get_node_type(value);
    if (type == PLIST_STRING) {
        // By pointer and length: a string holding a NUL is taken up to it
        // (asking for a copy of such a string aborts inside libplist).
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(value, &length);
        if (text != nullptr) {
            ustring unicode;
            CUTFConverter::ConvertUTF8toUTF16(std::string(text, strnlen(text, static_cast<size_t>(length))), unicode);
            if (!unicode.empty()) {
                if (!field.empty())
                    field += sSeparatorString;
                field += unicode;
            }
            found = true;
        }
    } else if (type == PLIST_ARRAY && depth < kMaxArrayDepth) {
        uint32_t count = plist_array_get_size(value);
        for (uint32_t i = 0; i < count; ++i)
            ExtractValue(plist_array_get_item(value, i), field, found, depth + 1);
    }
    return found;
}

// Must list the same keys ExtractDict takes by name; one missing here would have its text repeated
// in otherMetadata. The creation date is listed even though creationDateRule may leave it unread.
bool IsKnownKey(plist_t key)
{
    static const char* const kKnown[] = {
        "kMDItemTextContent", "kMDItemTitle", "kMDItemAlbum", "kMDItemDisplayName", "kMDItemSubject",
        "kMDItemAuthors", "kMDItemContactKeywords", "kMDItemComposer", "kMDItemLyricist", "kMDItemOrganizations",
        "kMDItemPhoneNumbers", "kMDItemEmailAddresses", "kMDItemInstantMessageAddresses", "kMDItemRecipients",
        "kMDItemKeywords", "kMDItemProjects", "kMDItemComment", "kMDItemMusicalGenre",
        "kMDItemContentCreationDate", "kMDItemDueDate", "com_microsoft_entourage_messageSent",
    };
    for (const char* known : kKnown)
        if (plist_key_val_compare(key, known) == 0)
            return true;
    return false;
}

}  // namespace

namespace MDImporterUtil {

bool ExtractCFType(plist_t value, ustring& field, bool& found)
{
    return ExtractValue(value, field, found, 0);
}

// Converts to Unix seconds and drops the fraction: 86400 s and 500000 µs give 978393600.5, stored
// as 978393600. When the value is no date, date keeps what it held.
bool ExtractDate(plist_t value, long& date)
{
    if (value == nullptr || plist_get_node_type(value) != PLIST_DATE)
        return false;
    int32_t seconds = 0, microseconds = 0;
    plist_get_date_val(value, &seconds, &microseconds);
    double absolute = static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6;
    date = static_cast<long>(std::trunc(absolute + kAppleEpochOffset));
    return true;
}

// Clears content and date but appends to the other fields. Returns true when at least one string
// or date was met, even an empty string.
bool ExtractDict(plist_t dict, bool creationDateRule, ustring& content, ustring& title, ustring& people,
                 ustring& keywords, ustring& otherMetadata, long& date, ustring& displayName)
{
    content.clear();
    date = 0;
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT)
        return false;
    bool found = false;
    // An absent key gives a null item, which ExtractCFType passes over.
    auto take = [&](const char* key, ustring& field) {
        ExtractCFType(plist_dict_get_item(dict, key), field, found);
    };
    auto takeDate = [&](const char* key) {
        if (ExtractDate(plist_dict_get_item(dict, key), date))
            found = true;
    };

    take("kMDItemTextContent", content);
    // The order of keys here sets the order of the text in the field, whatever order the
    // dictionary has.
    for (const char* key : {"kMDItemTitle", "kMDItemAlbum", "kMDItemDisplayName", "kMDItemSubject"})
        take(key, title);
    for (const char* key : {"kMDItemAuthors", "kMDItemContactKeywords", "kMDItemComposer", "kMDItemLyricist",
                            "kMDItemOrganizations", "kMDItemPhoneNumbers", "kMDItemEmailAddresses",
                            "kMDItemInstantMessageAddresses", "kMDItemRecipients"})
        take(key, people);
    for (const char* key : {"kMDItemKeywords", "kMDItemProjects", "kMDItemComment", "kMDItemMusicalGenre"})
        take(key, keywords);
    // Taken a second time: the display name is part of title and also stands alone.
    take("kMDItemDisplayName", displayName);
    // Each date found overwrites the one before, so the sent date wins over the due date, and that
    // over the creation date.
    if (creationDateRule)
        takeDate("kMDItemContentCreationDate");
    takeDate("kMDItemDueDate");
    takeDate("com_microsoft_entourage_messageSent");

    // Keys are compared in place, never copied: libplist aborts when asked
    // for a copy of a key that holds a NUL.
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    if (iter != nullptr) {
        for (;;) {
            plist_t value = nullptr;
            // The null key argument keeps libplist from copying the key; a null value marks the
            // end.
            plist_dict_next_item(dict, iter, nullptr, &value);
            if (value == nullptr)
                break;
            plist_t key = plist_dict_item_get_key(value);
            if (key != nullptr && !IsKnownKey(key))
                ExtractCFType(value, otherMetadata, found);
        }
        // libplist allocates the iterator and leaves it to the caller to free.
        free(iter);
    }
    return found;
}

}  // namespace MDImporterUtil

// The shape starts as malformed so that an early return leaves a definite answer; it may be null
// when the caller needs no reason. The caller owns the returned tree.
plist_t ParsePropertyListBytes(const char* data, size_t length, PropertyListShape* shape)
{
    if (shape)
        *shape = PropertyListShape::kMalformed;
    if (data == nullptr || length == 0)
        return nullptr;
    if (length > static_cast<size_t>(kMaxPropertyListBytes)) {
        if (shape)
            *shape = PropertyListShape::kTooLarge;
        return nullptr;
    }
    // The length test keeps memcmp inside the buffer; shorter data goes to the XML parser like
    // everything else without this mark.
    if (length >= 8 && std::memcmp(data, "bplist00", 8) == 0)
        return ParseBinaryPropertyList(data, length, shape);
    return ParseXMLPropertyList(data, length, shape);
}

plist_t ReadPropertyListFile(const std::string& path, PropertyListShape* shape)
{
    if (shape)
        *shape = PropertyListShape::kMalformed;
    ItemFile item;
    // Release hands over the open stream, which is closed below. A file that cannot be opened is
    // reported as malformed.
    FILE* file = item.Open(path) == 0 ? item.Release("rb") : nullptr;
    if (file == nullptr)
        return nullptr;
    std::vector<char> bytes;
    char chunk[65536];
    size_t got;
    bool tooLarge = false;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        // Counts bytes really read instead of asking for the file's size, so a file that grows
        // meanwhile is still bounded. The test comes before the insert, so bytes stays within the
        // limit; a file of exactly that size passes.
        if (bytes.size() + got > static_cast<size_t>(kMaxPropertyListBytes)) {
            tooLarge = true;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::fclose(file);
    if (tooLarge) {
        if (shape)
            *shape = PropertyListShape::kTooLarge;
        return nullptr;
    }
    // An empty file arrives here with length 0 and comes back as null, malformed.
    return ParsePropertyListBytes(bytes.data(), bytes.size(), shape);
}
