/*
 * Turns the XML text of a property list into a tree of PropertyListValue and back. For parsing,
 * the text is loaded as an mxml tree, the plist element is looked up, and ParseValue recurses
 * through arrays and dicts from its first child element. For formatting, AppendValue walks the
 * value tree the same way and appends tab-indented lines to one string. Numbers, dates and data
 * stay the text found between their tags; neither direction converts or checks them.
 */
#include "foundation/settings/propertylist.h"

#include <mxml.h>

#include "foundation/net/xmlhelper.h"

namespace {

constexpr int kMaxDepth = 64;  // nesting accepted from a file

// Joins the opaque direct children and ignores other nodes, so an empty element gives an empty
// string.
std::string TextOf(mxml_node_t* element)
{
    std::string text;
    for (mxml_node_t* child = mxmlGetFirstChild(element); child; child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_OPAQUE)
            text += mxmlGetOpaque(child);
    return text;
}

// Returns the node itself when it is already an element, so a caller that wants to advance must
// pass the next sibling. Null comes back as null, which ends the loops below.
mxml_node_t* NextElement(mxml_node_t* node)
{
    while (node && mxmlGetType(node) != MXML_ELEMENT)
        node = mxmlGetNextSibling(node);
    return node;
}

// On false the value may be half filled; ParsePropertyList therefore parses into a local one.
bool ParseValue(mxml_node_t* element, PropertyListValue& value, int depth)
{
    // The top value has depth 0, so values down to depth 64 are accepted and one at 65 fails the
    // whole parse. This bounds the recursion.
    if (depth > kMaxDepth)
        return false;
    const std::string name = mxmlGetElement(element);
    value = PropertyListValue();
    if (name == "string" || name == "integer" || name == "real" || name == "date" || name == "data") {
        value.kind = name == "string"    ? PropertyListValue::kString
                     : name == "integer" ? PropertyListValue::kInteger
                     : name == "real"    ? PropertyListValue::kReal
                     : name == "date"    ? PropertyListValue::kDate
                                         : PropertyListValue::kData;
        value.text = TextOf(element);
        return true;
    }
    if (name == "true" || name == "false") {
        value.kind = PropertyListValue::kBool;
        value.boolean = name == "true";
        return true;
    }
    if (name == "array") {
        value.kind = PropertyListValue::kArray;
        for (mxml_node_t* child = NextElement(mxmlGetFirstChild(element)); child;
             child = NextElement(mxmlGetNextSibling(child))) {
            // The child is parsed in place. The reference stays valid because the recursive call
            // appends to the child's own items, not to this vector.
            value.items.emplace_back();
            if (!ParseValue(child, value.items.back(), depth + 1))
                return false;
        }
        return true;
    }
    if (name == "dict") {
        value.kind = PropertyListValue::kDict;
        // Each round takes two elements, a key and its value, and moves both lists on together:
        // key a, string 1, key b, integer 2 gives keys {a, b} and items {1, 2}. A key without a
        // value fails; a repeated key is kept twice.
        for (mxml_node_t* key = NextElement(mxmlGetFirstChild(element)); key;
             key = NextElement(mxmlGetNextSibling(key))) {
            mxml_node_t* item = NextElement(mxmlGetNextSibling(key));
            if (std::string(mxmlGetElement(key)) != "key" || !item)
                return false;
            value.keys.push_back(TextOf(key));
            value.items.emplace_back();
            if (!ParseValue(item, value.items.back(), depth + 1))
                return false;
            // Steps onto the value, so that the loop's own step reaches the next key.
            key = item;
        }
        return true;
    }
    return false;
}

void AppendEscaped(std::string& out, const std::string& text)
{
    // Quotes pass unchanged because the text goes between tags, not into attributes: "a<b & c"
    // becomes "a&lt;b &amp; c".
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

void AppendElement(std::string& out, const char* name, const std::string& text, int depth)
{
    out.append(static_cast<size_t>(depth), '\t');
    out += std::string("<") + name + ">";
    AppendEscaped(out, text);
    out += std::string("</") + name + ">\n";
}

void AppendValue(std::string& out, const PropertyListValue& value, int depth)
{
    const std::string indent(static_cast<size_t>(depth), '\t');
    switch (value.kind) {
    case PropertyListValue::kString: AppendElement(out, "string", value.text, depth); break;
    case PropertyListValue::kInteger: AppendElement(out, "integer", value.text, depth); break;
    case PropertyListValue::kReal: AppendElement(out, "real", value.text, depth); break;
    case PropertyListValue::kDate: AppendElement(out, "date", value.text, depth); break;
    case PropertyListValue::kData: AppendElement(out, "data", value.text, depth); break;
    case PropertyListValue::kBool: out += indent + (value.boolean ? "<true/>\n" : "<false/>\n"); break;
    case PropertyListValue::kArray:
        if (value.items.empty()) {
            out += indent + "<array/>\n";
            break;
        }
        out += indent + "<array>\n";
        for (const auto& item : value.items)
            AppendValue(out, item, depth + 1);
        out += indent + "</array>\n";
        break;
    case PropertyListValue::kDict:
        if (value.items.empty()) {
            out += indent + "<dict/>\n";
            break;
        }
        out += indent + "<dict>\n";
        // Stops at the shorter list, so that an item without a key is not written and neither
        // index runs past its end.
        for (size_t i = 0; i < value.items.size() && i < value.keys.size(); ++i) {
            AppendElement(out, "key", value.keys[i], depth + 1);
            AppendValue(out, value.items[i], depth + 1);
        }
        out += indent + "</dict>\n";
        break;
    }
}

}  // namespace

bool ParsePropertyList(const std::string& text, PropertyListValue& value)
{
    mxml_node_t* top = XMLHelper::LoadUnderHolder(text.c_str());
    if (!top)
        return false;
    bool ok = false;
    // Searches at every depth below the holder, so a declaration or document type before the plist
    // does not matter.
    mxml_node_t* plist = mxmlFindElement(top, top, "plist", nullptr, nullptr, MXML_DESCEND);
    if (plist) {
        mxml_node_t* first = NextElement(mxmlGetFirstChild(plist));
        PropertyListValue parsed;
        if (first && ParseValue(first, parsed, 0)) {
            value = std::move(parsed);
            ok = true;
        }
    }
    // The parsed value owns copies of its strings, so the tree can go on success and failure
    // alike.
    mxmlDelete(top);
    return ok;
}

std::string FormatPropertyList(const PropertyListValue& value)
{
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    // Depth 0 puts the top value at the margin, level with the plist tags.
    AppendValue(out, value, 0);
    out += "</plist>\n";
    return out;
}
