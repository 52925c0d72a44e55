#pragma once
// XML helpers of the plug-ins that read HTML and office documents (libxml2).

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

namespace ImporterSupport {

// Options of every parse: no network, no messages on the standard error.
inline constexpr int kXMLParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The concatenated text of an XML element's descendants.
std::string NodeText(const xmlNode* node);
// True when node is an element of that namespace and local name.
bool IsElement(const xmlNode* node, const char* ns, const char* name);

}  // namespace ImporterSupport
