/*
 * Turns one-item property-list files into text fields and a date. An extractor claims a file by
 * its name ending alone, without opening it; extraction then reads the list into a tree, requires
 * a dictionary at the root and copies values out through MDImporterUtil. A file that yields no
 * dictionary makes extraction return false, while a list over the depth or size limit throws.
 */
#include "crawler/calendarextractor.h"

#include <stdexcept>

#include "crawler/builtinextractors.h"
#include "crawler/plistutil.h"

namespace {

bool IsFileNamed(const CFileSpec& file, const char* suffix)
{
    std::string name;
    file.GetFileName8bit(&name);
    return HasSuffix(name, suffix);
}

// The file's root dictionary, or null. A list too deep or too large to read
// safely is that file's failure: it throws, so no later extractor reads it.
plist_t ReadDictionary(const CFileSpec& file)
{
    std::string path;
    file.GetFullPath8bit(&path);
    PropertyListShape shape = PropertyListShape::kFits;
    plist_t root = ReadPropertyListFile(path, &shape);
    if (shape == PropertyListShape::kTooDeep)
        throw std::length_error("property list nested too deeply");
    if (shape == PropertyListShape::kTooLarge)
        throw std::length_error("property list too large");
    // Only a dictionary is handed to the caller, who then owns it; another root, such as an array,
    // must be freed here because the null return leaves nobody holding it.
    if (root != nullptr && plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return nullptr;
    }
    return root;
}

}  // namespace

bool HasSuffix(const std::string& text, const std::string& suffix)
{
    // The size test must come first, or the subtraction would wrap for a short text. With
    // "a.icalevent" (11 bytes) and ".icalevent" (10) the comparison starts at 1.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ICalExtractor::CanExtractContent(const CFileSpec& file, WBItemType& type)
{
    if (!IsFileNamed(file, kCalendarEventSuffix))
        return false;
    type = kWBItemCalendarEvent;
    return true;
}

bool ICalExtractor::ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                                   ustring&, ustring&, long& date, ustring&)
{
    // Reset before reading, so a false return carries no content or date over from an earlier
    // file.
    content.clear();
    date = 0;
    PlistHolder root(ReadDictionary(file));
    if (root.node == nullptr)
        return false;
    // Nothing here consults the flag: a dictionary root is enough for a true result.
    bool found = false;
    MDImporterUtil::ExtractCFType(plist_dict_get_item(root.node, "comment"), content, found);
    MDImporterUtil::ExtractCFType(plist_dict_get_item(root.node, "summary"), title, found);
    MDImporterUtil::ExtractCFType(plist_dict_get_item(root.node, "attendees"), people, found);
    MDImporterUtil::ExtractDate(plist_dict_get_item(root.node, "dueDate"), date);
    return true;
}

bool TarnelloExtractor::CanExtractContent(const CFileSpec& file, WBItemType& type)
{
    if (!IsFileNamed(file, kMailMetadataSuffix))
        return false;
    type = kWBItemMailMessage;
    return true;
}

bool TarnelloExtractor::ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                                       ustring& keywords, ustring& otherMetadata, long& date, ustring& displayName)
{
    content.clear();
    date = 0;
    PlistHolder root(ReadDictionary(file));
    if (root.node == nullptr)
        return false;
    // Here, unlike for calendar events, the importer decides the result.
    return MDImporterUtil::ExtractDict(root.node, true, content, title, people, keywords, otherMetadata, date,
                                       displayName);
}

std::unique_ptr<BasicExtractor> MakeCalendarExtractor()
{
    return std::make_unique<ICalExtractor>();
}

std::unique_ptr<BasicExtractor> MakeMailExtractor()
{
    return std::make_unique<TarnelloExtractor>();
}
