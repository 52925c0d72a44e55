// HTML importer: web pages (text/html, application/xhtml+xml) through
// libxml2's HTML parser. The visible text is the content; the title, and the
// meta author, keywords and description, are fields; what script, style and
// template elements hold is left out. A page that declares no character set
// is read as UTF-8 when it is valid UTF-8, else as Windows-1252.

#include <libxml/HTMLparser.h>
#include <strings.h>

#include <cstring>
#include <vector>

#include "importers/common/pluginsupport.h"
#include "importers/common/xmlsupport.h"

namespace {

using ImporterSupport::Attributes;

// Dropped with all that lies beneath them, since Walk does not queue their children.
const char* const kSkippedElements[] = {"script", "style", "template", "noembed", "object", "applet"};
// Elements whose text gets lines of its own. Without the breaks, neighbouring table cells "a" and
// "b" would run together as "ab".
const char* const kBlockElements[] = {
    "address", "article", "aside",    "blockquote", "br",     "caption", "dd",      "div",   "dl",  "dt",
    "fieldset", "figcaption", "figure", "footer", "form",  "h1",      "h2",      "h3",    "h4",  "h5",
    "h6",      "header",  "hr",       "li",       "main",   "nav",     "ol",      "p",     "pre", "section",
    "table",   "td",      "th",       "tr",       "ul",     "option",  "textarea", "title", "body", "html",
};

// Compares without regard to case. The node must have a name, which Walk ensures by testing for an
// element first.
bool NameIn(const xmlNode* node, const char* const* names, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (strcasecmp(reinterpret_cast<const char*>(node->name), names[i]) == 0)
            return true;
    return false;
}

// Takes the length from the array itself, so a table can grow without a count to keep in step.
template <size_t N>
bool NameIn(const xmlNode* node, const char* const (&names)[N])
{
    return NameIn(node, names, N);
}

// A missing attribute and an empty one both give an empty string.
std::string Attribute(const xmlNode* node, const char* name)
{
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string out = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return out;
}

// True when the page names its character set near its start.
bool DeclaresCharset(const std::string& bytes)
{
    // The search covers the first 4096 bytes; a declaration further on does not count.
    const size_t n = bytes.size() < 4096 ? bytes.size() : 4096;
    std::string head = bytes.substr(0, n);
    for (char& c : head)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // The word "charset" counts wherever it stands, even in plain text. A byte order mark counts
    // too: FF FE, FE FF or EF BB BF.
    return head.find("charset") != std::string::npos || head.find("encoding=") != std::string::npos ||
           (n >= 2 && ((head[0] == '\xFF' && head[1] == '\xFE') || (head[0] == '\xFE' && head[1] == '\xFF'))) ||
           (n >= 3 && head.compare(0, 3, "\xEF\xBB\xBF") == 0);
}

struct Page {
    std::string text;
    std::string title;
    // Kept apart from title so that an empty first title still counts as the page's title.
    bool haveTitle = false;
};

void HandleMeta(const xmlNode* node, const Attributes& out)
{
    std::string name = Attribute(node, "name");
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const std::string content = ImporterSupport::OneLine(Attribute(node, "content"));
    // Authors and keywords are appended, so several meta elements add up, whereas a description is
    // set. These values go to the host during the walk; title and text wait in Page until its end.
    if (name == "author") {
        out.Append(kMDItemAuthors, content);
    } else if (name == "keywords") {
        for (const std::string& keyword : ImporterSupport::SplitKeywords(content))
            out.Append(kMDItemKeywords, keyword);
    } else if (name == "description") {
        out.Set("kMDItemDescription", content);
    }
}

// Walks the tree without recursion (pages may nest deeply).
void Walk(xmlNode* root, Page& page, const Attributes& out)
{
    std::vector<xmlNode*> stack;
    for (xmlNode* node = root; node; node = node->next)
        stack.push_back(node);
    // The top of the stack is its back, so the siblings are reversed: A B C becomes C B A, and A
    // is taken first.
    std::vector<xmlNode*> order(stack.rbegin(), stack.rend());
    stack.swap(order);
    while (!stack.empty()) {
        xmlNode* node = stack.back();
        stack.pop_back();
        if (!node) {
            // End of a block element.
            if (!page.text.empty() && page.text.back() != '\n')
                page.text.push_back('\n');
            continue;
        }
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content)
                page.text += reinterpret_cast<const char*>(node->content);
            continue;
        }
        // Comments and processing instructions end here and add nothing to the text.
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (NameIn(node, kSkippedElements))
            continue;
        if (strcasecmp(reinterpret_cast<const char*>(node->name), "title") == 0) {
            // The first title wins. Its text and that of later ones stays out of the content,
            // because the children are not queued.
            if (!page.haveTitle) {
                page.title = ImporterSupport::OneLine(ImporterSupport::NodeText(node));
                page.haveTitle = true;
            }
            continue;
        }
        if (strcasecmp(reinterpret_cast<const char*>(node->name), "meta") == 0) {
            HandleMeta(node, out);
            continue;
        }
        const bool block = NameIn(node, kBlockElements);
        if (block) {
            if (!page.text.empty() && page.text.back() != '\n')
                page.text.push_back('\n');
            // The null marker goes in before the children and so comes out after all their
            // descendants: "<p>a</p>b" gives "a", a line end, then "b".
            stack.push_back(nullptr);
        }
        std::vector<xmlNode*> children;
        for (xmlNode* child = node->children; child; child = child->next)
            children.push_back(child);
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
}

int ImportHTML(const WimbrelAttributeCallbacks* callbacks, WimbrelAttributes* attributes, const char* /*contentType*/,
               const char* path)
{
    std::string bytes;
    // A longer file is cut at kMaxBytes and parsed that far. The limit, 104857600, also keeps the
    // size within an int for htmlReadMemory.
    if (!ImporterSupport::ReadFile(path, ImporterSupport::kMaxBytes, bytes))
        return 0;
    // Stays null when the page declares a character set, which leaves the choice to the parser; a
    // name passed in would take precedence over the declaration.
    const char* encoding = nullptr;
    if (!DeclaresCharset(bytes))
        encoding = ImporterSupport::IsUTF8(bytes) ? "UTF-8" : "windows-1252";
    htmlDocPtr document =
        htmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, encoding,
                       HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    // Frees the file's bytes before the walk builds another copy of the text; clear() need not
    // give the memory back.
    std::string().swap(bytes);
    if (!document)
        return 0;
    const Attributes out(callbacks, attributes);
    Page page;
    // A document without a root element leaves the page empty, and the import still succeeds with
    // no title or text set.
    Walk(xmlDocGetRootElement(document), page, out);
    // The nodes belong to the document, so it is freed only after the walk; Page holds copies.
    xmlFreeDoc(document);
    out.Set(kMDItemTitle, page.title);
    out.Set(kMDItemTextContent, page.text);
    return 1;
}

const char* const kContentTypes[] = {"text/html", "application/xhtml+xml", nullptr};

const WimbrelImporter kImporter = {
    WIMBREL_IMPORTER_INTERFACE_VERSION, 0, "com.velmor.wimbrel.importer.html", kContentTypes, nullptr, 0, ImportHTML,
};

}  // namespace

WIMBREL_IMPORTER_EXPORT const WimbrelImporter* WimbrelImporterDescribe(void)
{
    // Prepares libxml2's global state before the host has the table through which it reaches
    // ImportHTML. The table is static, so the host must not free it.
    xmlInitParser();
    return &kImporter;
}
