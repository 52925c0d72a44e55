/*
 * Reads text from libxml2 nodes and tests their names; a null node counts as empty text and as no
 * match.
 */
#include "importers/common/xmlsupport.h"

#include <cstring>

namespace ImporterSupport {

std::string NodeText(const xmlNode* node)
{
    if (!node)
        return {};
    xmlChar* text = xmlNodeGetContent(node);
    std::string out = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return out;
}

bool IsElement(const xmlNode* node, const char* ns, const char* name)
{
    if (!node || node->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(node->name), name) != 0)
        return false;
    // A null ns accepts the element in any namespace or in none.
    if (!ns)
        return true;
    return node->ns && node->ns->href && std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0;
}

}  // namespace ImporterSupport
